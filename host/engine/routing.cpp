#include "host/engine/routing.h"

#include <cstdlib>
#include <optional>

#include "core/log/log_text.h"
#include "core/log/logger.h"
#include "core/queue/transaction_queue.h"
#include "core/tran/client_error_codes.h"
#include "core/tran/elavon_tran.h"
#include "core/tran/tran_codes.h"
#include "core/tran/tran_params.h"
#include "core/vocab/text_helpers.h"
#include "host/engine/traffic.h"
#include "host/ip/host_endpoints.h"
#include "host/message/elavon_request.h"
#include "platform/sync/tick.h"

namespace {

constexpr uint32_t kDialPollMs = 250;
constexpr char kNotSentWhileStopping[] = "Interface stopping: request not sent to Elavon";
constexpr char kNotConfirmedWhileStopping[] = "Interface stopping: the approval could not be confirmed";
constexpr char kNoDialOutcome[] = "No answer from the dial backup";
constexpr uint32_t kDialRetryPauseMs = 1000;

uint32_t MsSince(uint32_t start) { return platform::TickDiff(platform::TickCount(), start); }

// The failure the record's client will hear of, as the interface's response.
void LogInterfaceResponse(const CElavonTran& tran, CLogger& logger) {
  logger.LogLine("RESPONSE from ELAVON INTERFACE ->[%s] for %s", HostTextForLog(tran.m_HostErrorText).c_str(),
                 tran.m_ClientAddress.c_str());
}

// What an echo's answer that does not confirm its approval tells of it.
const char* EchoDoubtCause(const CElavonTran& echo) {
  if (!CElavonTran::AnswerHasResultField(echo.m_HostResponse)) return "an echo answer without a result";
  return echo.EchoAnswerLeavesDoubt(echo.m_HostResponse) ? "an echo answered AP" : "a declined echo";
}

// What follows the host's answer to an exchange, or its failure. Decided for both
// roads alike by AfterAnswer and AfterFailure; each road carries it out with its own
// transport. Doubt is judged from the exchange alone (no answer, an answer that
// cannot be read as a result, an echo that did not confirm the approval or did not
// go); what follows doubt from the code alone (InDoubt). What the transport does next
// (over IP a new connection for the reversal, over dial a modem that cannot call) and
// a stop never change the decision: they say nothing of what the host holds.
enum class NextStep {
  kEnded,         // the record holds its outcome, and the journal has heard it
  kEcho,          // the approval waits for the echo that confirms it: send it
  kReverse,       // the host may hold an approval its POS will not hear of: reverse it
  kNoAnswer,      // the same for a code the server never reverses: the POS hears that
                  // no answer came (1007) and reverses it itself; nothing is sent
                  // (after an answer, AfterAnswer ends the record so itself)
  kReversalOwed,  // a reversal went without an answer, or did not go: owed
  kNotSent,       // nothing of the exchange reached the host
};

// The host may hold an approval its POS will not hear of: reversed when the code is
// one the server reverses. What follows doubt depends on the code alone.
NextStep InDoubt(const CElavonTran& tran) {
  return IsReversibleCode(tran.m_TranCode) ? NextStep::kReverse : NextStep::kNoAnswer;
}

// The exchange of the record got no answer, or could not go. may_hold: what it sent
// may have reached the host. An echo follows an approval the host holds: whether or
// not the echo itself went, its request did, so an echo that could not go never
// means that nothing reached the host.
NextStep AfterFailure(const CElavonTran& tran, bool may_hold) {
  if (tran.IsReversal()) return NextStep::kReversalOwed;  // a reversal is not reversed in its turn
  if (!may_hold && tran.m_Family != kTranFamilyEcho) return NextStep::kNotSent;
  return InDoubt(tran);
}

// A code the server never reverses whose approval is in doubt: its POS hears that no
// answer came (1007) and reverses it itself; nothing is sent for it. cause says what
// left it in doubt, for the log.
void LeaveToPos(CElavonTran& tran, CRoutingContext& c, const std::string& cause) {
  c.m_Logger->LogLine("%s for %s: not reversed here; its POS is to reverse it", cause.c_str(),
                      tran.m_ClientAddress.c_str());
  tran.MarkReversalFailed(*c.m_Journal, kTranStateNoHostAnswer);
}
constexpr char kNoAnswerCause[] = "No answer from Elavon";

// An answered exchange ends as answered: 8 over IP, 10 over dial.
void EnterAnswered(CElavonTran& tran, TranState answered) {
  if (answered == kTranStateAnsweredIp) {
    tran.MarkAnsweredOverIp();
  } else {
    tran.MarkAnsweredOverDial();
  }
}

// The echo's answer is in the record.
NextStep AfterEchoAnswer(CElavonTran& tran, CRoutingContext& c, TranState answered) {
  // Judged by the rule the final parse of the same answer applies.
  if (tran.AnswerApproves(tran.m_HostResponse)) {
    tran.MarkConfirmed(*c.m_Journal, answered);
    return NextStep::kEnded;
  }
  if (!IsReversibleCode(tran.m_TranCode) && !tran.EchoAnswerLeavesDoubt(tran.m_HostResponse)) {
    // The host declined the echo: its approval never became final, and the final
    // parse tells the POS of the decline.
    tran.MarkAnswered(*c.m_Journal);
    EnterAnswered(tran, answered);
    return NextStep::kEnded;
  }
  if (InDoubt(tran) == NextStep::kReverse) return NextStep::kReverse;
  LeaveToPos(tran, c, std::string("Approval not confirmed by ") + EchoDoubtCause(tran));
  return NextStep::kEnded;
}

// The host's answer to the record's exchange is in m_HostResponse. Where it ends the
// exchange the record takes its outcome (answered: 8 over IP, 10 over dial; no answer,
// 4, for an approval in doubt that the server never reverses) and the journal hears
// it; otherwise the step says what follows. A request's answer that may call for an
// echo is parsed here.
NextStep AfterAnswer(CElavonTran& tran, CRoutingContext& c, TranState answered) {
  if (tran.IsReversal()) {
    tran.MarkReversalAnswered(*c.m_Journal, answered);  // nothing more is owed
    return NextStep::kEnded;
  }
  if (tran.m_Family == kTranFamilyEcho) return AfterEchoAnswer(tran, c, answered);
  // An answer that cannot be read as a result counts as no answer for the money: a
  // reversible request is reversed and keeps the unreadable answer, whose final parse
  // gives the POS its error; for any other the POS hears that no answer came.
  if (tran.AnswerLeavesOutcomeUnknown(tran.m_HostResponse)) {
    if (InDoubt(tran) == NextStep::kReverse) return NextStep::kReverse;
    LeaveToPos(tran, c, "Elavon answer without a result");
    return NextStep::kEnded;
  }
  tran.MarkAnswered(*c.m_Journal);
  if (NeedsEchoAfterApproval(tran.m_TranCode)) {
    c.m_Logger->LogLine("building Response to Determine if Echo Required (%s)",
                        answered == kTranStateAnsweredIp ? "ip" : "dial");
    tran.ParseElavonResponse(*c.m_Sequence, c.Reply());
    if (tran.m_Approved) return NextStep::kEcho;
  }
  EnterAnswered(tran, answered);
  return NextStep::kEnded;
}

// The reversal of an approval left in doubt by an answer: an echo answer that does
// not confirm it (a decline, or one without a result though the host may have taken
// the echo), or a request's answer without a result. It keeps that answer while the
// request is reversed, as after no answer, and logs the start and the end of the
// reversal; the reversal works on a copy, which tells the journal its outcome under
// the same key. The record ends as the kept answer, which its final parse reads as a
// decline or an error. Over IP the record itself is never changed; over dial it
// becomes the reversal and is given back. Takes no lock but the logger's.
class CInDoubtReversal {
 public:
  // Keeps answer and logs that its approval is being reversed.
  CInDoubtReversal(const CElavonTran& answer, CLogger& logger) : m_Kept(answer), m_Logger(logger) {
    if (IsEcho()) {
      m_Logger.LogLine("Approval not confirmed by %s for %s: reversing the approval", Cause(),
                       m_Kept.m_ClientAddress.c_str());
    } else {
      m_Logger.LogLine("Elavon answer without a result for %s: reversing the request",
                       m_Kept.m_ClientAddress.c_str());
    }
  }

