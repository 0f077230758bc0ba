// The traffic view's lines, newest first, as the view keeps them: each new line goes
// on top, and when that makes more than 50 lines the list is cut back to the 25
// newest. Every line ever added has a sequence number (1, 2, ...), so a display that
// shows an earlier state of the list can tell which of its lines are still kept and
// which lines are new since (CTrafficModel::Sync). A value owned by one thread (the
// UI thread); no lock.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

class CTrafficLines {
 public:
  static constexpr int kMaxLines = 50;   // more than this cuts the list back
  static constexpr int kKeptLines = 25;  // the newest lines a cut keeps

  void Add(std::string line);
  // Newest first.
  const std::deque<std::string>& Lines() const { return m_Lines; }
  std::vector<std::string> Copy() const { return {m_Lines.begin(), m_Lines.end()}; }
  int Count() const { return static_cast<int>(m_Lines.size()); }
  // The sequence number of the newest line; 0 before the first.
  uint64_t Newest() const { return m_Newest; }

 private:
  std::deque<std::string> m_Lines;
  uint64_t m_Newest = 0;
};
