#include "app/server/decrypt_failure_guard.h"

#include <arpa/inet.h>

#include <algorithm>

#include "core/log/logger.h"
#include "platform/net/socket.h"
#include "platform/text/format.h"

namespace {

constexpr uint32_t kSweepIntervalMs = 1000;

uint32_t Seconds(uint32_t ms) { return (ms + 999) / 1000; }

bool IsLoopback(uint32_t address_be) { return (ntohl(address_be) >> 24) == 127; }

// The address a failure counts against: every loopback address as one.
uint32_t KeyOf(uint32_t address_be) { return IsLoopback(address_be) ? htonl(0x7F000001u) : address_be; }

std::string Who(uint32_t key) { return IsLoopback(key) ? std::string("loopback") : platform::net::IPv4Text(key); }

}  // namespace

CDecryptFailureGuard::CDecryptFailureGuard(CLogger* logger, const CDecryptFailureLimits& limits,
                                           platform::Clock* clock)
    : m_Logger(logger), m_Limits(limits), m_Clock(clock) {}

uint32_t CDecryptFailureGuard::Now() const {
  return m_Clock != nullptr ? m_Clock->TickCount() : platform::TickCount();
}

void CDecryptFailureGuard::Log(const std::vector<std::string>& lines) const {
  for (const std::string& line : lines) m_Logger->LogText(line);
}

void CDecryptFailureGuard::ForgetOld(Entry& entry, uint32_t now) const {
  auto& failures = entry.m_Failures;
  failures.erase(std::remove_if(failures.begin(), failures.end(),
                                [&](uint32_t at) { return platform::TickDiff(now, at) >= m_Limits.m_WindowMs; }),
                 failures.end());
}

bool CDecryptFailureGuard::StillRefused(Entry& entry, uint32_t now, std::vector<std::string>* lines) {
  if (!entry.m_Refused) return false;
  const uint32_t since = platform::TickDiff(now, entry.m_RefusedAt);
  if (since < m_Limits.m_RefusalMs) return true;
  entry.m_Refused = false;
  m_RefusedCount.fetch_sub(1);
  const uint32_t late = since - m_Limits.m_RefusalMs;
  lines->push_back(platform::Format("Requests from %s taken again: the refusal of %u s is over",
                                    Who(entry.m_Address).c_str(), m_Limits.m_RefusalMs / 1000) +
                   (late >= 2000 ? platform::Format(" (it ended %u s ago).", late / 1000) : std::string(".")));
  return false;
}

void CDecryptFailureGuard::EndRefusalsOver(uint32_t now, std::vector<std::string>* lines) {
  if (m_RefusedCount.load() == 0 || platform::TickDiff(now, m_LastSweep) < kSweepIntervalMs) return;
  m_LastSweep = now;
  for (Entry& entry : m_Order) StillRefused(entry, now, lines);
}

void CDecryptFailureGuard::Forget(Order::iterator entry) {
  if (entry->m_Refused) m_RefusedCount.fetch_sub(1);
  m_Index.erase(entry->m_Address);
  m_Order.erase(entry);
}

CDecryptFailureGuard::Entry& CDecryptFailureGuard::Touch(uint32_t key) {
  if (const auto it = m_Index.find(key); it != m_Index.end()) {
    m_Order.splice(m_Order.begin(), m_Order, it->second);
    return m_Order.front();
  }
  if (m_Limits.m_MaxAddresses > 0 && m_Order.size() >= m_Limits.m_MaxAddresses) Forget(std::prev(m_Order.end()));
  m_Order.emplace_front();
  m_Order.front().m_Address = key;
  m_Index[key] = m_Order.begin();
  return m_Order.front();
}

size_t CDecryptFailureGuard::CountStoreFailure(uint32_t now) {
  m_StoreRecent.push_back(now);
  while (!m_StoreRecent.empty() && (m_StoreRecent.size() > static_cast<size_t>(m_Limits.m_StoreFailures) + 1 ||
                                    platform::TickDiff(now, m_StoreRecent.front()) >= m_Limits.m_WindowMs)) {
    m_StoreRecent.pop_front();
  }
  return m_StoreRecent.size();
}

bool CDecryptFailureGuard::RecordFailure(uint32_t address_be) {
  std::vector<std::string> lines;
  bool refused = false;
  {
    platform::MutexLock lock(m_Lock);
    const uint32_t now = Now();
    EndRefusalsOver(now, &lines);
    Entry& entry = Touch(KeyOf(address_be));
    refused = StillRefused(entry, now, &lines);
    if (!refused) {
      ForgetOld(entry, now);
      entry.m_Failures.push_back(now);
      const size_t store = CountStoreFailure(now);
      const bool own = static_cast<int>(entry.m_Failures.size()) >= m_Limits.m_Failures;
      if (own || store > static_cast<size_t>(m_Limits.m_StoreFailures)) {
        const std::string who = Who(entry.m_Address);
        const uint32_t span = platform::TickDiff(now, entry.m_Failures.front());
        lines.push_back(
            own ? platform::Format("Requests from %s refused for %u s: %zu of them could not be decrypted within %u s; "
                                   "the connections are closed at once.",
                                   who.c_str(), m_Limits.m_RefusalMs / 1000, entry.m_Failures.size(), Seconds(span))
                : platform::Format("Requests from %s refused for %u s: %zu of them could not be decrypted within %u "
                                   "s, and more than %d of every address within %u s; the connections are closed "
                                   "at once.",
                                   who.c_str(), m_Limits.m_RefusalMs / 1000, entry.m_Failures.size(), Seconds(span),
                                   m_Limits.m_StoreFailures, Seconds(m_Limits.m_WindowMs)));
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
  if (m_RefusedCount.load() == 0) return false;
  std::vector<std::string> lines;
  bool refused = false;
  {
    platform::MutexLock lock(m_Lock);
    const uint32_t now = Now();
    EndRefusalsOver(now, &lines);
    if (const auto it = m_Index.find(KeyOf(address_be)); it != m_Index.end()) {
      refused = StillRefused(*it->second, now, &lines);
    }
  }
  Log(lines);
  return refused;
}
