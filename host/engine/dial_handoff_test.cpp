// The dial hand-off of the routing, against a stand-in dial worker that answers
// records handed to it (state 9) from a script of outcomes.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/queue/process_events.h"
#include "core/log/logger.h"
#include "core/queue/reversal_journal.h"
#include "core/queue/transaction_queue.h"
#include "core/tran/client_error_codes.h"
#include "core/tran/tran_codes.h"
#include "host/engine/routing.h"
#include "host/ip/host_endpoints.h"
#include "host/message/message_test_support.h"
#include "host/seq/sequence_file.h"
#include "host/engine/routing_test_support.h"
#include "platform/fs/files.h"
#include "platform/sync/tick.h"
#include "platform/text/format.h"
#include "tests/support/temp_folder.h"
#include "tools/elavon-sim/host_sim.h"

namespace {

// kFailed: the request went out whole and no answer came (the host may hold it);
// kFailedUnsent: the exchange failed before the request left whole, or the host
// refused it. kAnswerNoResult and kAnswerTooShort: the host's answer, without its
// field 02 or cut to 20 bytes.
// kHoldOnLine: the worker takes the record for the line, sends it and keeps it there
// with no word back until ReleaseLine. kFailedLate: the same until the route has
// taken the record back, then the exchange fails after the request went whole, told
// to the journal as the dial worker tells it (its write-back is refused).
enum class Outcome {
  kAnswer,
  kAnswerNoResult,
  kAnswerTooShort,
  kModemError,
  kFailed,
  kFailedUnsent,
  kVanish,
  kHoldOnLine,
  kFailedLate
};

// The answer without its field 02 (GS "02" up to the next GS or ETX).
std::string WithoutResultField(std::string answer) {
  const size_t start = answer.find("\x1D" "02");
  if (start == std::string::npos) return answer;
  const size_t end = answer.find_first_of("\x1D\x03", start + 1);
  answer.erase(start, end == std::string::npos ? std::string::npos : end - start);
  return answer;
}

// Plays the dial worker: each record it finds in state 9 gets the next outcome. With
// a journal it tells it of each send first, as the dial worker does.
class FakeDialWorker {
 public:
  FakeDialWorker(CTransactionQueue* queue, std::deque<Outcome> script, CTranJournal* journal = nullptr)
      : queue_(queue), script_(std::move(script)), journal_(journal) {
    thread_ = std::thread([this] { Run(); });
  }
  ~FakeDialWorker() {
    stop_ = true;
    thread_.join();
    ReleaseLine();
  }
  // Ends the line's hold of the records it keeps (kHoldOnLine), as the worker does
  // when it is done with them. Call once the route has ended.
  void ReleaseLine() {
    std::lock_guard<std::mutex> lock(held_lock_);
    for (CElavonTran& t : held_) t.MarkLineEnded(journal_ ? *journal_ : no_journal_);
    held_.clear();
  }
  std::vector<std::string> sent;  // the messages that went "over the line"
  std::vector<int> codes;         // their internal codes

