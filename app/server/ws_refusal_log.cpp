#include "app/server/ws_refusal_log.h"

#include "platform/sync/tick.h"
#include "platform/text/format.h"

std::string WSRefusalLog::Closed(const std::string& peer, int held, uint32_t now) {
  m_Held = held;
  if (!m_InBurst) {
    m_InBurst = true;
    m_Unlogged = 0;
    m_LastLine = now;
    return platform::Format("Connection from %s closed at once: the server holds %d connections, the most it takes.",
                            peer.c_str(), held);
  }
  ++m_Unlogged;
  return platform::TickDiff(now, m_LastLine) >= kSummaryIntervalMs ? CountLine(now) : std::string();
}

std::string WSRefusalLog::BurstEnded(uint32_t now) {
  std::string line = m_InBurst && m_Unlogged > 0 ? CountLine(now) : std::string();
  m_InBurst = false;
  m_Unlogged = 0;
  return line;
}

std::string WSRefusalLog::Tick(uint32_t now) {
  if (!m_InBurst || platform::TickDiff(now, m_LastLine) < kSummaryIntervalMs) return std::string();
  if (m_Unlogged == 0) {
    m_InBurst = false;
    return std::string();
  }
  return CountLine(now);
}

uint32_t WSRefusalLog::MsUntilDue(uint32_t now) const {
  if (!m_InBurst) return UINT32_MAX;
  const uint32_t passed = platform::TickDiff(now, m_LastLine);
  return passed >= kSummaryIntervalMs ? 0 : kSummaryIntervalMs - passed;
}

std::string WSRefusalLog::CountLine(uint32_t now) {
  const std::string line =
      platform::Format("%d more connections closed at once in %u s: the server held %d connections, the most it takes.",
                       m_Unlogged, (platform::TickDiff(now, m_LastLine) + 999) / 1000, m_Held);
  m_Unlogged = 0;
  m_LastLine = now;
  return line;
}
