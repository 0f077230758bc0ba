/*
 * Runs the end-to-end tests' server binary as a child process in scratch folders and talks to it
 * as a POS over loopback TCP. ServerRig ties the parts together: Prepare makes the home and work
 * folders and a test PKI, starts the simulated gateway, stores parameters, picks ports and builds
 * the environment; only then can Start launch a ServerProcess and wait for its client port; Pos
 * then connects and logs in. PosConnection keeps bytes read past a frame's ETX in one pending
 * buffer that ReadFrame and Closed both use, and Login must come before SendRequest because it
 * sets the server key. Secrets go to a per-process file in the log archive folder, into which
 * ServerProcess also copies the server's logs when it is destroyed.
 */
#include "tests/e2e/e2e_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/params/param_settings.h"
#include "platform/fs/files.h"
#include "platform/fs/profile.h"
#include "tests/support/temp_folder.h"
#include "tools/pos-client/hex.h"
#include "tools/pos-client/reply_frame.h"

extern char** environ;

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at zero, so poll never gets a negative (endless) timeout and 0 means the deadline has
// passed.
int MsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// A connection to 127.0.0.1:port, from the dotted IPv4 address source ("": the
// system's choice).
bool TryConnect(int port, int* fd_out, const std::string& source = std::string()) {
  // SOCK_CLOEXEC keeps a server started by fork and execve from holding the test's sockets open.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Binding first sets the peer address the server sees; bind fails when the address is not on a
  // local interface, and the call then returns false.
  if (!source.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return false;
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return false;
  }
  *fd_out = fd;
  return true;
}

// The text between the first `open` and the next `close` after it, or "".
std::string Between(const std::string& text, char open, char close) {
  // For example, Between("a" DC1 "AB" DC2 "c", DC1, DC2) gives "AB"; this is how key blocks are
  // cut out of envelopes.
  const size_t start = text.find(open);
  if (start == std::string::npos) return std::string();
  const size_t end = text.find(close, start + 1);
  if (end == std::string::npos) return std::string();
  return text.substr(start + 1, end - start - 1);
}

// A folder name for one server's logs: the test that ran it, the process, a count.
std::string ArchiveLabel() {
  // The count keeps labels unique when one test runs several servers, such as "Suite.Name.<pid>.1"
  // and then ".2".
  static std::atomic<int> count{0};
  std::string label = "server";
  if (const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
    label = std::string(info->test_suite_name()) + "." + info->name();
  }
  // A '/' from a parameterized test's name would otherwise make nested folders.
  for (char& c : label) {
    if (c == '/' || c == ' ') c = '_';
  }
  return label + "." + std::to_string(::getpid()) + "." + std::to_string(++count);
}

// Function statics: SetLogArchiveFolder runs during the static start-up of the test
// binaries.
struct ArchiveSetting {
  std::mutex mutex;
  std::string folder;  // guarded by mutex
};
ArchiveSetting& Archive() {
  static ArchiveSetting setting;
  return setting;
}

}  // namespace

void SetLogArchiveFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(Archive().mutex);
  Archive().folder = folder;
}

std::string LogArchiveFolder() {
  // The environment variable wins over the folder set in code.
  const char* folder = std::getenv("KVR_E2E_LOG_ARCHIVE");
  if (folder && *folder) return folder;
  std::lock_guard<std::mutex> lock(Archive().mutex);
  return Archive().folder;
}

void RecordSecret(const std::string& kind, const std::string& value) {
  const std::string folder = LogArchiveFolder();
  // Without an archive folder nothing is recorded; empty values are skipped.
  if (folder.empty() || value.empty()) return;
  // Serializes appends from the main thread and from lane threads such as LaneSales.
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  // One file per process, appended in binary so control and NUL bytes are written as they are;
  // each line is kind, a tab, then the value.
  std::ofstream out(folder + "/secrets-" + std::to_string(::getpid()) + ".txt", std::ios::app | std::ios::binary);
  out << kind << '\t' << value << '\n';
}

