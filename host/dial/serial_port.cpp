/*
 * Implements the dial backup's serial port on top of a platform serial device. Open checks the
 * line settings, opens and configures the device, then starts the monitor thread suspended and
 * resumes it. It pumps window messages until the monitor reports that it started or failed, or
 * until the abort event is set. While the port is open, CommEventLoop turns comm events into the
 * four auto-reset signal events, and it ends when m_StopEvent or the abort event is set. Writes
 * are copied into m_OutBuffer and sent by WriteOverlapped. ReadLine and WaitForOk are built on
 * WaitForInput and Read, which take the waiting byte count from ClearCommError.
 */
#include "host/dial/serial_port.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/log/logger.h"
#include "platform/sync/tick.h"
#include "platform/text/format.h"
#include "platform/window/window.h"

using platform::serial::ComStat;
using platform::serial::LineSettings;
using platform::serial::Parity;
using platform::serial::WaitResult;

namespace {

// Read never fills the whole input buffer: at most 1023 of its 1024 bytes per call.
constexpr unsigned kMaxReadChunk = CSerialPort::kInBufferSize - 1;
constexpr unsigned kMaxWrite = CSerialPort::kOutBufferSize - 1;
constexpr size_t kMaxReplyLine = 1023;  // longer reply lines keep their start
constexpr size_t kOkWindow = 256;       // WaitForOk keeps the tail it searches
constexpr uint32_t kMonitorRetryMs = 50;

// Milliseconds from start to now, as TickDiff computes them.
uint32_t Elapsed(uint32_t start) { return platform::TickDiff(platform::TickCount(), start); }

// Anything but E, N or O (either case) gives false and leaves *out untouched, which makes Open
// fail.
bool ParityOf(char parity, Parity* out) {
  switch (parity) {
    case 'E': case 'e': *out = Parity::kEven; return true;
    case 'N': case 'n': *out = Parity::kNone; return true;
    case 'O': case 'o': *out = Parity::kOdd; return true;
    default: return false;
  }
}

}  // namespace

CSerialPort::CSerialPort(CLogger* logger) : m_Logger(logger) {}

CSerialPort::~CSerialPort() { Close(); }

// With no logger given, lines go to the process's logger.
CLogger& CSerialPort::Log() { return m_Logger ? *m_Logger : GetLogger(); }

// The span has length 1 when an abort event is set and 0 otherwise, so without one a wait ends
// only on readiness, time-out or failure.
std::span<platform::Event* const> CSerialPort::Aborts() {
  return std::span<platform::Event* const>(m_AbortList, m_AbortEvent ? 1 : 0);
}

bool CSerialPort::Open(int portNumber, int baudRate, char parity, char dataBits, char stopBits) {
  // An open port that fails to close makes Open fail and stays as it was.
  if (IsOpen() && !Close()) return false;
  m_MonitorFailedEvent.Pulse();
  m_MonitorStartedEvent.Pulse();
  m_StopEvent.Pulse();
  // Checked only after the old port is closed, so a bad port number such as 0 still closes the
  // port that was open.
  if (portNumber < 1 || portNumber > 255) return false;

  LineSettings settings;
  settings.cts_flow = true;
  if (baudRate <= 0 || !ParityOf(parity, &settings.parity)) return false;
  settings.baud_rate = static_cast<uint32_t>(baudRate);
  if (dataBits != '7' && dataBits != '8') return false;
  settings.data_bits = dataBits - '0';
  if (stopBits != '1' && stopBits != '2') return false;
  settings.stop_bits = stopBits - '0';

  if (!m_Device.Open(platform::serial::ComPortDevicePath(portNumber))) return false;
  // The comm mask stays empty until the monitor sets its own. A failed configure closes the device
  // again.
  if (!m_Device.SetCommMask(0) || !m_Device.Configure(settings)) {
    m_Device.Close();
    return false;
  }

  if (!m_MonitorThread.Start([this] { return CommEventLoop(); }, /*start_suspended=*/true)) {
    m_Device.Close();
    return false;
  }
  m_MonitorThread.Resume();
  platform::Event* waits[] = {&m_MonitorFailedEvent, &m_MonitorStartedEvent, m_AbortEvent};
  const size_t count = m_AbortEvent ? 3 : 2;
  // Index 1 is m_MonitorStartedEvent; 0 (monitor failed), 2 (abort) or anything else goes to
  // Close, which also joins the monitor.
  const int woken = platform::window::PumpMessagesAndWait(std::span<platform::Event* const>(waits, count));
  if (woken == 1) {
    m_PortNumber = portNumber;
    return true;
  }
  Close();
  return false;
}

