// The guard on a clock of the test's own, which starts just before the 32-bit tick
// count wraps: the window, the threshold of one address, the refusal's period and
// end, addresses counted apart and loopback addresses as one, no count for the whole
// store, the bounded table, times that never wrap, the operator's end of every
// refusal, and the log lines of each refusal.
#include "app/server/decrypt_failure_guard.h"

#include <arpa/inet.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/server/server_test_support.h"

namespace {

using server_test::LogText;

// Equal to the default window and refusal period, so rows can step exactly to their edges.
constexpr uint64_t kHour = 3600000;
// 2^32 ms, the span after which a 32-bit millisecond tick count wraps.
constexpr uint64_t kWrap = uint64_t{1} << 32;  // 49.7 days of 32-bit ticks
// 0xFFFF0000 is 2^32 - 65536, so from 65536 ms into a row TickCount has wrapped while TickCount64
// keeps climbing; the guard must read only the 64-bit count.
constexpr uint64_t kStartTick = 0xFFFF0000u;    // a 32-bit tick count would wrap 65.5 s in

// A clock whose tick the test loop sets before each step; TickCount truncates it to 32 bits, and
// Now is left to the system clock.
class ManualClock : public platform::Clock {
 public:
  uint32_t TickCount() override { return static_cast<uint32_t>(tick); }
  uint64_t TickCount64() override { return tick; }
  time_t Now() override { return platform::SystemClock().Now(); }
  uint64_t tick = kStartTick;
};

// 10.0.0.<host>, in network byte order; from kLoopback on, 127.0.0.0 + (host - kLoopback).
constexpr int kLoopback = 1 << 24;
uint32_t Address(int host) {
  return host >= kLoopback ? htonl(0x7F000000u | static_cast<uint32_t>(host - kLoopback))
                           : htonl(0x0A000000u | static_cast<uint32_t>(host));
}

// The guard's lines in the log so far.
std::vector<std::string> GuardLines() {
  std::vector<std::string> lines;
  std::istringstream log(LogText());
  // Line by line over the whole shared log, including lines written by earlier rows.
  for (std::string line; std::getline(log, line);) {
    // Drops a trailing carriage return so lines compare equal whatever line ending the log uses.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t at = line.find("Requests from ");
    // Keeps the text from "Requests from " on, so any prefix the logger adds is ignored, as are
    // lines from other code.
    if (at != std::string::npos) lines.push_back(line.substr(at));
  }
  return lines;
}

// kEndAll's answer is whether EndAllRefusals ended at least one refusal.
enum class Op { kFail, kFailSpentKey, kCheck, kEndAll };
struct Step {
  // Added to kStartTick, so every row starts just before the 32-bit wrap.
  uint64_t at_ms;  // after the row's start
  int host;
  Op op;
  bool refused;    // what each call answers
  // All repeated calls run at the same tick.
  int times = 1;   // calls made alike
};
struct Row {
  const char* name;
  size_t max_addresses;
  std::vector<Step> steps;
  std::vector<std::string> lines;  // the guard's log lines, in order
};

// Built for the default limits: 5 failures and a 3600 s refusal.
std::string Refused(const std::string& who, int within_s) {
  return "Requests from " + who + " refused for 3600 s: 5 of them could not be decrypted within " +
         std::to_string(within_s) + " s; the connections are closed at once.";
}
std::string RefusedWithSpentKeys(const std::string& who, int within_s, int spent) {
  return "Requests from " + who + " refused for 3600 s: 5 of them were answered 4011 within " +
         std::to_string(within_s) + " s (" + std::to_string(spent) +
         " for a session key whose error replies were spent); the connections are closed at once.";
}
// after defaults to "." for an end seen less than 2 s late.
std::string TakenAgain(const std::string& who, const std::string& after = ".") {
  return "Requests from " + who + " taken again: the refusal of 3600 s is over" + after;
}

// Traces: in the wrap row, four failures at 0 are more than a window older than the one at kWrap +
// 600000, so ForgetOld drops them; three more at +601000 make four, and the fifth at +602000
// refuses with a span of 2000 ms, 2 s. In the 49.7-day refusal row the end is seen at kWrap +
// 1000, 4294968296 - 3600000 = 4291368296 ms late, logged as 4291368 s.
TEST(DecryptFailureGuardTest, RefusesAnAddressThatKeepsFailingForAWhile) {
  const std::vector<Row> rows = {
      {"the fifth failure within the window starts the refusal",
       4096,
       {{0, 1, Op::kFail, false},
        {1000, 1, Op::kFail, false},
        {2000, 1, Op::kFail, false},
        {3000, 1, Op::kFail, false},
        {3000, 1, Op::kCheck, false},
        {4000, 1, Op::kFail, true},
        {4000, 1, Op::kCheck, true},
        {4000, 2, Op::kCheck, false}},
       {Refused("10.0.0.1", 4)}},
      {"failures further apart than the window allows never refuse",
       4096,
       {{0, 1, Op::kFail, false},
        {900000, 1, Op::kFail, false},
        {1800000, 1, Op::kFail, false},
        {2700000, 1, Op::kFail, false},
        {kHour, 1, Op::kFail, false},  // the first is an hour old: out of the window
        {kHour + 900000, 1, Op::kFail, false},
        {kHour + 900000, 1, Op::kCheck, false}},
       {}},
      {"the refusal ends after its period, and its failures are forgotten",
       4096,
       {{0, 1, Op::kFail, false, 4},
        {0, 1, Op::kFail, true},
        {kHour - 1, 1, Op::kCheck, true},
        {kHour, 1, Op::kCheck, false},
        {kHour, 1, Op::kFail, false, 4},
        {kHour + 1, 1, Op::kFail, true}},
       {Refused("10.0.0.1", 0), TakenAgain("10.0.0.1"), Refused("10.0.0.1", 1)}},
      {"failures during the refusal neither count nor lengthen it",
       4096,
       {{0, 1, Op::kFail, false, 4},
        {0, 1, Op::kFail, true},
        {kHour / 2, 1, Op::kFail, true, 2},
        {kHour - 1, 1, Op::kFail, true},
        {kHour, 1, Op::kCheck, false},
        {kHour, 1, Op::kFail, false}},
       {Refused("10.0.0.1", 0), TakenAgain("10.0.0.1")}},
      {"an end that no call saw in time is logged with when it was",
       4096,
       {{0, 1, Op::kFail, false, 4},
        {0, 1, Op::kFail, true},
        {kHour + 5000, 2, Op::kCheck, false}},
       {Refused("10.0.0.1", 0), TakenAgain("10.0.0.1", " (it ended 5 s ago).")}},
      {"addresses are counted apart",
       4096,
       {{0, 1, Op::kFail, false},
        {0, 2, Op::kFail, false},
        {0, 1, Op::kFail, false},
        {0, 2, Op::kFail, false},
        {0, 1, Op::kFail, false},
        {0, 2, Op::kFail, false},
        {0, 1, Op::kFail, false},
        {0, 2, Op::kFail, false},
        {2000, 1, Op::kFail, true},
        {2000, 2, Op::kCheck, false},
        {3000, 2, Op::kFail, true},
        {3000, 1, Op::kCheck, true}},
       {Refused("10.0.0.1", 2), Refused("10.0.0.2", 3)}},
      {"a full table forgets the least recent address",
       2,
       {{0, 1, Op::kFail, false},
        {0, 2, Op::kFail, false},
        {kHour, 3, Op::kFail, false, 4},
        {kHour, 3, Op::kFail, true},
        {kHour, 4, Op::kCheck, false},
        {kHour, 1, Op::kCheck, false}},
       {Refused("10.0.0.3", 0)}},
      {"a forgotten address takes its refusal with it, and no address is refused for a full table",
       2,
       {{0, 1, Op::kFail, false, 4},
        {0, 1, Op::kFail, true},
        {1000, 2, Op::kFail, false},
        {2000, 3, Op::kFail, false},  // 10.0.0.1 is the least recent: forgotten
        {2000, 1, Op::kCheck, false},
        {2000, 4, Op::kCheck, false},
        {2000, 2, Op::kCheck, false}},
       {Refused("10.0.0.1", 0)}},
      {"no count for the whole store: addresses that failed 4 times each refuse no other address",
       4096,
       {{0, 1, Op::kFail, false, 4},
        {0, 2, Op::kFail, false, 4},
        {0, 3, Op::kFail, false, 4},
        {1000, 4, Op::kFail, false},  // a lane's own single failure
        {1000, 4, Op::kCheck, false},
        {1000, 1, Op::kCheck, false}},
       {}},
      {"a failure 49.7 days and 10 minutes after four others is not refused",
       4096,
       {{0, 1, Op::kFail, false, 4},
        {kWrap + 600000, 1, Op::kFail, false},
        {kWrap + 600000, 1, Op::kCheck, false},
        {kWrap + 601000, 1, Op::kFail, false, 3},
        {kWrap + 602000, 1, Op::kFail, true}},
       {Refused("10.0.0.1", 2)}},
      {"a refusal 49.7 days old is over",
       4096,
       {{0, 1, Op::kFail, false, 4},
        {0, 1, Op::kFail, true},
        {kWrap + 1000, 1, Op::kCheck, false}},
       {Refused("10.0.0.1", 0), TakenAgain("10.0.0.1", " (it ended 4291368 s ago).")}},
      {"requests for a spent session key count and are named",
       4096,
       {{0, 1, Op::kFail, false, 2},
        {0, 1, Op::kFailSpentKey, false, 2},
        {3000, 1, Op::kFailSpentKey, true}},
       {RefusedWithSpentKeys("10.0.0.1", 3, 3)}},
      {"the operator ends every refusal and every count at once",
       4096,
       {{0, 1, Op::kFail, false, 4},
        {0, 1, Op::kFail, true},
        {0, 2, Op::kFail, false, 4},
        {0, kLoopback + 9, Op::kFail, false, 4},
        {0, kLoopback + 9, Op::kFail, true},
        {1000, 1, Op::kEndAll, true},  // one refusal or more ended
        {1000, 1, Op::kCheck, false},
        {1000, kLoopback + 9, Op::kCheck, false},
        {1000, 2, Op::kFail, false, 4},  // its four earlier failures are forgotten
        {1000, 2, Op::kFail, true}},
       {Refused("10.0.0.1", 0), Refused("loopback", 0), Refused("10.0.0.2", 0)}},
      {"every loopback address counts as one",
       4096,
       {{0, kLoopback + 1, Op::kFail, false, 2},
        {0, kLoopback + 0x050607, Op::kFail, false, 2},
        {1000, kLoopback + 0xFF0001, Op::kFail, true},
        {1000, kLoopback + 0x090909, Op::kCheck, true},
        {1000, 1, Op::kCheck, false}},
       {Refused("loopback", 1)}},
  };
  // Each row gets a fresh clock and guard but shares the process log, so only lines added during
  // the row are compared.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t logged_before = GuardLines().size();
    ManualClock clock;
    CDecryptFailureLimits limits;
    limits.m_MaxAddresses = row.max_addresses;
    // The guard reads the row's ManualClock instead of the process clock.
    CDecryptFailureGuard guard(&GetLogger(), limits, &clock);
    for (size_t i = 0; i < row.steps.size(); ++i) {
      const Step& step = row.steps[i];
      // Set before the step's calls, so every repeated call sees the same time.
      clock.tick = kStartTick + step.at_ms;
      for (int n = 0; n < step.times; ++n) {
        bool refused = false;
        switch (step.op) {
          case Op::kFail:
            refused = guard.RecordFailure(Address(step.host));
            break;
          case Op::kFailSpentKey:
            refused = guard.RecordFailure(Address(step.host), true);
            break;
          case Op::kCheck:
            refused = guard.IsRefused(Address(step.host));
            break;
          case Op::kEndAll:
            // Reports only whether something ended, not how many refusals ended.
            refused = guard.EndAllRefusals() > 0;
            break;
        }
        // Step index and call number identify which of the repeated calls answered wrongly.
        EXPECT_EQ(refused, step.refused) << "step " << i << ", call " << n + 1;
      }
    }
    const std::vector<std::string> lines = GuardLines();
    // Order matters: refusal and end lines must appear in the sequence the row lists.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(logged_before), lines.end()), row.lines);
  }
}

}  // namespace
