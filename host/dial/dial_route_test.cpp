// The request routing and the real dial backup together, over the fake modem and
// its dial host on a pseudo-terminal: what a sale goes through when it travels by
// dial, from the hand-off to the record's final state.
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/crypto/crypto_engine.h"
#include "core/queue/process_events.h"
#include "core/queue/reversal_journal.h"
#include "core/queue/reverse_worker.h"
#include "core/queue/transaction_queue.h"
#include "core/tran/tran_codes.h"
#include "host/dial/dial_backup.h"
#include "host/dial/dial_test_support.h"
#include "host/engine/routing.h"
#include "host/ip/host_endpoints.h"
#include "host/message/message_test_support.h"
#include "host/seq/sequence_file.h"
#include "host/engine/routing_test_support.h"
#include "platform/capi/capi.h"
#include "platform/fs/files.h"
#include "tests/support/temp_folder.h"
#include "tools/elavon-sim/host_sim.h"
#include "tools/elavon-sim/codes.h"
#include "tools/elavon-sim/invariant.h"
#include "tools/elavon-sim/request_fields.h"
#include "tools/fake-modem/fake_modem.h"
#include "tools/pos-client/request_envelope.h"

namespace {

using Clock = std::chrono::steady_clock;
using fake_modem::ModemCounters;
using fake_modem::ModemScript;

constexpr int kPort = 52;

const char kCreditSale[] = "TranType=Credit\x1CTranCode=Sale\x1CTrack2=4111111111111111=2512101\x1CPurchase=5.00";
const char kDebitSale[] =
    "TranType=Debit\x1CTranCode=Sale\x1CTrack2=4111111111111111=2512101\x1CPINBlock=1234567890ABCDEF\x1C"
    "DervdKey=FFFF9876543210ABCDEF\x1CPurchase=5.00";

// An IP link that never connects, counting the attempts.
class RefusedLink : public CHostLink {
 public:
  explicit RefusedLink(int* attempts) : attempts_(attempts) {}
  bool Connect(const std::string&, int, uint32_t) override {
    ++*attempts_;
    return false;
  }
  bool BuildHttpRequest(const CElavonTran&) override { return true; }
  bool Transact() override { return false; }
  std::string AnswerBody() const override { return std::string(); }
  std::string GetLastErrorText() const override { return "Connection refused"; }
  void Disconnect() override {}

 private:
  int* attempts_;
};

// Passes every event on to the reversal journal, and lets a test act at the moments
// of the dial worker that decide who tells the journal what: just before and just
// after an exchange on the line is recorded as sent (on the dial worker's thread),
// when it takes a record for the line, and when it is done with a record. Each hook is set before the
// threads start and runs on the thread that tells the event.
class SteeredJournal : public CForwardingTranJournal {
 public:
  explicit SteeredJournal(CReversalJournal* journal) : CForwardingTranJournal(journal) {}
  std::function<void(const CElavonTran&)> before_line_sends;
  std::function<void(const CElavonTran&)> after_line_sent;
  std::function<void(const CElavonTran&)> taken_for_line;
  std::atomic<int> lines_ended{0};

  void TakenForLine(const CElavonTran& tran) override {
    if (taken_for_line) taken_for_line(tran);
    CForwardingTranJournal::TakenForLine(tran);
  }

