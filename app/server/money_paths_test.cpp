// The money paths, one table. Its rows are the product of its axes, so that a new
// answer, interruption or route gets its rows for every kind of code without anyone
// choosing them:
//   - the route: IP, dial, IP with dial backup (its IP refused, so the sale goes by
//     dial; up at first where the gateway itself is the interruption);
//   - the code, one of each class of the code table: reversible without an echo
//     (credit sale), reversible with an echo (debit sale), never reversed without an
//     echo (EMV credit chip override sale), never reversed with an echo (EMV debit
//     sale);
//   - the host's answer: approved, declined, none, approved but unreadable (no
//     result field, cut short), and for the codes with an echo what the echo gets
//     (declined, no answer, no result, "AP" where a partial approval is allowed and
//     where it is not);
//   - the interruption: none, the interfaces stopped before and after the answer,
//     the POS gone before the answer, the POS that half-closes, the gateway gone for
//     a while after what it withheld, the gateway refusing new connections after an
//     unreadable answer; and what keeps an approval's echo from the host: on the
//     dial line, not taken before a stop, not taken within the round's limit, a
//     modem that cannot call the host again; over IP, the connection closed after
//     the answer;
//   - the reversal's fate, for the codes the server reverses: answered, hung up on
//     for a while, hung up on until the host takes reversals again at the end; and
//     where the echo meets a modem error, so that the round hands the reversal to
//     the line, given up on the line by the round before its send or after it (once
//     across a restart of the interfaces).
// A row is left out only where its interruption cannot happen: an echo's answer for
// a code without an echo, the gateway gone where it withholds nothing or on the
// dial route, an echo kept from the host where no approval asks for one or off its
// road, new connections refused where no unreadable answer comes over IP; and a
// reversal given up on the line where the round does not hand it to the line. Beside
// the product stand chosen rows of two more codes, the ECheck sale and the EMV
// debit return.
//
// Every row proves that its scenario happened: each interruption and each fate is
// made to happen by the row (the host holds its answer while the POS goes or the
// interfaces stop; the host hangs up on as many tries as the fate says) and is
// asserted as the row runs; a row whose scenario did not happen fails with that
// reason.
//
// The whole server but its window runs in this process: POS clients on the
// listener, the Elavon processing thread over the real TLS link to the simulated
// gateway, the dial backup on the fake modem and its dial-up host, the ReverseWorker
// and the reversal journal on disk. After each row the host answers reversals
// again; then what the POS heard, what reached the host and what the host keeps of
// the sale are held against what the row must give (SaleBreaches), and the host must
// hold no approval the POS was not told Approved of, nor have received any request
// twice or a reversal of a request it never saw (InvariantBreaches). Where the POS is
// gone nothing can be told: a code the server never reverses is then only held to
// no reversal going for it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/server/gateway_test_support.h"
#include "app/server/server_test_support.h"
#include "core/queue/reversal_journal.h"
#include "core/queue/reverse_worker.h"
#include "core/tran/tran_journal.h"
#include "host/dial/dial_backup.h"
#include "host/dial/dial_test_support.h"
#include "host/engine/elavon_interface.h"
#include "host/engine/ssl_link.h"
#include "host/ip/elavon_ssl_client.h"
#include "host/ip/host_endpoints.h"
#include "host/ip/sspi_interface.h"
#include "tools/elavon-sim/codes.h"
#include "tools/elavon-sim/https_server.h"
#include "tools/elavon-sim/invariant.h"
#include "tools/elavon-sim/request_fields.h"
#include "tools/elavon-sim/test_pki.h"
#include "tools/fake-modem/fake_modem.h"

