#include "host/dial/dial_backup.h"

#include <algorithm>
#include <optional>

#include "core/log/logger.h"
#include "core/tran/elavon_tran.h"
#include "host/dial/dial_frame.h"
#include "platform/sync/tick.h"
#include "platform/text/format.h"

namespace {

constexpr int kSignalDsr = 1;
constexpr int kSignalCts = 2;
constexpr unsigned kReadChunk = 1023;
// Waits for the host are cut into slices this long, so that a carrier lost while
// nothing arrives is noticed; the stop event ends every slice at once.
constexpr uint32_t kLineCheckMs = 20;

constexpr const char* kModemFailureWords[] = {"NO CARRIER", "ERROR",       "NO DIALTONE", "BUSY",
                                               "NO ANSWER",  "LINE IN USE", "DIGITAL"};

uint32_t Elapsed(uint32_t start) { return platform::TickDiff(platform::TickCount(), start); }

bool Contains(const std::string& text, const char* what) { return text.find(what) != std::string::npos; }

// The journal holds the record's entry while the worker has the record: from before
// the queue shows it taken for the line until the worker's last word on it, so that
// nothing reverses from the journal what the line may still carry to the host.
class CLineHold {
 public:
  CLineHold(CTranJournal& journal, CElavonTran& record) : m_Journal(journal), m_Record(record) {
    m_Record.MarkTakenForLine(m_Journal);
  }
  ~CLineHold() { m_Record.MarkLineEnded(m_Journal); }
  CLineHold(const CLineHold&) = delete;
  CLineHold& operator=(const CLineHold&) = delete;

 private:
  CTranJournal& m_Journal;
  CElavonTran& m_Record;  // its key names the entry, also one its first send made
};

}  // namespace

CDialBackup::CDialBackup(const CDialBackupContext& context)
    : m_SerialPort(context.m_Logger),
      m_Logger(*context.m_Logger),
      m_Journal(*context.m_Journal),
      m_Abort(*context.m_Abort),
      m_DialBusy(*context.m_DialBusy),
      m_Queue(*context.m_Queue),
      m_Settings(context.m_Settings) {}

CDialBackup::~CDialBackup() {
  Stop();
  m_SerialPort.Close();
}

void CDialBackup::SetTimeoutsForTesting(const CDialTimeouts& timeouts, const CSerialPortTimeouts& portTimeouts) {
  m_Timeouts = timeouts;
  m_SerialPort.SetTimeoutsForTesting(portTimeouts);
}

bool CDialBackup::Start(int comPort) {
  Stop();
  m_ComPort = comPort;
  m_StopEvent.Pulse();
  switch (m_Start.Start(m_WorkerThread, [this] { Run(); return 0u; })) {
    case platform::StartHandshake::Outcome::kRunning:
      return true;
    case platform::StartHandshake::Outcome::kNoThread:
      return false;
    case platform::StartHandshake::Outcome::kNotRunning:
      break;
  }
  // Failed (the worker is ending) or a quit request: the thread is joined either way.
  Stop();
  return false;
}

void CDialBackup::Stop() {
  m_StopEvent.Set();
  m_WorkerThread.Join();
  m_Start.Reset();
}

std::string CDialBackup::GetLastErrorText() const {
  platform::MutexLock lock(m_TextLock);
  return m_LastErrorText;
}

void CDialBackup::SetLastErrorText(const std::string& text) {
  platform::MutexLock lock(m_TextLock);
  m_LastErrorText = text;
}

bool CDialBackup::TraceStub(const std::string& text) {
  (void)text;
  return true;
}

bool CDialBackup::IsSignalActive(int signal) {
  return signal == kSignalDsr ? m_SerialPort.IsDsrOn() : m_SerialPort.IsCtsOn();
}