  // The copy to turn into the reversal.
  CElavonTran Copy() const { return m_Kept; }

  // Logs the end: failure is nullptr when the reversal was answered, else why the
  // approval is not reversed.
  void End(const char* failure) const {
    if (failure) {
      m_Logger.LogLine("Approval NOT reversed after %s for %s: %s", Cause(), m_Kept.m_ClientAddress.c_str(), failure);
    } else {
      m_Logger.LogLine("Approval reversed after %s for %s", Cause(), m_Kept.m_ClientAddress.c_str());
    }
  }

  // Logs the end and makes record (the reversal, as last read from the queue) the
  // kept answer again; it keeps the queued revision it was read with.
  void EndInto(CElavonTran& record, const char* failure) const {
    const uint32_t revision = record.m_Revision;
    record = m_Kept;
    record.m_Revision = revision;
    End(failure);
  }

 private:
  bool IsEcho() const { return m_Kept.m_Family == kTranFamilyEcho; }

  // What left the outcome in doubt: the echo's answer, or the request's.
  const char* Cause() const { return IsEcho() ? EchoDoubtCause(m_Kept) : "an answer without a result"; }

  const CElavonTran m_Kept;
  CLogger& m_Logger;
};

// Empties what an earlier dial attempt left of the host's answer; the request stays.
void ClearHostAnswer(CElavonTran& tran) {
  const std::string request = tran.m_HostRequest;
  CEmvParamTables tables = tran.m_EMVParamTables;
  static_cast<CTranHostResponse&>(tran) = CTranHostResponse();
  tran.m_HostRequest = request;
  tran.m_EMVParamTables = tables;
}

// The dial hand-off: the record goes to the dial backup through the queue, and is
// read back every 250 ms until the dial worker writes an outcome. The dial worker
// tells the journal when it sends and what the line brought of a reversal, whoever
// still waits for it; the hand-off tells what the other answers and failures mean,
// before the queue shows that outcome.
//
// Once the interface is stopping nothing more is handed over: a record the dial
// worker has not taken yet is taken back unsent, and the outcome of one it has taken
// (it is on the line) is waited for, as over IP. What would have followed it (an
// echo, a reversal, a retry) is left owed to the journal instead.
//
// While an approval in doubt is being reversed, the record is its reversal; however
// the round ends, the record is given back as the kept answer and the end of the
// reversal is logged.
class CDialRound {
 public:
  CDialRound(CElavonTran& tran, CRoutingContext& c) : m_Tran(tran), m_C(c) {}

