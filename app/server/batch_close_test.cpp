// A batch close and the reversals owed to the host. A reversal that failed waits out
// a growing pause (here a minute); a batch close that came in the meantime would
// settle the sale the reversal cancels. So before the batch leaves, every owed
// reversal is tried at once, and the batch goes when each has had that one try: the
// host receives the reversal first and the batch right after it, on the IP route and
// on the dial backup alike. When the host still does not answer the reversal, the
// batch goes all the same and the log names the reversal still owed.
//
// The whole server but its window runs in this process: POS clients on the
// listener, the Elavon processing thread over the real TLS link to the simulated
// gateway or the dial backup on the fake modem, the ReverseWorker and the journal.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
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
#include "tools/elavon-sim/test_pki.h"
#include "tools/elavon-sim/wire.h"
#include "tools/fake-modem/fake_modem.h"

namespace server_test {
namespace {

enum class Route { kIp, kDial };

struct Row {
  Route route;
  bool host_answers_reversals;  // once the batch close is queued
};

void PrintTo(const Row& row, std::ostream* out) {
  *out << (row.route == Route::kIp ? "Ip" : "Dial") << (row.host_answers_reversals ? ", answered" : ", not answered");
}

std::string RowName(const ::testing::TestParamInfo<Row>& info) {
  return std::string(info.param.route == Route::kIp ? "Ip" : "Dial") +
         (info.param.host_answers_reversals ? "_ReversalAnswered" : "_ReversalNotAnswered");
}

// A credit sale the simulated host never answers (its amount rule for "54").
std::vector<TStreamItem> UnansweredSale() {
  return {{"TStream", "Transaction"}, {"ClientID", "0005"}, {"MerchantID", "1234"},
          {"InvoiceNo", "INV1"},      {"RefNo", "REF1"},    {"TranCode", "Sale"},
          {"TranType", "Credit"},     {"Track2", "4111111111111111=2512101"},
          {"Purchase", "12.54"}};
}

std::vector<TStreamItem> BatchClose() {
  return {{"TStream", "Admin"}, {"TranCode", "BatchClose"}, {"MerchantID", "1234"}, {"ClientID", "0005"},
          {"BatchNo", "001"},   {"BatchItemCount", "1"},    {"NetBatchTotal", "12.54"}};
}

// What a request sent towards the host is: "reversal", "batch close", or its code.
std::string Kind(const std::string& request) {
  elavon_sim::RequestMessage message;
  elavon_sim::ParseRequest(request, &message);
  switch (elavon_sim::LookUpCode(message.code).kind) {
    case elavon_sim::RequestKind::kReversal: return "reversal";
    case elavon_sim::RequestKind::kBatchClose: return "batch close";
    default: return message.code;
  }
}

constexpr int kComPort = 7;
constexpr uint32_t kLongPauseMs = 60000;

class BatchCloseTest : public ListenerTest, public ::testing::WithParamInterface<Row> {
 protected:
  void SetUp() override {
    ListenerTest::SetUp();
    const bool dial = GetParam().route == Route::kDial;
    ASSERT_NO_FATAL_FAILURE(StartTestGateway("batch-certs", &host_, &pki_, &gateway_));
    ASSERT_TRUE(modem_.Start(fake_modem::ModemScript()));
    ::setenv(("KVR_COM" + std::to_string(kComPort)).c_str(), modem_.DevicePath().c_str(), 1);
    SetParams({{kParmVerifySslCertificate, "Y"},
               {kParmIpConnectTimeout, "5"},
               {kParmDoNotConnectOnStartup, "Y"},
               {kParmTransportMethod, dial ? "2" : "0"},
               {kParmModemComPort, std::to_string(kComPort)},
               {kParmDialPrefix, "9"},
               {kParmAuthorizationPhone, "5551234"}});

    CJournalOpenReport report;
    ASSERT_TRUE(journal_.Open("ReversalJournal.dat", "keys/ReversalJournal.key", &report));
    // A reversal that fails waits a minute for its next try: far longer than the test.
    journal_.SetRetryPauses(kLongPauseMs, 300000);
    session_journal_ = &journal_;
    dial_test::SetFastDialTimings(&timeouts_, &port_timeouts_);

    g_TransactionQueue.RemoveAll();
    reverse_worker_ = std::make_unique<CReverseWorker>(
        CReverseWorkerContext{&g_ReversalQueue, &g_TransactionQueue, &GetLogger(), &journal_});
    ASSERT_TRUE(reverse_worker_->Start());
    CRoutingContext context = ProcessRoutingContext(&journal_);
    context.m_DialRoundLimitMs = 20000;
    elavon_ = std::make_unique<CElavonInterface>(context);
    elavon_->HoldBatchClosesFor(&journal_);
    ASSERT_TRUE(elavon_->Start());
    if (dial) {
      dial_ = std::make_unique<CDialBackup>(ProcessDialBackupContext(&journal_));
      dial_->SetTimeoutsForTesting(timeouts_, port_timeouts_);
      ASSERT_TRUE(dial_->Start(kComPort)) << dial_->GetLastErrorText();
    }
    CClientTimings timings = FastTimings();
    timings.m_PollMs = 100;
    Start(200, timings);
  }

  void TearDown() override {
    if (listener_) listener_->Stop();
    if (reverse_worker_) reverse_worker_->Stop();
    if (elavon_) elavon_->Stop();
    if (dial_) dial_->Stop();
    if (listener_) {
      listener_->BeginShutdown();
      EXPECT_TRUE(WaitFor([this] { return listener_->GetConnectionCount() == 0; }, 20000));
    }
    ListenerTest::TearDown();
    dial_.reset();
    elavon_.reset();
    reverse_worker_.reset();
    modem_.Stop();
    if (gateway_) gateway_->Stop();
    g_SspiInterface.Release();
    ::unsetenv("KVR_ELAVON_GATEWAY");
    ::unsetenv("SSL_CERT_FILE");
    g_HostEndpoints.ResetLocked();
  }

