/*
 * Counts decrypt failures per IPv4 address and refuses an address for a period once enough of them
 * fall within a window. Entries live in a list ordered by most recent failure, with a hash map
 * from address to list node for lookup; Touch moves a failing address to the front and evicts from
 * the back. RecordFailure and IsRefused read the clock once under the lock, end refusals that are
 * over, then judge the one entry, collecting log lines that are written only after the lock is
 * released. m_RefusedCount follows how many entries are refused, so IsRefused can skip the lock
 * when it is zero.
 */
#include "app/server/decrypt_failure_guard.h"

#include <arpa/inet.h>

#include <algorithm>
#include <iterator>

#include "app/server/key_error_budget.h"
#include "core/log/logger.h"
#include "platform/net/socket.h"
#include "platform/text/format.h"

namespace {

// The sweep over every entry runs at most once per this many milliseconds, measured from
// m_LastSweep.
constexpr uint64_t kSweepIntervalMs = 1000;

// Rounds up to whole seconds: 0 ms gives 0, 1 ms and 1000 ms give 1, 1001 ms gives 2.
unsigned long long Seconds(uint64_t ms) { return (ms + 999) / 1000; }

bool IsLoopback(uint32_t address_be) { return (ntohl(address_be) >> 24) == 127; }

}  // namespace

uint32_t GuardedAddress(uint32_t address_be) { return IsLoopback(address_be) ? htonl(0x7F000001u) : address_be; }

std::string GuardedAddressName(uint32_t address_be) {
  return IsLoopback(address_be) ? std::string("loopback") : platform::net::IPv4Text(address_be);
}

CDecryptFailureGuard::CDecryptFailureGuard(CLogger* logger, const CDecryptFailureLimits& limits,
                                           platform::Clock* clock)
    : m_Logger(logger), m_Limits(limits), m_Clock(clock) {}

uint64_t CDecryptFailureGuard::Now() const {
  return m_Clock != nullptr ? m_Clock->TickCount64() : platform::TickCount64();
}

void CDecryptFailureGuard::Log(const std::vector<std::string>& lines) const {
  for (const std::string& line : lines) m_Logger->LogText(line);
}

void CDecryptFailureGuard::ForgetOld(Entry& entry, uint64_t now) const {
  auto& failures = entry.m_Failures;
  // A failure is dropped once its age reaches the window, so with a one-hour window a failure at 0
  // is gone at exactly 3600000 ms.
  failures.erase(std::remove_if(failures.begin(), failures.end(),
                                [&](const Failure& f) { return now - f.m_At >= m_Limits.m_WindowMs; }),
                 failures.end());
}

// A refusal lasts while since < m_RefusalMs: at m_RefusalMs - 1 it still holds, at m_RefusalMs it
// ends.
bool CDecryptFailureGuard::StillRefused(Entry& entry, uint64_t now, std::vector<std::string>* lines) {
  if (!entry.m_Refused) return false;
  const uint64_t since = now - entry.m_RefusedAt;
  if (since < m_Limits.m_RefusalMs) return true;
  // Clearing the flag and decrementing together keep m_RefusedCount equal to the number of entries
  // with m_Refused set.
  entry.m_Refused = false;
  m_RefusedCount.fetch_sub(1);
  const uint64_t late = since - m_Limits.m_RefusalMs;
  // The "ended ... ago" suffix appears only when the end was seen 2000 ms or more late, in whole
  // seconds rounded down: 5000 ms late reads "it ended 5 s ago", 1999 ms late reads just ".".
  lines->push_back(platform::Format("Requests from %s taken again: the refusal of %llu s is over",
                                    GuardedAddressName(entry.m_Address).c_str(), Seconds(m_Limits.m_RefusalMs)) +
                   (late >= 2000 ? platform::Format(" (it ended %llu s ago).", static_cast<unsigned long long>(late / 1000))
                                 : std::string(".")));
  return false;
}

void CDecryptFailureGuard::EndRefusalsOver(uint64_t now, std::vector<std::string>* lines) {
  // Nothing to sweep when no refusal lasts; m_LastSweep starts at 0, so the first sweep needs a
  // tick of at least 1000.
  if (m_RefusedCount.load() == 0 || now - m_LastSweep < kSweepIntervalMs) return;
  m_LastSweep = now;
  // Walks every tracked entry; unrefused ones return at once, and StillRefused ends and logs those
  // that are over.
  for (Entry& entry : m_Order) StillRefused(entry, now, lines);
}

void CDecryptFailureGuard::Forget(Order::iterator entry) {
  // Keeps m_RefusedCount in step when a refused entry is evicted; the map is erased by the entry's
  // address before the list erase destroys the entry.
  if (entry->m_Refused) m_RefusedCount.fetch_sub(1);
  m_Index.erase(entry->m_Address);
  m_Order.erase(entry);
}