  void Run() {
    HandOver(kTrafficAuth, m_C.m_DialBusy->IsSet());
    while (Step()) {
    }
    if (m_Doubt) {
      m_Doubt->EndInto(m_Tran, m_ReversalFailure.empty() ? nullptr : m_ReversalFailure.c_str());
      m_Doubt.reset();
    }
    PostTraffic(WM_TRAFFIC_DIAL_RESPONSE_RECEIVED, kTrafficAuth);
  }

 private:
  CTranJournal& Journal() { return *m_C.m_Journal; }

  void HandOver(uintptr_t traffic, bool retry_on_new_line) {
    m_Tran.MarkHandedToDialBackup();
    m_Tran.m_DialSentWhole = false;
    if (retry_on_new_line) m_Tran.m_RetryOnNewLine = 1;
    m_C.m_Queue->Update(m_Tran.m_Id, m_Tran);  // m_Tran takes the queued revision
    PostTraffic(WM_TRAFFIC_DIAL_REQUEST_SENT, traffic);
    m_RoundStart = platform::TickCount();
  }

  // Once the interface stops, what goes to the dial backup goes no further.
  bool Stopping() {
    if (!m_Stopping && m_C.m_Abort->IsSet()) m_Stopping = true;
    return m_Stopping;
  }

  // The round ends with the record as it is; why, for the end of a reversal under way.
  bool End(const std::string& why) {
    if (m_Doubt) m_ReversalFailure = why;
    return false;
  }