void RecordCardSecrets(const std::vector<pos_client::TStreamItem>& items) {
  for (const pos_client::TStreamItem& item : items) {
    // "track2" and "Track2 " hold a track all the same.
    std::string name = item.name;
    // An all-blank name becomes empty here; the next erase then gets npos + 1, which is 0, and
    // leaves it empty.
    name.erase(0, name.find_first_not_of(" \t"));
    name.erase(name.find_last_not_of(" \t") + 1);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "track2") {
      RecordSecret("track", item.value);
      // The PAN is the track up to '='; without '=' the whole value is recorded.
      RecordSecret("pan", item.value.substr(0, item.value.find('=')));
    } else if (name == "track1") {
      RecordSecret("track", item.value);
      // The PAN runs from the first digit up to the next '^', so "B4111^X" gives "4111".
      const size_t start = item.value.find_first_of("0123456789");
      if (start != std::string::npos) {
        RecordSecret("pan", item.value.substr(start, item.value.find('^', start) - start));
      }
    } else if (name == "acctno") {
      RecordSecret("pan", item.value);
    }
  }
}

ScratchFolder::ScratchFolder() {
  // mkdtemp fills in the Xs; on failure path_ stays empty, which Prepare asserts against.
  std::string tmpl = kvr_test::TempPath("kvr_e2e_XXXXXX");
  if (mkdtemp(tmpl.data())) path_ = tmpl;
}

ScratchFolder::~ScratchFolder() {
  // Setting KVR_E2E_KEEP, or keep_, leaves the folder for inspection.
  if (!path_.empty() && !keep_ && !std::getenv("KVR_E2E_KEEP")) std::system(("rm -rf '" + path_ + "'").c_str());
}

// A last check after the deadline counts a condition that came true during the final sleep; with
// wait_ms 0, done runs once.
bool WaitFor(int wait_ms, const std::function<bool()>& done, int poll_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
  }
  return done();
}

// Expects two digits after the dot: "12.34" gives 12 * 100 + 34 = 1234.
int64_t Cents(const std::string& amount) {
  const size_t dot = amount.find('.');
  return std::stoll(amount.substr(0, dot)) * 100 + std::stoll(amount.substr(dot + 1));
}

void HoldFirstAnswer(elavon_sim::GatewayServer& gateway, int delay_ms) {
  elavon_sim::GatewayFaults slow;
  slow.answer_delay_ms = delay_ms;
  slow.answer_fault_requests = 1;
  gateway.SetFaults(slow);
}

// Binding port 0 lets the kernel choose a free port; the socket is closed before returning so the
// server can bind that port itself.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