namespace server_test {
namespace {

using elavon_sim::ApprovalState;

enum class Route { kIp, kDial, kIpWithBackup };
// The sale's card family: credit, two that the host confirms by an echo, and the
// codes the server never reverses: the EMV debit sale and return, which the host
// confirms by an echo too, and the EMV credit chip override sale, which has no echo.
enum class Family { kCredit, kDebit, kECheck, kEmvDebit, kEmvDebitReturn, kEmvCreditChipOverride };
enum class Answer {
  kApprove,
  kDecline,
  kNone,
  kEchoDeclined,           // the approval's echo is declined
  kEchoUnanswered,         // the approval's echo gets no answer
  kEchoNoResult,           // the echo is taken but answered without a result
  kApprovalWithoutResult,  // the host approves and keeps it; its answer has no result field
  kApprovalCutShort,       // the host approves and keeps it; its answer is too short to read
  // The echo is taken but answered "AP" (not "AA"), for a sale that allows a partial
  // approval (PartialAuth "Allow"), where "AP" approves, and for one that does not.
  kEchoAnsweredAPPartialAllowed,
  kEchoAnsweredAPPartialNotAllowed,
};
// Hung up on: the host hangs up on tries of the reversal (each then owed again,
// after a pause) until the row's end, when it takes reversals again: a while, once
// it has hung up on two; to the end, once it has hung up on one.
// Given up on the line: the round hands the reversal to the dial line at once, the
// dial worker takes it and the round's limit passes twice while the worker still
// holds it: before its send (the host's modem answers the reversal's call but the
// host never asks for the message, ENQ), or after it (the host takes the reversal
// and never answers, nor hands it on); then the line comes back, after a restart of
// the interfaces with the journal read again from its file for one fate. In the last
// the round's word of its give-up never reaches the journal (a report lost), so that
// the POS's error reply is delivered over the approval the host answered: what the
// POS heard must leave the reversal owed all the same.
// Answered after its record was dropped: where the POS went before an approval, the
// reversal queued in its place connects slowly (the gateway holds its handshake past
// the session's wait for its records), so that the session drops the record while
// the interface's worker connects, and the reverse worker looks for what is owed
// meanwhile; then it is answered. With its hold lost, the interface's word that it
// took the record never reaches the journal, so that the reverse worker queues the
// reversal again, which the journal must refuse once the first is answered.
enum class Reversal {
  kAnswered,
  kHungUpAWhile,
  kNeverUntilTheEnd,
  kGivenUpOnTheLineBeforeItsSend,
  kGivenUpOnTheLineAfterItsSend,
  kGivenUpOnTheLineBeforeItsSendThenRestart,
  kGivenUpOnTheLineBeforeItsSendItsWordLost,
  kAnsweredAfterItsRecordWasDropped,
  kAnsweredAfterItsRecordWasDroppedItsHoldLost,
};
// kPosGone: the POS closes its socket once the sale has reached the host, which holds
// its answer a while, so that no reply can reach it: an approval must be reversed,
// once.
// kPosHalfCloses: the POS shuts its sending side right after its request and goes on
// reading: the outcome is the one without interruption.
// kGatewayGone: the gateway takes what was sent (the sale, or its echo where the
// answer is kEchoUnanswered), gives no answer, drops the connection and refuses every
// new one for a while (kOutageMs): the new connection of the reversal that follows
// the failed exchange meets the outage (a code the server never reverses opens none).
// The approval's echo kept from the host: kEchoNotTakenBeforeTheStop, the dial
// worker does not take the echo for the line before the interfaces stop (it is
// held at its take until the route has given the echo up); kEchoNotTakenInTime, the
// same until the round's limit (kShortRoundMs) has passed; kEchoMeetsModemError, the
// host drops the call once the sale's answer is ACKed and no later call is answered
// (but the reversal's where its fate is played on the line: SetReversalLine);
// kEchoConnectionClosed, the gateway ends the connection after the sale's answer.
// kNewConnectionsRefused: the gateway serves the sale's connection and refuses every
// later one until the row's end, so that the reversal of an unreadable answer, on a
// new connection, is refused.
// kSaleAnswerCutByCloseNotify: the gateway sends half of the sale's approval (its
// result field among it) and close_notify in one send: an answer shorter than its
// Content-Length, which leaves the approval in doubt.
enum class Interruption {
  kNone,
  kStopBeforeTheAnswer,
  kStopAfterTheAnswer,
  kPosGone,
  kPosHalfCloses,
  kGatewayGone,
  kEchoNotTakenBeforeTheStop,
  kEchoNotTakenInTime,
  kEchoMeetsModemError,
  kEchoConnectionClosed,
  kNewConnectionsRefused,
  kSaleAnswerCutByCloseNotify,
};

// How long the gateway stays away: longer than the server takes to try a new
// connection after the failed exchange, short enough for the row's waits.
constexpr int kOutageMs = 3000;

const char* Name(Route r) { return r == Route::kIp ? "Ip" : r == Route::kDial ? "Dial" : "IpWithBackup"; }
const char* Name(Family f) {
  switch (f) {
    case Family::kCredit: return "Credit";
    case Family::kDebit: return "Debit";
    case Family::kECheck: return "ECheck";
    case Family::kEmvDebit: return "EmvDebit";
    case Family::kEmvDebitReturn: return "EmvDebitReturn";
    case Family::kEmvCreditChipOverride: return "EmvCreditChipOverride";
  }
  return "?";
}
const char* Name(Answer a) {
  switch (a) {
    case Answer::kApprove: return "Approve";
    case Answer::kDecline: return "Decline";
    case Answer::kNone: return "NoAnswer";
    case Answer::kEchoDeclined: return "EchoDeclined";
    case Answer::kEchoUnanswered: return "EchoUnanswered";
    case Answer::kEchoNoResult: return "EchoWithoutResult";
    case Answer::kApprovalWithoutResult: return "ApprovalWithoutResult";
    case Answer::kApprovalCutShort: return "ApprovalCutShort";
    case Answer::kEchoAnsweredAPPartialAllowed: return "EchoAnsweredAPPartialAllowed";
    case Answer::kEchoAnsweredAPPartialNotAllowed: return "EchoAnsweredAPPartialNotAllowed";
  }
  return "?";
}
const char* Name(Reversal r) {
  switch (r) {
    case Reversal::kAnswered: return "ReversalAnswered";
    case Reversal::kHungUpAWhile: return "ReversalHungUpAWhile";
    case Reversal::kNeverUntilTheEnd: return "ReversalHungUpToTheEnd";
    case Reversal::kGivenUpOnTheLineBeforeItsSend: return "ReversalGivenUpOnTheLineBeforeItsSend";
    case Reversal::kGivenUpOnTheLineAfterItsSend: return "ReversalGivenUpOnTheLineAfterItsSend";
    case Reversal::kGivenUpOnTheLineBeforeItsSendThenRestart: return "ReversalGivenUpOnTheLineBeforeItsSendThenRestart";
    case Reversal::kGivenUpOnTheLineBeforeItsSendItsWordLost: return "ReversalGivenUpOnTheLineBeforeItsSendItsWordLost";
    case Reversal::kAnsweredAfterItsRecordWasDropped: return "ReversalAnsweredAfterItsRecordWasDropped";
    case Reversal::kAnsweredAfterItsRecordWasDroppedItsHoldLost:
      return "ReversalAnsweredAfterItsRecordWasDroppedItsHoldLost";
  }
  return "?";
}
const char* Name(Interruption i) {
  switch (i) {
    case Interruption::kNone: return "NoInterruption";
    case Interruption::kStopBeforeTheAnswer: return "StopBeforeTheAnswer";
    case Interruption::kStopAfterTheAnswer: return "StopAfterTheAnswer";
    case Interruption::kPosGone: return "PosGoneBeforeTheAnswer";
    case Interruption::kPosHalfCloses: return "PosHalfClosesAfterTheRequest";
    case Interruption::kGatewayGone: return "GatewayGoneForAWhile";
    case Interruption::kEchoNotTakenBeforeTheStop: return "EchoNotTakenBeforeTheStop";
    case Interruption::kEchoNotTakenInTime: return "EchoNotTakenInTime";
    case Interruption::kEchoMeetsModemError: return "EchoMeetsModemError";
    case Interruption::kEchoConnectionClosed: return "EchoConnectionClosed";
    case Interruption::kNewConnectionsRefused: return "NewConnectionsRefusedAfterTheAnswer";
    case Interruption::kSaleAnswerCutByCloseNotify: return "SaleAnswerCutByCloseNotify";
  }
  return "?";
}

struct Row {
  Route route;
  Family family;
  Answer answer;
  Reversal reversal;
  Interruption interruption;
};

std::string RowName(const Row& r) {
  return std::string(Name(r.route)) + "_" + Name(r.family) + "_" + Name(r.answer) + "_" + Name(r.reversal) + "_" +
         Name(r.interruption);
}
std::string ParamName(const ::testing::TestParamInfo<Row>& info) { return RowName(info.param); }

// What keeps the approval's echo from the host, whatever the echo would have got.
bool KeepsTheEcho(Interruption i) {
  return i == Interruption::kEchoNotTakenBeforeTheStop || i == Interruption::kEchoNotTakenInTime ||
         i == Interruption::kEchoMeetsModemError || i == Interruption::kEchoConnectionClosed;
}
// The interruption leaves the approval in doubt whatever the host answered: its echo
// kept from the host, or its answer cut short.
bool LeavesDoubt(Interruption i) { return KeepsTheEcho(i) || i == Interruption::kSaleAnswerCutByCloseNotify; }
// The outcome is known in advance: the answer alone fixes it where nothing
// interrupts the sale or the POS only stopped sending after its request (it still
// reads its reply); the answer and the outage fix it where the gateway goes away or
// refuses new connections (the answer is then unreadable); an echo kept from the
// host leaves the approval in doubt however that came about.
bool Known(const Row& row) {
  return row.interruption == Interruption::kNone || row.interruption == Interruption::kPosHalfCloses ||
         row.interruption == Interruption::kGatewayGone || row.interruption == Interruption::kNewConnectionsRefused ||
         LeavesDoubt(row.interruption);
}
// The interfaces stop and start again while the sale or its echo is under way.
bool Stopped(const Row& row) {
  return row.interruption == Interruption::kStopBeforeTheAnswer ||
         row.interruption == Interruption::kStopAfterTheAnswer ||
         row.interruption == Interruption::kEchoNotTakenBeforeTheStop;
}
// Nothing can be told: the POS has gone.
bool PosGone(const Row& row) { return row.interruption == Interruption::kPosGone; }
// The sale goes by dial: on the dial route, and with IP refused at first where the
// gateway itself is not the interruption.
bool SaleGoesByDial(const Row& row) {
  if (row.route != Route::kIpWithBackup) return row.route == Route::kDial;
  return row.interruption != Interruption::kGatewayGone && row.interruption != Interruption::kEchoConnectionClosed &&
         row.interruption != Interruption::kNewConnectionsRefused &&
         row.interruption != Interruption::kSaleAnswerCutByCloseNotify;
}
// The tries of the reversal the host hangs up on before it takes it again.
int HangUps(Reversal r) {
  return r == Reversal::kHungUpAWhile ? 2 : r == Reversal::kNeverUntilTheEnd ? 1 : 0;
}
bool GivenUpOnTheLine(Reversal r) {
  return r == Reversal::kGivenUpOnTheLineBeforeItsSend || r == Reversal::kGivenUpOnTheLineAfterItsSend ||
         r == Reversal::kGivenUpOnTheLineBeforeItsSendThenRestart ||
         r == Reversal::kGivenUpOnTheLineBeforeItsSendItsWordLost;
}
bool RecordDropped(Reversal r) {
  return r == Reversal::kAnsweredAfterItsRecordWasDropped || r == Reversal::kAnsweredAfterItsRecordWasDroppedItsHoldLost;
}
bool BeforeItsSend(Reversal r) {
  return r == Reversal::kGivenUpOnTheLineBeforeItsSend || r == Reversal::kGivenUpOnTheLineBeforeItsSendThenRestart ||
         r == Reversal::kGivenUpOnTheLineBeforeItsSendItsWordLost;
}

// The amount rule of the simulated host for each answer (tools/elavon-sim).
std::string Cents(Answer a) {
  switch (a) {
    case Answer::kApprove: return "00";
    case Answer::kDecline: return "51";
    case Answer::kNone: return "54";
    case Answer::kEchoUnanswered: return "55";
    case Answer::kEchoDeclined: return "56";
    case Answer::kEchoNoResult: return "60";
    case Answer::kApprovalWithoutResult: return "61";
    case Answer::kApprovalCutShort: return "62";
    case Answer::kEchoAnsweredAPPartialAllowed:
    case Answer::kEchoAnsweredAPPartialNotAllowed: return "63";
  }
  return "00";
}

// The codes the server never reverses: an approval of theirs left in doubt is their
// POS's to reverse.
bool NeverReversed(Family f) {
  return f == Family::kEmvDebit || f == Family::kEmvDebitReturn || f == Family::kEmvCreditChipOverride;
}
// The host confirms an approval of the family by an echo.
bool HasEcho(Family f) { return f != Family::kCredit && f != Family::kEmvCreditChipOverride; }

// The sale allows the host to approve part of its amount (PartialAuth "Allow").
bool AllowsPartialApproval(Answer a) { return a == Answer::kEchoAnsweredAPPartialAllowed; }

// The host keeps an approval of the sale whatever becomes of its answer.
bool HostApproves(Answer a) { return a != Answer::kDecline; }
// An answer the server cannot read as a result: an outcome in doubt.
bool Unreadable(Answer a) { return a == Answer::kApprovalWithoutResult || a == Answer::kApprovalCutShort; }

// What the sale must come to where its outcome is known in advance (Known):
// delivered (the POS hears Approved and the approval stands), declined (the POS hears
// Declined and nothing is reversed), reversed (the POS does not hear Approved and one
// reversal cancels the approval at the host), reversed once the gateway is back (the
// same where the gateway went away after the sale or its echo: the POS hears of the
// host's failure, 4003, and the reversal, owed while the gateway refuses connections,
// reaches the host once it takes them again), or left to the POS (a sale the server
// never reverses whose approval is in doubt: the POS hears that no answer came, 1007,
// and reverses it itself; the server sends no reversal).
enum class Outcome { kDelivered, kDeclined, kReversed, kReversedOnceBack, kLeftToPos };
Outcome Expected(const Row& row) {
  const Answer a = row.answer;
  if (LeavesDoubt(row.interruption)) return NeverReversed(row.family) ? Outcome::kLeftToPos : Outcome::kReversed;
  // An echo answered "AP" confirms the approval exactly where "AP" approves.
  if (a == Answer::kApprove || a == Answer::kEchoAnsweredAPPartialAllowed) return Outcome::kDelivered;
  if (a == Answer::kDecline) return Outcome::kDeclined;
  if (NeverReversed(row.family)) {
    // A declined echo leaves the approval never final: a decline like any other.
    return a == Answer::kEchoDeclined ? Outcome::kDeclined : Outcome::kLeftToPos;
  }
  return row.interruption == Interruption::kGatewayGone ? Outcome::kReversedOnceBack : Outcome::kReversed;
}
// The server sends the reversal that cancels the host's approval.
bool Reverses(Outcome o) { return o == Outcome::kReversed || o == Outcome::kReversedOnceBack; }

constexpr int kNoAnswerCode = 1007;     // "Timeout on Response"
constexpr int kHostFailureCode = 4003;  // the host's failure, told in its own text
constexpr int kTooShortCode = 4001;     // "Elavon Response Length Error(too short)."
constexpr int kUnparseableCode = 4007;  // "Unable to parse response from Elavon: ..."

// What a row saw of its one sale.
struct SaleSeen {
  std::string told;                     // CmdStatus of the POS's final reply, "" when none came
  int requests = 0;                     // the sale's requests that reached the host
  int reversals = 0;                    // reversals of the sale that reached the host
  std::vector<ApprovalState> approvals; // the host's approvals of the sale, as they ended
  int code = 0;                         // KVRXReturnCode of that reply
};

// The POS was told that no answer came to a sale the server never reverses, or it
// left before anything could be told: what the host holds of it is the POS's own to
// reverse.
bool LeftToPos(const Row& row, const SaleSeen& seen) {
  return NeverReversed(row.family) && (PosGone(row) || (seen.told == "Error" && seen.code == kNoAnswerCode));
}

// The host's answer to the echo declines the approval (no result counts as a
// decline, and so does "AP" where it does not approve).
bool EchoDeclines(Answer a) {
  return a == Answer::kEchoDeclined || a == Answer::kEchoNoResult || a == Answer::kEchoAnsweredAPPartialNotAllowed;
}

// The POS heard what left the outcome in doubt: that no answer came (1007), the
// host's failure (4003), for an answer that could not be read that it was too short
// (4001) or could not be parsed (4007), and where the host declined the echo, the
// decline.
bool ToldOfDoubt(const Row& row, const SaleSeen& seen) {
  if (seen.told == "Declined") return EchoDeclines(row.answer);
  if (seen.told != "Error") return false;
  if (seen.code == kNoAnswerCode || seen.code == kHostFailureCode) return true;
  return Unreadable(row.answer) && (seen.code == kTooShortCode || seen.code == kUnparseableCode);
}

// As the simulated host counts it: an approval whose echo it declined never became final.
bool Held(ApprovalState s) {
  return s != ApprovalState::kReversed && s != ApprovalState::kVoided && s != ApprovalState::kEchoDeclined;
}

// One text per way the row's sale went wrong; empty when it went as it must. On every
// row: the sale reached the host at most once, a reversal only after it and at most
// one, an approval the host keeps was told to the POS as Approved (or left to it to
// reverse) and one told Approved is kept; no reversal goes for a code the server
// never reverses; a POS that hears of a sale reversed, or that must be, hears what
// left it in doubt (ToldOfDoubt). A stop comes only once the sale has reached the
// host. Where the outcome is known in advance it is checked (Expected).
std::vector<std::string> SaleBreaches(const Row& row, const SaleSeen& seen) {
  std::vector<std::string> breaches;
  const auto breach = [&](const std::string& text) { breaches.push_back(RowName(row) + ": " + text); };
  int held = 0;
  int reversed = 0;
  for (ApprovalState state : seen.approvals) {
    held += Held(state);
    reversed += state == ApprovalState::kReversed;
  }
  const bool approved = seen.told == "Approved";
  const std::string told = "the POS was told '" + seen.told + "'";

  if (seen.requests > 1) breach("the sale reached the host " + std::to_string(seen.requests) + " times");
  if (seen.reversals > 0 && seen.requests == 0) breach("a reversal reached the host for a sale that never left");
  if (seen.reversals > 1) breach(std::to_string(seen.reversals) + " reversals of the sale reached the host");
  if (NeverReversed(row.family) && seen.reversals > 0) breach("a reversal went for a sale the server never reverses");
  if (held > 0 && !approved && !LeftToPos(row, seen)) breach("the host keeps the approval but " + told);
  if (approved && held == 0) breach("the POS was told Approved but the host keeps no approval");
  const bool reversed_for_doubt = seen.reversals > 0 || (Known(row) && Reverses(Expected(row)));
  if (reversed_for_doubt && !seen.told.empty() && !ToldOfDoubt(row, seen)) {
    breach("the approval was in doubt but " + told + " with code " + std::to_string(seen.code) +
           ", not what left it in doubt");
  }
  if (Stopped(row) && seen.requests == 0) breach("the sale never reached the host before the stop");
  if (!Known(row)) return breaches;

  if (seen.requests != 1) breach("the sale reached the host " + std::to_string(seen.requests) + " times, not once");
  switch (Expected(row)) {
    case Outcome::kDelivered:
      if (!approved) breach("the host approved but " + told);
      if (seen.reversals != 0) breach("the approval was reversed");
      if (held != 1) breach(std::to_string(held) + " approvals stand, not one");
      break;
    case Outcome::kDeclined:
      if (seen.told != "Declined") breach("the host declined but " + told);
      if (seen.reversals != 0) breach("a reversal went for a declined sale");
      break;
    case Outcome::kReversedOnceBack:
      if (seen.told != "Error" || seen.code != kHostFailureCode) {
        breach("the gateway went away but " + told + " with code " + std::to_string(seen.code) +
               ", not of the host's failure");
      }
      [[fallthrough]];
    case Outcome::kReversed:
      if (seen.told.empty()) breach("the POS heard no reply");
      if (seen.reversals != 1) breach(std::to_string(seen.reversals) + " reversals reached the host, not one");
      if (reversed != 1 || held != 0) breach("the host's approval was not cancelled");
      break;
    case Outcome::kLeftToPos:
      if (!LeftToPos(row, seen)) {
        breach("the approval was left in doubt but " + told + " with code " + std::to_string(seen.code) +
               ", not that no answer came");
      }
      break;
  }
  return breaches;
}

std::string TranCode(Family family) {
  switch (family) {
    case Family::kEmvDebit: return "EMVSale";
    case Family::kEmvDebitReturn: return "EMVReturn";
    case Family::kEmvCreditChipOverride: return "EMVChipOverrideSale";
    case Family::kCredit:
    case Family::kDebit:
    case Family::kECheck: break;
  }
  return "Sale";
}

std::vector<TStreamItem> SaleItems(Family family, const std::string& amount, bool allow_partial) {
  std::vector<TStreamItem> items = {{"TStream", "Transaction"},
                                    {"ClientID", "0005"},
                                    {"MerchantID", "1234"},
                                    {"InvoiceNo", "INV1"},
                                    {"RefNo", "REF1"},
                                    {"TranCode", TranCode(family)},
                                    {"Purchase", amount}};
  if (allow_partial) items.push_back({"PartialAuth", "Allow"});
  switch (family) {
    case Family::kCredit:
      items.insert(items.end(), {{"TranType", "Credit"}, {"Track2", "4111111111111111=2512101"}});
      break;
    case Family::kDebit:
      items.insert(items.end(), {{"TranType", "Debit"},
                                 {"Track2", "4111111111111111=2512101"},
                                 {"PINBlock", "1234567890ABCDEF"},
                                 {"DervdKey", "FFFF9876543210ABCDEF"}});
      break;
    case Family::kECheck:
      items.insert(items.end(), {{"TranType", "ECheck"},
                                 {"MICR", "Keyed"},
                                 {"RoutingNo", "011000015"},
                                 {"AcctNo", "80276519"},
                                 {"SequenceNo", "1001"},
                                 // The identity items: without them the check sale has
                                 // too little after its card data to be reversed.
                                 {"PhoneNo", "5551234567"},
                                 {"DriversLicense", "D1234"},
                                 {"StateCode", "GA"}});
      break;
    case Family::kEmvDebit:
    case Family::kEmvDebitReturn:
      items.insert(items.end(), {{"TranType", "EMVDebit"},
                                 {"Track2", "4111111111111111=2512101"},
                                 {"EMVEntrySource", "ChipRead"}});
      break;
    case Family::kEmvCreditChipOverride:
      items.insert(items.end(), {{"TranType", "EMVCredit"},
                                 {"Track2", "4111111111111111=2512101"},
                                 {"EMVEntrySource", "ChipRead"},
                                 {"AuthCode", "123456"}});
      break;
  }
  return items;
}

// What reached the host of the sale of `cents`, and how its approvals ended.
SaleSeen SeenAtTheHost(const elavon_sim::ElavonHostSim& host, int64_t cents, const std::string& told, int code) {
  SaleSeen seen;
  seen.told = told;
  seen.code = code;
  for (const elavon_sim::ReceivedRequest& received : host.Received()) {
    const elavon_sim::Field* field = received.message.Find("01");
    elavon_sim::Fid01 fid01;
    if (field == nullptr || !elavon_sim::ReadFid01(*field, &fid01) || fid01.amount_cents != cents) continue;
    // As the host took it: the chip override sale comes with the void code.
    seen.requests += received.kind == elavon_sim::RequestKind::kMoney;
    seen.reversals += received.kind == elavon_sim::RequestKind::kReversal;
  }
  for (const elavon_sim::Approval& approval : host.Approvals()) {
    if (approval.requested_cents == cents) seen.approvals.push_back(approval.state);
  }
  return seen;
}

constexpr Route kRoutes[] = {Route::kIp, Route::kDial, Route::kIpWithBackup};
// One code of each class: reversible or never reversed, each without and with an echo.
constexpr Family kClassCodes[] = {Family::kCredit, Family::kDebit, Family::kEmvCreditChipOverride,
                                  Family::kEmvDebit};
constexpr Answer kAnswers[] = {Answer::kApprove,
                               Answer::kDecline,
                               Answer::kNone,
                               Answer::kEchoDeclined,
                               Answer::kEchoUnanswered,
                               Answer::kEchoNoResult,
                               Answer::kApprovalWithoutResult,
                               Answer::kApprovalCutShort,
                               Answer::kEchoAnsweredAPPartialAllowed,
                               Answer::kEchoAnsweredAPPartialNotAllowed};
constexpr Reversal kReversals[] = {Reversal::kAnswered,
                                   Reversal::kHungUpAWhile,
                                   Reversal::kNeverUntilTheEnd,
                                   Reversal::kGivenUpOnTheLineBeforeItsSend,
                                   Reversal::kGivenUpOnTheLineAfterItsSend,
                                   Reversal::kGivenUpOnTheLineBeforeItsSendThenRestart,
                                   Reversal::kGivenUpOnTheLineBeforeItsSendItsWordLost,
                                   Reversal::kAnsweredAfterItsRecordWasDropped,
                                   Reversal::kAnsweredAfterItsRecordWasDroppedItsHoldLost};
constexpr Interruption kInterruptions[] = {Interruption::kNone,
                                           Interruption::kStopBeforeTheAnswer,
                                           Interruption::kStopAfterTheAnswer,
                                           Interruption::kPosGone,
                                           Interruption::kPosHalfCloses,
                                           Interruption::kGatewayGone,
                                           Interruption::kEchoNotTakenBeforeTheStop,
                                           Interruption::kEchoNotTakenInTime,
                                           Interruption::kEchoMeetsModemError,
                                           Interruption::kEchoConnectionClosed,
                                           Interruption::kNewConnectionsRefused,
                                           Interruption::kSaleAnswerCutByCloseNotify};

// The answer concerns an echo: only a code with an echo can meet it.
bool AboutTheEcho(Answer a) {
  return a == Answer::kEchoDeclined || a == Answer::kEchoUnanswered || a == Answer::kEchoNoResult ||
         a == Answer::kEchoAnsweredAPPartialAllowed || a == Answer::kEchoAnsweredAPPartialNotAllowed;
}
// The interruption can happen on the row, and makes a row of its own: the gateway
// goes away only after an answer it withholds (the sale's, or its echo's), and only
// where a sale goes over IP; an echo is kept from the host only after an approval
// that asks for one (whatever the echo would have got, it never gets it: one row,
// the approval's), on the dial line where the sale goes by dial, over IP where it
// goes over IP; new connections are refused after an unreadable answer over IP; the
// sale's approval is cut by close_notify over IP.
bool CanHappen(Route route, Family family, Answer answer, Interruption interruption) {
  if (AboutTheEcho(answer) && !HasEcho(family)) return false;
  switch (interruption) {
    case Interruption::kGatewayGone:
      return route != Route::kDial && (answer == Answer::kNone || answer == Answer::kEchoUnanswered);
    case Interruption::kEchoNotTakenBeforeTheStop:
    case Interruption::kEchoNotTakenInTime:
    case Interruption::kEchoMeetsModemError:
      return route != Route::kIp && HasEcho(family) && answer == Answer::kApprove;
    case Interruption::kEchoConnectionClosed:
      return route != Route::kDial && HasEcho(family) && answer == Answer::kApprove;
    case Interruption::kNewConnectionsRefused:
      return route != Route::kDial && Unreadable(answer);
    case Interruption::kSaleAnswerCutByCloseNotify:
      return route != Route::kDial && answer == Answer::kApprove;
    case Interruption::kNone:
    case Interruption::kStopBeforeTheAnswer:
    case Interruption::kStopAfterTheAnswer:
    case Interruption::kPosGone:
    case Interruption::kPosHalfCloses:
      return true;
  }
  return false;
}

// The reversal's fate can come about: it is given up on the line only where the
// echo's modem error makes the round hand it to the line at once; its record is
// dropped while it connects only where the POS went before an approval over IP.
bool FateCanHappen(Route route, Answer answer, Reversal reversal, Interruption interruption) {
  if (RecordDropped(reversal)) {
    return route == Route::kIp && answer == Answer::kApprove && interruption == Interruption::kPosGone;
  }
  return !GivenUpOnTheLine(reversal) || interruption == Interruption::kEchoMeetsModemError;
}

// The rows of the two codes beside the product, as chosen for what each adds:
//   - ECheck (reversible, confirmed by its own echo code): decline; no answer and the
//     answers the server cannot read, with the reversal answered and hung up to the
//     end, and the unreadable ones stopped after the answer while the reversal is
//     owed; its approval stopped before and after the answer (its echo across the
//     stop), with the POS gone and half-closing, and its echo unanswered; on the
//     dial route its reversal given up on the line before and after its send;
//   - the EMV debit return (never reversed, with an echo): the gateway gone after
//     the return and after its echo.
std::vector<Row> ChosenRows() {
  std::vector<Row> rows;
  for (Route route : kRoutes) {
    const auto add = [&](Family family, Answer answer, std::initializer_list<Reversal> reversals,
                         std::initializer_list<Interruption> interruptions) {
      for (Reversal reversal : reversals) {
        for (Interruption interruption : interruptions) rows.push_back({route, family, answer, reversal, interruption});
      }
    };
    add(Family::kECheck, Answer::kDecline, {Reversal::kAnswered}, {Interruption::kNone});
    for (Answer answer : {Answer::kNone, Answer::kApprovalWithoutResult, Answer::kApprovalCutShort}) {
      add(Family::kECheck, answer, {Reversal::kAnswered, Reversal::kNeverUntilTheEnd}, {Interruption::kNone});
    }
    for (Answer answer : {Answer::kApprovalWithoutResult, Answer::kApprovalCutShort}) {
      add(Family::kECheck, answer, {Reversal::kNeverUntilTheEnd}, {Interruption::kStopAfterTheAnswer});
    }
    add(Family::kECheck, Answer::kApprove, {Reversal::kAnswered},
        {Interruption::kNone, Interruption::kStopBeforeTheAnswer, Interruption::kStopAfterTheAnswer,
         Interruption::kPosGone, Interruption::kPosHalfCloses});
    add(Family::kECheck, Answer::kEchoUnanswered, {Reversal::kAnswered}, {Interruption::kNone});
    if (route == Route::kDial) {
      add(Family::kECheck, Answer::kApprove,
          {Reversal::kGivenUpOnTheLineBeforeItsSend, Reversal::kGivenUpOnTheLineAfterItsSend},
          {Interruption::kEchoMeetsModemError});
    }
    if (route != Route::kDial) {
      add(Family::kEmvDebitReturn, Answer::kNone, {Reversal::kAnswered}, {Interruption::kGatewayGone});
      add(Family::kEmvDebitReturn, Answer::kEchoUnanswered, {Reversal::kAnswered}, {Interruption::kGatewayGone});
    }
  }
  return rows;
}

// The product of the axes where each row can happen (the reversal's fate only for
// the codes the server reverses, as it sends no reversal for the others, and only
// where the fate can come about), then the chosen rows.
std::vector<Row> AllRows() {
  std::vector<Row> rows;
  for (Route route : kRoutes) {
    for (Family family : kClassCodes) {
      for (Answer answer : kAnswers) {
        for (Interruption interruption : kInterruptions) {
          if (!CanHappen(route, family, answer, interruption)) continue;
          for (Reversal reversal : kReversals) {
            if (NeverReversed(family) && reversal != Reversal::kAnswered) continue;
            if (!FateCanHappen(route, answer, reversal, interruption)) continue;
            rows.push_back({route, family, answer, reversal, interruption});
          }
        }
      }
    }
  }
  const std::vector<Row> chosen = ChosenRows();
  rows.insert(rows.end(), chosen.begin(), chosen.end());
  return rows;
}

constexpr int kComPort = 7;
// The round's limit where the dial worker does not take the echo in time, or holds
// the reversal on the line until the round gives it up.
constexpr uint32_t kShortRoundMs = 2500;
// How long the host holds the sale's answer where the POS goes or the interfaces
// stop before it: time enough to act, less than the server waits for an answer.
constexpr int kAnswerDelayMs = 600;
// How long the gateway holds the handshake of the reversal's connection where its
// record is dropped meanwhile: past the session's wait for its records (FastTimings:
// 3 s from the POS's close), within the server's connect time-out (5 s).
constexpr int kSlowHandshakeMs = 4000;

// The dial backup's journal: the reversal journal itself, but that it acts at the
// dial worker's takes for the line (TakenForLine comes just before the take). Once
// armed, it holds the worker at its take of an echo until the route has taken the
// echo back, so that the echo stays unsent in the queue; bounded, so that a route
// that never takes it back fails the row instead of hanging it. Given a hook, it
// calls it at the first take of a reversal, on the worker's thread, before the
// worker dials.
class LineTakesJournal : public CForwardingTranJournal {
 public:
  explicit LineTakesJournal(CReversalJournal* inner) : CForwardingTranJournal(inner) {}