  bool Sent(CElavonTran& tran, const std::string& reversal) override {
    if (tran.m_OnDialLine && before_line_sends) before_line_sends(tran);
    const bool kept = CForwardingTranJournal::Sent(tran, reversal);
    if (tran.m_OnDialLine && after_line_sent) after_line_sent(tran);
    return kept;
  }
  void LineEnded(const CElavonTran& tran) override {
    CForwardingTranJournal::LineEnded(tran);
    ++lines_ended;
  }
};

// A folder of the test's own as the working folder (the sequence file, the logs and
// the crypto engine's key container live there), the fake modem on COM52, a queue
// and the dial backup serving it with short time limits, and the routing of one
// request at a time. Requests come encrypted from the POS peer, as in service.
class DialRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = kvr_test::TempPath("kvr_dialroute_XXXXXX");
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    cwd_ = cwd;
    ASSERT_EQ(chdir(tmpl.c_str()), 0);
    platform::fs::CreateFolder("QUILLON_LOGS");
    platform::capi::SetContainerRootForTesting(dir_ + "/keys");
    ASSERT_TRUE(g_CryptoEngine.Start());
    const std::string key = g_CryptoEngine.GetPublicKeyText();
    ASSERT_EQ(pos_client::ServerPublicKey::FromHex(key.substr(1, key.size() - 2), &server_key_),
              pos_client::Status::kOk);
    g_AbortEvent.Reset();
    g_DialLineBusyEvent.Reset();
    dial_test::SetFastDialTimings(&timeouts_, &port_timeouts_);
  }
  void TearDown() override {
    if (dial_) dial_->Stop();
    dial_.reset();
    modem_.Stop();
    unsetenv("KVR_COM52");
    g_DialLineBusyEvent.Reset();
    g_CryptoEngine.Stop();
    platform::capi::SetContainerRootForTesting("");
    EXPECT_EQ(chdir(cwd_.c_str()), 0);
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  // injected: the port reads the modem's own lines (as on a real serial port)
  // instead of working the carrier out from the modem's words.
  bool StartAll(const ModemScript& script, bool injected, CTranJournal* journal = nullptr) {
    if (!modem_.Start(script)) return false;
    setenv("KVR_COM52", modem_.DevicePath().c_str(), 1);
    dial_ = std::make_unique<CDialBackup>(CDialBackupContext{.m_Queue = &queue_,
                                                             .m_Settings = [] { return message_test::StandardSettings(); },
                                                             .m_Logger = &GetLogger(),
                                                             .m_Journal = journal ? journal : &routing_test::NoJournal(),
                                                             .m_Abort = &g_AbortEvent,
                                                             .m_DialBusy = &g_DialLineBusyEvent});
    dial_->SetTimeoutsForTesting(timeouts_, port_timeouts_);
    if (injected) dial_->SetModemLinesForTesting(&modem_.Lines());
    return dial_->Start(kPort);
  }

  CParamSettings Settings(const std::string& method) {
    CParamSettings settings = message_test::StandardSettings();
    CParamMap params = settings.GetParams();
    CParamEntry entry;
    params.Lookup(kParmTransportMethod, &entry);
    params.SetAt(kParmTransportMethod, CParamEntry(entry.GetFormat(), entry.GetName(), method));
    settings.SetParams(params);
    return settings;
  }

  // A queued record of the POS request of items, with its Elavon request built.
  CElavonTran Request(const std::string& items, const CParamSettings& settings) {
    pos_client::Request request;
    EXPECT_EQ(pos_client::BuildRequest(server_key_,
                                       "TStream=Transaction\x1C" "ClientID=0005\x1C" "MerchantID=1234\x1C"
                                       "InvoiceNo=INV1\x1C" "RefNo=REF1\x1C" + items,
                                       pos_client::RequestOptions(), &request),
              pos_client::Status::kOk);
    CElavonTran tran;
    tran.m_Request = request.envelope;
    tran.DecodeRequestEnvelope();
    EXPECT_EQ(tran.m_RequestKind, kRequestKindEncrypted);
    tran.ParseRequest(settings);
    tran.m_ClientAddress = "10.0.0.9:0001";
    EXPECT_NE(tran.m_TranCode, 0);
    EXPECT_TRUE(queue_.Add(tran));
    EXPECT_TRUE(tran.BuildElavonRequest(settings, g_SequenceFile, GetLogger()));
    return tran;
  }

  // Routes the record (the final parse included) with IP refused.
  void RouteAndParse(CElavonTran& tran, const CParamSettings& settings, CTranJournal* journal,
                     uint32_t round_limit_ms) {
    CRoutingContext context;
    context.m_Settings = settings;
    context.m_Queue = &queue_;
    context.m_Endpoints = &endpoints_;
    context.m_Journal = journal;
    context.m_DialRoundLimitMs = round_limit_ms;
    context.m_MakeLink = [this](const CParamSettings&) -> std::unique_ptr<CHostLink> {
      return std::make_unique<RefusedLink>(&ip_attempts_);
    };
    context = routing_test::WithSharedObjects(context);
    RouteRequest(tran, context);
    if (tran.GetState() == kTranStateAnsweredDial) tran.ParseElavonResponse(*context.m_Sequence, context.Reply());
  }

  // Routes the record and publishes its outcome.
  void Route(CElavonTran& tran, const CParamSettings& settings, CTranJournal* journal = nullptr,
             uint32_t round_limit_ms = 10000) {
    RouteAndParse(tran, settings, journal, round_limit_ms);
    queue_.Update(tran.m_Id, tran);
  }

  // Routes the record as the request worker does: the outcome published only over
  // the queued copy it was read from, then the end of the worker told to the journal.
  void RouteAsWorker(CElavonTran& tran, const CParamSettings& settings, CTranJournal* journal,
                     uint32_t round_limit_ms) {
    RouteAndParse(tran, settings, journal, round_limit_ms);
    queue_.UpdateIfCurrent(tran.m_Id, tran);
    tran.MarkExchangeEnded(*journal);
  }

  // What the ReverseWorker does with the journal until nothing more is due: entries
  // whose record left the queue without a final outcome are owed, and each owed one
  // goes to the host as a reversal record of its own. Returns the reversals routed.
  int ReverseWhatIsOwed(CReversalJournal& journal, CTranJournal* told, const CParamSettings& settings) {
    int routed = 0;
    for (int pass = 0; pass < 20; ++pass) {
      const uint64_t before = journal.ChangeCount();
      journal.OweUnheld(queue_.JournalKeys(), before);
      const std::vector<CJournalEntry> due = journal.TakeDue();
      if (due.empty()) {
        if (journal.OwedEntries().empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a retry's pause
        continue;
      }
      for (const CJournalEntry& entry : due) {
        CElavonTran reversal = JournalReversalRecord(entry);
        EXPECT_TRUE(queue_.Add(reversal));
        RouteAsWorker(reversal, settings, told, 10000);
        queue_.Remove(reversal.m_Id);
        ++routed;
      }
    }
    return routed;
  }

  // What reached the host of the sale of cents (told apart by its amount).
  struct AtHost {
    int requests = 0;
    int reversals = 0;
  };
  AtHost AtHostFor(int64_t cents) const {
    AtHost at;
    for (const elavon_sim::ReceivedRequest& r : sim_.Received()) {
      const elavon_sim::Field* field = r.message.Find("01");
      elavon_sim::Fid01 fid01;
      if (field == nullptr || !elavon_sim::ReadFid01(*field, &fid01) || fid01.amount_cents != cents) continue;
      const elavon_sim::RequestKind kind = elavon_sim::LookUpCode(r.message.code).kind;
      at.requests += kind == elavon_sim::RequestKind::kMoney;
      at.reversals += kind == elavon_sim::RequestKind::kReversal;
    }
    return at;
  }

  // The sale of cents reached the host once and was reversed once; the journal keeps
  // nothing and the host holds no approval.
  void ExpectReversedOnce(int64_t cents, const CReversalJournal& journal) {
    const AtHost at_host = AtHostFor(cents);
    EXPECT_EQ(at_host.requests, 1);
    EXPECT_EQ(at_host.reversals, 1);
    EXPECT_EQ(journal.Count(), 0u);
    const std::vector<std::string> breaches = elavon_sim::InvariantBreaches(sim_, std::multiset<int64_t>{});
    EXPECT_TRUE(breaches.empty()) << ::testing::PrintToString(breaches);
  }

  // Ends a case of a table: the dial backup, the modem and the queue.
  void EndCase() {
    dial_->Stop();
    dial_.reset();
    modem_.Stop();
    queue_.RemoveAll();
  }

  static bool WaitUntil(const std::function<bool()>& done, int ms) {
    const auto t0 = Clock::now();
    while (!done()) {
      if (Clock::now() - t0 > std::chrono::milliseconds(ms)) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  std::string dir_, cwd_;
  pos_client::ServerPublicKey server_key_;
  CDialTimeouts timeouts_;
  CSerialPortTimeouts port_timeouts_;
  elavon_sim::ElavonHostSim sim_;
  fake_modem::FakeModem modem_{&sim_};
  CTransactionQueue queue_;
  CHostEndpoints endpoints_;
  std::unique_ptr<CDialBackup> dial_;
  int ip_attempts_ = 0;
};

// The far end hangs up while the line is idle between two sales. The next sale
// must find the line down: it tries IP first (the line no longer counts as busy),
// then dials a new call and is approved; nothing is written to the modem while no
// call is up, and nothing is reversed.
TEST_F(DialRouteTest, ACallDroppedWhileIdleIsRedialledForTheNextSale) {
  struct Case {
    const char* name;
    bool injected;
  };
  for (const Case& c : {Case{"carrier from the modem's words", false}, Case{"carrier from the status lines", true}}) {
    ModemScript script;
    script.drop_idle_call_after_ms = 600;  // after the routing has read the answer (250 ms polls)
    ASSERT_TRUE(StartAll(script, c.injected)) << c.name;
    ip_attempts_ = 0;

    const CParamSettings dial_only = Settings("2");
    CElavonTran first = Request(kCreditSale, dial_only);
    Route(first, dial_only);
    ASSERT_EQ(first.GetState(), kTranStateAnsweredDial) << c.name << ": " << first.m_HostErrorText;
    EXPECT_TRUE(first.m_Approved) << c.name;
    EXPECT_TRUE(g_DialLineBusyEvent.IsSet()) << c.name << ": the call stays up after an answer";

    ASSERT_TRUE(modem_.WaitFor([](const ModemCounters& m) { return m.idle_drops == 1; }, 3000)) << c.name;
    EXPECT_TRUE(WaitUntil([] { return !g_DialLineBusyEvent.IsSet(); }, 1000))
        << c.name << ": the dropped call still counts as busy";

    const CParamSettings with_backup = Settings("1");
    CElavonTran second = Request(kCreditSale, with_backup);
    Route(second, with_backup);
    EXPECT_EQ(ip_attempts_, 1) << c.name << ": IP is tried first on a free line";
    ASSERT_EQ(second.GetState(), kTranStateAnsweredDial) << c.name << ": " << second.m_HostErrorText;
    EXPECT_EQ(second.m_TranCode, kCodeCreditSale) << c.name << ": not reversed";
    EXPECT_TRUE(second.m_Approved) << c.name;
    EXPECT_EQ(second.m_RetryOnNewLine, 0) << c.name;

    const ModemCounters counters = modem_.Counters();
    EXPECT_EQ(counters.frames_without_call, 0) << c.name;
    EXPECT_EQ(counters.dials, 2) << c.name << ": the second sale dialled first";
    EXPECT_EQ(counters.host.requests, 2) << c.name;
    ASSERT_EQ(counters.commands.size(), 4u) << c.name;
    EXPECT_EQ(counters.commands[2], CDialBackup::kInitCommand) << c.name;
    EXPECT_EQ(counters.commands[3].rfind("ATDT", 0), 0u) << c.name;
    EXPECT_EQ(sim_.GetCounters().sequence_errors, 0) << c.name;

    dial_->Stop();
    dial_.reset();
    modem_.Stop();
    queue_.RemoveAll();
  }
}

// An approved sale that needs an echo, whose echo cannot be built from the message
// that was sent: the approval is not delivered as one. A reversible sale is reversed
// on the dial line; one that cannot be reversed, or whose reversal cannot be built,
// ends without an answer (the client hears 1007). No echo is ever sent.
TEST_F(DialRouteTest, AnApprovalWhoseEchoCannotBeBuiltIsNotDelivered) {
  struct Case {
    const char* name;
    int code;          // the sale's internal code
    bool keep_a_gs;    // the sent message keeps a GS (a reversal can be built)
    int state;
    int final_code;    // the record's internal code at the end
    int frames;        // frames the dial host received
  };
  const Case cases[] = {
      {"debit sale reversed", kCodeDebitSale, true, kTranStateAnsweredDial, kCodeReversal, 2},
      {"debit sale whose reversal cannot be built", kCodeDebitSale, false, kTranStateNoHostAnswer, kCodeReversal, 1},
      {"EMV debit sale, not reversible", kCodeEMVDebitSale, true, kTranStateNoHostAnswer, kCodeEMVDebitSale, 1},
  };
  for (const Case& c : cases) {
    const CParamSettings dial_only = Settings("2");
    CElavonTran tran = Request(kDebitSale, dial_only);
    tran.m_TranCode = c.code;
    ASSERT_TRUE(NeedsEchoAfterApproval(c.code)) << c.name;
    // The host approves the message as built.
    elavon_sim::ElavonHostSim answers;
    const std::string approval = answers.Answer(tran.m_HostRequest);
    ASSERT_GT(approval.size(), 3u) << c.name;
    ModemScript script;
    script.host.fixed_answer = approval.substr(1, approval.size() - 3);  // without STX, ETX and LRC
    ASSERT_TRUE(StartAll(script, false)) << c.name;

    // The message sent has its first GS too early for an echo's header, or no GS at all.
    std::string& message = tran.m_HostRequest;
    const size_t gs = message.find('\x1D');
    ASSERT_NE(gs, std::string::npos) << c.name;
    message = c.keep_a_gs ? message.substr(0, 4) + message.substr(gs)
                          : std::string("\x02*00E4029A100") + std::string(30, 'X') + "\x03" + "?";
    ASSERT_TRUE(queue_.Update(tran.m_Id, tran)) << c.name;

    Route(tran, dial_only);
    EXPECT_EQ(tran.GetState(), c.state) << c.name << ": " << tran.m_HostErrorText;
    EXPECT_EQ(tran.m_TranCode, c.final_code) << c.name;
    if (c.final_code == kCodeReversal) {
      EXPECT_EQ(tran.m_ErrorCode, 1007) << c.name;
    }

    EXPECT_TRUE(modem_.WaitFor([&](const ModemCounters& m) { return m.host.acks_received >= c.frames; }, 3000))
        << c.name;
    const ModemCounters counters = modem_.Counters();
    ASSERT_EQ(counters.host.received.size(), static_cast<size_t>(c.frames)) << c.name;
    for (const std::string& frame : counters.host.received) {
      ASSERT_GT(frame.size(), 13u) << c.name;
      EXPECT_NE(frame.substr(10, 3), "197") << c.name << ": no echo";
    }
    if (c.frames == 2) {
      EXPECT_EQ(counters.host.received[1].substr(10, 3), "199") << c.name << ": a debit reversal";
    }

    dial_->Stop();
    dial_.reset();
    modem_.Stop();
    queue_.RemoveAll();
  }
}

// The routing gives up on a dial round while the dial backup still waits on the line
// for the host's answer: the request went out whole, so the host may hold it. Its
// entry names the same key in both copies of the record, and once the worker has
// ended and the client has had its error, the reversal is owed.
TEST_F(DialRouteTest, ARoundGivenUpWhileTheRequestIsAtTheHostLeavesItsReversalOwed) {
  CReversalJournal journal;
  CJournalOpenReport report;
  ASSERT_TRUE(journal.Open(dir_ + "/journal.dat", dir_ + "/journal.key", &report));
  const dial_test::StopsTheDialBackupFirst stop_first{dial_};  // before the journal goes
  timeouts_.m_AnswerMs = 4000;  // longer than twice the round's limit
  ModemScript script;
  script.host.answer_requests = false;
  ASSERT_TRUE(StartAll(script, false, &journal));

  const CParamSettings dial_only = Settings("2");
  CElavonTran tran = Request(kCreditSale, dial_only);
  Route(tran, dial_only, &journal, /*round_limit_ms=*/500);
  EXPECT_EQ(tran.GetState(), kTranStateHostFailure) << tran.m_HostErrorText;
  ASSERT_NE(tran.m_JournalKey, 0u);
  CJournalEntry entry;
  ASSERT_TRUE(journal.Find(tran.m_JournalKey, &entry)) << "the routing's copy names the entry the dial worker made";
  EXPECT_EQ(modem_.Counters().host.requests, 1);
  // Owed before the queue shows the outcome, whatever its client then hears.
  EXPECT_TRUE(entry.Owed());

  tran.MarkExchangeEnded(journal);
  tran.MarkDelivered(journal);  // the client hears 4003
  ASSERT_TRUE(journal.Find(tran.m_JournalKey, &entry));
  EXPECT_TRUE(entry.Owed());
}

// The dial worker reads the host's answer on the line; it tells the journal what
// that answer means for the money before anyone can see it, whatever became of the
// route that handed the record over, and its hold on the entry ends with its
// exchange. Two interleavings that used to lose that word, each driven to happen:
//   - the client's connection leaves (its drain ended) while the reversal of an
//     answer in doubt is on the line: the route ends "no longer queued" and the
//     answered reversal's record can no longer be written back;
//   - the route gives up on the round (twice its limit) while the dial worker has
//     the sale on the line and is about to write it, and the client hears of the
//     failure before the worker's send is recorded: the request goes out after the
//     request worker has ended.
// Either way the sale ends final for its client, exactly one reversal reaches the
// host, the host keeps no approval and the journal ends empty.
TEST_F(DialRouteTest, WhatTheLineBringsReachesTheJournalWhoeverStillWaits) {
  enum class Interleaving { kClientLeavesWhileTheReversalIsOnTheLine, kRoundGivenUpAsTheSaleGoesOut };
  const struct {
    const char* name;
    Interleaving interleaving;
    const char* items;
    int64_t cents;
    uint32_t round_limit_ms;
  } cases[] = {
      // 5.61: the host approves and answers without a result: the sale is reversed.
      {"the client leaves while the reversal is on the line", Interleaving::kClientLeavesWhileTheReversalIsOnTheLine,
       "TranType=Credit\x1CTranCode=Sale\x1CTrack2=4111111111111111=2512101\x1CPurchase=5.61", 561, 10000},
      // The worker reaches the line in a few hundred ms; the round gives up after two
      // seconds, while the worker's send waits.
      {"the round is given up as the sale goes out", Interleaving::kRoundGivenUpAsTheSaleGoesOut, kCreditSale, 500, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t tran_cents = c.cents;
    CReversalJournal journal;
    CJournalOpenReport report;
    ASSERT_TRUE(journal.Open(dir_ + "/journal.dat", dir_ + "/journal.key", &report));
    journal.SetRetryPauses(10, 50);
    SteeredJournal told(&journal);
    const CParamSettings dial_only = Settings("2");
    CElavonTran tran = Request(c.items, dial_only);
    tran.TakeJournalKey(journal);
    ASSERT_TRUE(queue_.Update(tran.m_Id, tran));

    std::atomic<bool> delivered{false};
    std::atomic<bool> sale_held_at_send{false};
    if (c.interleaving == Interleaving::kClientLeavesWhileTheReversalIsOnTheLine) {
      // Once the sale's reversal is recorded as sent on the line, the client's record
      // leaves.
      told.after_line_sent = [&, id = tran.m_Id](const CElavonTran& t) {
        if (t.IsReversal() && t.m_Id == id) queue_.Remove(t.m_Id);
      };
    } else {
      // The worker's send of the sale waits until its client has heard the outcome.
      told.before_line_sends = [&](const CElavonTran& t) {
        if (t.IsReversal()) return;
        sale_held_at_send = true;
        WaitUntil([&] { return delivered.load(); }, 10000);
      };
    }
    // Before the journals and what the hooks read go.
    const dial_test::StopsTheDialBackupFirst stop_first{dial_};
    ASSERT_TRUE(StartAll(ModemScript(), false, &told));

    RouteAsWorker(tran, dial_only, &told, c.round_limit_ms);
    if (c.interleaving == Interleaving::kRoundGivenUpAsTheSaleGoesOut) {
      ASSERT_TRUE(sale_held_at_send) << "the dial worker did not reach the line before the round's limit";
      // The client connection reads the outcome the queue shows and answers it.
      CElavonTran shown;
      ASSERT_TRUE(queue_.Find(tran.m_Id, shown));
      EXPECT_EQ(shown.GetState(), kTranStateHostFailure) << "the queue shows a final outcome";
      shown.MarkDelivered(journal);
      queue_.Remove(shown.m_Id);
      delivered = true;
    } else {
      EXPECT_FALSE(queue_.Contains(tran.m_Id));
      EXPECT_EQ(tran.m_TranCode, kCodeCreditSale) << "the route ends as the sale itself";
    }
    // The dial worker has done with every record it took: the sale, and the reversal
    // if one went.
    const int lines = c.interleaving == Interleaving::kClientLeavesWhileTheReversalIsOnTheLine ? 2 : 1;
    EXPECT_TRUE(WaitUntil([&] { return told.lines_ended.load() >= lines; }, 5000));

    ReverseWhatIsOwed(journal, &told, dial_only);

    ExpectReversedOnce(tran_cents, journal);
    EndCase();
    journal.Close();
    std::remove((dir_ + "/journal.dat").c_str());
  }
}

// An approved debit sale over dial whose echo's call gets NO CARRIER is reversed on
// the line at once; the reversal's call comes up but the host never asks for a
// message, so the dial worker holds the reversal unsent until the round gives it up
// (twice the round's limit). The POS then hears the error. The host still holds the
// approval, so the reversal stays owed: when the line is back (and across a restart
// of the server between) exactly one reversal reaches the host and nothing is kept.
TEST_F(DialRouteTest, AReversalGivenUpOnTheLineStaysOwedAfterItsPosHeardTheError) {
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "a restart before the line is back" : "the line back");
    const int64_t cents = restart ? 600 : 500;  // tells the two sales apart at the host
    auto journal = std::make_unique<CReversalJournal>();
    CJournalOpenReport report;
    ASSERT_TRUE(journal->Open(dir_ + "/journal.dat", dir_ + "/journal.key", &report));
    journal->SetRetryPauses(10, 50);
    auto told = std::make_unique<SteeredJournal>(journal.get());
    // The host hangs up after each answer; the next call is refused (the echo's), and
    // the one after it (the reversal's) comes up with a host that never sends ENQ.
    ModemScript sale_call;
    sale_call.host.hang_up_after_ack = true;
    ModemScript no_carrier = sale_call;
    no_carrier.dial_reply = fake_modem::ModemReply::kNoCarrier;
    ModemScript silent_host;
    silent_host.host.send_enq = false;
    std::atomic<bool> reversal_taken{false};
    told->after_line_sent = [&](const CElavonTran& t) {
      if (t.m_Family != kTranFamilyEcho && !t.IsReversal()) modem_.SetScript(no_carrier);
    };
    told->taken_for_line = [&](const CElavonTran& t) {
      if (!t.IsReversal()) return;
      reversal_taken = true;
      modem_.SetScript(silent_host);
    };
    timeouts_.m_EnqMs = 4000;  // the worker waits for ENQ past twice the round's limit
    const dial_test::StopsTheDialBackupFirst stop_first{dial_};
    ASSERT_TRUE(StartAll(sale_call, false, told.get()));

    const CParamSettings dial_only = Settings("2");
    std::string items = kDebitSale;
    items.replace(items.find("Purchase=5.00"), std::string::npos, restart ? "Purchase=6.00" : "Purchase=5.00");
    CElavonTran tran = Request(items, dial_only);
    tran.TakeJournalKey(*journal);
    ASSERT_TRUE(queue_.Update(tran.m_Id, tran));
    RouteAsWorker(tran, dial_only, told.get(), /*round_limit_ms=*/1000);

    // The scenario happened: the sale was answered, the echo's call refused, the
    // reversal's call up, and nothing but the sale reached the host.
    const ModemCounters line = modem_.Counters();
    ASSERT_EQ(line.calls, 2) << "the sale's and the reversal's calls";
    ASSERT_EQ(line.dials, 3) << "the echo's dial was refused";
    ASSERT_TRUE(reversal_taken) << "the reversal never reached the line";
    ASSERT_EQ(AtHostFor(cents).requests, 1) << "the sale never reached the host";
    ASSERT_EQ(line.host.requests, 1) << "the host saw more than the sale";
    ASSERT_EQ(tran.m_HostErrorText, "No answer from the dial backup") << "the round did not give the reversal up";
    // The POS hears the error the queue shows.
    CElavonTran shown;
    ASSERT_TRUE(queue_.Find(tran.m_Id, shown));
    EXPECT_EQ(shown.GetState(), kTranStateHostFailure);
    shown.MarkDelivered(*journal);
    queue_.Remove(shown.m_Id);
    ASSERT_TRUE(WaitUntil([&] { return told->lines_ended.load() >= 3; }, 8000)) << "the worker still holds a record";
    CJournalEntry entry;
    ASSERT_TRUE(journal->Find(tran.m_JournalKey, &entry)) << "the approval was let go after an error reply";
    EXPECT_TRUE(entry.Owed());
    EXPECT_EQ(entry.m_Tries, 1);

    if (restart) {
      dial_->Stop();
      dial_.reset();
      modem_.Stop();
      told.reset();
      journal = std::make_unique<CReversalJournal>();
      ASSERT_TRUE(journal->Open(dir_ + "/journal.dat", dir_ + "/journal.key", &report));
      journal->SetRetryPauses(10, 50);
      told = std::make_unique<SteeredJournal>(journal.get());
      ASSERT_TRUE(StartAll(ModemScript(), false, told.get()));
    } else {
      modem_.SetScript(ModemScript());
    }
    EXPECT_EQ(ReverseWhatIsOwed(*journal, told.get(), dial_only), 1);

    ExpectReversedOnce(cents, *journal);
    EndCase();
    told.reset();
    journal->Close();
    journal.reset();
    std::remove((dir_ + "/journal.dat").c_str());
  }
}

}  // namespace
