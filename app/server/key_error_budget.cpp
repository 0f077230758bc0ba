/*
 * Keeps, for each session-key digest, a time-stamped list of error replies with the address of
 * each, and decides in Admit whether a request with that key may be decrypted. Entries sit in a
 * list ordered most recently presented first, indexed by digest in a hash map. An admitted request
 * is recorded as an error at once and taken back by NoError, so CKeyBudgetGate calls AdmitsKey
 * before Settle. Log lines are built under the lock and written after it is released.
 */
#include "app/server/key_error_budget.h"

#include <algorithm>
#include <iterator>

#include "app/server/decrypt_failure_guard.h"
#include "core/crypto/client_session_key.h"
#include "core/log/logger.h"
#include "platform/text/format.h"

namespace {

// Rounds up: 0 ms gives 0 s, 1 ms and 1000 ms give 1 s, 1001 ms gives 2 s.
uint64_t Seconds(uint64_t ms) { return (ms + 999) / 1000; }

}  // namespace

CKeyErrorBudget::CKeyErrorBudget(CLogger* logger, const CKeyErrorLimits& limits, platform::Clock* clock)
    : m_Logger(logger), m_Limits(limits), m_Clock(clock) {}

uint64_t CKeyErrorBudget::Now() const {
  return m_Clock != nullptr ? m_Clock->TickCount64() : platform::TickCount64();
}

bool CKeyErrorBudget::TurnedAway(Entry& entry, uint32_t address, uint64_t now, std::string* line) {
  auto& errors = entry.m_Errors;
  // An error exactly m_WindowMs old is dropped. The 64-bit unsigned difference keeps ages right
  // past the 32-bit tick wrap.
  errors.erase(std::remove_if(errors.begin(), errors.end(),
                              [&](const Error& e) { return now - e.m_At >= m_Limits.m_WindowMs; }),
               errors.end());
  int own = 0, others = 0;
  uint64_t oldest_own = now, oldest_other = now;
  for (const Error& e : errors) {
    // Errors are oldest first, so the first match gives the oldest time.
    if (e.m_Address == address && own++ == 0) oldest_own = e.m_At;
    if (e.m_Address != entry.m_First && others++ == 0) oldest_other = e.m_At;
  }
  const bool first = address == entry.m_First;
  // Once a count falls back under its limit, the logged flag is cleared, so a later spending is
  // logged again.
  if (first ? own < m_Limits.m_FirstAddressErrors : others < m_Limits.m_OtherAddressErrors) {
    (first ? entry.m_FirstTold : entry.m_OthersTold) = false;
  }
  const std::string who = GuardedAddressName(address), first_who = GuardedAddressName(entry.m_First);
  std::string why;
  if (first) {
    if (own < m_Limits.m_FirstAddressErrors) return false;
    if (!entry.m_FirstTold) {
      why = platform::Format("%d of that key's requests from there were answered with an error within %llu s", own,
                             static_cast<unsigned long long>(Seconds(now - oldest_own)));
      entry.m_FirstTold = true;
    }
  } else if (others >= m_Limits.m_OtherAddressErrors) {
    if (!entry.m_OthersTold) {
      why = platform::Format("%d of that key's requests from addresses other than %s were answered with an error "
                             "within %llu s",
                             others, first_who.c_str(), static_cast<unsigned long long>(Seconds(now - oldest_other)));
      entry.m_OthersTold = true;
    }
  } else if (own >= m_Limits.m_ErrorsPerOtherAddress) {
    // The newest error of this address carries its logged flag, so the flag ages out with that
    // error.
    const auto mine = std::find_if(errors.rbegin(), errors.rend(), [&](const Error& e) { return e.m_Address == address; });
    if (!mine->m_Told) {
      why = platform::Format("%d of that key's requests from there %s answered with an error within %llu s", own,
                             own == 1 ? "was" : "were", static_cast<unsigned long long>(Seconds(now - mine->m_At)));
      mine->m_Told = true;
    }
  } else {
    return false;
  }
  // An empty why means this turning away was already logged: still refused, no new line.
  if (!why.empty()) {
    *line = platform::Format("Requests from %s with a session key first sent from %s are answered 4011 without "
                             "being decrypted for up to %llu s: %s; each counts against %s.",
                             who.c_str(), first ? "there" : first_who.c_str(),
                             static_cast<unsigned long long>(Seconds(m_Limits.m_WindowMs)), why.c_str(), who.c_str());
  }
  return true;
}