namespace {

// The variables that place the user's files and temporary files, which the test main
// points into the test's scratch folder: a server keeps them (unless env() gives its own), also in a
// service's clean environment, so that it never reaches the files of the user who
// runs the tests.
bool IsUserFolderVariable(const std::string& name) {
  static const char* const kNames[] = {"HOME",           "KVR_HOME",       "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                                       "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR", "TMPDIR"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

}  // namespace

// The server's stdout and stderr go to work/server.out unless a file is given.
ServerProcess::ServerProcess(std::string binary, std::string work_folder, std::map<std::string, std::string> env,
                             std::string output_file)
    : binary_(std::move(binary)),
      work_(std::move(work_folder)),
      output_(output_file.empty() ? work_ + "/server.out" : std::move(output_file)),
      env_(std::move(env)) {}

ServerProcess::~ServerProcess() {
  // SIGTERM with up to 30 s to end, then SIGKILL and a reap, so no child outlives the object.
  if (pid_ > 0 && !Stop(30000)) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // Kept for the log scan before the scratch folder goes.
  const std::string archive = LogArchiveFolder();
  const std::filesystem::path logs = std::filesystem::path(work_) / "QUILLON_LOGS";
  std::error_code error;
  // Logs are copied only for a server that was started and only when an archive folder is set;
  // copy errors are ignored.
  if (started_ && !archive.empty() && std::filesystem::is_directory(logs, error)) {
    const std::filesystem::path target = std::filesystem::path(archive) / ArchiveLabel();
    std::filesystem::create_directories(target, error);
    std::filesystem::copy(logs, target, std::filesystem::copy_options::recursive, error);
  }
}

bool ServerProcess::Start(int client_port, int wait_ms, std::vector<std::string> args) {
  std::vector<std::string> environment;
  // Inherited variables come first, skipping names that env_ sets, then env_ follows, so env_
  // always wins; with inherit_only_ set, only the listed names and the user folder variables pass.
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (inherit_only_ && std::find(inherit_only_->begin(), inherit_only_->end(), name) == inherit_only_->end() &&
        !IsUserFolderVariable(name)) {
      continue;
    }
    if (env_.count(name) == 0) environment.push_back(entry);
  }
  for (const auto& [name, value] : env_) environment.push_back(name + "=" + value);
  std::vector<char*> envp;
  // These pointers point into environment and argv_text, which outlive the fork in this frame.
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text = {binary_};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Everything is made before the fork: the child runs only system calls. It takes
  // the umask and the core-file limit asked for, and ends with the test process (a
  // test killed or crashed leaves no server behind; the tests drive their servers
  // from their main thread).
  const pid_t parent = ::getpid();
  // A negative umask_ or core_limit_ leaves the child's setting as inherited.
  const mode_t mask = static_cast<mode_t>(umask_);
  const bool set_mask = umask_ >= 0;
  rlimit core {};
  const bool set_core = core_limit_ >= 0 && ::getrlimit(RLIMIT_CORE, &core) == 0;
  if (set_core) core.rlim_cur = static_cast<rlim_t>(core_limit_);
  const pid_t pid = ::fork();
  if (pid < 0) {
    pid_ = -1;
    return false;
  }
  if (pid == 0) {
    // The parent-death signal kills the server if the test process dies; checking getppid catches
    // a parent that died before prctl took effect.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
    if (::chdir(work_.c_str()) != 0) ::_exit(127);
    if (set_mask) ::umask(mask);
    // Truncated at each start, so Output shows only the latest run.
    const int out = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(127);
    // If open returned 1 or 2, that descriptor is now stdout or stderr and must stay open.
    if (out > 2) ::close(out);
    if (set_core && ::setrlimit(RLIMIT_CORE, &core) != 0) ::_exit(127);
    ::execve(binary_.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  pid_ = pid;
  started_ = true;
  const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
  // Polls every 50 ms until the client port accepts; an early exit of the child stores its status
  // and fails, and a timeout fails with pid_ kept, so Stop or the destructor still ends the
  // process.
  while (MsLeft(deadline) > 0) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      end_status_ = status;
      return false;
    }
    int fd = -1;
    if (TryConnect(client_port, &fd)) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool ServerProcess::Stop(int wait_ms, int* status) {
  // With no running child there is nothing to stop, which counts as success.
  if (pid_ <= 0) return true;
  ::kill(pid_, SIGTERM);
  return WaitForExit(wait_ms, status);
}

bool ServerProcess::WaitForExit(int wait_ms, int* status) {
  if (pid_ <= 0) return true;
  const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
  while (MsLeft(deadline) > 0) {
    int s = 0;
    // WNOHANG polling every 20 ms; on timeout pid_ is kept so the caller can still kill the
    // process.
    if (::waitpid(pid_, &s, WNOHANG) == pid_) {
      if (status) *status = s;
      end_status_ = s;
      pid_ = -1;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string TodaysLogName(const char* suffix) {
  const std::time_t now = std::time(nullptr);
  struct tm t {};
  localtime_r(&now, &t);
  char name[64];
  // KVR, a two-digit month, a two-digit day, a four-digit year, then the suffix; tm_mon counts
  // from 0 and tm_year from 1900. Local time is used, so a run across midnight reads the new day's
  // file.
  std::snprintf(name, sizeof name, "KVR%02d%02d%04d%s.log", t.tm_mon + 1, t.tm_mday, t.tm_year + 1900, suffix);
  return name;
}

std::string ReadLogFile(const std::string& path) {
  std::string raw, out;
  platform::fs::ReadFile(path, &raw);
  for (size_t i = 0; i < raw.size(); ++i) {
    // Only a CR right before LF is dropped; a lone CR stays.
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    out.push_back(raw[i]);
  }
  return out;
}

std::vector<pos_client::TStreamItem> CreditSale(const std::string& amount) {
  // All the IDs are fixed, so tests vary the amount to tell sales apart.
  return {{"TStream", "Transaction"}, {"ClientID", "0005"},   {"MerchantID", "1234"},
          {"InvoiceNo", "INV1"},      {"RefNo", "REF1"},       {"TranType", "Credit"},
          {"TranCode", "Sale"},       {"Track2", kTestTrack2}, {"Purchase", amount}};
}

bool StoreParameters(const std::string& home, const std::vector<std::pair<int, std::string>>& values) {
  // Starts from defaults; each given number keeps its format and name and takes the new value, and
  // a later value for the same number replaces an earlier one.
  CParamSettings settings;
  settings.ResetToDefaults();
  CParamMap params = settings.GetParams();
  for (const auto& [number, value] : values) {
    CParamEntry entry;
    params.Lookup(number, &entry);
    params.SetAt(number, CParamEntry(entry.GetFormat(), entry.GetName(), value));
  }
  settings.SetParams(params);
  platform::fs::Profile profile(home + "/profile");
  return profile.WriteString("Settings", "ParamSettings", settings.Serialize());
}

std::string ServerProcess::LogText() const { return ReadLogFile(work_ + "/QUILLON_LOGS/" + TodaysLogName()); }

std::string ServerProcess::Output() const {
  std::string text;
  platform::fs::ReadFile(output_, &text);
  return text;
}

PosConnection::~PosConnection() { Close(); }

void PosConnection::Close() {
  // Safe to call twice: fd_ is set to -1 after closing.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool PosConnection::Connect(int port, int wait_ms, const std::string& source) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
  while (MsLeft(deadline) > 0) {
    // Retries every 20 ms, since the server may not be listening yet.
    if (TryConnect(port, &fd_, source)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool PosConnection::Send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE in the test;
    // partial sends are looped.
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool PosConnection::ReadFrame(int wait_ms, std::string* frame) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    // Frames end at ETX (0x03); bytes after it stay in pending_ for the next call.
    const size_t etx = pending_.find('\x03');
    if (etx != std::string::npos) {
      *frame = pending_.substr(0, etx + 1);
      pending_.erase(0, etx + 1);
      return true;
    }
    const int left = MsLeft(deadline);
    if (left == 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    // End of stream or an error fails, and any partial frame stays in pending_.
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<size_t>(n));
  }
}

bool PosConnection::Closed(int wait_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    // With wait_ms 0 this checks once without waiting; a timeout means still open, and incoming
    // data is buffered rather than lost.
    if (::poll(&p, 1, MsLeft(deadline)) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    // A receive error counts as closed, the same as end of stream.
    if (n <= 0) return true;
    pending_.append(buffer, static_cast<size_t>(n));
  }
}

bool PosConnection::Login(const std::string& marker, std::string* failure) {
  std::string frame, document;
  // Each comma expression stores the reason and returns false.
  if (!ReadFrame(10000, &frame)) return *failure = "no greeting", false;
  bool encrypted = false;
  pos_client::ReplyFrame parsed;
  if (pos_client::ParseReplyFrame(frame, &parsed) != pos_client::Status::kOk) return *failure = "bad greeting", false;
  pos_client::Notice notice;
  if (pos_client::ParseNotice(parsed.payload, &notice) != pos_client::Status::kOk) {
    return *failure = "greeting without a notice", false;
  }
  pos_client::Greeting greeting;
  if (pos_client::ParseGreeting(notice.text, &greeting) != pos_client::Status::kOk) {
    return *failure = "unreadable greeting: " + notice.text, false;
  }
  // server_key_ is set only here; SendRequest and the tests' BuildRequest calls need it.
  if (pos_client::ServerPublicKey::FromHex(greeting.public_key_hex, &server_key_) != pos_client::Status::kOk) {
    return *failure = "bad public key", false;
  }
  pos_client::LoginOptions options;
  options.marker = marker;
  pos_client::LoginMessage login;
  if (pos_client::BuildLogin(greeting, options, &login) != pos_client::Status::kOk) return *failure = "login", false;
  // The challenge and key blocks are recorded so a later log scan can check that none of them
  // reached the logs.
  RecordSecret("challenge", pos_client::ToHex(greeting.challenge));
  RecordSecret("keyblock", Between(login.wire, '\x11', '\x12'));  // the check block
  RecordSecret("keyblock", pos_client::ToHex(login.check_bytes));  // the session text given back
  if (!Send(login.wire)) return *failure = "send login", false;
  if (!ReadFrame(10000, &frame)) return *failure = "no login answer", false;
  (void)encrypted;
  if (pos_client::ParseReplyFrame(frame, &parsed) != pos_client::Status::kOk ||
      pos_client::ParseNotice(parsed.payload, &notice) != pos_client::Status::kOk) {
    return *failure = "bad login answer", false;
  }
  // The login counts only if the answer's notice matches the check bytes that were sent.
  if (!pos_client::IsLoginVerified(notice, login.check_bytes)) {
    return *failure = "login refused: " + std::to_string(notice.code) + " " + notice.text, false;
  }
  return true;
}

bool PosConnection::SendRequest(const std::vector<pos_client::TStreamItem>& items, pos_client::Cipher cipher,
                                pos_client::Request* request, std::string* failure) {
  std::string tstream;
  if (pos_client::JoinTStream(items, &tstream) != pos_client::Status::kOk) return *failure = "items", false;
  pos_client::RequestOptions options;
  options.cipher = cipher;
  options.user_trace_data = "e2e";
  if (pos_client::BuildRequest(server_key_, tstream, options, request) != pos_client::Status::kOk) {
    return *failure = "build request", false;
  }
  RecordCardSecrets(items);
  // The hex key block between DC1 and DC2.
  RecordSecret("keyblock", Between(request->envelope, '\x11', '\x12'));
  if (!Send(request->WireText())) return *failure = "send request", false;
  return true;
}

bool PosConnection::AwaitReply(const pos_client::Request& request, int wait_ms, std::string* document,
                               bool* encrypted, std::string* failure) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    std::string frame;
    // Each read gets only the time left, so interim notices cannot stretch the total past wait_ms.
    if (!ReadFrame(MsLeft(deadline), &frame)) return *failure = "no reply", false;
    if (pos_client::OpenReply(frame, request.session, document, encrypted) != pos_client::Status::kOk) {
      return *failure = "unreadable reply", false;
    }
    if (Element(*document, "TextResponse").rfind("Queued:", 0) == 0) continue;  // the interim notice
    return true;
  }
}

bool PosConnection::Exchange(const std::vector<pos_client::TStreamItem>& items, pos_client::Cipher cipher,
                             int wait_ms, std::string* document, bool* encrypted, std::string* failure) {
  pos_client::Request request;
  return SendRequest(items, cipher, &request, failure) &&
         AwaitReply(request, wait_ms, document, encrypted, failure);
}

void PosConnection::ShutdownSend() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

// Takes the first occurrence only; a missing element and an empty one both give "".
std::string Element(const std::string& document, const std::string& name) {
  const std::string open = "<" + name + ">", close = "</" + name + ">";
  const size_t start = document.find(open);
  if (start == std::string::npos) return std::string();
  // The close tag is searched from the open tag onward, so an earlier close tag is ignored.
  const size_t end = document.find(close, start);
  if (end == std::string::npos) return std::string();
  return document.substr(start + open.size(), end - start - open.size());
}

ServerRig::ServerRig(ServerRigOptions options) : options_(std::move(options)) {}

// The server stops before the gateway it talks to.
void ServerRig::End() {
  if (server_) server_->Stop(options_.end_wait_ms);
  server_.reset();
  if (gateway_) gateway_->Stop();
  gateway_.reset();
}

void ServerRig::Prepare() {
  // Empty when the scratch folder could not be made.
  ASSERT_FALSE(scratch_.path().empty());
  home_ = scratch_.path() + "/home";
  work_ = scratch_.path() + "/work";
  ASSERT_TRUE(platform::fs::CreateFolder(home_));
  ASSERT_TRUE(platform::fs::CreateFolder(work_));
  std::string error;
  ASSERT_TRUE(elavon_sim::MakeTestPki(scratch_.path() + "/certs", elavon_sim::TestPkiOptions(), &pki_, &error))
      << error;
  if (options_.gateway) {
    elavon_sim::GatewayServerOptions gateway_options;
    gateway_options.cert_file = pki_.cert_file;
    gateway_options.key_file = pki_.key_file;
    gateway_ = std::make_unique<elavon_sim::GatewayServer>(&sim_, gateway_options);
    ASSERT_TRUE(gateway_->Start(&error)) << error;
  }
  if (options_.store_parameters) {
    std::vector<std::pair<int, std::string>> params = {
        {kParmMerchantTerminalId, "123456789012"}, {kParmNumberOfLanes, "4"}, {kParmIpConnectTimeout, "5"}};
    // Extra values come after the defaults here, so for the same number they replace them.
    params.insert(params.end(), options_.extra_parameters.begin(), options_.extra_parameters.end());
    ASSERT_TRUE(StoreParameters(home_, params));
  }
  // Nothing listens on this port, so the configuration service is unreachable and the server uses
  // stored parameters.
  const std::string rvcs = "127.0.0.1:" + std::to_string(FreePort());  // nothing listens there
  port_ = FreePort();
  env_ = {{"KVR_HOME", home_},
          {"KVR_CLIENT_PORT", std::to_string(port_)},
          {"KVR_RVCS_PRIMARY", rvcs},
          {"KVR_RVCS_SECONDARY", rvcs},
          {"SSL_CERT_FILE", pki_.ca_file},
          {"QT_QPA_PLATFORM", "offscreen"}};
  if (gateway_) {
    const std::string gateway = "127.0.0.1:" + std::to_string(gateway_->Port());
    env_["KVR_ELAVON_GATEWAY"] = gateway;
    // With the secondary set, both gateway entries reach the same simulator.
    if (options_.secondary_gateway) env_["KVR_ELAVON_GATEWAY_SECONDARY"] = gateway;
  }
}

ServerProcess& ServerRig::MakeServer() {
  // Resetting first destroys the previous ServerProcess, which stops it and archives its logs,
  // before a new one is made.
  server_.reset();
  server_ = std::make_unique<ServerProcess>(options_.program.empty() ? KVR_SERVER_BINARY : options_.program,
                                            work_, env_, options_.output_file);
  return *server_;
}

void ServerRig::Start(int wait_ms, std::vector<std::string> args) {
  ServerProcess& server = MakeServer();
  // On failure the message includes the server's log and its console output.
  ASSERT_TRUE(server.Start(port_, wait_ms, std::move(args))) << server.LogText() << server.Output();
}

void ServerRig::Stop(int* status) {
  ASSERT_TRUE(server_);
  ASSERT_TRUE(server_->Stop(40000, status)) << "no end within 40 s";
}

void ServerRig::Kill() {
  ASSERT_TRUE(server_ && server_->Running());
  ASSERT_EQ(::kill(server_->pid(), SIGKILL), 0);
  // Stop sends SIGTERM to the killed process and then waits for it.
  server_->Stop(10000);  // reaps it
  server_.reset();
}

std::unique_ptr<PosConnection> ServerRig::Pos() const {
  auto pos = std::make_unique<PosConnection>();
  std::string failure;
  // If Connect fails, failure is still empty and the message says only "login: ".
  if (!pos->Connect(port_, 5000) || !pos->Login("M", &failure)) {
    ADD_FAILURE() << "login: " << failure;
    return nullptr;
  }
  return pos;
}

// "" when no server has been made.
std::string ServerRig::Log() const { return server_ ? server_->LogText() : std::string(); }

}  // namespace e2e