  // The record turns into its reversal and goes to the dial backup. False when no
  // reversal can be built (never the reversed message sent again in its place) or the
  // interface is stopping: the record then ends with no answer (1007) and its
  // reversal owed to the journal.
  bool HandReversal() {
    m_Tran.m_HostResponse.clear();
    m_Tran.m_TranCode = kCodeReversal;
    if (Stopping() || !m_Tran.BuildReversalRequest(m_C.m_Settings, *m_C.m_Logger)) {
      m_C.m_Logger->LogLine("Reversal(dial) not sent for %s", m_Tran.m_ClientAddress.c_str());
      m_Tran.MarkReversalFailed(Journal(), kTranStateNoHostAnswer);
      return End("the reversal could not go");
    }
    HandOver(kTrafficAuth, false);
    return true;
  }

  // One wait and what it brought. False when the round has ended.
  bool Step() {
    if (Stopping()) {
      platform::Sleep(kDialPollMs);
    } else if (m_C.m_Abort->Wait(kDialPollMs)) {
      m_Stopping = true;
    }
    CElavonTran back;
    if (!m_C.m_Queue->Find(m_Tran.m_Id, back)) {
      // The client's connection gave up on the record: nobody will read an outcome.
      // What the journal holds of it is owed once the round has ended.
      m_Tran.MarkHostFailure("Dial backup request no longer queued");
      m_C.m_Logger->LogLine("Dial hand-off ended: the record for %s is no longer queued",
                            m_Tran.m_ClientAddress.c_str());
      return End("the record is no longer queued");
    }
    switch (back.GetState()) {
      case kTranStateDialFailed:
      case kTranStateDialModemError:
        m_Tran = back;
        return Failed(back.GetState() == kTranStateDialFailed);
      case kTranStateDialAnswerReceived:
        m_Tran = back;
        return Answered();
      case kTranStateHandedToDial:
        if (m_Stopping && !back.m_OnDialLine) {
          // Not on the line: it never left, and now it will not.
          const char* why = back.m_Family == kTranFamilyEcho ? kNotConfirmedWhileStopping : kNotSentWhileStopping;
          if (TakeBack(back, why)) {
            LogInterfaceResponse(m_Tran, *m_C.m_Logger);
            return End(why);
          }
        }
        break;
      default:
        break;
    }
    const uint32_t waited = MsSince(m_RoundStart);
    if (waited > m_C.m_DialRoundLimitMs) {
      // The dial backup brought no outcome in time. A record it carries on the line
      // is its own to end (its waits are bounded); one it has not taken is taken back
      // unsent. Only a worker that holds the record far past the limit is left: it is
      // given up as after no answer. Either is taken back only as it was read: a
      // worker that took the record since keeps it until the next look.
      const bool handed = back.GetState() == kTranStateHandedToDial;
      const bool on_line = handed && back.m_OnDialLine;
      if (on_line && waited <= 2 * m_C.m_DialRoundLimitMs) return true;
      if (handed && !(on_line ? GiveUpOnLine(back) : TakeBack(back, kNoDialOutcome))) return true;
      if (!handed) {
        m_Tran = back;
        m_Tran.m_OnDialLine = false;
        EndUnanswered(kNoDialOutcome);
      }
      m_C.m_Logger->LogLine("Dial hand-off timed out for %s", m_Tran.m_ClientAddress.c_str());
      return End(kNoDialOutcome);
    }
    return true;
  }