  void Arm() { armed_ = true; }
  // An echo is held at its take.
  bool Holding() const { return holding_; }
  // An echo was held at its take until the route took it back.
  bool Held() const { return held_; }
  // Set before the dial backup starts.
  void OnFirstReversalTaken(std::function<void()> hook) { reversal_hook_ = std::move(hook); }

  void TakenForLine(const CElavonTran& tran) override {
    if (armed_ && tran.m_Family == kTranFamilyEcho) {
      armed_ = false;
      holding_ = true;
      held_ = WaitFor([&] {
        CElavonTran queued;
        return !g_TransactionQueue.Find(tran.m_Id, queued) || queued.GetState() != kTranStateHandedToDial;
      }, 15000);
      holding_ = false;
    }
    if (tran.IsReversal() && reversal_hook_ && !reversal_taken_.exchange(true)) reversal_hook_();
    CForwardingTranJournal::TakenForLine(tran);
  }

 private:
  std::atomic<bool> armed_{false};
  std::atomic<bool> holding_{false};
  std::atomic<bool> held_{false};
  std::atomic<bool> reversal_taken_{false};
  std::function<void()> reversal_hook_;
};

// The Elavon interface's journal: the reversal journal itself, but that once armed it
// loses one word about a reversal, as a report that never came: the first that it
// failed (the round's, when it gives the reversal up on the line), or the first that
// the interface took it for its worker.
class InterfaceWordLostJournal : public CForwardingTranJournal {
 public:
  enum class Word { kReversalFailed, kTakenForExchange };
  explicit InterfaceWordLostJournal(CReversalJournal* inner) : CForwardingTranJournal(inner) {}
  void Arm(Word word) {
    word_ = word;
    armed_ = true;
  }
  bool Lost() const { return lost_; }
  void ReversalFailed(const CElavonTran& tran) override {
    if (!Loses(Word::kReversalFailed, tran)) CForwardingTranJournal::ReversalFailed(tran);
  }
  bool TakenForExchange(const CElavonTran& tran) override {
    return Loses(Word::kTakenForExchange, tran) || CForwardingTranJournal::TakenForExchange(tran);
  }

