/*
 * Drives a FakeModem from the terminal's side of its device, the way a real terminal would: AT
 * commands and a dial, then framed host messages, with the answers read back under timeouts. The
 * fixture starts the modem with a ModemScript and opens the device raw through Terminal. Each
 * check looks at the bytes on the line and also at the modem's counters, its status lines or the
 * host simulator it hands requests to. Host traffic always follows Connect(), which expects the
 * CONNECT line and the ENQ that invites the first message. One test drives DialHostSession
 * directly, with no device between.
 */
#include "tools/fake-modem/fake_modem.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tools/elavon-sim/host_sim.h"
#include "tools/elavon-sim/test_requests.h"

namespace fake_modem {
namespace {

using Clock = std::chrono::steady_clock;

// The terminal's side, opened raw with termios directly.
class Terminal {
 public:
  // O_NONBLOCK lets ReadUntil poll without blocking, and O_NOCTTY keeps the device from becoming
  // the process's controlling terminal. cfmakeraw turns off echo, line editing and byte
  // translation, so CR and the framing bytes arrive unchanged. If open fails, fd_ stays negative,
  // ok() reports it and the termios setup is skipped.
  explicit Terminal(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {
    termios t;
    if (fd_ >= 0 && tcgetattr(fd_, &t) == 0) {
      cfmakeraw(&t);
      // Only the output speed is set here; SetSpeed changes the same output speed later, and B0 is
      // how the tests drop DTR.
      cfsetospeed(&t, B19200);
      tcsetattr(fd_, TCSANOW, &t);
    }
  }
  // Close() marks fd_ as -1, so a destructor that runs after an explicit Close does not close the
  // descriptor a second time.
  ~Terminal() { Close(); }
  bool ok() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // ASSERT_EQ in a void helper only returns from Send. A short write is recorded as a failure, but
  // the calling test carries on.
  void Send(const std::string& bytes) { ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
  // Everything that arrives until `until` is a suffix of it, or ms pass.
  std::string ReadUntil(const std::string& until, int ms = 1000) {
    // Accumulates every byte read, including any that came before the match, so callers that
    // compare the whole result also catch stray leftovers. With an empty `until` it never stops
    // early and waits the full `ms`, which is how silence is checked.
    std::string got;
    const auto t0 = Clock::now();
    while (Clock::now() - t0 < std::chrono::milliseconds(ms)) {
      char buf[512];
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
      // The match has to sit at the end of what has arrived. If bytes past it come in the same
      // read, the loop keeps polling until a later match or the timeout.
      if (!until.empty() && got.size() >= until.size() && got.compare(got.size() - until.size(), until.size(), until) == 0) break;
      // Sleeps only when a read brought nothing (no data or EAGAIN), so a steady stream is drained
      // without pauses.
      if (n <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return got;
  }
  // Passing B0 makes the modem see DTR dropped; setting B19200 afterwards raises it again.
  void SetSpeed(speed_t speed) {
    termios t;
    ASSERT_EQ(tcgetattr(fd_, &t), 0);
    cfsetospeed(&t, speed);
    ASSERT_EQ(tcsetattr(fd_, TCSANOW, &t), 0);
  }

 private:
  // Negative when the open failed or after Close().
  int fd_;
};

// Produces STX, the message, ETX and then the check character DialHostSession::Lrc computes over
// those bytes, STX included. Frame("REQUEST") is therefore 1 + 7 + 1 + 1 = 10 bytes.
std::string Frame(const std::string& message) {
  std::string frame = std::string(1, kStx) + message + kEtx;
  frame += DialHostSession::Lrc(frame);
  return frame;
}

// Exactly what a successful dial puts on the line: the modem's result words, then the host
// session's ENQ (see OnConnect in the session test).
const std::string kConnected = "\r\nCONNECT 19200\r\n" + std::string(1, kEnq);

class FakeModemTest : public ::testing::Test {
 protected:
  // The terminal is opened on the path the started modem reports, so Start has to come first.
  void StartWith(const ModemScript& script) {
    ASSERT_TRUE(modem_.Start(script));
    terminal_ = std::make_unique<Terminal>(modem_.DevicePath());
    ASSERT_TRUE(terminal_->ok());
  }
  // The whole read has to equal kConnected, so bytes left over from an earlier call make this
  // fail.
  void Connect() {
    terminal_->Send("ATDT5551234\r");
    ASSERT_EQ(terminal_->ReadUntil(kConnected), kConnected);
  }
  // Carrier is the RLSD bit of the status the modem's injected lines report.
  bool Carrier() {
    uint32_t status = 0;
    modem_.Lines().GetModemStatus(&status);
    return (status & platform::serial::kMsRlsdOn) != 0;
  }

  // sim_ is declared before modem_, so it is built first and destroyed last; modem_ holds its
  // address for its whole life.
  elavon_sim::ElavonHostSim sim_;
  FakeModem modem_{&sim_};
  std::unique_ptr<Terminal> terminal_;
};

TEST_F(FakeModemTest, AnswersCommandsWithTheScriptedResultWords) {
  struct Case {
    ModemReply init;
    ModemReply dial;
    std::string init_answer;
    std::string dial_answer;
  };
  // The two silent cases expect no bytes, so their reads wait only 100 ms.
  const Case cases[] = {
      {ModemReply::kOk, ModemReply::kBusy, "\r\nOK\r\n", "\r\nBUSY\r\n"},
      {ModemReply::kError, ModemReply::kNoCarrier, "\r\nERROR\r\n", "\r\nNO CARRIER\r\n"},
      {ModemReply::kOk, ModemReply::kNoDialtone, "\r\nOK\r\n", "\r\nNO DIALTONE\r\n"},
      {ModemReply::kSilence, ModemReply::kSilence, "", ""},
  };
  for (const Case& c : cases) {
    ModemScript script;
    script.init_reply = c.init;
    script.dial_reply = c.dial;
    StartWith(script);
    terminal_->Send("AT&FE0Q0V1\r");
    EXPECT_EQ(terminal_->ReadUntil(c.init_answer, c.init_answer.empty() ? 100 : 1000), c.init_answer);
    terminal_->Send("atdt95551234\r");
    EXPECT_EQ(terminal_->ReadUntil(c.dial_answer, c.dial_answer.empty() ? 100 : 1000), c.dial_answer);
    // None of these dial replies connects, so the carrier stays off and calls stays 0 while dials
    // reaches 1.
    EXPECT_FALSE(Carrier());
    const ModemCounters counters = modem_.Counters();
    ASSERT_EQ(counters.commands.size(), 2u);
    // The command is recorded upper-cased and without its CR, although it was sent as "atdt...".
    EXPECT_EQ(counters.commands[1], "ATDT95551234");
    EXPECT_EQ(counters.dials, 1);
    EXPECT_EQ(counters.calls, 0);
    // The terminal is closed before Stop, and the next iteration starts a fresh modem and
    // terminal.
    terminal_.reset();
    modem_.Stop();
  }
  // The reply words match regardless of case and may contain a space; an unknown word gives an
  // empty result.
  EXPECT_EQ(ModemReplyFromWord("no carrier"), ModemReply::kNoCarrier);
  EXPECT_EQ(ModemReplyFromWord("silence"), ModemReply::kSilence);
  EXPECT_FALSE(ModemReplyFromWord("MAYBE"));
}

TEST_F(FakeModemTest, HostChecksLrcAnswersAndRepeatsOnNak) {
  ModemScript script;
  script.host.fixed_answer = "ANSWER";
  script.host.bad_lrc_answers = 1;
  StartWith(script);
  Connect();
  EXPECT_TRUE(Carrier());

  std::string bad = Frame("REQUEST");
  // Flipping the low bit of the check character makes the request fail its check, so the host
  // answers NAK and then ENQ, asking for the message again.
  bad.back() = static_cast<char>(bad.back() ^ 1);
  terminal_->Send(bad);
  EXPECT_EQ(terminal_->ReadUntil(std::string(1, kEnq)), std::string(1, kNak) + kEnq);

  const std::string answer = Frame("ANSWER");
  std::string wrong = answer;
  // bad_lrc_answers = 1 makes the first answer go out with a corrupt check character. The test
  // expects that byte XORed with 0x55, and the resend after the NAK to be the correct frame.
  wrong.back() = static_cast<char>(wrong.back() ^ 0x55);
  terminal_->Send(Frame("REQUEST"));
  EXPECT_EQ(terminal_->ReadUntil(wrong), std::string(1, kAck) + wrong) << "first answer has a wrong LRC";
  terminal_->Send(std::string(1, kNak));
  EXPECT_EQ(terminal_->ReadUntil(answer), answer);
  terminal_->Send(std::string(1, kAck));
  EXPECT_EQ(terminal_->ReadUntil(std::string(1, kEnq)), std::string(1, kEnq)) << "ready for the next message";

  const HostCounters host = modem_.Counters().host;
  // The corrupt request counts only as bad_lrc_requests. requests and received hold just the good
  // frame, and answers_sent counts both the corrupt answer and its resend.
  EXPECT_EQ(host.bad_lrc_requests, 1);
  EXPECT_EQ(host.requests, 1);
  EXPECT_EQ(host.answers_sent, 2);
  EXPECT_EQ(host.naks_received, 1);
  EXPECT_EQ(host.acks_received, 1);
  ASSERT_EQ(host.received.size(), 1u);
  EXPECT_EQ(host.received[0], Frame("REQUEST"));
}

TEST_F(FakeModemTest, RequestsTheSimulatorRefusesAreNakedAndAskedForAgain) {
  ModemScript script;
  // nak_requests = 1 makes the script refuse the first request. The second reaches the simulator,
  // which refuses it as not a valid request. Both count in requests, but only the second in the
  // simulator's refused count.
  script.host.nak_requests = 1;
  StartWith(script);
  Connect();
  // Refused by the script once, then by the simulator (not an Elavon request).
  for (int i = 0; i < 2; ++i) {
    terminal_->Send(Frame("NOT A REQUEST"));
    EXPECT_EQ(terminal_->ReadUntil(std::string(1, kEnq)), std::string(1, kNak) + kEnq) << i;
  }
  EXPECT_EQ(modem_.Counters().host.requests, 2);
  EXPECT_EQ(sim_.GetCounters().refused, 1);
}

// What goes over the line for the simulator's answers: a framed answer as it is,
// a bare text or an answer cut short before its ETX closed in a frame of its own,
// which the host sends again, unchanged, on NAK.
TEST(DialHostSessionTest, AnswersTravelFramedOnce) {
  const std::string request_header = elavon_sim_testing::Header("000");
  struct Case {
    const char* name;
    const char* cents;
    std::string expected;  // empty: the simulator's framed answer, unchanged
  } cases[] = {
      {"approval without field 02 (.61)", "1061", ""},
      {"approval cut short (.62)", "1062", Frame(request_header.substr(1, 19))},
      {"host error text (.53)", "1053", Frame("HOST SYSTEM ERROR")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // twin receives the same request, so its answer is the expected one without changing sim's
    // state.
    elavon_sim::ElavonHostSim sim, twin;
    HostCounters counters;
    DialHostSession session(&sim, HostScript(), &counters);
    const std::string request = elavon_sim_testing::Request(
        "000", {elavon_sim_testing::Fid("01", {"03020" "4111111111111111", c.cents, "0000", "", "1000000"})});
    std::string expected = c.expected;
    if (expected.empty()) {
      expected = twin.Answer(request);
      // A framed answer ends in ETX and then the check character, so ETX is the second-to-last
      // byte.
      ASSERT_EQ(expected.substr(expected.size() - 2, 1), std::string(1, kEtx));
    }
    // The session does not corrupt anything under a default HostScript: the NAK brings back the
    // same bytes, and the ACK brings the next ENQ.
    EXPECT_EQ(session.OnConnect(), std::string(1, kEnq));
    EXPECT_EQ(session.OnBytes(request), std::string(1, kAck) + expected);
    EXPECT_EQ(session.OnBytes(std::string(1, kNak)), expected) << "sent again as it was";
    EXPECT_EQ(session.OnBytes(std::string(1, kAck)), std::string(1, kEnq));
    // The host error case records no approval; the other two record one each.
    EXPECT_EQ(sim.Approvals().size(), c.cents == std::string("1053") ? 0u : 1u);
  }
}

TEST_F(FakeModemTest, DtrDropEscapeAndHostHangUpEndTheCall) {
  // Four calls end four different ways. The counts at the end are three DTR hang-ups (output speed
  // 0, SetDtr(false), the terminal closing), one ATH and one escape.
  StartWith(ModemScript());
  // DTR dropped by the output speed 0: the call ends with OK.
  Connect();
  terminal_->SetSpeed(B0);
  EXPECT_EQ(terminal_->ReadUntil("\r\nOK\r\n"), "\r\nOK\r\n");
  EXPECT_FALSE(Carrier());
  terminal_->SetSpeed(B19200);
  // Waits until the modem sees DTR up again before the next dial.
  ASSERT_TRUE(modem_.WaitFor([](const ModemCounters& c) { return c.dtr; }, 1000));

  // DTR dropped through the injected lines.
  Connect();
  modem_.Lines().SetDtr(false);
  EXPECT_FALSE(Carrier());
  EXPECT_EQ(terminal_->ReadUntil("\r\nOK\r\n"), "\r\nOK\r\n");
  modem_.Lines().SetDtr(true);

  // Escape to command mode, then ATH.
  Connect();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  terminal_->Send("+++");
  EXPECT_EQ(terminal_->ReadUntil("\r\nOK\r\n"), "\r\nOK\r\n");
  // After "+++" the modem is back in command mode, but the carrier stays up until ATH0.
  EXPECT_TRUE(Carrier()) << "the call stays up in command mode";
  terminal_->Send("ATH0\r");
  EXPECT_EQ(terminal_->ReadUntil("\r\nOK\r\n"), "\r\nOK\r\n");
  EXPECT_FALSE(Carrier());

  // The terminal closes the line.
  Connect();
  terminal_->Close();
  // Closing the terminal's descriptor ends the call; the test waits until both the carrier and
  // line_open have cleared.
  EXPECT_TRUE(modem_.WaitFor([](const ModemCounters& c) { return !c.carrier && !c.line_open; }, 1000));

  const ModemCounters counters = modem_.Counters();
  EXPECT_EQ(counters.calls, 4);
  EXPECT_EQ(counters.dtr_hang_ups, 3);
  EXPECT_EQ(counters.ath_hang_ups, 1);
  EXPECT_EQ(counters.escapes, 1);
}

TEST_F(FakeModemTest, FarEndDropsAnIdleCallAndFramesWithoutACallAreCounted) {
  ModemScript script;
  script.host.fixed_answer = "ANSWER";
  // The call drops after 100 ms with no message under way. The timer runs from the terminal's
  // final ACK, not from the connect, so the request and answer go through first.
  script.drop_idle_call_after_ms = 100;
  StartWith(script);
  Connect();
  // A message under way is not idle: the answer comes, then the call drops.
  terminal_->Send(Frame("REQUEST"));
  EXPECT_EQ(terminal_->ReadUntil(Frame("ANSWER")), std::string(1, kAck) + Frame("ANSWER"));
  const auto t0 = Clock::now();
  terminal_->Send(std::string(1, kAck));
  EXPECT_EQ(terminal_->ReadUntil("\r\nNO CARRIER\r\n"), std::string(1, kEnq) + "\r\nNO CARRIER\r\n");
  // 90 rather than 100 ms allows for the time between taking t0 and the ACK reaching the modem.
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(90));
  EXPECT_FALSE(Carrier());

  // What is sent now reaches a modem in command mode.
  terminal_->Send(Frame("REQUEST"));
  terminal_->Send("AT\r");
  EXPECT_EQ(terminal_->ReadUntil("\r\nOK\r\n"), "\r\nOK\r\n");
  const ModemCounters counters = modem_.Counters();
  EXPECT_EQ(counters.idle_drops, 1);
  EXPECT_EQ(counters.frames_without_call, 1);
  EXPECT_EQ(counters.host.requests, 1);
}

// An Elavon request message between its STX and ETX, from the message layout.
std::string ElavonMessage(const std::string& code, const std::string& fid01, const std::string& more = "") {
  return "*00E4029A" + code + "JX4807GC0012340000000000005678zovade" + "\x1d" "01" + fid01 + more;
}

// The host hangs up on a reversal without handing it on; the script set for the
// next call serves it.
TEST_F(FakeModemTest, HostHangsUpOnReversalsWhileScripted) {
  ModemScript script;
  script.host.hang_up_on_reversal = true;
  StartWith(script);
  Connect();
  const std::string card = "03020" "4111111111111111";
  terminal_->Send(Frame(ElavonMessage("000", card + "\x1c" "1000" "\x1c" "0000")));
  // The first message is answered normally; answers_sent reaching 1 shows its answer went out.
  ASSERT_TRUE(modem_.WaitFor([](const ModemCounters& c) { return c.host.answers_sent == 1; }, 1000));
  terminal_->Send(std::string(1, kAck));
  EXPECT_EQ(terminal_->ReadUntil(std::string(1, kEnq)).back(), kEnq);

  const std::string reversal =
      Frame(ElavonMessage("099", "03010" "4111111111111111" "\x1c" "1000" "\x1c" "0000", "\x1d" "04000  "));
  terminal_->Send(reversal);
  // The reversal gets neither an ACK nor an answer; the call just ends. It still counts as a host
  // request and is kept in received, but the simulator never gets it.
  EXPECT_EQ(terminal_->ReadUntil("\r\nNO CARRIER\r\n"), "\r\nNO CARRIER\r\n") << "no ACK, no answer";
  EXPECT_FALSE(Carrier());
  ModemCounters counters = modem_.Counters();
  EXPECT_EQ(counters.host.reversals_hung_up, 1);
  EXPECT_EQ(counters.host.requests, 2);
  EXPECT_EQ(counters.host.received.back(), reversal);
  EXPECT_EQ(sim_.GetCounters().requests, 1) << "the host never saw the reversal";

  // The new script takes effect on the next call, so the same reversal now reaches the simulator.
  // The simulator matches it to the approval and leaves no credit held, while reversals_hung_up
  // stays at 1.
  modem_.SetScript(ModemScript());
  Connect();
  terminal_->Send(reversal);
  ASSERT_TRUE(modem_.WaitFor([](const ModemCounters& c) { return c.host.answers_sent == 2; }, 1000));
  ASSERT_TRUE(sim_.LastReceived().has_value());
  EXPECT_EQ(sim_.LastReceived()->reversal, elavon_sim::ReversalTarget::kApproval) << sim_.LastReceived()->note;
  EXPECT_EQ(sim_.GetLedgerCounts().credit.held, 0);
  EXPECT_EQ(modem_.Counters().host.reversals_hung_up, 1);
  EXPECT_TRUE(Carrier());
}

// A host that takes its time: the request is ACKed and handed to the simulator at
// once, its answer goes out only once the delay has passed. A reversal left
// unanswered is ACKed, never reaches the simulator, and the call stays up.
TEST_F(FakeModemTest, HostDelaysItsAnswerAndLeavesReversalsUnanswered) {
  ModemScript script;
  // answer_delay_ms holds back only the answer. The ACK and the handoff to the simulator happen as
  // soon as the request arrives, which answers_delayed and the simulator's request count show.
  script.host.answer_delay_ms = 400;
  script.host.leave_reversals_unanswered = true;
  StartWith(script);
  Connect();
  const std::string card = "03020" "4111111111111111";
  const auto sent = std::chrono::steady_clock::now();
  terminal_->Send(Frame(ElavonMessage("000", card + "\x1c" "1000" "\x1c" "0000")));
  EXPECT_EQ(terminal_->ReadUntil(std::string(1, kAck)), std::string(1, kAck));
  ASSERT_TRUE(modem_.WaitFor([](const ModemCounters& c) { return c.host.answers_delayed == 1; }, 1000));
  EXPECT_EQ(sim_.GetCounters().requests, 1) << "the simulator has the request before the wait";
  EXPECT_EQ(modem_.Counters().host.answers_sent, 0);
  ASSERT_TRUE(modem_.WaitFor([](const ModemCounters& c) { return c.host.answers_sent == 1; }, 2000));
  EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(400));
  terminal_->Send(std::string(1, kAck));
  EXPECT_EQ(terminal_->ReadUntil(std::string(1, kEnq)).back(), kEnq);

  const std::string reversal =
      Frame(ElavonMessage("099", "03010" "4111111111111111" "\x1c" "1000" "\x1c" "0000", "\x1d" "04000  "));
  terminal_->Send(reversal);
  EXPECT_EQ(terminal_->ReadUntil(std::string(1, kAck)), std::string(1, kAck));
  // Waits 700 ms for an STX that should never come; an empty read proves the reversal got no
  // answer.
  EXPECT_EQ(terminal_->ReadUntil(std::string(1, kStx), 700), "") << "no answer to the reversal";
  const ModemCounters counters = modem_.Counters();
  EXPECT_EQ(counters.host.reversals_unanswered, 1);
  EXPECT_EQ(counters.host.answers_sent, 1);
  EXPECT_EQ(sim_.GetCounters().requests, 1) << "the simulator never saw the reversal";
  EXPECT_TRUE(Carrier());
}

// A host that hangs up once each answer is ACKed, behind a modem that answers only
// its first call: the terminal's ACK ends the call, and no redial connects.
TEST_F(FakeModemTest, HostHangsUpAfterTheAckAndLaterCallsGetNoCarrier) {
  ModemScript script;
  script.host.fixed_answer = "ANSWER";
  script.host.hang_up_after_ack = true;
  // calls_answered = 1 lets only the first dial connect; a redial counts as a dial and in
  // dials_unanswered, but not as a call.
  script.calls_answered = 1;
  StartWith(script);
  Connect();
  terminal_->Send(Frame("REQUEST"));
  EXPECT_EQ(terminal_->ReadUntil(Frame("ANSWER")), std::string(1, kAck) + Frame("ANSWER"));
  terminal_->Send(std::string(1, kAck));
  // hang_up_after_ack ends the call on the terminal's ACK, so NO CARRIER comes in place of the
  // usual ENQ.
  EXPECT_EQ(terminal_->ReadUntil("\r\nNO CARRIER\r\n"), "\r\nNO CARRIER\r\n") << "no ENQ after the ACK";
  EXPECT_FALSE(Carrier());

  terminal_->Send("ATDT5551234\r");
  EXPECT_EQ(terminal_->ReadUntil("\r\nNO CARRIER\r\n"), "\r\nNO CARRIER\r\n");
  EXPECT_FALSE(Carrier());
  ModemCounters counters = modem_.Counters();
  EXPECT_EQ(counters.dials, 2);
  EXPECT_EQ(counters.calls, 1);
  EXPECT_EQ(counters.dials_unanswered, 1);
  EXPECT_EQ(counters.host.acks_received, 1);

  // A script without the limit answers again.
  modem_.SetScript(ModemScript());
  Connect();
  EXPECT_EQ(modem_.Counters().calls, 2);
}

TEST_F(FakeModemTest, StatusLinesFollowTheSwitches) {
  StartWith(ModemScript());
  uint32_t status = 0;
  modem_.Lines().GetModemStatus(&status);
  // A started modem reports DSR and CTS on and no carrier; each switch clears only its own bit.
  EXPECT_EQ(status, platform::serial::kMsDsrOn | platform::serial::kMsCtsOn);
  modem_.SetDsr(false);
  modem_.Lines().GetModemStatus(&status);
  EXPECT_EQ(status, platform::serial::kMsCtsOn);
  modem_.SetCts(false);
  modem_.Lines().GetModemStatus(&status);
  EXPECT_EQ(status, 0u);
}

}  // namespace
}  // namespace fake_modem