 private:
  void Run() {
    while (!stop_) {
      CTranList all;
      queue_->Snapshot(all);
      for (CElavonTran& t : all) {
        if (t.GetState() != kTranStateHandedToDial || t.m_OnDialLine || script_.empty()) continue;
        const Outcome next = script_.front();
        script_.pop_front();
        sent.push_back(t.m_HostRequest);
        codes.push_back(t.m_TranCode);
        // As the dial worker: the journal holds the entry while the record is on the
        // line, and hears what the line brought before the queue shows it.
        CTranJournal& journal = journal_ ? *journal_ : no_journal_;
        t.m_OnDialLine = true;
        t.MarkTakenForLine(journal);
        if (journal_) {
          EXPECT_TRUE(t.MarkSent(*journal_, t.ReversalToKeep(message_test::Settings({}), GetLogger())));
          t.m_DialSentWhole = true;
        }
        switch (next) {
          case Outcome::kAnswer:
            t.m_HostResponse = sim_.Answer(t.m_HostRequest);
            t.MarkDialAnswerReceived(journal);
            break;
          case Outcome::kAnswerNoResult:
            t.m_HostResponse = WithoutResultField(sim_.Answer(t.m_HostRequest));
            t.MarkDialAnswerReceived(journal);
            break;
          case Outcome::kAnswerTooShort:
            t.m_HostResponse = sim_.Answer(t.m_HostRequest).substr(0, 20);
            t.MarkDialAnswerReceived(journal);
            break;
          case Outcome::kModemError:
            t.MarkDialModemError(journal, "NO CARRIER");
            break;
          case Outcome::kFailed:
          case Outcome::kFailedUnsent:
            t.m_DialSentWhole = next == Outcome::kFailed;
            t.MarkDialExchangeFailed(journal, "No response from host");
            break;
          case Outcome::kVanish:
            queue_->Remove(t.m_Id);
            t.MarkLineEnded(journal);
            continue;
          case Outcome::kHoldOnLine: {
            EXPECT_TRUE(queue_->UpdateIfCurrent(t.m_Id, t));
            std::lock_guard<std::mutex> lock(held_lock_);
            held_.push_back(t);
            continue;
          }
          case Outcome::kFailedLate: {
            EXPECT_TRUE(queue_->UpdateIfCurrent(t.m_Id, t));
            CElavonTran now;
            while (!stop_ && queue_->Find(t.m_Id, now) && now.m_Revision == t.m_Revision) {
              std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            t.MarkDialExchangeFailed(journal, "No response from host");
            t.m_OnDialLine = false;
            EXPECT_FALSE(queue_->UpdateIfCurrent(t.m_Id, t)) << "the route's word is the later one";
            t.MarkLineEnded(journal);
            continue;
          }
        }
        t.m_OnDialLine = false;
        queue_->Update(t.m_Id, t);
        t.MarkLineEnded(journal);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  CTransactionQueue* queue_;
  std::deque<Outcome> script_;
  CTranJournal* journal_;
  CNoTranJournal no_journal_;
  std::mutex held_lock_;
  std::vector<CElavonTran> held_;  // on the line for good (kHoldOnLine)
  elavon_sim::ElavonHostSim sim_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

CParamSettings Settings(const std::string& method) {
  return message_test::Settings({{kParmTransportMethod, method}, {kParmEmvSupport, "1"}});
}

CElavonTran Request(const std::string& items, const CParamSettings& settings) {
  CElavonTran tran;
  tran.m_Request = "TStream=Transaction\x1C" "ClientID=0005\x1C" "MerchantID=1234\x1C" "InvoiceNo=INV1\x1C"
                   "RefNo=REF1\x1C" + items;
  tran.m_RequestKind = kRequestKindEncrypted;
  tran.ParseRequest(settings);
  tran.m_ClientAddress = "10.0.0.9:0001";
  return tran;
}

const char kCreditSale[] = "TranType=Credit\x1CTranCode=Sale\x1CTrack2=4111111111111111=2512101\x1CPurchase=5.00";
const char kCreditVoid[] =
    "TranType=Credit\x1CTranCode=VoidSale\x1CTrack2=4111111111111111=2512101\x1CPurchase=5.00\x1C"
    "AuthCode=123456";
const char kDebitSale[] =
    "TranType=Debit\x1CTranCode=Sale\x1CTrack2=4111111111111111=2512101\x1CPINBlock=1234567890ABCDEF\x1C"
    "DervdKey=FFFF9876543210ABCDEF\x1CPurchase=5.00";

// A sale routed on the dial line only, with a logger and a reversal journal of its own
// in folder, queued and built as the Elavon interface leaves it for its worker.
struct JournalledDialSale {
  JournalledDialSale(const std::string& folder, const char* items, uint32_t round_limit_ms)
      : dir(folder), logger(folder, nullptr), journal(&logger) {
    CJournalOpenReport report;
    ready = journal.Open(dir + "/journal.dat", dir + "/journal.key", &report);
    context.m_Settings = Settings("2");
    context.m_Queue = &queue;
    context.m_Endpoints = &endpoints;
    context.m_Journal = &journal;
    context.m_Logger = &logger;
    context.m_DialRoundLimitMs = round_limit_ms;
    context = routing_test::WithSharedObjects(context);
    tran = Request(items, context.m_Settings);
    ready = ready && queue.Add(tran) && tran.BuildElavonRequest(context.m_Settings, g_SequenceFile, logger);
    tran.TakeJournalKey(journal);
  }

  std::string LogText() {
    EXPECT_TRUE(logger.Flush(5000));
    const struct tm t = platform::LocalTime(platform::Now());
    std::string bytes;
    platform::fs::ReadFile(
        platform::Format("%s/KVR%02d%02d%04d.log", dir.c_str(), t.tm_mon + 1, t.tm_mday, t.tm_year + 1900), &bytes);
    return platform::fs::FromTextMode(bytes);
  }

  const std::string dir;
  CLogger logger;
  CReversalJournal journal;
  CTransactionQueue queue;
  CHostEndpoints endpoints;
  CRoutingContext context;
  CElavonTran tran;
  bool ready = false;  // the journal opened, the sale queued and built
};

class DialHandOffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = kvr_test::TempPath("kvr_dialhand_XXXXXX");
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    previous_folder_ = std::filesystem::current_path();
    ASSERT_EQ(chdir(tmpl.c_str()), 0);
    platform::fs::CreateFolder("QUILLON_LOGS");
    g_AbortEvent.Reset();
    g_DialLineBusyEvent.Reset();
  }
  void TearDown() override {
    g_DialLineBusyEvent.Reset();
    g_AbortEvent.Reset();
    std::error_code back;  // the working folder the test found comes back first
    std::filesystem::current_path(previous_folder_, back);
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  std::string dir_;
  std::filesystem::path previous_folder_;
};

TEST_F(DialHandOffTest, OutcomesOfTheDialBackup) {
  // client: what the route leaves for the client to hear, 1007 or 4003 in clear; 0
  // for an answer, whose final parse decides.
  struct Case {
    const char* name;
    const char* items;
    std::string method;
    bool line_busy;
    std::deque<Outcome> script;
    int state;
    std::vector<int> codes;  // what went over the line, in order
    int client;
  } cases[] = {
      {"credit answered", kCreditSale, "2", false, {Outcome::kAnswer}, kTranStateAnsweredDial, {1}, 0},
      {"debit answered and echoed", kDebitSale, "2", false, {Outcome::kAnswer, Outcome::kAnswer},
       kTranStateAnsweredDial, {14, 14}, 0},
      {"failed exchange reversed, then failed", kCreditSale, "2", false, {Outcome::kFailed, Outcome::kFailed},
       kTranStateNoHostAnswer, {1, kCodeReversal}, kErrorResponseTimeout},
      // The host answered the reversal: the client learns nothing was approved.
      {"failed exchange reversed", kCreditSale, "2", false, {Outcome::kFailed, Outcome::kAnswer},
       kTranStateAnsweredDial, {1, kCodeReversal}, kErrorResponseTimeout},
      {"modem error", kCreditSale, "2", false, {Outcome::kModemError}, kTranStateHostFailure, {1}, kErrorHostText},
      // A retry goes as the record came back, not with what its client would have
      // been told had it ended there.
      {"busy line: modem error retried once", kCreditSale, "1", true, {Outcome::kModemError, Outcome::kAnswer},
       kTranStateAnsweredDial, {1, 1}, 0},
      {"record gone", kCreditSale, "2", false, {Outcome::kVanish}, kTranStateHostFailure, {1}, kErrorHostText},
      // What never reached the host whole is not reversed, and may go again.
      {"failed before it left whole: not reversed", kCreditSale, "2", false, {Outcome::kFailedUnsent},
       kTranStateNoHostAnswer, {1}, kErrorResponseTimeout},
      {"busy line: failed before it left whole, sent again", kCreditSale, "1", true,
       {Outcome::kFailedUnsent, Outcome::kAnswer}, kTranStateAnsweredDial, {1, 1}, 0},
      // The host may hold what went out whole: what cannot be reversed is never sent
      // twice.
      {"busy line: a void that left whole is not sent again", kCreditVoid, "1", true,
       {Outcome::kFailed, Outcome::kAnswer}, kTranStateNoHostAnswer, {3}, kErrorResponseTimeout},
      {"busy line: a void the modem could not carry goes again", kCreditVoid, "1", true,
       {Outcome::kModemError, Outcome::kAnswer}, kTranStateAnsweredDial, {3, 3}, 0},
      // An answer without a result leaves the host's decision unknown: reversed.
      {"credit answered without field 02: reversed", kCreditSale, "2", false,
       {Outcome::kAnswerNoResult, Outcome::kAnswer}, kTranStateAnsweredDial, {1, kCodeReversal}, 0},
      {"credit answered too short: reversed", kCreditSale, "2", false, {Outcome::kAnswerTooShort, Outcome::kAnswer},
       kTranStateAnsweredDial, {1, kCodeReversal}, 0},
      {"debit answered without field 02: reversed, no echo", kDebitSale, "2", false,
       {Outcome::kAnswerNoResult, Outcome::kAnswer}, kTranStateAnsweredDial, {14, kCodeReversal}, 0},
      // For a code the server never reverses the POS hears that no answer came.
      {"void answered without field 02: not reversible, not reversed, no answer", kCreditVoid, "2", false,
       {Outcome::kAnswerNoResult}, kTranStateNoHostAnswer, {3}, kErrorResponseTimeout},
      {"void answered too short: not reversible, not reversed, no answer", kCreditVoid, "2", false,
       {Outcome::kAnswerTooShort}, kTranStateNoHostAnswer, {3}, kErrorResponseTimeout},
  };
  for (Case& c : cases) {
    CTransactionQueue queue;
    CHostEndpoints endpoints;
    const CParamSettings settings = Settings(c.method);
    CElavonTran tran = Request(c.items, settings);
    ASSERT_NE(tran.m_TranCode, 0) << c.name;
    ASSERT_TRUE(queue.Add(tran));
    ASSERT_TRUE(tran.BuildElavonRequest(settings, g_SequenceFile, GetLogger())) << c.name;
    if (c.line_busy) g_DialLineBusyEvent.Set(); else g_DialLineBusyEvent.Reset();
    FakeDialWorker dial(&queue, c.script);
    CRoutingContext context;
    context.m_Settings = settings;
    context.m_Queue = &queue;
    context.m_Endpoints = &endpoints;
    context.m_DialRoundLimitMs = 5000;
    context.m_MakeLink = [](const CParamSettings&) -> std::unique_ptr<CHostLink> {
      ADD_FAILURE() << "no IP connection expected";
      return nullptr;
    };
    context = routing_test::WithSharedObjects(context);
    RouteRequest(tran, context);
    EXPECT_EQ(tran.GetState(), c.state) << c.name;
    EXPECT_EQ(dial.codes, c.codes) << c.name;
    if (c.client != 0) {
      EXPECT_EQ(tran.m_ErrorCode, c.client) << c.name;
      EXPECT_EQ(tran.m_RequestKind, kRequestKindClear) << c.name;
    } else {
      EXPECT_NE(tran.m_ErrorCode, kErrorResponseTimeout) << c.name;
      EXPECT_NE(tran.m_ErrorCode, kErrorHostText) << c.name;
    }
    if (c.state == kTranStateAnsweredDial &&
        (c.script.front() == Outcome::kAnswerNoResult || c.script.front() == Outcome::kAnswerTooShort)) {
      // The record keeps the unreadable answer: its final parse gives the POS the error.
      tran.ParseElavonResponse();
      EXPECT_FALSE(tran.m_Approved) << c.name;
      EXPECT_TRUE(tran.m_ErrorCode == kErrorUnparseable || tran.m_ErrorCode == kErrorHostText ||
                  tran.m_ErrorCode == kErrorAnswerTooShort)
          << c.name << ": " << tran.m_ErrorCode;
    }
  }
}

TEST_F(DialHandOffTest, ADialBackupThatNeverAnswersEndsTheRound) {
  CTransactionQueue queue;
  CHostEndpoints endpoints;
  const CParamSettings settings = Settings("2");
  CElavonTran tran = Request(kCreditSale, settings);
  ASSERT_TRUE(queue.Add(tran));
  CRoutingContext context;
  context.m_Settings = settings;
  context.m_Queue = &queue;
  context.m_Endpoints = &endpoints;
  context.m_DialRoundLimitMs = 300;
  context = routing_test::WithSharedObjects(context);
  const auto t0 = std::chrono::steady_clock::now();
  RouteRequest(tran, context);
  EXPECT_EQ(tran.GetState(), kTranStateHostFailure);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}

// However a round ends while the reversal of an answer in doubt is under way, the
// record ends as the sale's own answer (whose final parse gives its POS the error of
// the unreadable answer), never as the reversal, and the log closes the reversal;
// what the journal holds of the sale stays.
TEST_F(DialHandOffTest, EveryWayOutOfARoundEndsItAsTheSaleItself) {
  enum class Exit { kRecordGone, kStop, kNoOutcome };
  const struct {
    const char* name;
    Exit exit;
    std::deque<Outcome> script;  // the sale answered without a result, then its reversal
    const char* why;             // the end of the reversal, as the log tells it
  } cases[] = {
      {"the record leaves the queue", Exit::kRecordGone, {Outcome::kAnswerNoResult, Outcome::kVanish},
       "the record is no longer queued"},
      {"the interface stops", Exit::kStop, {Outcome::kAnswerNoResult}, "Interface stopping: request not sent to Elavon"},
      {"the dial backup brings no outcome", Exit::kNoOutcome, {Outcome::kAnswerNoResult},
       "No answer from the dial backup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_AbortEvent.Reset();
    JournalledDialSale sale(dir_, kCreditSale, c.exit == Exit::kNoOutcome ? 400 : 10000);
    ASSERT_TRUE(sale.ready);
    CElavonTran& tran = sale.tran;
    if (c.exit == Exit::kStop) {
      // The interface stops once the reversal waits for the dial backup.
      sale.queue.SetUpdateHookForTesting([](const CElavonTran& t) {
        if (t.IsReversal() && t.GetState() == kTranStateHandedToDial) g_AbortEvent.Set();
      });
    }
    FakeDialWorker dial(&sale.queue, c.script, &sale.journal);
    RouteRequest(tran, sale.context);

    EXPECT_EQ(tran.GetState(), kTranStateAnsweredDial);
    EXPECT_EQ(tran.m_TranCode, kCodeCreditSale);
    EXPECT_FALSE(tran.IsReversal());
    tran.ParseElavonResponse(g_SequenceFile, sale.context.Reply());
    EXPECT_FALSE(tran.m_Approved);
    EXPECT_EQ(tran.m_ErrorCode, kErrorUnparseable) << tran.m_HostErrorText;
    const std::string log = sale.LogText();
    EXPECT_NE(log.find(std::string("Approval NOT reversed after an answer without a result for 10.0.0.9:0001: ") +
                       c.why),
              std::string::npos)
        << log;
    CJournalEntry entry;
    EXPECT_TRUE(sale.journal.Find(tran.m_JournalKey, &entry)) << "what the host may hold is not forgotten";
    if (c.exit != Exit::kRecordGone) {
      EXPECT_TRUE(entry.Owed());
    }
    sale.queue.SetUpdateHookForTesting(nullptr);
  }
}

// A dial worker that keeps the request, or the echo, on the line far past the round's
// limit: the host may hold what it carries. The round gives it up as after no answer,
// by the one step that decides after a failure on every road: a code the server never
// reverses ends as no answer (1007) with nothing owed; a reversible one ends as a host
// failure (4003) with its reversal owed, which is not taken from the journal while
// the line still holds the entry. Nothing more goes on the line.
TEST_F(DialHandOffTest, ARoundGivenUpOnTheLineEndsAsAfterNoAnswer) {
  const char kEmvDebitSale[] =
      "TranType=EMVDebit\x1CTranCode=EMVSale\x1CTrack2=4111111111111111=2512101\x1C" "EMVEntrySource=ChipRead\x1C"
      "Purchase=5.00";
  const struct {
    const char* name;
    const char* items;
    std::deque<Outcome> script;
    int state;
    int client;
    bool owed;
  } cases[] = {
      {"EMV debit echo on the line", kEmvDebitSale, {Outcome::kAnswer, Outcome::kHoldOnLine}, kTranStateNoHostAnswer,
       kErrorResponseTimeout, false},
      {"EMV debit sale on the line", kEmvDebitSale, {Outcome::kHoldOnLine}, kTranStateNoHostAnswer,
       kErrorResponseTimeout, false},
      {"debit echo on the line", kDebitSale, {Outcome::kAnswer, Outcome::kHoldOnLine}, kTranStateHostFailure,
       kErrorHostText, true},
      {"credit sale on the line", kCreditSale, {Outcome::kHoldOnLine}, kTranStateHostFailure, kErrorHostText, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = dir_ + "/" + std::to_string(&c - cases);
    ASSERT_TRUE(platform::fs::CreateFolder(folder));
    JournalledDialSale sale(folder, c.items, 200);
    ASSERT_TRUE(sale.ready);
    sale.journal.SetRetryPauses(0, 0);  // an owed entry is due at once
    CElavonTran& tran = sale.tran;
    FakeDialWorker dial(&sale.queue, c.script, &sale.journal);
    RouteRequest(tran, sale.context);

    EXPECT_EQ(tran.GetState(), c.state);
    EXPECT_EQ(tran.m_ErrorCode, c.client);
    EXPECT_EQ(tran.m_RequestKind, kRequestKindClear);
    EXPECT_FALSE(tran.m_OnDialLine) << "the route gives back a record off the line";
    EXPECT_EQ(dial.codes.size(), c.script.size()) << "nothing more went on the line";
    // The round took the record back: the worker's later word is refused.
    CElavonTran stale;
    ASSERT_TRUE(sale.queue.Find(tran.m_Id, stale));
    EXPECT_EQ(stale.GetState(), kTranStateInProcess);

    CJournalEntry entry;
    EXPECT_EQ(sale.journal.Find(tran.m_JournalKey, &entry), c.owed);
    if (c.owed) {
      EXPECT_TRUE(entry.Owed());
      EXPECT_TRUE(sale.journal.TakeDue().empty()) << "reversed while the line may still carry it";
      dial.ReleaseLine();
      EXPECT_EQ(sale.journal.TakeDue().size(), 1u);
    }
  }
}

// An approval whose echo cannot go is in doubt all the same: its request reached the
// host. Whether the echo meets a modem error, is taken back unsent at a stop or at
// the round's limit, a code the server never reverses ends as no answer (1007) with
// nothing sent for it, and a reversible one is reversed (on the line at once after a
// modem error; from the journal, owed, once the interface is back).
TEST_F(DialHandOffTest, AnApprovalWhoseEchoCannotGoIsInDoubt) {
  const char kEmvDebitSale[] =
      "TranType=EMVDebit\x1CTranCode=EMVSale\x1CTrack2=4111111111111111=2512101\x1C" "EMVEntrySource=ChipRead\x1C"
      "Purchase=5.00";
  enum class Keeps { kModemError, kStop, kRoundLimit };
  const struct {
    const char* name;
    const char* items;
    Keeps keeps;
    std::deque<Outcome> script;  // the worker takes nothing once it has run out
    int state;
    int client;
    std::vector<int> codes;
    bool owed;
    const char* log;  // in the log, "" for nothing asked
  } cases[] = {
      {"EMV debit, modem error", kEmvDebitSale, Keeps::kModemError, {Outcome::kAnswer, Outcome::kModemError},
       kTranStateNoHostAnswer, kErrorResponseTimeout, {kCodeEMVDebitSale, kCodeEMVDebitSale}, false,
       "Approval not confirmed (NO CARRIER) for 10.0.0.9:0001: not reversed here; its POS is to reverse it"},
      {"debit, modem error", kDebitSale, Keeps::kModemError, {Outcome::kAnswer, Outcome::kModemError, Outcome::kAnswer},
       kTranStateAnsweredDial, kErrorResponseTimeout, {kCodeDebitSale, kCodeDebitSale, kCodeReversal}, false, ""},
      {"EMV debit, stop", kEmvDebitSale, Keeps::kStop, {Outcome::kAnswer}, kTranStateNoHostAnswer,
       kErrorResponseTimeout, {kCodeEMVDebitSale}, false,
       "Approval not confirmed (Interface stopping: the approval could not be confirmed) for 10.0.0.9:0001"},
      {"debit, stop", kDebitSale, Keeps::kStop, {Outcome::kAnswer}, kTranStateHostFailure, kErrorHostText,
       {kCodeDebitSale}, true, "[Interface stopping: the approval could not be confirmed]"},
      {"EMV debit, round limit", kEmvDebitSale, Keeps::kRoundLimit, {Outcome::kAnswer}, kTranStateNoHostAnswer,
       kErrorResponseTimeout, {kCodeEMVDebitSale}, false,
       "Approval not confirmed (No answer from the dial backup) for 10.0.0.9:0001"},
      {"debit, round limit", kDebitSale, Keeps::kRoundLimit, {Outcome::kAnswer}, kTranStateHostFailure,
       kErrorHostText, {kCodeDebitSale}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_AbortEvent.Reset();
    const std::string folder = dir_ + "/" + std::to_string(&c - cases);
    ASSERT_TRUE(platform::fs::CreateFolder(folder));
    JournalledDialSale sale(folder, c.items, c.keeps == Keeps::kRoundLimit ? 300 : 10000);
    ASSERT_TRUE(sale.ready);
    if (c.keeps == Keeps::kStop) {
      sale.queue.SetUpdateHookForTesting([](const CElavonTran& t) {
        if (t.m_Family == kTranFamilyEcho && t.GetState() == kTranStateHandedToDial) g_AbortEvent.Set();
      });
    }
    CElavonTran& tran = sale.tran;
    FakeDialWorker dial(&sale.queue, c.script, &sale.journal);
    RouteRequest(tran, sale.context);
    sale.queue.SetUpdateHookForTesting(nullptr);

    EXPECT_EQ(tran.GetState(), c.state);
    EXPECT_EQ(tran.m_ErrorCode, c.client);
    EXPECT_EQ(dial.codes, c.codes);
    CJournalEntry entry;
    const bool kept = sale.journal.Find(tran.m_JournalKey, &entry);
    EXPECT_EQ(kept, c.owed);
    if (kept) {
      EXPECT_TRUE(entry.Owed());
    }
    if (*c.log != '\0') {
      EXPECT_NE(sale.LogText().find(c.log), std::string::npos) << sale.LogText();
    }
  }
  g_AbortEvent.Reset();
}

// A reversal that the round gives up on the line far past its limit counts as one
// failed try, the one the dial worker tells when the line brings its outcome: its
// next try waits one pause, not two.
TEST_F(DialHandOffTest, AReversalGivenUpOnTheLineFailsOnce) {
  JournalledDialSale sale(dir_, kCreditSale, 200);
  ASSERT_TRUE(sale.ready);
  CElavonTran& tran = sale.tran;
  {
    // The sale fails after it went whole; its reversal stays on the line until the
    // round gives it up, then fails.
    FakeDialWorker dial(&sale.queue, {Outcome::kFailed, Outcome::kFailedLate}, &sale.journal);
    RouteRequest(tran, sale.context);
    EXPECT_EQ(dial.codes, (std::vector<int>{kCodeCreditSale, kCodeReversal}));
    // The worker's word comes after the round has ended; the dial worker stops after it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    CJournalEntry e;
    while ((!sale.journal.Find(tran.m_JournalKey, &e) || e.m_OnLine) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(e.m_OnLine);
  }
  CJournalEntry entry;
  ASSERT_TRUE(sale.journal.Find(tran.m_JournalKey, &entry));
  EXPECT_TRUE(entry.Owed());
  EXPECT_EQ(entry.m_Tries, 1) << sale.LogText();
}

// An approved debit sale whose echo the interface stop keeps from going: the round
// takes the echo back unsent. A delivery pass that runs whenever the queue shows an
// outcome (as a client connection may, at any moment) must find the journal told of
// it already, so that the approval's entry stays owed rather than delivered.
TEST_F(DialHandOffTest, TheJournalHearsAnOutcomeBeforeTheQueueShowsIt) {
  JournalledDialSale sale(dir_, kDebitSale, 10000);
  ASSERT_TRUE(sale.ready);
  CElavonTran& tran = sale.tran;
  CTransactionQueue& queue = sale.queue;
  CReversalJournal& journal = sale.journal;
  int delivered = 0;
  queue.SetUpdateHookForTesting([&](const CElavonTran& t) {
    if (t.m_Family == kTranFamilyEcho && t.GetState() == kTranStateHandedToDial) g_AbortEvent.Set();
    switch (t.GetState()) {
      case kTranStateNoHostAnswer:
      case kTranStateHostFailure:
      case kTranStateFailed:
      case kTranStateAnsweredIp:
      case kTranStateAnsweredDial: {
        CElavonTran reply = t;  // what a client connection reads and answers
        reply.MarkDelivered(journal);
        ++delivered;
        break;
      }
      default:
        break;
    }
  });
  FakeDialWorker dial(&queue, {Outcome::kAnswer}, &journal);
  RouteRequest(tran, sale.context);
  // The worker publishes the route's end as the Elavon interface does.
  EXPECT_TRUE(queue.UpdateIfCurrent(tran.m_Id, tran));
  tran.MarkExchangeEnded(journal);
  queue.SetUpdateHookForTesting(nullptr);

  EXPECT_EQ(dial.codes, std::vector<int>{kCodeDebitSale}) << "the echo never went";
  EXPECT_EQ(tran.GetState(), kTranStateHostFailure);
  EXPECT_GE(delivered, 1);
  CJournalEntry entry;
  ASSERT_TRUE(journal.Find(tran.m_JournalKey, &entry)) << "the approval's entry was let go\n" << sale.LogText();
  EXPECT_TRUE(entry.Owed());
}

}  // namespace