void CDialBackup::Run() {
  m_DialBusy.Reset();
  m_SerialPort.SetAbortEvent(&m_StopEvent);
  if (!m_SerialPort.Open(m_ComPort, 19200, 'E', '7', '1')) {
    SetLastErrorText(platform::Format("Could not Open Com Port %d.", m_ComPort));
    m_Start.Failed();
    return;
  }
  if (!IsSignalActive(kSignalDsr)) {
    SetLastErrorText(platform::Format(
        "DSR found Inactive on Com Port %d.\r\nMake Sure Quillon Device is Connected and Powered.", m_ComPort));
    m_SerialPort.Close();
    m_Start.Failed();
    return;
  }
  if (!IsSignalActive(kSignalCts)) {
    SetLastErrorText(platform::Format(
        "CTS found Inactive on Com Port %d.\r\nYou may have a defective COM Port.\r\nIf you are emulating a COM "
        "Port,(USB to Serial Converter or equivalent)\r\nthe emulation may not fully support Flow "
        "Control.\r\nFlow Control is required.\r\n",
        m_ComPort));
    m_SerialPort.Close();
    m_Start.Failed();
    return;
  }
  m_Start.Running();

  bool lastFailed = false;
  for (;;) {
    CTranList snapshot;
    m_Queue.Snapshot(snapshot);
    for (CElavonTran& record : snapshot) {
      if (m_StopEvent.IsSet()) break;
      if (record.GetState() == kTranStateHandedToDial && !record.m_OnDialLine) {
        Serve(std::move(record), lastFailed);
      }
    }
    if (m_StopEvent.Wait(m_Timeouts.m_PassMs)) break;
    TakeInIdleInput();
    if (!m_SerialPort.IsCarrierOn() && m_DialBusy.IsSet()) m_DialBusy.Reset();
  }
  // Closing drops DTR, which ends a call still up.
  m_DialBusy.Reset();
  m_SerialPort.Close();
}

void CDialBackup::TakeInIdleInput() {
  const bool carrierBefore = m_SerialPort.IsCarrierOn();
  while (m_SerialPort.Read(kReadChunk) > 0) {
    if (m_SerialPort.GetReadData().find(kDialENQ) != std::string::npos) m_HostReady = true;
  }
  if (m_SerialPort.IsCarrierOn()) return;
  m_HostReady = false;
  if (carrierBefore) {
    m_Logger.LogLine("Dial line dropped by the modem while idle on Com Port %d.", m_ComPort);
  }
}

void CDialBackup::Serve(CElavonTran record, bool& lastFailed) {
  // While the Elavon interface stops nothing new goes on the line: the routing takes
  // such records back unsent.
  if (m_Abort.IsSet()) return;
  // Taken only as read: a record changed since the snapshot is not the routing's
  // latest word on it.
  record.m_OnDialLine = true;
  const CLineHold hold(m_Journal, record);
  if (!m_Queue.UpdateIfCurrent(record.m_Id, record)) return;

  TakeInIdleInput();
  if (m_SerialPort.IsCarrierOn() && !lastFailed && record.IsReversal()) {
    // A reversal goes out on a fresh call.
    if (!HangUp() && !HangUp()) {
      SetLastErrorText(kHangUpFailedText);
      record.MarkDialModemError(m_Journal, kHangUpFailedText);
      WriteBack(record);
      return;
    }
  }
  if (!m_SerialPort.IsCarrierOn()) {
    lastFailed = false;
    m_HostReady = false;
    if (!InitModem() || !Dial()) {
      record.MarkDialModemError(m_Journal, GetLastErrorText());
      WriteBack(record);
      return;
    }
  }
  if (!m_SerialPort.IsCarrierOn()) {
    WriteBack(record);  // still handed over: served on a later pass
    return;
  }

  m_DialBusy.Set();
  const ExchangeResult result = Exchange(record);
  if (result == ExchangeResult::kGivenUp) {
    // The routing's word on the record is later than this copy: it is not ours now.
    m_DialBusy.Reset();
    return;
  }
  if (result == ExchangeResult::kNotSent || result == ExchangeResult::kRefusedByJournal) {
    // Nothing reached the host. The call went before the request was written: the
    // record waits in state 9 for the next pass, which dials first. The journal could
    // not keep it: it is not sent at all.
    m_DialBusy.Reset();
    if (result == ExchangeResult::kRefusedByJournal) {
      record.MarkDialModemError(m_Journal, GetLastErrorText());
    }
    WriteBack(record);
    return;
  }
  if (result == ExchangeResult::kAnswered) {
    record.MarkDialAnswerReceived(m_Journal);
  } else {
    const std::string why = GetLastErrorText();
    lastFailed = !record.IsReversal();
    HangUp();
    // Told once the line is down, just before the write-back: a reversal owed again
    // waits its pause from here, after its try's outcome is seen.
    record.MarkDialExchangeFailed(m_Journal, why);
  }
  WriteBack(record);
}

void CDialBackup::WriteBack(CElavonTran& record) {
  record.m_OnDialLine = false;
  if (!m_Queue.UpdateIfCurrent(record.m_Id, record)) {
    m_Logger.LogLine("Dial backup: record %d of %s is no longer the one it carried; its outcome is not written",
                record.m_Id, record.m_ClientAddress.c_str());
  }
}