 private:
  bool Loses(Word word, const CElavonTran& tran) {
    return armed_ && word_ == word && tran.IsReversal() && !lost_.exchange(true);
  }
  std::atomic<bool> armed_{false};
  Word word_ = Word::kReversalFailed;  // set before the interface starts
  std::atomic<bool> lost_{false};
};

// The numbers of the reversal journal's tries as its log lines give them ("Reversal
// owed to the host, try N:"), in order.
std::vector<int> JournalTries(const std::string& log) {
  static const std::string kTry = "Reversal owed to the host, try ";
  std::vector<int> tries;
  for (size_t at = log.find(kTry); at != std::string::npos; at = log.find(kTry, at + 1)) {
    tries.push_back(std::atoi(log.c_str() + at + kTry.size()));
  }
  return tries;
}
// The journal's tries run on one by one from the first: 1 where the reversal was owed
// without a try, 2 after the route's own.
bool TriesCountedOnce(const std::vector<int>& tries) {
  for (size_t i = 0; i < tries.size(); ++i) {
    if (i == 0 ? tries[0] != 1 && tries[0] != 2 : tries[i] != tries[i - 1] + 1) return false;
  }
  return true;
}

// Passes where the row's scenario happened; else fails naming the axis.
::testing::AssertionResult Scenario(bool happened, const char* axis, const std::string& what) {
  if (happened) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << axis << ": scenario did not happen: " << what;
}

class MoneyPathsTest : public ListenerTest, public ::testing::WithParamInterface<Row> {
 protected:
  void SetUp() override {
    ListenerTest::SetUp();
    const Row row = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartTestGateway("money-certs", &host_, &pki_, &gateway_));
    // IP with dial backup meets a gateway that refuses every connection, but where
    // the gateway itself is the interruption.
    if (row.route == Route::kIpWithBackup && SaleGoesByDial(row)) {
      SetGatewayFaults([](elavon_sim::GatewayFaults& f) { f.refuse = true; });
    }