  // Takes the record back from a dial worker that has held it on the line far past
  // the limit, as it was read, so that the worker's later word on it is refused. What
  // it carried may have reached the host: the one step after a failure decides, as on
  // every road. The round gives the record up, so the round tells the journal: a
  // worker that never sends it has nothing to tell, and one that sent it before the
  // give-up tells its end as the same try (the journal counts it once), or its answer,
  // which clears what is owed.
  bool GiveUpOnLine(const CElavonTran& back) {
    CElavonTran taken = back;
    taken.m_OnDialLine = false;
    taken.MarkInProcess();
    if (!m_C.m_Queue->UpdateIfCurrent(taken.m_Id, taken)) return false;
    m_Tran = taken;
    EndUnanswered(kNoDialOutcome);
    return true;
  }

  // Takes the record back from the queue as it was read, unsent: only when the dial
  // worker has not taken it for the line since (its take changes the queued record).
  // The queue shows it in process again until the route ends; the journal hears that
  // it was not sent before the queue shows that outcome.
  bool TakeBack(const CElavonTran& back, const char* why) {
    CElavonTran taken = back;
    taken.MarkInProcess();
    if (!m_C.m_Queue->UpdateIfCurrent(taken.m_Id, taken)) return false;
    m_Tran = taken;
    EndNotSent(false, why);
    return true;
  }

  // The exchange the record was to carry did not go, and the round can do no more for
  // it now (a stop, the round's limit). request_reached: its request reached the host
  // already (an approval waiting for its echo). The one step after a failure decides:
  // nothing owed for a request that never left; an approval in doubt owed to the
  // journal, and reversed once the interface is back; or, for a code the server never
  // reverses, no answer (1007).
  void EndNotSent(bool request_reached, const std::string& why) {
    if (AfterFailure(m_Tran, request_reached) == NextStep::kNoAnswer) {
      LeaveToPos(m_Tran, m_C, "Approval not confirmed (" + why + ")");
    } else {
      m_Tran.MarkNotSent(Journal(), why);
    }
  }

  // The same for an exchange that may have reached the host and got no answer.
  void EndUnanswered(const std::string& why) {
    if (AfterFailure(m_Tran, true) == NextStep::kNoAnswer) {
      LeaveToPos(m_Tran, m_C, kNoAnswerCause);
    } else {
      m_Tran.MarkReversalFailed(Journal(), why);
    }
  }

  // 13 (the exchange failed) or 11 (the modem could not carry it: nothing was sent).
  bool Failed(bool exchange_failed) {
    const bool retry = m_Tran.m_RetryOnNewLine > 0;
    if (retry) m_Tran.m_RetryOnNewLine = 0;
    // Whether the host may hold what was sent: the message went out whole and the
    // host did not refuse it.
    const bool may_hold = exchange_failed && m_Tran.m_DialSentWhole;
    switch (AfterFailure(m_Tran, may_hold)) {
      case NextStep::kReversalOwed:
        // A reversal that got no answer, or did not reach the host: the dial worker
        // has told the journal it is owed.
        m_Tran.MarkNoHostAnswer();
        return End("the reversal failed");
      case NextStep::kReverse:
        m_C.m_Logger->LogLine("RESPONSE (reverse handler(dial))from ELAVON INTERFACE ->[%s] for %s",
                              HostTextForLog(m_Tran.m_HostErrorText).c_str(), m_Tran.m_ClientAddress.c_str());
        return HandReversal();
      case NextStep::kNoAnswer:
        // It cannot be reversed, and the host may have taken it (or holds the approval
        // whose echo could not go): never sent again (that could charge the card twice).
        LeaveToPos(m_Tran, m_C,
                   m_Tran.m_Family == kTranFamilyEcho
                       ? "Approval not confirmed (" + HostTextForLog(m_Tran.m_HostErrorText) + ")"
                       : std::string(kNoAnswerCause));
        return false;
      case NextStep::kNotSent:
      case NextStep::kEnded:
      case NextStep::kEcho:
        break;
    }
    // Nothing of this request reached the host whole: it may go again on a new line.
    const TranState outcome = exchange_failed ? kTranStateNoHostAnswer : kTranStateHostFailure;
    const CElavonTran unsent = m_Tran;
    m_Tran.MarkNotSent(Journal(), outcome);
    if (retry && !Stopping()) {
      if (m_C.m_Abort->Wait(kDialRetryPauseMs)) {
        m_Stopping = true;
      } else {
        // It goes again as it came back, not as ended: nothing its client would have
        // been told of that outcome goes with it.
        m_Tran = unsent;
        ClearHostAnswer(m_Tran);
        HandOver(kTrafficAuth, false);
        return true;
      }
    }
    return false;
  }

