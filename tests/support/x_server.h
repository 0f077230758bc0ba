// An X server of a test's own: Xvfb, and openbox on it when installed. For the
// tests that look at windows on a real display; the caller skips where Start says
// no X server could be had.
//
// Test cases run side by side, each in a network namespace of its own (see
// own_network.h), all sharing the file system. The server's display number is the
// test process's id, so no two cases' servers share the files Xvfb names after it
// (in /tmp and /var/lib/xkb). It listens only on its abstract local socket, which
// belongs to the network namespace, and makes no socket file in /tmp/.X11-unix: a
// client of the case reaches its own server and no other.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace kvr_test {

// Whether a program is on the PATH.
bool HaveProgram(const std::string& name);

// Runs a shell command, ended after `seconds` (timeout(1)); its standard output, and
// its standard error too when with_errors.
std::string CommandOutput(const std::string& command, int seconds, bool with_errors);

// A child process, ended and waited for by Stop or the destructor: SIGTERM, then
// SIGKILL when it has not ended within 3 s. It also gets SIGTERM when the thread
// that started it ends (the process killed or crashed included), so start it from
// the thread that owns it: the test's main thread. Not shared between threads.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { Stop(); }

  // Starts args[0] (looked up on the PATH) with this process's environment, `env`
  // added or replacing; its output goes to the file `output` (made or added to), or
  // to /dev/null when that is ""; `fd3`, when not -1, becomes its descriptor 3.
  // False when it could not be started, or one is running; a program that cannot be
  // run ends at once with status 127.
  bool Spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
             int fd3 = -1, const std::string& output = "");
  // Whether the started process still runs (it is not waited for here).
  bool Running() const;
  void Stop();
  pid_t pid() const { return m_Pid; }

 private:
  pid_t m_Pid = -1;
};

class XServer {
 public:
  // Starts Xvfb (1024x768, 24 bits, on its abstract local socket alone, no start over
  // when its last client goes; `extra_args` added; its output in "xvfb-<pid>-<n>.log"
  // in the working folder, the test's scratch folder) and waits up to 10 s until it
  // serves; a server that ends before that is started again on another number, a
  // few times. Its root window is then marked with its process id (the property
  // _KVR_TEST_X_SERVER), which tells whether a client reached this server. False,
  // with the reason, when Xvfb is not installed or did not start.
  bool Start(std::string* why, const std::vector<std::string>& extra_args = {});
  // Starts openbox when it is installed, its output in "openbox-<pid>-<pid>.log" in
  // the working folder, and waits (up to 15 s, by xprop)
  // until it has announced itself: windows mapped before that may stay unmanaged.
  // An openbox that ended before that is started again, a few times. Whether a
  // window manager runs.
  bool StartWindowManager();

  // For a failure's message: which X server a client of display() reaches, the
  // focused and the active window, the windows with their names, whether the X
  // server and the window manager run and what they said.
  std::string Describe() const;

  // Ends the window manager, then the X server (the destructor does the same).
  void Stop() {
    m_Wm.Stop();
    m_Server.Stop();
  }

  // ":N", once started.
  const std::string& display() const { return m_Display; }

 private:
  static constexpr int kStartAttempts = 5;
  static constexpr long kPidLimit = 4194304;  // above every process id Linux gives
  bool TryStart(std::string* why, const std::vector<std::string>& extra_args, int attempt);
  bool TryStartWindowManager();

  // The server first: members end in reverse order, the window manager before it.
  ChildProcess m_Server;
  ChildProcess m_Wm;
  std::string m_Display;
  std::string m_Mark;       // the root window's _KVR_TEST_X_SERVER, "" when it could not be set
  std::string m_ServerLog;  // Xvfb's output
  std::string m_WmLog;      // openbox's output
};

}  // namespace kvr_test