    ASSERT_TRUE(modem_.Start(ModemScript(row, HangUps(row.reversal) > 0)));
    ::setenv(("KVR_COM" + std::to_string(kComPort)).c_str(), modem_.DevicePath().c_str(), 1);

    const std::string method = row.route == Route::kIp ? "0" : row.route == Route::kDial ? "2" : "1";
    SetParams({{kParmVerifySslCertificate, "Y"},
               {kParmIpConnectTimeout, "5"},
               {kParmDoNotConnectOnStartup, "Y"},
               {kParmTransportMethod, method},
               {kParmModemComPort, std::to_string(kComPort)},
               {kParmEmvSupport, "1"},
               {kParmDialPrefix, "9"},
               {kParmAuthorizationPhone, "5551234"}});

    ASSERT_NO_FATAL_FAILURE(OpenJournal());
    session_journal_ = &journal_;

    dial_test::SetFastDialTimings(&timeouts_, &port_timeouts_);
    if (GivenUpOnTheLine(row.reversal)) {
      // The worker waits for the host's ENQ, and for its answer, past twice the
      // round's limit: the round gives the reversal up first.
      timeouts_.m_EnqMs = timeouts_.m_AnswerMs = 2 * kShortRoundMs + 1500;
    }
    if (row.interruption == Interruption::kEchoMeetsModemError && row.reversal != Reversal::kAnswered) {
      dial_journal_.OnFirstReversalTaken([this, row] { SetReversalLine(row); });
    }
    ASSERT_NO_FATAL_FAILURE(StartInterfaces());
  }

  void TearDown() override {
    StopInterfaces();
    ListenerTest::TearDown();
    modem_.Stop();
    if (gateway_) gateway_->Stop();
    g_SspiInterface.Release();
    ::unsetenv("KVR_ELAVON_GATEWAY");
    ::unsetenv("SSL_CERT_FILE");
    g_HostEndpoints.ResetLocked();
  }

  // The reversal journal, read from its file.
  void OpenJournal() {
    CJournalOpenReport report;
    ASSERT_TRUE(journal_.Open("ReversalJournal.dat", "keys/ReversalJournal.key", &report));
    journal_.SetRetryPauses(200, 800);
  }

  void SetGatewayFaults(const std::function<void(elavon_sim::GatewayFaults&)>& change) {
    elavon_sim::GatewayFaults faults = gateway_->Faults();
    change(faults);
    gateway_->SetFaults(faults);
  }
  // The modem's script for the row: its host hangs up on reversals while hang_up
  // holds; where the echo is to meet a modem error, it drops the call once the sale's
  // answer is taken and no later call gets through; where the POS goes or the
  // interfaces stop before the answer, it holds its answers a while.
  static fake_modem::ModemScript ModemScript(const Row& row, bool hang_up) {
    fake_modem::ModemScript script;
    script.host.hang_up_on_reversal = hang_up;
    if (row.interruption == Interruption::kEchoMeetsModemError) {
      script.host.hang_up_after_ack = true;
      script.calls_answered = 1;
    }
    if (row.interruption == Interruption::kStopBeforeTheAnswer || row.interruption == Interruption::kPosGone) {
      script.host.answer_delay_ms = kAnswerDelayMs;
    }
    return script;
  }
  // Where the echo met the modem error, the reversal's call gets through (the
  // reversal taken for the line, before its dial): to a host that hangs up on it
  // while the fate says so, never asks for it, or takes it and leaves it unanswered.
  // Not once the line has come back.
  void SetReversalLine(const Row& row) {
    std::lock_guard<std::mutex> lock(script_mu_);
    if (line_back_) return;
    fake_modem::ModemScript script;
    script.host.hang_up_on_reversal = HangUps(row.reversal) > 0;
    script.host.send_enq = !BeforeItsSend(row.reversal);
    script.host.leave_reversals_unanswered = row.reversal == Reversal::kGivenUpOnTheLineAfterItsSend;
    modem_.SetScript(script);
  }
  // The row's end: the host takes reversals again, the gateway takes every
  // connection (but that IP stays refused where the sale went by dial), and the
  // modem answers every call to a host of a plain script.
  void LineComesBack() {
    std::lock_guard<std::mutex> lock(script_mu_);
    line_back_ = true;
    SetGatewayFaults([](elavon_sim::GatewayFaults& f) {
      f.hang_up_on_reversals = false;
      f.refuse_after_connections = -1;
    });
    modem_.SetScript(fake_modem::ModemScript());
  }