bool CDialBackup::InitModem() {
  for (int attempt = 0; attempt < 2; ++attempt) {
    m_SerialPort.PurgeReceive();
    if (m_SerialPort.SendCommand(kInitCommand, true) != CSerialPort::kResultSuccess) {
      SetLastErrorText(kTransmitFailedText);
      return false;
    }
    std::string line;
    if (m_SerialPort.ReadLine(m_Timeouts.m_InitReplyMs, line) == CSerialPort::kResultSuccess) {
      SetLastErrorText(line);
      if (Contains(line, "OK")) return true;
    } else {
      SetLastErrorText(kNoInitResponseText);
    }
  }
  return false;
}

std::string CDialBackup::DialCommand() const {
  const CParamMap params = m_Settings().GetParams();
  return "ATDT" + params.GetParamValue(kParmDialPrefix) + params.GetParamValue(kParmAuthorizationPhone);
}

bool CDialBackup::Dial() {
  if (m_SerialPort.SendCommand(DialCommand(), true) != CSerialPort::kResultSuccess) {
    SetLastErrorText(kTransmitFailedText);
    return false;
  }
  std::string line;
  if (m_SerialPort.ReadLine(m_Timeouts.m_DialReplyMs, line) != CSerialPort::kResultSuccess) {
    SetLastErrorText(kNoDialResponseText);
    return false;
  }
  if (Contains(line, "CONNECT") && m_SerialPort.WaitForCarrier(m_Timeouts.m_CarrierMs)) return true;
  for (const char* word : kModemFailureWords) {
    if (Contains(line, word)) {
      SetLastErrorText(line);
      return false;
    }
  }
  SetLastErrorText(kFailedToConnectText);
  return false;
}

bool CDialBackup::WaitForEnq() {
  const uint32_t start = platform::TickCount();
  for (;;) {
    if (m_StopEvent.IsSet() || !m_SerialPort.IsCarrierOn()) return false;
    const uint32_t elapsed = Elapsed(start);
    if (elapsed >= m_Timeouts.m_EnqMs) return false;
    const int waited = m_SerialPort.WaitForInput(std::min(m_Timeouts.m_EnqMs - elapsed, kLineCheckMs));
    if (waited == CSerialPort::kResultAborted) return false;
    if (waited != CSerialPort::kResultSuccess) continue;
    if (m_SerialPort.Read(kReadChunk) > 0 && m_SerialPort.GetReadData().find(kDialENQ) != std::string::npos) {
      return true;
    }
  }
}

bool CDialBackup::WriteForExchange(const char* bytes, size_t length, bool whole) {
  const int size = static_cast<int>(length);
  const int written = whole ? m_SerialPort.WriteWhole(bytes, size, m_Timeouts.m_SendMs)
                            : m_SerialPort.Write(bytes, size, m_Timeouts.m_SendMs);
  if (written == CSerialPort::kResultSuccess) return true;
  SetLastErrorText(written == CSerialPort::kResultAborted ? kShuttingDownText : kTransmitFailedText);
  return false;
}

CDialBackup::ExchangeResult CDialBackup::Exchange(CElavonTran& record) {
  std::string& message = record.m_HostRequest;
  if (message.empty()) {
    SetLastErrorText(kEmptyRequestText);
    return ExchangeResult::kFailed;
  }
  const std::string reversal = record.ReversalToKeep(m_Settings(), m_Logger);
  // 1. The message as the dial line carries it.
  ReframeForDial(message, record);
  // 2. The host's ENQ; the message goes out whether it came or not.
  AwaitHostAsking();
  if (const std::optional<ExchangeResult> held = HoldBeforeSending(record, reversal)) return *held;
  // 3. The whole message.
  if (!SendWholeRequest(record)) return ExchangeResult::kFailed;
  // 4. and 5. The answer, until a stop, a lost carrier or the time-out.
  return ReceiveAnswer(record);
}

void CDialBackup::AwaitHostAsking() {
  const bool asked = m_HostReady;
  m_HostReady = false;
  if (!asked) WaitForEnq();
}

std::optional<CDialBackup::ExchangeResult> CDialBackup::HoldBeforeSending(CElavonTran& record,
                                                                          const std::string& reversal) {
  // The message goes out whether the host asked for it or not, but never to a modem
  // whose call has gone (its words may have come in while waiting). A stop that came
  // meanwhile sends nothing, and leaves nothing in the journal.
  if (!m_SerialPort.IsCarrierOn() || m_StopEvent.IsSet() || m_Abort.IsSet()) {
    return ExchangeResult::kNotSent;
  }
  // Only what the routing still waits for goes out: taking the record for the line
  // now (it stays on the line until the write-back) refuses any later take-back, and
  // a record the routing gave up on, or that left the queue, is not sent.
  record.m_OnDialLine = true;
  if (!m_Queue.UpdateIfCurrent(record.m_Id, record)) return ExchangeResult::kGivenUp;
  // From here on the host may have it: the journal keeps what would cancel it first.
  if (!record.MarkSent(m_Journal, reversal)) {
    SetLastErrorText(kJournalRefusedText);
    return ExchangeResult::kRefusedByJournal;
  }
  return std::nullopt;
}

