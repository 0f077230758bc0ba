#include "tests/support/x_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace kvr_test {

using Clock = std::chrono::steady_clock;

bool HaveProgram(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

std::string CommandOutput(const std::string& command, int seconds, bool with_errors) {
  std::string out;
  const std::string line = "timeout " + std::to_string(seconds) + " " + command + (with_errors ? " 2>&1" : " 2>/dev/null");
  FILE* pipe = ::popen(line.c_str(), "r");
  if (!pipe) return out;
  char buffer[512];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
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

// Runs a shell command, bounded to 5 s; its output, errors included.
std::string Output(const std::string& command) { return CommandOutput(command, 5, true); }

// A file's text, "" when it cannot be read.
std::string FileText(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

bool ChildProcess::Spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                         int fd3, const std::string& output) {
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
  const std::string output_path = output.empty() ? "/dev/null" : output;

  // Everything is made before the fork: the child runs only system calls.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // The child ends with this process, also when it is killed or crashes and no
    // destructor runs: a test that dies leaves no X server behind.
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) ::_exit(127);
    const int out = ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(127);
    if (fd3 != -1) {
      if (fd3 == 3 ? ::fcntl(3, F_SETFD, 0) != 0 : ::dup2(fd3, 3) < 0) ::_exit(127);
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  m_Pid = pid;
  return true;
}

bool ChildProcess::Running() const {
  if (m_Pid <= 0) return false;
  // A process that ended but was not waited for is a zombie ("Z") in its stat line.
  std::ifstream stat("/proc/" + std::to_string(m_Pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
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
  // A server that could not take its number (one runs there already, where the
  // process has no network namespace of its own) is tried again on another.
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    if (TryStart(why, extra_args, attempt)) return true;
    m_Server.Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(50 * (attempt + 1)));
  }
  return false;
}

bool XServer::TryStart(std::string* why, const std::vector<std::string>& extra_args, int attempt) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    *why = "no pipe";
    return false;
  }
  // The display's number is the test process's id (no two running processes share
  // one), past every possible id on a later attempt. Xvfb names files in the shared
  // /tmp and /var/lib/xkb after it (its lock file and the keyboard map it compiles
  // while it starts, "server-<N>.xkm"): two servers on one number, in two network
  // namespaces, take each other's keyboard map, and one of them ends with "Failed to
  // activate virtual core keyboard".
  // "-nolisten unix": the abstract socket alone, no socket file in /tmp/.X11-unix.
  // "-noreset": the server does not start over when its last client goes (a start
  // over compiles the keyboard map again, and clears the root window's properties,
  // the mark among them).
  const long number_wanted = static_cast<long>(::getpid()) + attempt * kPidLimit;
  std::vector<std::string> args = {"Xvfb",     ":" + std::to_string(number_wanted),
                                   "-displayfd", "3",
                                   "-nolisten", "tcp",
                                   "-nolisten", "unix",
                                   "-noreset",  "-screen",
                                   "0",         "1024x768x24"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  m_ServerLog = "xvfb-" + std::to_string(::getpid()) + "-" + std::to_string(attempt) + ".log";
  const bool spawned = m_Server.Spawn(args, {}, fds[1], m_ServerLog);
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
    *why = "Xvfb did not start: " + FileText(m_ServerLog);
    return false;
  }
  m_Display = ":" + number.substr(0, number.find('\n'));
  // The mark that tells this server from any other.
  m_Mark.clear();
  if (HaveProgram("xprop")) {
    const std::string mark = "Xvfb pid " + std::to_string(m_Server.pid());
    const std::string set = "DISPLAY=" + m_Display + " timeout 5 xprop -root -f _KVR_TEST_X_SERVER 8s -set " +
                            "_KVR_TEST_X_SERVER '" + mark + "' >/dev/null 2>&1";
    if (std::system(set.c_str()) == 0) m_Mark = mark;
  }
  return true;
}

bool XServer::StartWindowManager() {
  if (m_Display.empty() || !HaveProgram("openbox") || !HaveProgram("xprop")) return false;
  m_WmLog = "openbox-" + std::to_string(::getpid()) + "-" + std::to_string(m_Server.pid()) + ".log";
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    if (TryStartWindowManager()) return true;
    m_Wm.Stop();
  }
  return false;
}

bool XServer::TryStartWindowManager() {
  if (!m_Wm.Spawn({"openbox"}, {{"DISPLAY", m_Display}}, -1, m_WmLog)) return false;
  const std::string check = "DISPLAY=" + m_Display +
                            " timeout 5 xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'";
  const auto deadline = Clock::now() + std::chrono::seconds(15);
  while (Clock::now() < deadline && m_Wm.Running()) {
    if (std::system(check.c_str()) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

std::string XServer::Describe() const {
  if (m_Display.empty()) return "no X server\n";
  const std::string x = "env DISPLAY=" + m_Display + " ";
  std::ostringstream out;
  std::string mark = Output(x + "xprop -root _KVR_TEST_X_SERVER");
  while (!mark.empty() && mark.back() == '\n') mark.pop_back();
  out << "display " << m_Display << " (this case's X server: " << (m_Mark.empty() ? "unmarked" : m_Mark)
      << ") reaches: " << mark << "\n";
  out << "focus: " << Output(x + "xdotool getwindowfocus getwindowname");
  out << "active window: " << Output(x + "xdotool getactivewindow getwindowname");
  out << "windows:\n" << Output(x + "xwininfo -root -tree");
  out << "X server: " << (m_Server.Running() ? "runs" : "ENDED") << "; its output (" << m_ServerLog << "):\n"
      << FileText(m_ServerLog);
  out << "window manager: " << (m_Wm.pid() <= 0 ? "not started" : m_Wm.Running() ? "runs" : "ENDED") << "\n";
  if (!m_WmLog.empty()) out << "its output (" << m_WmLog << "):\n" << FileText(m_WmLog);
  return out.str();
}

}  // namespace kvr_test