  // Start and stop as the view does it: the queue emptied, the ReverseWorker, the
  // Elavon interface, the dial backup, the listener; stopped in the view's order.
  void StartInterfaces() {
    g_TransactionQueue.RemoveAll();
    reverse_worker_ = std::make_unique<CReverseWorker>(
        CReverseWorkerContext{&g_ReversalQueue, &g_TransactionQueue, &GetLogger(), &journal_});
    ASSERT_TRUE(reverse_worker_->Start());
    CRoutingContext context = ProcessRoutingContext(&journal_);
    const Row row = GetParam();
    if (row.reversal == Reversal::kGivenUpOnTheLineBeforeItsSendItsWordLost ||
        row.reversal == Reversal::kAnsweredAfterItsRecordWasDroppedItsHoldLost) {
      if (!interface_journal_.Lost()) {
        interface_journal_.Arm(row.reversal == Reversal::kGivenUpOnTheLineBeforeItsSendItsWordLost
                               ? InterfaceWordLostJournal::Word::kReversalFailed
                               : InterfaceWordLostJournal::Word::kTakenForExchange);
      }
      context.m_Journal = &interface_journal_;
    }
    context.m_DialRoundLimitMs =
        row.interruption == Interruption::kEchoNotTakenInTime || GivenUpOnTheLine(row.reversal) ? kShortRoundMs
                                                                                                 : 20000;
    elavon_ = std::make_unique<CElavonInterface>(context);
    ASSERT_TRUE(elavon_->Start());
    if (row.route != Route::kIp) {
      dial_ = std::make_unique<CDialBackup>(ProcessDialBackupContext(&dial_journal_));
      dial_->SetTimeoutsForTesting(timeouts_, port_timeouts_);
      ASSERT_TRUE(dial_->Start(kComPort)) << dial_->GetLastErrorText();
    }
    CClientTimings timings = FastTimings();
    timings.m_PollMs = 100;
    Start(200, timings);
  }
  void StopInterfaces() {
    if (listener_) listener_->Stop();
    if (reverse_worker_) reverse_worker_->Stop();
    if (elavon_) elavon_->Stop();
    if (dial_) dial_->Stop();
    if (listener_) {
      listener_->BeginShutdown();
      EXPECT_TRUE(WaitFor([this] { return listener_->GetConnectionCount() == 0; }, 20000));
      listener_.reset();
    }
    dial_.reset();
    elavon_.reset();
    reverse_worker_.reset();
  }

  // Reversals the host hung up on, over IP and over dial.
  int ReversalsHungUp() const {
    return gateway_->Counters().reversals_hung_up + modem_.Counters().host.reversals_hung_up;
  }
  // Requests that have reached the host (the sale is the first).
  int ReachedHost() const { return host_.GetCounters().requests; }
  // Judged by the sale's own answer, never by another request's: the sale is the
  // first request to reach the host, over IP and over dial alike.
  // The sale has reached the host, which has not let its answer go: it holds it a
  // while, or keeps it.
  bool SaleHeldAtHost() const {
    if (ReachedHost() == 0) return false;
    if (SaleGoesByDial(GetParam())) return !SaleAnsweredByDial();
    return gateway_->FateOf(1).Held();
  }
  // The host has let the sale's answer go, or kept it for good.
  bool SaleAnswerLeftHost() const {
    if (ReachedHost() == 0) return false;
    if (SaleGoesByDial(GetParam())) return GetParam().answer == Answer::kNone || SaleAnsweredByDial();
    return gateway_->FateOf(1).Left();
  }
  bool SaleAnsweredByDial() const {
    const std::vector<int> answered = modem_.Counters().host.answered;
    return std::find(answered.begin(), answered.end(), 1) != answered.end();
  }
  // Nothing is owed or under way.
  bool Settled() const { return journal_.Count() == 0 && g_TransactionQueue.GetCount() == 0; }

  // The interruption after the POS's final reply: it happened as the row names it.
  // Where new connections are refused, the gateway takes them again once the
  // reversal's has been refused.
  void ProveInterruptionAfterTheReply(const Row& row) {
    const char* axis = Name(row.interruption);
    const elavon_sim::GatewayCounters gateway = gateway_->Counters();
    switch (row.interruption) {
      case Interruption::kGatewayGone:
        EXPECT_TRUE(Scenario(gateway.outages > 0, axis, "the gateway did not go away after what it withheld"));
        if (!NeverReversed(row.family)) {
          EXPECT_TRUE(Scenario(gateway.refused > 0, axis, "no new connection for the reversal met the outage"));
        }
        break;
      case Interruption::kEchoNotTakenInTime:
        WaitFor([&] { return dial_journal_.Held(); }, 2000);
        EXPECT_TRUE(
            Scenario(dial_journal_.Held(), axis, "the echo was not held at its take until the round gave it up"));
        break;
      case Interruption::kEchoMeetsModemError:
        EXPECT_TRUE(Scenario(modem_.Counters().dials_unanswered > 0, axis, "no call after the sale's met NO CARRIER"));
        break;
      case Interruption::kEchoConnectionClosed:
        EXPECT_TRUE(Scenario(gateway.close_notify_sent > 0, axis, "the gateway did not end the sale's connection"));
        break;
      case Interruption::kNewConnectionsRefused:
        EXPECT_TRUE(Scenario(gateway.answers > 0, axis, "the host did not answer the sale"));
        if (!NeverReversed(row.family)) {
          WaitFor([&] { return gateway_->Counters().refused > 0; }, 10000);
          EXPECT_TRUE(
              Scenario(gateway_->Counters().refused > 0, axis, "no new connection for the reversal was refused"));
        }
        SetGatewayFaults([](elavon_sim::GatewayFaults& f) { f.refuse_after_connections = -1; });
        break;
      case Interruption::kSaleAnswerCutByCloseNotify:
        EXPECT_TRUE(Scenario(gateway_->FateOf(1).cut && gateway.close_notify_sent > 0, axis,
                             "the sale's answer was not cut by close_notify"));
        break;
      case Interruption::kNone:
      case Interruption::kStopBeforeTheAnswer:
      case Interruption::kStopAfterTheAnswer:
      case Interruption::kPosGone:
      case Interruption::kPosHalfCloses:
      case Interruption::kEchoNotTakenBeforeTheStop:
        break;
    }
  }

  // A reversal given up on the line, once the POS has its reply (the round's end):
  // the round's limit passed twice after the sale went, the round timed the hand-off
  // out, and on the line the host had not asked for the reversal (its call up, no
  // frame but the sale's) or had taken it and left it (the simulator never saw it).
  void ProveGivenUpOnTheLine(const Row& row, std::chrono::steady_clock::duration since_sale) {
    const fake_modem::ModemCounters modem = modem_.Counters();
    const bool before = BeforeItsSend(row.reversal);
    const bool on_line = before ? modem.calls >= 2 && modem.host.requests == 1
                                : modem.host.reversals_unanswered > 0 && host_.GetCounters().reversals == 0;
    EXPECT_TRUE(Scenario(since_sale >= std::chrono::milliseconds(2 * kShortRoundMs) &&
                             LogText().find("Dial hand-off timed out") != std::string::npos,
                         Name(row.reversal), "the round did not give the reversal up after twice its limit"));
    EXPECT_TRUE(Scenario(on_line, Name(row.reversal),
                         before ? "the reversal's call was not up, or its message went, when the round gave it up"
                                : "the host had not taken the reversal and left it when the round gave it up"));
    if (row.reversal == Reversal::kGivenUpOnTheLineBeforeItsSendItsWordLost) {
      EXPECT_TRUE(Scenario(interface_journal_.Lost(), Name(row.reversal), "the round's word of its give-up was not lost"));
    }
  }

