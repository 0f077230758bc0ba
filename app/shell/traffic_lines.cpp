/*
 * Adds lines newest first, numbering each, and trims past fifty.
 */
#include "app/shell/traffic_lines.h"

#include <utility>

void CTrafficLines::Add(std::string line) {
  m_Lines.push_front(std::move(line));
  ++m_Newest;
  if (Count() > kMaxLines) m_Lines.resize(kKeptLines);
}
