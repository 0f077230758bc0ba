// The TLS sessions that clients may resume, kept per target name and peer text (the
// caller's own words for the peer beyond its name: its port, what it checks of the
// server). A session is offered only to a connection with exactly the target name
// and peer text it was stored under, so one made with one host is never used with
// another. Sessions past their lifetime or no longer resumable are dropped when
// looked up; the cache holds at most kCapacity entries and drops the oldest stored
// first.
//
// Lock: every member takes the cache's own mutex for its whole length; no other lock
// is taken while it is held.
#pragma once

#include <cstddef>
#include <list>
#include <string>

#include "platform/sync/mutex.h"

typedef struct ssl_session_st SSL_SESSION;

namespace platform::tls {

class SessionCache {
 public:
  static constexpr size_t kCapacity = 32;

  SessionCache() = default;
  SessionCache(const SessionCache&) = delete;
  SessionCache& operator=(const SessionCache&) = delete;
  ~SessionCache();

  // The session stored for target and peer, with a reference the caller releases
  // (SSL_SESSION_free); null when none is stored or it can no longer be resumed.
  SSL_SESSION* Find(const std::string& target, const std::string& peer) EXCLUDES(mu_);
  // Stores session for target and peer (taking a reference of its own), replacing
  // what was stored for them. A session that cannot be resumed is not stored, and
  // the entry is removed instead.
  void Put(const std::string& target, const std::string& peer, SSL_SESSION* session) EXCLUDES(mu_);
  void Remove(const std::string& target, const std::string& peer) EXCLUDES(mu_);
  size_t Size() const EXCLUDES(mu_);

 private:
  struct Entry {
    std::string target;
    std::string peer;
    SSL_SESSION* session;
  };
  std::list<Entry>::iterator FindEntry(const std::string& target, const std::string& peer) REQUIRES(mu_);
  void Erase(std::list<Entry>::iterator it) REQUIRES(mu_);

  mutable platform::Mutex mu_;
  std::list<Entry> entries_ GUARDED_BY(mu_);  // oldest stored first
};

}  // namespace platform::tls
