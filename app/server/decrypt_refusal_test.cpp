// The guard against requests that fail to decrypt, at work on the listener: a prober
// on the store network (127.0.0.1: every loopback address counts as one) has recorded
// a lane's 3DES sale and sends it again with the next-to-last cipher block changed, as
// a CBC padding oracle does, while the lane (10.58.0.2, an address of the test's own
// namespace) goes on working. The guard runs on a clock that the test moves on
// past the refusal.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/server/decrypt_failure_guard.h"
#include "app/server/server_test_support.h"
#include "tests/support/own_network.h"

namespace {

using namespace server_test;

constexpr char kProber[] = "127.0.0.1";
constexpr char kLane[] = "10.58.0.2";

// How often text occurs in the log.
size_t Count(const std::string& log, const std::string& text) {
  size_t n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

class DecryptRefusalTest : public ListenerTest {
 protected:
  void SetUp() override {
    ListenerTest::SetUp();
    decrypt_failures_ = &guard_;
    key_errors_ = &key_errors_budget_;
    std::string why_not;
    if (!kvr_test::InOwnNetwork()) GTEST_SKIP() << "the lane needs an address of its own: " << kvr_test::WhyNotOwnNetwork();
    ASSERT_TRUE(kvr_test::AddLocalNetwork("10.58.0.0", 16, &why_not)) << why_not;
  }

  std::unique_ptr<SessionClient> LoggedInFrom(const char* source) {
    auto client = std::make_unique<SessionClient>();
    client->SetSourceAddress(source);
    EXPECT_EQ(client->Connect("127.0.0.1", Port(), 5000), LinkStatus::kOk) << source;
    LoginResult result;
    EXPECT_EQ(client->Login(LoginOptions(), 5000, &result), LinkStatus::kOk) << source;
    EXPECT_TRUE(result.verified) << source << " " << result.result.text;
    return client;
  }

  // The lane's 3DES sale, answered by the host; its request as it went over the wire.
  Request LaneSale(SessionClient& lane, const std::string& amount) {
    auto items = CreditSaleItems(amount);
    items.push_back({"CVVData", "987"});
    RequestOptions options;
    options.cipher = pos_client::Cipher::kTripleDes;
    Request request;
    EXPECT_EQ(lane.SendRequest(items, options, &request), LinkStatus::kOk);
    Reply reply;
    EXPECT_EQ(lane.ReadReply(request.session, 5000, &reply), LinkStatus::kOk);
    EXPECT_EQ(reply.notice.text.rfind("Queued:", 0), 0u) << reply.notice.text;
    EXPECT_TRUE(WaitFor([this] { return AnswerQueued(host_) == 1; }));
    EXPECT_EQ(lane.ReadReply(request.session, 5000, &reply), LinkStatus::kOk);
    EXPECT_EQ(reply.notice.status, "Approved") << reply.notice.document;
    return request;
  }

  // A ServerVersion request of the lane is answered.
  void LaneIsServed(SessionClient& lane) {
    Request request;
    ASSERT_EQ(lane.SendRequest(ServerVersionItems(), RequestOptions(), &request), LinkStatus::kOk);
    Reply reply;
    ASSERT_EQ(lane.ReadReply(request.session, 5000, &reply), LinkStatus::kOk);  // the interim reply
    ASSERT_EQ(lane.ReadReply(request.session, 5000, &reply), LinkStatus::kOk);
    EXPECT_EQ(reply.notice.code, 500000) << reply.notice.document;
  }

  OffsetClock clock_;
  CDecryptFailureGuard guard_{&GetLogger(), CDecryptFailureLimits(), &clock_};
  CKeyErrorBudget key_errors_budget_{&GetLogger(), CKeyErrorLimits(), &clock_};
  elavon_sim::ElavonHostSim host_;
};

// The prober hears four "cannot be decrypted" answers at most: the first its probe's
// own, then three that its session key's error replies are spent (the lane presented
// the key first; another address has one error with it), answered unread; the fifth
// 4011 ends its connection without an answer, and until the refusal ends, each new connection
// is closed before the greeting, whatever it would send. The lane is served all the
// while. The log says when the refusal starts and when it ends, and holds neither
// the card data nor the key block of the recorded sale.
TEST_F(DecryptRefusalTest, AProberIsRefusedAndTheRefusalIsLoggedWhenItStartsAndEnds) {
  Start();
  auto lane = LoggedInFrom(kLane);
  const Request recorded = LaneSale(*lane, "31.00");

  auto prober = LoggedInFrom(kProber);
  int failures_heard = 0;
  bool closed = false;
  for (int mask = 1; mask < 256 && !closed; ++mask) {
    std::string probe;
    ASSERT_EQ(pos_client::ChangeCipherByte(recorded.envelope, 8, static_cast<uint8_t>(mask), &probe),
              pos_client::Status::kOk);
    ASSERT_EQ(prober->SendBytes(probe + pos_client::kEtx), LinkStatus::kOk) << "probe " << mask;
    Reply reply;
    const LinkStatus status = prober->ReadReply(recorded.session, 3000, &reply);
    if (status == LinkStatus::kClosed) {
      closed = true;
      continue;
    }
    ASSERT_EQ(status, LinkStatus::kOk) << "probe " << mask;
    if (reply.notice.code == 4011) ++failures_heard;
    ASSERT_LE(failures_heard, 4) << "probe " << mask << " was answered after the fourth failure";
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(failures_heard, 4);

  // Refused: the recorded sale itself, or a probe, from a new connection.
  for (const std::string& request : {recorded.envelope, std::string("x")}) {
    SessionClient again;
    again.SetSourceAddress(kProber);
    ASSERT_EQ(again.Connect("127.0.0.1", Port(), 5000), LinkStatus::kOk);
    again.SendBytes(request + pos_client::kEtx);
    Notice greeting;
    EXPECT_EQ(again.ReadNotice(3000, &greeting), LinkStatus::kClosed) << greeting.text;
  }
  ASSERT_NO_FATAL_FAILURE(LaneIsServed(*lane));

  // An hour on: the lane's session, polling, sees the end; the prober may log in again.
  clock_.Advance(guard_.Limits().m_RefusalMs);
  const std::string ended = "Requests from loopback taken again: the refusal of 3600 s is over.";
  EXPECT_TRUE(WaitFor([&] { return LogText().find(ended) != std::string::npos; }));
  auto back = LoggedInFrom(kProber);
  ASSERT_NO_FATAL_FAILURE(LaneIsServed(*lane));

  const std::string log = LogText();
  EXPECT_EQ(Count(log, "Requests from loopback with a session key first sent from 10.58.0.2 are answered 4011 "
                       "without being decrypted for up to 3600 s: 1 of that key's requests from there was answered "
                       "with an error within "),
            1u)
      << log;
  EXPECT_EQ(Count(log, "Requests from loopback refused for 3600 s: 5 of them were answered 4011 within "), 1u) << log;
  EXPECT_EQ(Count(log, " (4 for a session key whose error replies were spent); the connections are closed at once."),
            1u);
  EXPECT_EQ(Count(log, ended), 1u);
  EXPECT_EQ(Count(log, "Requests from 10.58.0.2"), 0u);
  // Only the first connection and the last one of the prober reached a session.
  EXPECT_EQ(Count(log, "Socket Connect from 127.0.0.1:"), 2u);
  const std::string block = recorded.envelope.substr(recorded.envelope.find(pos_client::kDc1) + 1, 64);
  for (const std::string& secret :
       {std::string("4111111111111111"), std::string("CVVData=987"), std::string("ExpDate=1225"), block}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