bool CSerialPort::Close() {
  if (!IsOpen()) return true;
  // The monitor is stopped and joined before the device closes, so it never waits on a closed
  // device.
  m_StopEvent.Set();
  m_MonitorThread.Join();
  m_MonitorStartedEvent.Reset();
  return m_Device.Close();
}

uint32_t CSerialPort::CommEventLoop() {
  using namespace platform::serial;
  if (!m_Device.SetCommMask(kEvRxChar | kEvDsr | kEvRlsd | kEvRing)) {
    // Wakes Open's wait with index 0, which makes the open fail.
    m_MonitorFailedEvent.Set();
    return 0;
  }
  m_MonitorStartedEvent.Set();
  platform::Event* waits[] = {&m_StopEvent, m_AbortEvent};
  const std::span<platform::Event* const> ends(waits, m_AbortEvent ? 2 : 1);
  for (;;) {
    uint32_t events = 0;
    const WaitResult result = m_Device.WaitCommEvent(&events, ends, platform::kInfinite);
    // The stop event or the abort event ended the wait.
    if (result == WaitResult::kAborted) return 0;
    if (result == WaitResult::kReady) {
      if (events & kEvRing) m_RingEvent.Set();
      if (events & kEvDsr) m_DsrEvent.Set();
      if (events & kEvRxChar) m_RxCharEvent.Set();
      if (events & kEvRlsd) m_CarrierEvent.Set();
      continue;
    }
    // A failed wait: clear the line's error state and pause before the next try,
    // so that a lasting failure never turns into a busy loop.
    uint32_t errors = 0;
    ComStat stat;
    m_Device.ClearCommError(&errors, &stat);
    // Any result other than a time-out means stop or abort was signalled during the 50 ms pause.
    if (platform::Event::WaitAny(ends, kMonitorRetryMs) != platform::kWaitTimeout) return 0;
  }
}

int CSerialPort::Write(const char* bytes, int length, uint32_t timeoutMs) {
  if (length < 0) return kResultError;
  // A message cut short would be a corrupted message: refuse it whole.
  if (static_cast<unsigned>(length) > kMaxWrite) return kResultError;
  if (length > 0) std::memcpy(m_OutBuffer, bytes, static_cast<size_t>(length));
  return WriteOverlapped(m_OutBuffer, static_cast<unsigned>(length), timeoutMs, true);
}

int CSerialPort::WriteWhole(const char* bytes, int length, uint32_t timeoutMs) {
  if (length < 0 || static_cast<unsigned>(length) > kMaxWrite) return kResultError;
  if (length > 0) std::memcpy(m_OutBuffer, bytes, static_cast<size_t>(length));
  return WriteOverlapped(m_OutBuffer, static_cast<unsigned>(length), timeoutMs, false);
}

int CSerialPort::WriteString(const char* text, uint32_t timeoutMs) {
  return Write(text, static_cast<int>(std::strlen(text)), timeoutMs);
}

// Uses one time-out from start across both phases. Phase one repeats partial writes and waits for
// room with the time left: with timeoutMs 500 and 300 ms gone, the wait is at most 200 ms. Phase
// two polls the output queue about every millisecond until it is empty.
int CSerialPort::WriteOverlapped(const char* bytes, unsigned length, uint32_t timeoutMs, bool abortable) {
  if (length == 0) return kResultSuccess;
  uint32_t errors = 0;
  ComStat stat;
  if (!m_Device.ClearCommError(&errors, &stat)) return kResultError;
  const uint32_t start = platform::TickCount();
  // Unsent bytes are purged, and the queue state after the purge is logged.
  auto timedOut = [&] {
    m_Device.PurgeTransmit();
    ComStat now;
    uint32_t ignored = 0;
    m_Device.ClearCommError(&ignored, &now);
    Log().LogLine("TIMED OUT! on TRANSMIT!! [%s]\n", FormatComStat(now).c_str());
    return kResultTimeout;
  };

  unsigned sent = 0;
  while (sent < length) {
    const int n = m_Device.WriteAvailable(bytes + sent, length - sent);
    if (n < 0) return kResultError;
    sent += static_cast<unsigned>(n);
    if (sent == length) break;
    const uint32_t elapsed = Elapsed(start);
    if (elapsed >= timeoutMs) return timedOut();
    // WriteWhole passes an empty span, so only readiness, time-out or failure ends its waits.
    const std::span<platform::Event* const> aborts =
        abortable ? Aborts() : std::span<platform::Event* const>();
    switch (m_Device.WaitWritable(timeoutMs - elapsed, aborts)) {
      case WaitResult::kReady: break;
      case WaitResult::kAborted: m_Device.PurgeTransmit(); return kResultAborted;
      case WaitResult::kTimeout: return timedOut();
      default: return kResultError;
    }
  }
  // Wait until the driver has sent it all.
  for (;;) {
    if (!m_Device.ClearCommError(&errors, &stat)) return kResultError;
    if (stat.cbOutQue == 0) return kResultSuccess;
    if (!abortable) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else if (CheckAbort(1) == kResultAborted) {
      m_Device.PurgeTransmit();
      return kResultAborted;
    }
    if (Elapsed(start) > timeoutMs) return timedOut();
  }
}

