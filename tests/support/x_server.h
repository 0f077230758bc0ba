// An X server of a test's own: Xvfb on a display it picks itself (-displayfd), and
// openbox on it when installed. For the tests that look at windows on a real
// display; the caller skips where Start says no X server could be had.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace kvr_test {

// Whether a program is on the PATH.
bool HaveProgram(const std::string& name);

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
  // added or replacing; its output goes to /dev/null; `fd3`, when not -1, becomes
  // its descriptor 3. False when it could not be started, or one is running; a
  // program that cannot be run ends at once with status 127.
  bool Spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
             int fd3 = -1);
  void Stop();
  pid_t pid() const { return m_Pid; }

 private:
  pid_t m_Pid = -1;
};

class XServer {
 public:
  // Starts Xvfb (1024x768, 24 bits, no TCP; `extra_args` added) and waits up to
  // 10 s for the display it picked; a server that ends before it names one is
  // started again, a few times. False, with the reason, when Xvfb is not
  // installed or did not start.
  bool Start(std::string* why, const std::vector<std::string>& extra_args = {});
  // Starts openbox when it is installed and waits (up to 15 s, by xprop) until it
  // has announced itself: windows mapped before that may stay unmanaged. Whether
  // a window manager runs.
  bool StartWindowManager();

  // Ends the window manager, then the X server (the destructor does the same).
  void Stop() {
    m_Wm.Stop();
    m_Server.Stop();
  }

  // ":N", once started.
  const std::string& display() const { return m_Display; }

 private:
  static constexpr int kStartAttempts = 5;
  bool TryStart(std::string* why, const std::vector<std::string>& extra_args);

  // The server first: members end in reverse order, the window manager before it.
  ChildProcess m_Server;
  ChildProcess m_Wm;
  std::string m_Display;
};

}  // namespace kvr_test
