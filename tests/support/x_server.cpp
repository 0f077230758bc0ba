#include "tests/support/x_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace kvr_test {

using Clock = std::chrono::steady_clock;

bool HaveProgram(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

namespace {

// args[0] as found on the PATH (as it stands when called), or args[0] itself when it
// names a path or is not found.
std::string ProgramPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= folders.size()) {
    const size_t end = std::min(folders.find(':', start), folders.size());
    const std::string folder = end > start ? folders.substr(start, end - start) : ".";
    const std::string candidate = folder + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return name;
}

}  // namespace

bool ChildProcess::Spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                         int fd3) {
  if (args.empty() || m_Pid > 0) return false;
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (env.count(entry.substr(0, entry.find('='))) == 0) environment.push_back(entry);
  }
  for (const auto& [name, value] : env) environment.push_back(name + "=" + value);
  std::vector<char*> envp, argv;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args_copy = args;
  for (std::string& a : args_copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string program = ProgramPath(args[0]);

  // Everything is made before the fork: the child runs only system calls.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // The child ends with this process, also when it is killed or crashes and no
    // destructor runs: a test that dies leaves no X server behind.
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) ::_exit(127);
    const int null = ::open("/dev/null", O_WRONLY);
    if (null < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) ::_exit(127);
    if (fd3 != -1) {
      if (fd3 == 3 ? ::fcntl(3, F_SETFD, 0) != 0 : ::dup2(fd3, 3) < 0) ::_exit(127);
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  m_Pid = pid;
  return true;
}

void ChildProcess::Stop() {
  if (m_Pid <= 0) return;
  ::kill(m_Pid, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(3);
  while (::waitpid(m_Pid, nullptr, WNOHANG) != m_Pid) {
    if (Clock::now() >= deadline) {
      ::kill(m_Pid, SIGKILL);
      ::waitpid(m_Pid, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  m_Pid = -1;
}

bool XServer::Start(std::string* why, const std::vector<std::string>& extra_args) {
  if (!HaveProgram("Xvfb")) {
    *why = "Xvfb is not installed (scripts/install-deps.sh installs it)";
    return false;
  }
  // Two X servers that start at once may pick the same free display, and the one
  // that then loses its lock file ends at once: such a start is tried again.
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    if (TryStart(why, extra_args)) return true;
    m_Server.Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(50 * (attempt + 1)));
  }
  return false;
}

bool XServer::TryStart(std::string* why, const std::vector<std::string>& extra_args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    *why = "no pipe";
    return false;
  }
  std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1024x768x24"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  const bool spawned = m_Server.Spawn(args, {}, fds[1]);
  ::close(fds[1]);
  // Xvfb writes the display's number and a line end once it serves.
  std::string number;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (spawned && Clock::now() < deadline && number.find('\n') == std::string::npos) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char c[16];
    const ssize_t n = ::read(fds[0], c, sizeof c);
    if (n <= 0) break;
    number.append(c, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (number.find('\n') == std::string::npos) {
    *why = "Xvfb did not start";
    return false;
  }
  m_Display = ":" + number.substr(0, number.find('\n'));
  return true;
}

bool XServer::StartWindowManager() {
  if (m_Display.empty() || !HaveProgram("openbox") || !m_Wm.Spawn({"openbox"}, {{"DISPLAY", m_Display}})) return false;
  if (!HaveProgram("xprop")) return false;
  const std::string check = "DISPLAY=" + m_Display +
                            " timeout 5 xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'";
  const auto deadline = Clock::now() + std::chrono::seconds(15);
  while (Clock::now() < deadline) {
    if (std::system(check.c_str()) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace kvr_test
