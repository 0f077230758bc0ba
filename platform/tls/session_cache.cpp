/*
 * Keeps SSL_SESSION references in a list keyed by exact (target, peer) pairs, each entry holding
 * one reference of the cache's own that Erase releases. Entries are only appended at the back, so
 * the front is always the oldest stored and is what Put evicts when the list is full. Find and Put
 * both test sessions with Usable, so stale entries leave on lookup or replacement. Every public
 * member holds mu_ for its whole length; FindEntry and Erase expect it already held.
 */
#include "platform/tls/session_cache.h"

#include <openssl/ssl.h>

#include <ctime>

namespace platform::tls {
namespace {

// Resumable, and within the lifetime it was given.
bool Usable(const SSL_SESSION* session) {
  // Example: made at 1000 with lifetime 300 is usable for now 1000 through 1299 and not at 1300; a
  // clock earlier than the making time also counts as unusable.
  if (session == nullptr || SSL_SESSION_is_resumable(session) != 1) return false;
  const long made = SSL_SESSION_get_time(session);
  const long lifetime = SSL_SESSION_get_timeout(session);
  const long now = static_cast<long>(std::time(nullptr));
  return now >= made && now - made < lifetime;
}

}  // namespace

SessionCache::~SessionCache() {
  platform::MutexLock lock(mu_);
  for (Entry& e : entries_) SSL_SESSION_free(e.session);
  entries_.clear();
}

// A linear scan, at most kCapacity entries; at most one entry per pair exists because Put erases
// any match first.
std::list<SessionCache::Entry>::iterator SessionCache::FindEntry(const std::string& target, const std::string& peer) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->target == target && it->peer == peer) return it;
  }
  return entries_.end();
}

void SessionCache::Erase(std::list<Entry>::iterator it) {
  SSL_SESSION_free(it->session);
  entries_.erase(it);
}

SSL_SESSION* SessionCache::Find(const std::string& target, const std::string& peer) {
  platform::MutexLock lock(mu_);
  const auto it = FindEntry(target, peer);
  if (it == entries_.end()) return nullptr;
  if (!Usable(it->session)) {
    Erase(it);
    return nullptr;
  }
  // The caller gets a reference of its own, so a later Erase by another thread cannot free the
  // session under it.
  SSL_SESSION_up_ref(it->session);
  return it->session;
}

void SessionCache::Put(const std::string& target, const std::string& peer, SSL_SESSION* session) {
  platform::MutexLock lock(mu_);
  // Removed before the session is tested, so a session that is not stored still clears the pair,
  // and a replaced pair moves to the newest end.
  if (const auto it = FindEntry(target, peer); it != entries_.end()) Erase(it);
  // Nothing is stored unless the cache's own reference was taken.
  if (!Usable(session) || SSL_SESSION_up_ref(session) != 1) return;
  while (entries_.size() >= kCapacity) Erase(entries_.begin());
  entries_.push_back(Entry{target, peer, session});
}

void SessionCache::Remove(const std::string& target, const std::string& peer) {
  platform::MutexLock lock(mu_);
  if (const auto it = FindEntry(target, peer); it != entries_.end()) Erase(it);
}

size_t SessionCache::Size() const {
  platform::MutexLock lock(mu_);
  return entries_.size();
}

}  // namespace platform::tls