unsigned CSerialPort::BytesWaiting() {
  uint32_t errors = 0;
  ComStat stat;
  if (!m_Device.ClearCommError(&errors, &stat)) return 0;
  return stat.cbInQue;
}

int CSerialPort::Read(unsigned maximum) {
  // Reset first, so GetReadData is empty after any early return.
  m_InCount = 0;
  uint32_t errors = 0;
  ComStat stat;
  // A line error is cleared and gives 0; bytes still waiting are left for the next call.
  if (!m_Device.ClearCommError(&errors, &stat) || errors != 0) return 0;
  if (stat.cbInQue == 0) return 0;
  // For example, 50 bytes waiting with maximum 1 read 1 byte; 2000 waiting with kNoLimit read
  // 1023.
  const unsigned want = std::min({stat.cbInQue, maximum, kMaxReadChunk});
  const int n = m_Device.ReadAvailable(m_InBuffer, want);
  if (n <= 0) return 0;
  m_InCount = static_cast<unsigned>(n);
  return n;
}

int CSerialPort::WaitForInput(uint32_t ms) {
  if (!IsOpen()) return kResultError;
  switch (m_Device.WaitReadable(ms, Aborts())) {
    case WaitResult::kReady: return kResultSuccess;
    case WaitResult::kAborted: return kResultAborted;
    case WaitResult::kTimeout: return kResultTimeout;
    default:
      // The line reports a hang-up or an error and will not bring input: sleep the
      // time out (ending on the abort event) instead of returning at once.
      return CheckAbort(ms);
  }
}

// For "\r\nOK\r\n" the first LF comes while text is empty and is skipped, so the result is "OK".
// On a longer line the characters past 1023 are dropped, but reading goes on to the LF.
int CSerialPort::ReadLine(uint32_t timeoutMs, std::string& text) {
  text.clear();
  const uint32_t start = platform::TickCount();
  for (;;) {
    const uint32_t elapsed = Elapsed(start);
    if (elapsed >= timeoutMs) return kResultTimeout;
    const int waited = WaitForInput(timeoutMs - elapsed);
    if (waited == kResultAborted) return kResultAborted;
    if (waited == kResultError) return kResultTimeout;  // not open: nothing will come
    // A time-out goes back to the elapsed check, which returns 5 once the time is used up.
    if (waited != kResultSuccess) continue;
    // One byte at a time, so that what follows the line stays for the next read.
    while (Read(1) == 1) {
      const char c = m_InBuffer[0];
      if (c == '\n') {
        if (!text.empty()) return kResultSuccess;
      } else if (c != '\r' && text.size() < kMaxReplyLine) {
        text += c;
      }
      if (m_AbortEvent && m_AbortEvent->IsSet()) return kResultAborted;
      if (Elapsed(start) >= timeoutMs) return kResultTimeout;
    }
  }
}

// Reads everything that arrives, so bytes after the match are consumed too. Only the last 256
// characters are kept, so a match split across two reads is still found.
int CSerialPort::WaitForOk(uint32_t timeoutMs) {
  std::string text;
  const uint32_t start = platform::TickCount();
  for (;;) {
    const uint32_t elapsed = Elapsed(start);
    if (elapsed >= timeoutMs) return kResultTimeout;
    const int waited = WaitForInput(timeoutMs - elapsed);
    if (waited == kResultAborted) return kResultAborted;
    if (waited == kResultError) return kResultTimeout;  // not open: nothing will come
    if (waited != kResultSuccess) continue;
    if (Read(kNoLimit) > 0) {
      text += GetReadData();
      if (text.find("OK") != std::string::npos || text.find("0\r") != std::string::npos) {
        return kResultSuccess;
      }
      if (text.size() > kOkWindow) text.erase(0, text.size() - kOkWindow);
    }
  }
}