  // 12: the host's answer is in the record (the dial worker has told the journal the
  // answer to a reversal; telling it again finds nothing more to clear).
  bool Answered() {
    switch (AfterAnswer(m_Tran, m_C, kTranStateAnsweredDial)) {
      case NextStep::kEnded:
        if (m_Tran.IsReversal()) m_ReversalFailure.clear();  // the reversal under way was answered
        return false;
      case NextStep::kEcho:
        return HandEcho();
      case NextStep::kReverse:
        return ReverseInDoubt();
      case NextStep::kNoAnswer:
      case NextStep::kReversalOwed:
      case NextStep::kNotSent:
        break;
    }
    return false;
  }

  // The approved answer waits for its echo, which goes to the dial backup.
  bool HandEcho() {
    if (Stopping()) {
      // The echo cannot go now: the approval stays unconfirmed and is reversed later,
      // or, where the server never reverses it, its POS hears that no answer came.
      EndNotSent(true, kNotConfirmedWhileStopping);
      LogInterfaceResponse(m_Tran, *m_C.m_Logger);
      return false;
    }
    if (m_Tran.BuildEchoRequest(*m_C.m_Logger).empty()) {
      // An echo that cannot be built leaves the approval unconfirmed, as one that got
      // no answer.
      m_C.m_Logger->LogLine("Echo(dial) not built for %s", m_Tran.m_ClientAddress.c_str());
      if (AfterFailure(m_Tran, true) == NextStep::kReverse) return HandReversal();
      EndNotSent(true, "its echo could not be built");
      return false;
    }
    m_Tran.m_RetryOnNewLine = 0;
    HandOver(kTrafficEcho, false);
    return true;
  }

  // The answer in m_Tran leaves its approval in doubt: it is kept, as answered over
  // dial, while the record goes to the dial backup as its reversal.
  bool ReverseInDoubt() {
    m_Tran.MarkAnsweredOverDial();
    m_Doubt.emplace(m_Tran, *m_C.m_Logger);
    m_ReversalFailure = "the reversal failed";
    return HandReversal();
  }

  CElavonTran& m_Tran;
  CRoutingContext& m_C;
  uint32_t m_RoundStart = 0;
  bool m_Stopping = false;
  std::optional<CInDoubtReversal> m_Doubt;  // the answer in doubt, while its request is reversed
  std::string m_ReversalFailure;            // why that reversal ended unanswered; empty: answered
};

void DialHandOff(CElavonTran& tran, CRoutingContext& c) { CDialRound(tran, c).Run(); }

// An answer that leaves the approval in doubt: the request is reversed on a new
// connection; the record keeps the answer.
void ReverseInDoubt(const CElavonTran& tran, CRoutingContext& c) {
  const CInDoubtReversal doubt(tran, *c.m_Logger);
  CElavonTran reversal = doubt.Copy();
  const bool ended = ReverseHandlerIp(reversal, c);
  if (ended && reversal.IsReversal()) {
    doubt.End(nullptr);
  } else {
    doubt.End(ended ? "no reversal applies" : "the reversal failed");
  }
}

// The exchange that failed on the link is reversed on a new connection.
IpExchange ReverseAfterLinkFailure(CElavonTran& tran, CRoutingContext& c) {
  return ReverseHandlerIp(tran, c) ? IpExchange::kEnded : IpExchange::kLinkFailed;
}

}  // namespace

uint32_t IpConnectTimeoutMs(const CParamSettings& settings) {
  const int timeout_s = ReadIntParam(settings, kParmIpConnectTimeout);
  return timeout_s > 0 ? static_cast<uint32_t>(timeout_s) * 1000u : 0u;
}

