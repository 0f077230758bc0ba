// WSRefusalLog: the log lines of the connections that a server closes at once because
// it holds as many as it takes. The first of a burst is logged with its peer; the
// ones after it are only counted, and their count is logged when the burst ends (a
// connection is taken again, or accepting stops) and at most once a minute while it
// lasts. A flood of any length therefore adds no more lines than the connections
// taken, the stops, and one a minute.
//
// It only turns events into texts (empty: nothing to log); the caller logs them.
// Times are tick counts (milliseconds, wrapping). Thread safety: none; one thread (the
// accept thread) owns it.
#pragma once

#include <cstdint>
#include <string>

class WSRefusalLog {
 public:
  static constexpr uint32_t kSummaryIntervalMs = 60000;

  // A connection from peer (the address text) was closed at once while held
  // connections were open. The first of a burst gives "Connection from <peer> closed
  // at once: ..."; a later one gives the count so far when the interval has passed
  // since the burst's last line.
  std::string Closed(const std::string& peer, int held, uint32_t now);
  // A connection was taken, or accepting stops: the count of the burst's refusals not
  // yet logged, when there are any. The burst is over.
  std::string BurstEnded(uint32_t now);
  // Nothing came for a while: the count when the interval has passed since the
  // burst's last line. A burst whose interval passed without a refusal is over.
  std::string Tick(uint32_t now);
  // How long the caller may wait before Tick is due; UINT32_MAX while no burst is open.
  uint32_t MsUntilDue(uint32_t now) const;

  bool InBurst() const { return m_InBurst; }

 private:
  std::string CountLine(uint32_t now);

  bool m_InBurst = false;
  int m_Unlogged = 0;       // refusals since the burst's last line
  int m_Held = 0;           // the connections held at the last refusal
  uint32_t m_LastLine = 0;  // tick of the burst's last line
};