bool CDialBackup::SendWholeRequest(CElavonTran& record) {
  const std::string& message = record.m_HostRequest;
  if (!WriteForExchange(message.data(), message.size(), true)) return false;
  record.m_DialSentWhole = true;
  return true;
}

CDialBackup::ExchangeResult CDialBackup::ReceiveAnswer(CElavonTran& record) {
  CDialAnswerReader reader;
  bool refused = false;  // an answer was NAK'd: its text stands when the time runs out
  const uint32_t start = platform::TickCount();
  for (;;) {
    uint32_t left = 0;
    if (!AnswerTimeLeft(start, refused, &left)) return ExchangeResult::kFailed;
    if (m_SerialPort.WaitForInput(std::min(left, kLineCheckMs)) != CSerialPort::kResultSuccess) continue;
    if (m_SerialPort.Read(kReadChunk) <= 0) continue;
    const std::string chunk = m_SerialPort.GetReadData();
    if (const std::optional<ExchangeResult> ended = TakeAnswerBytes(record, reader, chunk, refused)) return *ended;
  }
}

bool CDialBackup::AnswerTimeLeft(uint32_t start, bool refused, uint32_t* left) {
  if (m_StopEvent.IsSet()) {
    SetLastErrorText(kShuttingDownText);
    return false;
  }
  if (!m_SerialPort.IsCarrierOn()) {
    SetLastErrorText(kLostCarrierText);
    return false;
  }
  const uint32_t elapsed = Elapsed(start);
  if (elapsed >= m_Timeouts.m_AnswerMs) {
    if (!refused) SetLastErrorText(kAnswerTimeoutText);
    return false;
  }
  *left = m_Timeouts.m_AnswerMs - elapsed;
  return true;
}

std::optional<CDialBackup::ExchangeResult> CDialBackup::TakeAnswerBytes(CElavonTran& record,
                                                                        CDialAnswerReader& reader,
                                                                        const std::string& chunk, bool& refused) {
  for (size_t i = 0; i < chunk.size(); ++i) {
    const CDialAnswerReader::Result result = reader.Feed(chunk[i]);
    if (result == CDialAnswerReader::Result::kNone) continue;
    if (result == CDialAnswerReader::Result::kFrame) {
      if (!WriteForExchange(&kDialACK, 1)) return ExchangeResult::kFailed;
      record.m_HostResponse = reader.Frame();
      return ExchangeResult::kAnswered;
    }
    if (result == CDialAnswerReader::Result::kNak) {
      // The host refused the request; its ENQ asks for it again. The ENQ may have
      // come in the same read as the NAK.
      record.m_DialSentWhole = false;
      if (!SendAgainWhenAsked(record, reader, chunk.find(kDialENQ, i + 1) != std::string::npos)) {
        return ExchangeResult::kFailed;
      }
    } else {
      // A refused answer: NAK it, and the host sends it again.
      if (!RefuseAnswer(result == CDialAnswerReader::Result::kBadLrc ? kBadLrcText : kTooLongText)) {
        return ExchangeResult::kFailed;
      }
      refused = true;
    }
    break;  // the rest of this read was purged or answered
  }
  return std::nullopt;
}

bool CDialBackup::SendAgainWhenAsked(CElavonTran& record, CDialAnswerReader& reader, bool asked_in_read) {
  const bool asked = asked_in_read || WaitForEnq();
  if (!asked) return true;
  m_SerialPort.PurgeReceive();
  if (!SendWholeRequest(record)) return false;
  reader.Reset();
  return true;
}

bool CDialBackup::RefuseAnswer(const char* why) {
  m_SerialPort.CheckAbort(m_Timeouts.m_NakPauseMs);
  m_SerialPort.PurgeReceive();
  if (!WriteForExchange(&kDialNAK, 1)) return false;
  SetLastErrorText(why);
  return true;
}

bool CDialBackup::HangUp() {
  m_HostReady = false;
  if (m_DialBusy.IsSet()) m_DialBusy.Reset();
  return m_SerialPort.HangUp();
}
