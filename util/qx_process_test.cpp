/*
 * Tests for qx::SplitCommandLine and qxProcess. A table of command lines checks how words, quotes
 * and backslashes are split. The process tests run real programs (/bin/sh, /bin/sleep) inside a
 * scratch folder that is also the current folder, and write their output to files there. They
 * check exit codes, waiting with a repaint hook, letting go of a running program, failures to
 * start, and that the library's open descriptors do not reach the child.
 */
#include "util/qx_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "util/qx_file.h"
#include "util/qx_test_env.h"

namespace {

using qx_test::ScopedCurrentFolder;
using qx_test::ScratchFolder;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The vector is seeded with "stale", and the empty cases expect {}, so SplitCommandLine must
// replace the vector's contents rather than append to them.
std::vector<std::string> Split(const char* commandLine) {
  std::vector<qxString> arguments = {qxString("stale")};
  qx::SplitCommandLine(qxString(commandLine), arguments);
  std::vector<std::string> out;
  for (const qxString& a : arguments) out.push_back(a.str());
  return out;
}

// In the quoting rules, a doubled quote inside quotes gives one literal quote, and a backslash
// escapes only a quote. In `back\\slash \\\\\"q r\"` (C source), `\\\\\"` is two backslashes and a
// quote: they become one backslash, and the quote opens "q r", giving `\q r`. An unclosed quote
// runs to the end of the line.
TEST(QxProcessTest, SplitCommandLine) {
  struct Case {
    const char* line;
    std::vector<std::string> arguments;
  } cases[] = {
      {"", {}},
      {"   \t ", {}},
      {"a b\tc", {"a", "b", "c"}},
      {"\"quoted arg\" plain", {"quoted arg", "plain"}},
      {"pre\"fix mid\"dle", {"prefix middle"}},
      {"\"\"", {""}},
      {"a \"\" b", {"a", "", "b"}},
      {"\"say \"\"hi\"\"\"", {"say \"hi\""}},
      {"\\\"lit\\\"", {"\"lit\""}},
      {"back\\slash \\\\\"q r\"", {"back\\slash", "\\q r"}},
      {"c:\\dir\\ x", {"c:\\dir\\", "x"}},
      {"\"open end", {"open end"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Split(c.line), c.arguments) << c.line;
}

// dir_ is declared before inDir_, so the folder exists before it becomes current. On teardown,
// members are destroyed in reverse, so the old current folder comes back before the scratch folder
// goes.
class QxProcessRunTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  ScratchFolder dir_;
  ScopedCurrentFolder inDir_{dir_.path()};
};

TEST_F(QxProcessRunTest, ExitCodeOfAProgramWaitedFor) {
  qxProcess process;
  EXPECT_TRUE(process.Start(qxString("/bin/sh"), qxString("-c \"exit 7\""), true));
  EXPECT_TRUE(process.HasExited());
  EXPECT_EQ(process.GetExitCode(), 7);
  // A new start lets go of the old program.
  EXPECT_TRUE(process.Start(qxString("/bin/sh"), qxString("-c \"kill -9 $$\""), true));
  // A program killed by a signal reports 128 plus the signal number; SIGKILL is 9, so 137.
  EXPECT_EQ(process.GetExitCode(), 128 + 9);
}

TEST_F(QxProcessRunTest, ArgumentsArriveWholeWithoutAShell) {
  qxProcess process;
  // The words are the program's arguments: no shell expands $HOME or splits the
  // quoted one.
  ASSERT_TRUE(process.Start(qxString("/bin/sh"),
                            qxString("-c \"printf '%s|' \\\"$@\\\" > args.txt\" sh "
                                     "\"quoted arg\" plain $HOME \"\" *"),
                            true));
  EXPECT_EQ(process.GetExitCode(), 0);
  EXPECT_EQ(ReadFile(dir_ / "args.txt"), "quoted arg|plain|$HOME||*|");
}

TEST_F(QxProcessRunTest, RunningProgramAndTheRepaintHook) {
  qxProcess process;
  ASSERT_TRUE(process.Start(qxString("/bin/sleep"), qxString("0.3"), false));
  EXPECT_GT(process.GetProcessId(), 0);
  EXPECT_FALSE(process.HasExited());
  EXPECT_EQ(process.GetExitCode(), 0);  // also what an ended program with 0 gives
  int repaints = 0;
  process.SetRepaintHook([&] { ++repaints; });
  const auto start = std::chrono::steady_clock::now();
  // sleep runs for 0.3 s, long enough for the hook to be called more than once while waiting.
  EXPECT_TRUE(process.WaitWithMessages(process.GetProcessId()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_GT(repaints, 1);
  EXPECT_TRUE(process.HasExited());
  EXPECT_EQ(process.GetExitCode(), 0);
  // Neither 0 nor the test's own pid is a started child, so there is nothing to wait for.
  EXPECT_FALSE(process.WaitWithMessages(0));
  EXPECT_FALSE(process.WaitWithMessages(getpid()));
}

TEST_F(QxProcessRunTest, LettingGoOfARunningProgram) {
  qxProcess process;
  ASSERT_TRUE(process.Start(qxString("/bin/sleep"), qxString("0.1"), false));
  const pid_t pid = process.GetProcessId();
  process.CloseHandles();
  EXPECT_EQ(process.GetProcessId(), 0);
  EXPECT_FALSE(process.HasExited());
  EXPECT_EQ(process.GetExitCode(), 0);
  // The test waits for what it started (within 5 s; then it ends it).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // WNOHANG makes waitpid return 0 while the child still runs. Any other result, the reaped pid or
  // -1, ends the loop.
  while (::waitpid(pid, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      ADD_FAILURE() << "sleep 0.1 still ran after 5 s";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST_F(QxProcessRunTest, FailuresToStart) {
  qxProcess process;
  // An empty program name gives false without an exception, while a missing program throws.
  EXPECT_FALSE(process.Start(qxString(), qxString("x"), true));
  EXPECT_FALSE(process.HasExited());
  std::string message;
  try {
    process.Start(qxString("/no/such/program"), qxString("-x \"a b\""), true);
  } catch (const qxException& e) {
    message = e.GetMessage().str();
  }
  EXPECT_EQ(message,
            "Failed to start application (/no/such/program) with command line (-x \"a b\").");
  // No search of PATH: a bare name is a file in the current folder.
  EXPECT_THROW(process.Start(qxString("sh"), qxString("-c true"), true), qxException);
  EXPECT_FALSE(process.HasExited());
}

// A started program inherits none of the library's descriptors.
TEST_F(QxProcessRunTest, LibraryDescriptorsAreNotInherited) {
  qxFile file(qxString(dir_ / "held-open.txt"));
  file.Write("x", 1);  // the handle stays open
  ASSERT_TRUE(file.IsOpen());
  qxProcess process;
  // exec makes ls replace the shell, so /proc/self/fd lists ls's own descriptors. Its redirected
  // output file appears there, and an inherited held-open.txt would too.
  ASSERT_TRUE(process.Start(qxString("/bin/sh"),
                            qxString("-c \"exec ls -l /proc/self/fd > fds.txt\""), true));
  ASSERT_EQ(process.GetExitCode(), 0);
  const std::string fds = ReadFile(dir_ / "fds.txt");
  EXPECT_NE(fds.find("fds.txt"), std::string::npos) << fds;  // the listing itself works
  EXPECT_EQ(fds.find("held-open.txt"), std::string::npos) << fds;
}

}  // namespace