  void SetHostHangsUpOnReversals(bool on) {
    elavon_sim::GatewayFaults faults = gateway_->Faults();
    faults.hang_up_on_reversals = on;
    gateway_->SetFaults(faults);
    fake_modem::ModemScript script;
    script.host.hang_up_on_reversal = on;
    modem_.SetScript(script);
  }

  // What went towards the host on the row's route, oldest first: the requests the
  // gateway read (those it hung up on included), or the frames the dial-up host got.
  std::vector<std::string> SentKinds() const {
    std::vector<std::string> kinds;
    if (GetParam().route == Route::kIp) {
      for (const elavon_sim::GatewayRequest& request : gateway_->Requests()) kinds.push_back(Kind(request.http.body));
    } else {
      for (const std::string& frame : modem_.Counters().host.received) kinds.push_back(Kind(frame));
    }
    return kinds;
  }

  // Sends items and waits for the final reply (the "Queued" notice skipped).
  void Exchange(SessionClient& client, const std::vector<TStreamItem>& items, uint32_t ms, Reply* reply) {
    Request request;
    ASSERT_EQ(client.SendRequest(items, RequestOptions(), &request), LinkStatus::kOk);
    ASSERT_EQ(client.ReadReply(request.session, 10000, reply), LinkStatus::kOk);
    ASSERT_EQ(reply->notice.text.rfind("Queued:", 0), 0u) << reply->notice.text;
    ASSERT_EQ(client.ReadReply(request.session, ms, reply), LinkStatus::kOk) << LogText();
  }

  elavon_sim::TestPkiFiles pki_;
  elavon_sim::ElavonHostSim host_;
  std::unique_ptr<elavon_sim::GatewayServer> gateway_;
  fake_modem::FakeModem modem_{&host_};
  CDialTimeouts timeouts_;
  CSerialPortTimeouts port_timeouts_;
  CReversalJournal journal_;
  ScopedElavonAnswerTimeout short_answers_{1500};
  std::unique_ptr<CReverseWorker> reverse_worker_;
  std::unique_ptr<CElavonInterface> elavon_;
  std::unique_ptr<CDialBackup> dial_;
};

TEST_P(BatchCloseTest, OwedReversalsAreTriedOnceBeforeTheBatchLeaves) {
  const Row row = GetParam();
  auto client = LoggedIn();
  ASSERT_TRUE(client);

  // A sale without an answer whose reversal the host hangs up on: owed, and its next
  // try a minute away.
  SetHostHangsUpOnReversals(true);
  Reply reply;
  ASSERT_NO_FATAL_FAILURE(Exchange(*client, UnansweredSale(), 60000, &reply));
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::vector<CJournalEntry> owed = journal_.OwedEntries();
        return owed.size() == 1 && owed[0].Owed() && owed[0].m_Tries >= 1 && g_TransactionQueue.GetCount() == 0;
      },
      30000))
      << journal_.Count() << " entries, " << g_TransactionQueue.GetCount() << " queued\n" << LogText();
  const int tries = journal_.OwedEntries()[0].m_Tries;
  const std::string seq = journal_.OwedEntries()[0].m_SeqNo;
  ASSERT_TRUE(journal_.TakeDue().empty());

  SetHostHangsUpOnReversals(!row.host_answers_reversals);
  const size_t before = SentKinds().size();
  const auto queued = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(Exchange(*client, BatchClose(), 30000, &reply));
  EXPECT_LT(std::chrono::steady_clock::now() - queued, std::chrono::milliseconds(kLongPauseMs / 2));

  // One try of the reversal, then the batch: the batch waited for no more than that.
  std::vector<std::string> sent = SentKinds();
  sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(before));
  EXPECT_EQ(sent, (std::vector<std::string>{"reversal", "batch close"})) << LogText();
  const std::string log = LogText();
  EXPECT_NE(log.find("Batch close of 127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find("waits until 1 owed reversal(s) have been tried once more: the reversals go to the host first"),
            std::string::npos)
      << log;
  const std::string still_owed = "goes with a reversal still owed to the host: Acct:XXX...1111 AMT:1254 Seq:" + seq;
  if (row.host_answers_reversals) {
    EXPECT_TRUE(WaitFor([&] { return journal_.Count() == 0; }, 5000)) << log;
    ASSERT_FALSE(host_.Approvals().empty());
    EXPECT_EQ(host_.Approvals().front().state, elavon_sim::ApprovalState::kReversed);
    EXPECT_EQ(log.find("goes with a reversal still owed"), std::string::npos) << log;
  } else {
    const std::vector<CJournalEntry> owed = journal_.OwedEntries();
    ASSERT_EQ(owed.size(), 1u);
    EXPECT_EQ(owed[0].m_Tries, tries + 1);
    EXPECT_NE(log.find(still_owed), std::string::npos) << log;
    EXPECT_NE(log.find("the sale may be settled in this batch; check it with the processor"), std::string::npos)
        << log;
  }
}

INSTANTIATE_TEST_SUITE_P(Routes, BatchCloseTest,
                         ::testing::Values(Row{Route::kIp, true}, Row{Route::kIp, false}, Row{Route::kDial, true},
                                           Row{Route::kDial, false}),
                         RowName);

}  // namespace
}  // namespace server_test