// With CR, the purge comes after the pause and discards the echo of the text before the CR is
// sent. Without CR, as for "+++", the receive buffer is purged before the text. Gives the first
// write's code if that is not success, 6 if aborted during the pause, else the CR write's code.
int CSerialPort::SendCommand(const std::string& text, bool withCr) {
  if (withCr) {
    const int written = Write(text.data(), static_cast<int>(text.size()), m_Timeouts.m_CommandSendMs);
    if (written != kResultSuccess) return written;
    if (CheckAbort(m_Timeouts.m_CommandEchoMs) == kResultAborted) return kResultAborted;
    PurgeReceive();
    return Write("\r", 1, m_Timeouts.m_CommandSendMs);
  }
  PurgeReceive();
  return Write(text.data(), static_cast<int>(text.size()), m_Timeouts.m_CommandSendMs);
}

// Polls the carrier in 5 ms steps until ms has passed.
bool CSerialPort::WaitForCarrier(uint32_t ms) {
  const uint32_t start = platform::TickCount();
  for (;;) {
    if (IsCarrierOn()) return true;
    if (Elapsed(start) >= ms) return false;
    if (CheckAbort(5) == kResultAborted) return false;
  }
}

// Without an abort event this sleeps the full ms and always gives 5.
int CSerialPort::CheckAbort(uint32_t ms) {
  if (m_AbortEvent == nullptr) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return kResultTimeout;
  }
  return m_AbortEvent->Wait(ms) ? kResultAborted : kResultTimeout;
}

bool CSerialPort::PurgeReceive() { return m_Device.PurgeReceive(); }
bool CSerialPort::SetDtr() { return m_Device.SetDtr(true); }
bool CSerialPort::ClearDtr() { return m_Device.SetDtr(false); }

// False when the port is closed or the status cannot be read.
bool CSerialPort::ModemStatusHas(uint32_t bit) {
  uint32_t status = 0;
  return IsOpen() && m_Device.GetModemStatus(&status) && (status & bit) != 0;
}

bool CSerialPort::IsDsrOn() { return ModemStatusHas(platform::serial::kMsDsrOn); }
bool CSerialPort::IsCtsOn() { return ModemStatusHas(platform::serial::kMsCtsOn); }
bool CSerialPort::IsCarrierOn() { return ModemStatusHas(platform::serial::kMsRlsdOn); }

// Polls the carrier about every millisecond for up to m_DtrDropMs. Once it is off, the result is
// whether OK came within m_DtrOkMs. DTR is raised again on every path, abort and time-out
// included.
bool CSerialPort::HangUpByDtr() {
  ClearDtr();
  bool result = false;
  const uint32_t start = platform::TickCount();
  for (;;) {
    if (!IsCarrierOn()) {
      result = WaitForOk(m_Timeouts.m_DtrOkMs) == kResultSuccess;
      break;
    }
    if (Elapsed(start) >= m_Timeouts.m_DtrDropMs) break;
    if (CheckAbort(1) == kResultAborted) break;
  }
  SetDtr();
  return result;
}

// The guard pauses come before and after "+++", which is sent without CR. The results of both
// SendCommand calls are ignored, and only the OK after "ATH0" decides the result. An abort during
// either guard pause gives false.
bool CSerialPort::HangUp() {
  if (HangUpByDtr()) return true;
  if (CheckAbort(m_Timeouts.m_GuardMs) == kResultAborted) return false;
  SendCommand("+++", false);
  if (CheckAbort(m_Timeouts.m_GuardMs) == kResultAborted) return false;
  SendCommand("ATH0", true);
  return WaitForOk(m_Timeouts.m_HangUpOkMs) == kResultSuccess;
}

// The queue counts, the CTS hold flag and the DSR hold flag, with each flag shown as 1 or 0.
std::string CSerialPort::FormatComStat(const ComStat& stat) {
  return platform::Format("COMSTAT [cbInQue = %d,cbOutQue = %d, ctsHold = %d,DsrHold = %d]",
                          static_cast<int>(stat.cbInQue), static_cast<int>(stat.cbOutQue),
                          stat.fCtsHold ? 1 : 0, stat.fDsrHold ? 1 : 0);
}
