/*
 * Reframes requests for the dial line and picks the host's answer frames out of a byte stream.
 * ReframeForDial appends the check byte from ComputeLrc, and CDialAnswerReader tests that byte
 * through CheckLrc. The reader keeps its state and partial frame between Feed calls.
 */
#include "host/dial/dial_frame.h"

#include "core/tran/elavon_tran.h"

char ComputeLrc(std::string_view frameThroughEtx) {
  unsigned char lrc = 0;
  // Starting at index 1 leaves out the STX, so a frame of zero or one byte gives 0.
  for (size_t i = 1; i < frameThroughEtx.size(); ++i) lrc ^= static_cast<unsigned char>(frameThroughEtx[i]);
  return static_cast<char>(lrc);
}

bool CheckLrc(const std::string& frame, char lrc) { return ComputeLrc(frame) == lrc; }

void ReframeForDial(std::string& message, const CElavonTran& record) {
  if (message.empty()) return;
  // This is decided before any byte changes.
  const bool marked = record.m_Family != kTranFamilyEcho && !record.IsReversal();
  const size_t before = message.size();
  message.pop_back();
  // Blanks only when at least 21 bytes remain once the checksum is gone. A 22-byte request leaves
  // 21, so its ETX at index 20 is blanked.
  if (before > 20 && message.size() > 20) message[20] = ' ';
  if (marked && message.size() > 1) message[1] = '#';
  message += ComputeLrc(message);
}

void CDialAnswerReader::Reset() {
  m_ReadState = State::kWaiting;
  m_Frame.clear();
}

CDialAnswerReader::Result CDialAnswerReader::Feed(char byte) {
  switch (m_ReadState) {
    case State::kWaiting:
      if (byte == kSTX) {
        m_Frame.assign(1, byte);
        m_ReadState = State::kInFrame;
      } else if (byte == kDialNAK) {
        return Result::kNak;
      }
      return Result::kNone;
    case State::kInFrame:
      // The check comes before the append, so a frame may hold exactly m_MaxFrame bytes and the
      // next byte drops it.
      if (m_Frame.size() >= m_MaxFrame) {
        m_Frame.clear();
        // When that byte is the ETX, the LRC comes next, so only one byte is left to skip.
        m_ReadState = byte == kETX ? State::kSkippingLrc : State::kSkipping;
        return Result::kNone;
      }
      m_Frame += byte;
      if (byte == kETX) m_ReadState = State::kExpectingLrc;
      return Result::kNone;
    case State::kExpectingLrc: {
      const bool good = CheckLrc(m_Frame, byte);
      m_ReadState = State::kWaiting;
      // The frame stays in m_Frame until the next STX or Reset.
      if (good) return Result::kFrame;
      m_Frame.clear();
      return Result::kBadLrc;
    }
    case State::kSkipping:
      if (byte == kETX) m_ReadState = State::kSkippingLrc;
      return Result::kNone;
    case State::kSkippingLrc:
      m_ReadState = State::kWaiting;
      return Result::kTooLong;
  }
  return Result::kNone;
}