bool ConnectToElavon(CHostLink& link, CRoutingContext& c) {
  const CActiveHost host = c.m_Endpoints->GetCurrent();
  if (link.Connect(host.GetHost(), AtoiClamped(host.GetPort()), IpConnectTimeoutMs(c.m_Settings))) return true;
  c.m_Endpoints->Switch(host.GetHost(), host.GetPort());
  return false;
}

bool ReverseHandlerIp(CElavonTran& tran, CRoutingContext& c) {
  CTranJournal& journal = *c.m_Journal;
  const NextStep next = AfterFailure(tran, true);
  if (next == NextStep::kNoAnswer) {
    // Nothing is sent for it, so no connection is opened: its POS hears at once that
    // no answer came, during a stop too.
    LeaveToPos(tran, c, kNoAnswerCause);
    return true;
  }
  if (next == NextStep::kReversalOwed) {
    // A reversal that got no answer is not reversed in its turn, and no connection is
    // opened for it: what the journal keeps of it stays owed, and the POS hears that
    // no answer came.
    tran.MarkReversalFailed(journal, kTranStateNoHostAnswer);
    return true;
  }
  // The link disconnects when it is destroyed, on every way out of here.
  std::unique_ptr<CHostLink> link = c.m_MakeLink(c.m_Settings);
  // What this connection carries is owed to the host: a stop does not cut it short.
  link->SetAbortable(false);
  // A connection that fails switches the endpoint of the next request.
  const bool connected = ConnectToElavon(*link, c);
  if (!connected) {
    c.m_Logger->LogLine("Failed to connect Attempting reversal");
    tran.MarkReversalFailed(journal, kTranStateHostFailure);
    return false;
  }
  tran.m_HostResponse.clear();
  // Never the original message in place of a reversal that cannot be built: that
  // would charge the card twice.
  if (!tran.BuildReversalRequest(c.m_Settings, *c.m_Logger) || !link->BuildHttpRequest(tran)) {
    c.m_Logger->LogLine("Reversal(IP) not sent for %s", tran.m_ClientAddress.c_str());
    tran.MarkReversalFailed(journal, kTranStateNoHostAnswer);
    return true;
  }
  // A reversal goes even when the journal cannot keep it (it only ever cancels),
  // but never for an entry whose outcome is final: that one would reverse twice.
  if (!tran.MarkSent(journal, std::string())) {
    tran.MarkNotSent(journal, kTranStateFailed);
    return true;
  }
  PostTraffic(WM_TRAFFIC_IP_REQUEST_SENT, kTrafficAuth);
  c.m_Logger->LogLine("Sending Reversal(IP) Acct:%s AMT:%s for %s", MaskAccountNumber(tran.m_AcctNo).c_str(),
                      tran.m_Authorize.c_str(), tran.m_ClientAddress.c_str());
  if (link->Transact()) {
    tran.MarkReversalAnswered(journal, kTranStateNoHostAnswer);
    return true;
  }
  tran.MarkReversalFailed(journal, link->GetLastErrorText());
  c.m_Logger->LogLine("EXITING (reverse handler(ip)) from ELAVON INTERFACE ->[%s] for %s",
                      HostTextForLog(tran.m_HostErrorText).c_str(), tran.m_ClientAddress.c_str());
  return false;
}

