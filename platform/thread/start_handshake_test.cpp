#include "platform/thread/start_handshake.h"

#include <thread>

#include <gtest/gtest.h>

namespace platform {
namespace {

// What the body tells, and what its starter hears. Every body ends on its own.
TEST(StartHandshakeTest, TheStarterHearsWhatTheBodySays) {
  enum class Says { kRunning, kFailed, kStopSet };
  struct Case {
    Says says;
    bool with_stop;
    StartHandshake::Outcome outcome;
    bool running_after;
  } cases[] = {
      {Says::kRunning, false, StartHandshake::Outcome::kRunning, true},
      {Says::kRunning, true, StartHandshake::Outcome::kRunning, true},
      {Says::kFailed, false, StartHandshake::Outcome::kNotRunning, false},
      {Says::kFailed, true, StartHandshake::Outcome::kNotRunning, false},
      {Says::kStopSet, true, StartHandshake::Outcome::kNotRunning, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.says));
    StartHandshake handshake;
    WorkerThread thread;
    Event stop(Event::Mode::kManualReset);
    const auto outcome = handshake.Start(
        thread,
        [&] {
          switch (c.says) {
            case Says::kRunning: handshake.Running(); break;
            case Says::kFailed: handshake.Failed(); break;
            case Says::kStopSet: stop.Set(); break;
          }
          return 0u;
        },
        c.with_stop ? &stop : nullptr);
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(handshake.IsRunning(), c.running_after);
    EXPECT_TRUE(thread.Join(5000));
  }
}

// A new start forgets what an earlier run said: a failure nobody consumed, and a
// running that no stop reset.
TEST(StartHandshakeTest, ARestartForgetsTheEarlierRun) {
  StartHandshake handshake;
  WorkerThread thread;
  handshake.Failed();  // said with no wait in progress: nobody consumed it
  EXPECT_EQ(handshake.Start(thread, [&] { handshake.Running(); return 0u; }), StartHandshake::Outcome::kRunning);
  ASSERT_TRUE(thread.Join(5000));
  ASSERT_TRUE(handshake.IsRunning());

  // The body says nothing until released; only the stop ends the wait.
  Event stop(Event::Mode::kManualReset);
  Event release(Event::Mode::kManualReset);
  std::thread stopper([&] { stop.Set(); });
  EXPECT_EQ(handshake.Start(thread, [&] { release.Wait(5000); return 0u; }, &stop),
            StartHandshake::Outcome::kNotRunning);
  stopper.join();
  EXPECT_FALSE(handshake.IsRunning());
  release.Set();
  EXPECT_TRUE(thread.Join(5000));
  handshake.Reset();
  EXPECT_FALSE(handshake.IsRunning());
}

// A thread object that still runs a body takes no second one: nothing is waited for.
TEST(StartHandshakeTest, NoThreadWhenOneIsStillRunning) {
  StartHandshake handshake;
  WorkerThread thread;
  Event release(Event::Mode::kManualReset);
  ASSERT_EQ(handshake.Start(thread, [&] { handshake.Running(); release.Wait(5000); return 0u; }),
            StartHandshake::Outcome::kRunning);
  EXPECT_EQ(handshake.Start(thread, [] { return 0u; }), StartHandshake::Outcome::kNoThread);
  release.Set();
  EXPECT_TRUE(thread.Join(5000));
}

}  // namespace
}  // namespace platform