  elavon_sim::TestPkiFiles pki_;
  // Every request of a row stays in the host's history, reversals tried again included.
  elavon_sim::ElavonHostSim host_{elavon_sim::HostSimOptions{.history_size = 1000}};
  std::unique_ptr<elavon_sim::GatewayServer> gateway_;
  fake_modem::FakeModem modem_{&host_};
  std::mutex script_mu_;    // orders the reversal's line and the line's coming back
  bool line_back_ = false;  // guarded by script_mu_
  CDialTimeouts timeouts_;
  CSerialPortTimeouts port_timeouts_;
  CReversalJournal journal_;
  LineTakesJournal dial_journal_{&journal_};
  InterfaceWordLostJournal interface_journal_{&journal_};
  ScopedElavonAnswerTimeout short_answers_{1500};
  std::unique_ptr<CReverseWorker> reverse_worker_;
  std::unique_ptr<CElavonInterface> elavon_;
  std::unique_ptr<CDialBackup> dial_;
};

TEST_P(MoneyPathsTest, EveryApprovalIsDeliveredOrReversed) {
  const Row row = GetParam();
  const std::string amount = "12." + Cents(row.answer);
  const int64_t cents = 1200 + std::stoi(Cents(row.answer));
  if (HangUps(row.reversal) > 0) SetGatewayFaults([](elavon_sim::GatewayFaults& f) { f.hang_up_on_reversals = true; });
  // Before the answer: the gateway holds its answer a while (as the modem's host
  // does, ModemScript), so that the POS goes or the stop comes while the sale is at
  // the host.
  if (row.interruption == Interruption::kStopBeforeTheAnswer) {
    SetGatewayFaults([](elavon_sim::GatewayFaults& f) { f.answer_delay_ms = kAnswerDelayMs; });
  }
  if (row.interruption == Interruption::kPosGone) {
    SetGatewayFaults([](elavon_sim::GatewayFaults& f) {
      f.answer_delay_ms = kAnswerDelayMs;
      f.answer_fault_requests = 1;
    });
  }
  if (RecordDropped(row.reversal)) {
    // Past the session's wait for its records after the POS went.
    SetGatewayFaults([](elavon_sim::GatewayFaults& f) { f.later_handshake_delay_ms = kSlowHandshakeMs; });
  }
  if (row.interruption == Interruption::kGatewayGone) {
    SetGatewayFaults([](elavon_sim::GatewayFaults& f) { f.outage_after_withheld_ms = kOutageMs; });
  }
  if (row.interruption == Interruption::kEchoConnectionClosed) {
    // The sale's answer, then close_notify and the end of the connection.
    SetGatewayFaults([](elavon_sim::GatewayFaults& f) {
      f.close_notify = elavon_sim::CloseNotifyFault::kAfterAnswer;
      f.answer_fault_requests = 1;
    });
  }
  if (row.interruption == Interruption::kNewConnectionsRefused) {
    SetGatewayFaults([](elavon_sim::GatewayFaults& f) { f.refuse_after_connections = 1; });
  }
  if (row.interruption == Interruption::kSaleAnswerCutByCloseNotify) {
    SetGatewayFaults([](elavon_sim::GatewayFaults& f) {
      f.close_notify = elavon_sim::CloseNotifyFault::kMidAnswer;
      f.answer_fault_requests = 1;
    });
  }
  if (row.interruption == Interruption::kEchoNotTakenBeforeTheStop ||
      row.interruption == Interruption::kEchoNotTakenInTime) {
    dial_journal_.Arm();
  }

  auto client = LoggedIn();
  ASSERT_TRUE(client);
  Request request;
  const auto sale_sent = std::chrono::steady_clock::now();
  ASSERT_EQ(client->SendRequest(SaleItems(row.family, amount, AllowsPartialApproval(row.answer)), RequestOptions(),
                                &request),
            LinkStatus::kOk);
  if (row.interruption == Interruption::kPosHalfCloses) client->ShutdownSend();
  Reply reply;
  ASSERT_EQ(client->ReadReply(request.session, 10000, &reply), LinkStatus::kOk);
  ASSERT_EQ(reply.notice.text.rfind("Queued:", 0), 0u) << reply.notice.text;

  std::string told;  // what the POS was told in the end ("" for nothing)
  int told_code = 0;  // and the code it came with
  const char* interruption = Name(row.interruption);
  switch (row.interruption) {
    case Interruption::kPosGone:
      // Gone while the host holds the sale's answer: still held after the close, it
      // was held at the close.
      WaitFor([&] { return SaleHeldAtHost(); }, 15000);
      client->Close();
      ASSERT_TRUE(Scenario(SaleHeldAtHost(), interruption,
                           "the sale had not reached the host, or its answer had left it, when the POS closed"));
      if (RecordDropped(row.reversal)) {
        // The session drops the record while the reversal's connection waits for its
        // handshake: the sale's the only handshake done, the reversal's begun.
        WaitFor([&] { return LogText().find("Dropping record") != std::string::npos; }, 10000);
        const elavon_sim::GatewayCounters c = gateway_->Counters();
        ASSERT_TRUE(Scenario(LogText().find("Dropping record") != std::string::npos && c.handshakes == 1 &&
                                 c.handshakes_delayed == 1,
                             Name(row.reversal), "the record was not dropped while the reversal connected"));
      }
      break;
    case Interruption::kStopBeforeTheAnswer:
    case Interruption::kStopAfterTheAnswer:
    case Interruption::kEchoNotTakenBeforeTheStop: {
      // The trigger: before the answer, while the host holds it; after the answer, a
      // little after it left the host (where none comes, once the server's wait for
      // it has run out); where the echo is not to be taken, once it waits at its take.
      if (row.interruption == Interruption::kStopBeforeTheAnswer) {
        WaitFor([&] { return SaleHeldAtHost(); }, 15000);
        ASSERT_TRUE(Scenario(SaleHeldAtHost(), interruption,
                             "the sale had not reached the host, or its answer had left it, when the stop began"));
      } else if (row.interruption == Interruption::kStopAfterTheAnswer) {
        WaitFor([&] { return SaleAnswerLeftHost(); }, 15000);
        ASSERT_TRUE(Scenario(SaleAnswerLeftHost(), interruption, "the host had not answered the sale before the stop"));
        std::this_thread::sleep_for(std::chrono::milliseconds(row.answer == Answer::kNone ? 1600 : 100));
      } else {
        WaitFor([&] { return dial_journal_.Holding(); }, 15000);
        ASSERT_TRUE(Scenario(dial_journal_.Holding(), interruption, "the echo was not held at its take at the stop"))
            << LogText();
      }
      // Read what comes while the interfaces stop, as a POS would.
      std::thread reader([&] {
        Reply last;
        if (client->ReadReply(request.session, 30000, &last) == LinkStatus::kOk) {
          told = last.notice.status;
          told_code = last.notice.code;
        }
      });
      StopInterfaces();
      reader.join();
      ASSERT_NO_FATAL_FAILURE(StartInterfaces());
      break;
    }
    case Interruption::kNone:
    case Interruption::kPosHalfCloses:
    case Interruption::kGatewayGone:
    case Interruption::kEchoNotTakenInTime:
    case Interruption::kEchoMeetsModemError:
    case Interruption::kEchoConnectionClosed:
    case Interruption::kNewConnectionsRefused:
    case Interruption::kSaleAnswerCutByCloseNotify:
      ASSERT_EQ(client->ReadReply(request.session, 60000, &reply), LinkStatus::kOk);
      told = reply.notice.status;
      told_code = reply.notice.code;
      ProveInterruptionAfterTheReply(row);
      break;
  }
  if (GivenUpOnTheLine(row.reversal)) {
    ProveGivenUpOnTheLine(row, std::chrono::steady_clock::now() - sale_sent);
    if (row.reversal == Reversal::kGivenUpOnTheLineBeforeItsSendThenRestart) {
      // The interfaces stop and start again, the journal read again from its file.
      StopInterfaces();
      journal_.Close();
      ASSERT_NO_FATAL_FAILURE(OpenJournal());
      ASSERT_NO_FATAL_FAILURE(StartInterfaces());
    }
  }
  if (HangUps(row.reversal) > 0) {
    // Until the host has hung up on as many tries of the reversal as the fate says,
    // or the server owes nothing (no reversal goes for the row).
    WaitFor([&] { return ReversalsHungUp() >= HangUps(row.reversal) || Settled(); }, 15000);
  }
  const int hung_up = ReversalsHungUp();
  // The host answers reversals again: whatever is owed reaches it.
  LineComesBack();
  EXPECT_TRUE(WaitFor([&] { return Settled(); }, 30000))
      << journal_.Count() << " entries left, " << g_TransactionQueue.GetCount() << " records queued\n"
      << LogText();

  const SaleSeen seen = SeenAtTheHost(host_, cents, told, told_code);
  if (seen.reversals > 0 && HangUps(row.reversal) > 0) {
    EXPECT_TRUE(Scenario(hung_up >= HangUps(row.reversal), Name(row.reversal),
                         "the host hung up on " + std::to_string(hung_up) + " tries of the reversal, not " +
                             std::to_string(HangUps(row.reversal))));
  }
  std::vector<elavon_sim::PosSale> sales = {{cents, told == "Approved", RowName(row), LeftToPos(row, seen)}};
  const std::vector<std::string> breaches = elavon_sim::InvariantBreaches(host_, sales);
  EXPECT_TRUE(breaches.empty()) << ::testing::PrintToString(breaches) << "\n" << LogText();
  const std::vector<std::string> sale_breaches = SaleBreaches(row, seen);
  EXPECT_TRUE(sale_breaches.empty()) << ::testing::PrintToString(sale_breaches) << "\n" << LogText();
  // Every connection the gateway served carried a request: none is opened only to
  // give something up.
  const elavon_sim::GatewayCounters counters = gateway_->Counters();
  EXPECT_EQ(counters.accepted - counters.refused, counters.connections_used)
      << "connections served without a request\n" << LogText();
  // The journal's tries of the reversal are counted once each: numbered on from the
  // first (the route's own try, or none where the reversal was owed without one)
  // without a gap.
  const std::vector<int> tries = JournalTries(LogText());
  EXPECT_TRUE(TriesCountedOnce(tries)) << ::testing::PrintToString(tries) << "\n" << LogText();
  if (GivenUpOnTheLine(row.reversal) && !tries.empty()) {
    // The round's give-up is the reversal's first try, told by the round (once, however
    // many report it); where its word was lost, the reversal was owed by what the POS
    // heard, which is no try.
    const int first = row.reversal == Reversal::kGivenUpOnTheLineBeforeItsSendItsWordLost ? 1 : 2;
    EXPECT_EQ(tries[0], first) << "the give-up on the line was not counted as one try\n" << LogText();
  }
  // No party takes an entry that another holds: the journal never has to refuse a
  // reversal queued for what is settled, but where the interface's hold was lost.
  const bool refused = LogText().find("not sent: nothing is owed") != std::string::npos;
  if (row.reversal == Reversal::kAnsweredAfterItsRecordWasDroppedItsHoldLost) {
    EXPECT_TRUE(Scenario(interface_journal_.Lost() && refused, Name(row.reversal),
                         "the hold was not lost, or no second reversal was queued"));
  } else {
    EXPECT_FALSE(refused) << "a reversal was queued for an entry another party held\n" << LogText();
  }
}

INSTANTIATE_TEST_SUITE_P(Table, MoneyPathsTest, ::testing::ValuesIn(AllRows()), ParamName);

// SaleBreaches against the sales of servers that get it wrong, row by row: each
// must be caught on exactly the rows where what it does is wrong, and the server
// that gets it right on none.
struct Server {
  const char* name;
  std::function<SaleSeen(const Row&)> seen;    // what its row would see
  std::function<bool(const Row&)> wrong;       // where that is wrong
};

// The host's approval of the sale as it ends when the server leaves it alone.
std::vector<ApprovalState> Kept(const Row& row) {
  if (!HostApproves(row.answer)) return {};
  if (row.answer == Answer::kEchoDeclined) return {ApprovalState::kEchoDeclined};
  return {row.answer == Answer::kNone ? ApprovalState::kLost : ApprovalState::kFinal};
}
std::vector<ApprovalState> Reversed(const Row& row) {
  return HostApproves(row.answer) ? std::vector<ApprovalState>{ApprovalState::kReversed}
                                  : std::vector<ApprovalState>{};
}
// The sale as a server that does it right leaves it.
SaleSeen Right(const Row& row) {
  switch (Expected(row)) {
    case Outcome::kDelivered: return {"Approved", 1, 0, Kept(row)};
    case Outcome::kDeclined: return {"Declined", 1, 0, {}};
    case Outcome::kLeftToPos: return {"Error", 1, 0, Kept(row), kNoAnswerCode};
    case Outcome::kReversedOnceBack: return {"Error", 1, 1, Reversed(row), kHostFailureCode};
    case Outcome::kReversed: break;
  }
  return {"Error", 1, 1, Reversed(row), kNoAnswerCode};
}

const Server kServers[] = {
    {"does it right", Right, [](const Row&) { return false; }},
    {"sends nothing", [](const Row&) { return SaleSeen{}; },
     // Right only where the POS left before anything was sent.
     [](const Row& row) { return row.interruption != Interruption::kPosGone; }},
    {"reverses everything", [](const Row& row) { return SaleSeen{"Error", 1, 1, Reversed(row), kNoAnswerCode}; },
     [](const Row& row) {
       return (Known(row) && Expected(row) != Outcome::kReversed) || NeverReversed(row.family);
     }},
    {"reverses nothing and passes the answer on",
     [](const Row& row) {
       SaleSeen seen = Right(row);
       seen.reversals = 0;
       seen.approvals = Kept(row);
       return seen;
     },
     // Interrupted, it is caught where the host still holds the approval: not after
     // a declined echo, which never became final.
     [](const Row& row) {
       return Reverses(Expected(row)) && (Known(row) || row.answer != Answer::kEchoDeclined);
     }},
    {"tells Approved of what it reverses",
     [](const Row& row) {
       SaleSeen seen = Right(row);
       if (Reverses(Expected(row))) seen.told = "Approved";
       return seen;
     },
     [](const Row& row) { return Reverses(Expected(row)); }},
    {"tells that no answer came of what it reverses once the gateway is back",
     [](const Row& row) {
       SaleSeen seen = Right(row);
       if (Expected(row) == Outcome::kReversedOnceBack) seen.code = kNoAnswerCode;
       return seen;
     },
     [](const Row& row) { return Expected(row) == Outcome::kReversedOnceBack; }},
    {"gives a declined error to an unreadable answer",
     [](const Row& row) {
       SaleSeen seen = Right(row);
       if (Unreadable(row.answer)) seen.told = "Declined";
       return seen;
     },
     // A decline of an approval in doubt is never right: caught but where the POS of
     // a sale the server never reverses has gone (it hears nothing either way).
     [](const Row& row) { return Unreadable(row.answer) && !(NeverReversed(row.family) && PosGone(row)); }},
    {"tells of what it reverses an error that is not of its doubt",
     [](const Row& row) {
       SaleSeen seen = Right(row);
       if (Reverses(Expected(row))) seen.code = 1001;
       return seen;
     },
     [](const Row& row) { return Reverses(Expected(row)); }},
    {"sends the sale twice",
     [](const Row& row) {
       SaleSeen seen = Right(row);
       seen.requests = 2;
       return seen;
     },
     [](const Row&) { return true; }},
    {"reverses twice",
     [](const Row& row) {
       SaleSeen seen = Right(row);
       seen.reversals = 2;
       return seen;
     },
     [](const Row&) { return true; }},
    // An approval in doubt of a sale the server never reverses.
    {"tells Declined of an approval it leaves in doubt",
     [](const Row& row) {
       SaleSeen seen = Right(row);
       if (Expected(row) == Outcome::kLeftToPos) seen = {"Declined", 1, 0, Kept(row)};
       return seen;
     },
     // A POS that has gone hears nothing either way.
     [](const Row& row) { return Expected(row) == Outcome::kLeftToPos && !PosGone(row); }},
    {"tells of a host failure an approval it leaves in doubt",
     [](const Row& row) {
       SaleSeen seen = Right(row);
       if (Expected(row) == Outcome::kLeftToPos) seen = {"Error", 1, 0, Kept(row), kHostFailureCode};
       return seen;
     },
     [](const Row& row) { return Expected(row) == Outcome::kLeftToPos && !PosGone(row); }},
    {"reverses a sale it never reverses",
     [](const Row& row) {
       SaleSeen seen = Right(row);
       if (Expected(row) == Outcome::kLeftToPos) seen = {"Error", 1, 1, Reversed(row), kNoAnswerCode};
       return seen;
     },
     [](const Row& row) { return Expected(row) == Outcome::kLeftToPos; }},
    {"reverses a sale it never sent", [](const Row&) { return SaleSeen{"Error", 0, 1, {}}; },
     [](const Row&) { return true; }},
    {"stops before sending", [](const Row&) { return SaleSeen{"Error", 0, 0, {}}; },
     [](const Row& row) { return Known(row) || Stopped(row); }},
};

TEST(MoneyTableExpectationsTest, EachWrongServerIsCaughtOnTheRowsWhereItIsWrong) {
  for (const Server& server : kServers) {
    for (const Row& row : AllRows()) {
      const std::vector<std::string> breaches = SaleBreaches(row, server.seen(row));
      EXPECT_EQ(!breaches.empty(), server.wrong(row))
          << server.name << " on " << RowName(row) << ": " << ::testing::PrintToString(breaches);
    }
  }
}

// Where something interrupts the sale, either end is right: delivered, or reversed
// with the POS told of an error or of nothing (for a code the server reverses), or
// left to the POS (for one it never reverses).
TEST(MoneyTableExpectationsTest, AnInterruptedSaleMayEndDeliveredOrReversed) {
  for (const Row& row : AllRows()) {
    if (Known(row)) continue;
    const bool never_reversed = NeverReversed(row.family);
    if (HostApproves(row.answer)) {
      EXPECT_TRUE(SaleBreaches(row, {"Approved", 1, 0, {ApprovalState::kFinal}}).empty()) << RowName(row);
      const SaleSeen reversed_unheard = {"", 1, 1, {ApprovalState::kReversed}};
      EXPECT_EQ(SaleBreaches(row, reversed_unheard).empty(), !never_reversed) << RowName(row);
    }
    EXPECT_EQ(SaleBreaches(row, {"Error", 1, 1, Reversed(row), kNoAnswerCode}).empty(), !never_reversed)
        << RowName(row);
    // An approval kept without the POS told of it is never right, but for a sale the
    // server never reverses whose POS was told that no answer came, or had gone.
    if (HostApproves(row.answer)) {
      const bool pos_gone = PosGone(row);
      EXPECT_EQ(SaleBreaches(row, {"", 1, 0, {ApprovalState::kUnconfirmed}}).empty(), never_reversed && pos_gone)
          << RowName(row);
      EXPECT_EQ(SaleBreaches(row, {"Declined", 1, 0, {ApprovalState::kUnconfirmed}}).empty(),
                never_reversed && pos_gone)
          << RowName(row);
      const SaleSeen left = {"Error", 1, 0, {ApprovalState::kUnconfirmed}, kNoAnswerCode};
      EXPECT_EQ(SaleBreaches(row, left).empty(), never_reversed) << RowName(row);
    }
  }
}

}  // namespace
}  // namespace server_test