IpExchange SendRequestOverIp(CElavonTran& tran, CHostLink& link, CRoutingContext& c) {
  CTranJournal& journal = *c.m_Journal;
  if (!link.BuildHttpRequest(tran)) {
    // Nothing went out: the record fails with its own code.
    if (tran.m_ErrorCode == 0) tran.m_ErrorCode = kErrorGeneralFailure;
    c.m_Logger->LogLine("Elavon Request not sent for %s: no HTTP request could be built",
                        tran.m_ClientAddress.c_str());
    tran.MarkNotSent(journal, kTranStateFailed);
    return IpExchange::kNotSent;
  }
  if (!tran.MarkSent(journal, tran.ReversalToKeep(c.m_Settings, *c.m_Logger))) {
    // Without its entry in the journal a request that may need reversing stays here;
    // a reversal is refused only when nothing is owed for it any more.
    tran.m_ErrorCode = kErrorGeneralFailure;
    c.m_Logger->LogLine(tran.IsReversal() ? "Elavon Request not sent for %s: a reversal of nothing owed"
                                          : "Elavon Request not sent for %s: the reversal journal cannot keep it",
                        tran.m_ClientAddress.c_str());
    tran.MarkNotSent(journal, kTranStateFailed);
    return IpExchange::kNotSent;
  }
  PostTraffic(WM_TRAFFIC_IP_REQUEST_SENT, kTrafficAuth);
  // The request, then its echo on the same connection when its approval calls for one.
  for (;;) {
    if (!link.Transact()) return ReverseAfterLinkFailure(tran, c);
    tran.m_HostResponse = link.AnswerBody();
    c.m_Logger->LogLine("RESPONSE from ELAVON ->[%s] for %s", "{Truncated}", tran.m_ClientAddress.c_str());
    switch (AfterAnswer(tran, c, kTranStateAnsweredIp)) {
      case NextStep::kEnded:
        return IpExchange::kEnded;
      case NextStep::kEcho:
        tran.m_HostResponse.clear();
        // An echo that cannot be built leaves the approval unconfirmed, as one that
        // got no answer.
        if (tran.BuildEchoRequest(*c.m_Logger).empty() || !link.BuildHttpRequest(tran)) {
          return ReverseAfterLinkFailure(tran, c);
        }
        // The entry exists: this only updates it.
        (void)tran.MarkSent(journal, tran.ReversalToKeep(c.m_Settings, *c.m_Logger));
        PostTraffic(WM_TRAFFIC_IP_REQUEST_SENT, kTrafficEcho);
        continue;
      case NextStep::kReverse:
        ReverseInDoubt(tran, c);
        tran.MarkAnsweredOverIp();
        return IpExchange::kEnded;
      case NextStep::kNoAnswer:
      case NextStep::kReversalOwed:
      case NextStep::kNotSent:
        break;
    }
    return IpExchange::kEnded;
  }
}

void RouteRequest(CElavonTran& tran, CRoutingContext& c) {
  tran.TakeJournalKey(*c.m_Journal);
  const int method = ReadIntParam(c.m_Settings, kParmTransportMethod);
  const bool dial_available = method == 1 || method == 2;
  if (dial_available && (method == 2 || c.m_DialBusy->IsSet())) {
    DialHandOff(tran, c);
    return;
  }

  // The link disconnects when it is destroyed: on every way out of here, and before a
  // dial hand-off.
  std::unique_ptr<CHostLink> link = c.m_MakeLink(c.m_Settings);
  if (!ConnectToElavon(*link, c)) {
    if (dial_available && !c.m_Abort->IsSet()) {
      link.reset();
      DialHandOff(tran, c);
      return;
    }
    tran.MarkNotSent(*c.m_Journal, link->GetLastErrorText());
    LogInterfaceResponse(tran, *c.m_Logger);
    return;
  }
  if (c.m_Abort->IsSet()) {
    // The interface is stopping and nothing of this request is at the host yet.
    tran.MarkNotSent(*c.m_Journal, kNotSentWhileStopping);
    LogInterfaceResponse(tran, *c.m_Logger);
    return;
  }
  if (NeedsEchoAfterApproval(tran.m_TranCode) && tran.m_HostRequest.size() > 1) {
    tran.m_HostRequest[1] = '#';
    ReplaceElavonChecksum(tran.m_HostRequest);
  }
  switch (SendRequestOverIp(tran, *link, c)) {
    case IpExchange::kEnded:
      PostTraffic(WM_TRAFFIC_IP_RESPONSE_RECEIVED, kTrafficAuth);
      return;
    case IpExchange::kNotSent:
      return;
    case IpExchange::kLinkFailed:
      break;
  }
  tran.MarkHostFailure(link->GetLastErrorText());
  LogInterfaceResponse(tran, *c.m_Logger);
}