CDecryptFailureGuard::Entry& CDecryptFailureGuard::Touch(uint32_t key) {
  if (const auto it = m_Index.find(key); it != m_Index.end()) {
    // splice moves the node without invalidating its iterator, so the map's stored iterator stays
    // valid.
    m_Order.splice(m_Order.begin(), m_Order, it->second);
    return m_Order.front();
  }
  // A limit of 0 leaves the table unbounded; otherwise the back of the list, the address whose
  // last failure is oldest, is evicted.
  if (m_Limits.m_MaxAddresses > 0 && m_Order.size() >= m_Limits.m_MaxAddresses) Forget(std::prev(m_Order.end()));
  m_Order.emplace_front();
  m_Order.front().m_Address = key;
  m_Index[key] = m_Order.begin();
  return m_Order.front();
}

bool CDecryptFailureGuard::RecordFailure(uint32_t address_be, bool spent_key) {
  std::vector<std::string> lines;
  bool refused = false;
  {
    platform::MutexLock lock(m_Lock);
    const uint64_t now = Now();
    EndRefusalsOver(now, &lines);
    Entry& entry = Touch(GuardedAddress(address_be));
    // A failure during a refusal returns true without being stored, so it neither counts nor
    // lengthens the refusal.
    refused = StillRefused(entry, now, &lines);
    if (!refused) {
      // Pruning before the push leaves only failures within the window, oldest at the front, so
      // the threshold test counts just those.
      ForgetOld(entry, now);
      entry.m_Failures.push_back({now, spent_key});
      if (static_cast<int>(entry.m_Failures.size()) >= m_Limits.m_Failures) {
        const std::string who = GuardedAddressName(entry.m_Address);
        // Span from the oldest kept failure to this one: failures at 0, 1000, 2000, 3000 and 4000
        // ms give 4 s.
        const unsigned long long span = Seconds(now - entry.m_Failures.front().m_At);
        const long spent = std::count_if(entry.m_Failures.begin(), entry.m_Failures.end(),
                                          [](const Failure& f) { return f.m_SpentKey; });
        const std::string what =
            spent == 0 ? platform::Format("%zu of them could not be decrypted within %llu s", entry.m_Failures.size(),
                                          span)
                       : platform::Format("%zu of them were answered 4011 within %llu s (%ld for a session key whose "
                                          "error replies were spent)",
                                          entry.m_Failures.size(), span, spent);
        lines.push_back(platform::Format("Requests from %s refused for %llu s: %s; the connections are closed at once.",
                                         who.c_str(), Seconds(m_Limits.m_RefusalMs), what.c_str()));
        // Clearing the failures means the address starts from zero when its refusal ends.
        entry.m_Failures.clear();
        entry.m_Refused = true;
        entry.m_RefusedAt = now;
        m_RefusedCount.fetch_add(1);
        refused = true;
      }
    }
  }
  Log(lines);
  return refused;
}

bool CDecryptFailureGuard::IsRefused(uint32_t address_be) {
  // Lock-free fast path: with no refusal lasting, no address can be refused.
  if (m_RefusedCount.load() == 0) return false;
  std::vector<std::string> lines;
  bool refused = false;
  {
    platform::MutexLock lock(m_Lock);
    const uint64_t now = Now();
    EndRefusalsOver(now, &lines);
    // Looked up without Touch, so a check neither creates an entry nor changes which address is
    // evicted next.
    if (const auto it = m_Index.find(GuardedAddress(address_be)); it != m_Index.end()) {
      refused = StillRefused(*it->second, now, &lines);
    }
  }
  Log(lines);
  return refused;
}

size_t CDecryptFailureGuard::EndAllRefusals() {
  platform::MutexLock lock(m_Lock);
  // exchange both reports how many refusals ended and resets the count to match the emptied
  // containers.
  const size_t ended = static_cast<size_t>(m_RefusedCount.exchange(0));
  m_Index.clear();
  m_Order.clear();
  return ended;
}

void EndStoreNetworkRefusals(CDecryptFailureGuard* guard, CKeyErrorBudget* budget, CLogger& logger, const char* why,
                             bool always_log) {
  // A null guard or budget counts as nothing ended.
  const size_t addresses = guard != nullptr ? guard->EndAllRefusals() : 0;
  const size_t keys = budget != nullptr ? budget->Clear() : 0;
  // Silent when nothing ended, unless always_log asks for the line anyway.
  if (!always_log && addresses == 0 && keys == 0) return;
  logger.LogLine("Refusals ended (%s): %zu refused addresses taken again, %zu session keys turned away forgotten; "
                 "every count of failures and error replies starts anew.",
                 why, addresses, keys);
}
