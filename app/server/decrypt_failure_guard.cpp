#include "app/server/decrypt_failure_guard.h"

#include <algorithm>

#include "core/log/logger.h"
#include "platform/net/socket.h"
#include "platform/text/format.h"

namespace {

constexpr uint32_t kSweepIntervalMs = 1000;

uint32_t Seconds(uint32_t ms) { return (ms + 999) / 1000; }

}  // namespace

CDecryptFailureGuard::CDecryptFailureGuard(CLogger* logger, const CDecryptFailureLimits& limits,
                                           platform::Clock* clock)
    : m_Logger(logger), m_Limits(limits), m_Clock(clock) {}

uint32_t CDecryptFailureGuard::Now() const {
  return m_Clock != nullptr ? m_Clock->TickCount() : platform::TickCount();
}

std::string CDecryptFailureGuard::Who(const Entry& entry, uint32_t address_be) const {
  if (&entry == &m_Others) {
    return platform::Format("every address beyond the %zu watched", m_Limits.m_MaxAddresses);
  }
  return platform::net::IPv4Text(address_be);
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

bool CDecryptFailureGuard::StillRefused(Entry& entry, const std::string& who, uint32_t now,
                                        std::vector<std::string>* lines) {
  if (!entry.m_Refused) return false;
  const uint32_t since = platform::TickDiff(now, entry.m_RefusedAt);
  if (since < m_Limits.m_RefusalMs) return true;
  entry.m_Refused = false;
  m_RefusedCount.fetch_sub(1);
  const uint32_t late = since - m_Limits.m_RefusalMs;
  lines->push_back(platform::Format("Requests from %s taken again: the refusal of %u s is over", who.c_str(),
                                    m_Limits.m_RefusalMs / 1000) +
                   (late >= 2000 ? platform::Format(" (it ended %u s ago).", late / 1000) : std::string(".")));
  return false;
}

void CDecryptFailureGuard::EndRefusalsOver(uint32_t now, std::vector<std::string>* lines) {
  if (m_RefusedCount.load() == 0 || platform::TickDiff(now, m_LastSweep) < kSweepIntervalMs) return;
  m_LastSweep = now;
  for (auto& [address, entry] : m_Entries) StillRefused(entry, Who(entry, address), now, lines);
  StillRefused(m_Others, Who(m_Others, 0), now, lines);
}

void CDecryptFailureGuard::DropStale(uint32_t now) {
  for (auto it = m_Entries.begin(); it != m_Entries.end();) {
    ForgetOld(it->second, now);
    if (!it->second.m_Refused && it->second.m_Failures.empty()) {
      it = m_Entries.erase(it);
    } else {
      ++it;
    }
  }
}

CDecryptFailureGuard::Entry& CDecryptFailureGuard::AnswerFor(uint32_t address_be) {
  const auto it = m_Entries.find(address_be);
  return it != m_Entries.end() ? it->second : m_Others;
}

CDecryptFailureGuard::Entry& CDecryptFailureGuard::EntryFor(uint32_t address_be, uint32_t now) {
  if (const auto it = m_Entries.find(address_be); it != m_Entries.end()) return it->second;
  // While every other address is refused, a new entry would let this one out.
  if (m_Others.m_Refused) return m_Others;
  if (m_Entries.size() >= m_Limits.m_MaxAddresses) DropStale(now);
  if (m_Entries.size() >= m_Limits.m_MaxAddresses) return m_Others;
  return m_Entries[address_be];
}

bool CDecryptFailureGuard::RecordFailure(uint32_t address_be) {
  std::vector<std::string> lines;
  bool refused = false;
  {
    platform::MutexLock lock(m_Lock);
    const uint32_t now = Now();
    EndRefusalsOver(now, &lines);
    Entry& entry = EntryFor(address_be, now);
    const std::string who = Who(entry, address_be);
    refused = StillRefused(entry, who, now, &lines);
    if (!refused) {
      ForgetOld(entry, now);
      entry.m_Failures.push_back(now);
      if (static_cast<int>(entry.m_Failures.size()) >= m_Limits.m_Failures) {
        const uint32_t span = platform::TickDiff(now, entry.m_Failures.front());
        lines.push_back(platform::Format(
            "Requests from %s refused for %u s: %zu of them could not be decrypted within %u s; the connections "
            "are closed at once.",
            who.c_str(), m_Limits.m_RefusalMs / 1000, entry.m_Failures.size(), Seconds(span)));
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
    Entry& entry = AnswerFor(address_be);
    refused = StillRefused(entry, Who(entry, address_be), now, &lines);
  }
  Log(lines);
  return refused;
}