bool CKeyErrorBudget::Admit(const Digest& digest, uint32_t address_be) {
  const uint32_t address = GuardedAddress(address_be);
  std::string line;
  bool admitted = true;
  {
    platform::MutexLock lock(m_Lock);
    const uint64_t now = Now();
    Entry* entry = nullptr;
    if (const auto it = m_Index.find(digest); it != m_Index.end()) {
      // splice moves the node without invalidating iterators, so m_Index stays valid.
      m_Order.splice(m_Order.begin(), m_Order, it->second);
      entry = &m_Order.front();
      admitted = !TurnedAway(*entry, address, now, &line);
    } else {
      // m_MaxKeys of 0 means no bound. Otherwise the least recently presented key is evicted with
      // its counts.
      if (m_Limits.m_MaxKeys > 0 && m_Order.size() >= m_Limits.m_MaxKeys) {
        m_Index.erase(m_Order.back().m_Digest);
        m_Order.pop_back();
      }
      m_Order.emplace_front();
      entry = &m_Order.front();
      entry->m_Digest = digest;
      // The address that presents a new key becomes its first address and is admitted.
      entry->m_First = address;
      m_Index[digest] = m_Order.begin();
    }
    // Only admitted requests are recorded, so turned-away ones never extend the window.
    if (admitted) entry->m_Errors.push_back({now, address, false});
  }
  if (!line.empty() && m_Logger != nullptr) m_Logger->LogText(line);
  return admitted;
}

void CKeyErrorBudget::NoError(const Digest& digest, uint32_t address_be) {
  const uint32_t address = GuardedAddress(address_be);
  platform::MutexLock lock(m_Lock);
  const auto it = m_Index.find(digest);
  if (it == m_Index.end()) return;
  auto& errors = it->second->m_Errors;
  const auto mine = std::find_if(errors.rbegin(), errors.rend(), [&](const Error& e) { return e.m_Address == address; });
  if (mine == errors.rend()) return;
  // next(mine).base() is the forward iterator to the same element. Only the newest error of that
  // address is removed.
  errors.erase(std::next(mine).base());
  // Swapping with an empty vector releases the capacity.
  if (errors.empty()) std::vector<Error>().swap(errors);
}

size_t CKeyErrorBudget::Clear() {
  platform::MutexLock lock(m_Lock);
  size_t spent = 0;
  for (const Entry& entry : m_Order) {
    // Each entry adds 1 when any of its turnings away was logged.
    spent += entry.m_FirstTold || entry.m_OthersTold ||
             std::any_of(entry.m_Errors.begin(), entry.m_Errors.end(), [](const Error& e) { return e.m_Told; });
  }
  m_Index.clear();
  m_Order.clear();
  return spent;
}

bool CKeyBudgetGate::AdmitsKey(const CClientSessionKey& key) {
  // The digest is kept so that Settle can name the key again.
  m_Digest = m_Budget.DigestOf(key);
  const bool admitted = m_Budget.Admit(m_Digest, m_Address);
  m_State = admitted ? State::kAdmitted : State::kTurnedAway;
  return admitted;
}

void CKeyBudgetGate::Settle(bool error) {
  // Acts only once after an admission. Turned-away, unasked or already settled gates change
  // nothing.
  if (m_State != State::kAdmitted) return;
  m_State = State::kSettled;
  if (!error) m_Budget.NoError(m_Digest, m_Address);
}
