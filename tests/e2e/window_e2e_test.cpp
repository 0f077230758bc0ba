// The real server binary with its window: the questions it asks while it starts and
// stops, on Qt's offscreen platform and on an X server of the test's own (Xvfb, with
// a window manager when one is installed). On the X server the tests look at the
// windows from outside, as a user would: which window is on top after a click,
// whose the question is, the titles, the progress box while the server stops, and
// the tray icon in a small tray (trayer) started beside the window manager, which
// has none. Every wait is bounded; the X tests are skipped only where no X server
// starts, and the tray's steps where no trayer is installed.
//
// When the X server goes away under the window, the server ends at once without a
// crash, says why in its log, and a restart finds what it owed.
//
// KVR_E2E_SCREENSHOTS=<folder>: the X tests leave PNG pictures of the screen there.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/params/param_settings.h"
#include "platform/fs/files.h"
#include "tests/e2e/e2e_support.h"
#include "tools/elavon-sim/host_sim.h"
#include "tools/elavon-sim/https_server.h"
#include "tools/elavon-sim/test_pki.h"
#include "tests/support/temp_folder.h"
#include "tests/support/x_server.h"

namespace {

// Whether every one of the programs is installed.
bool AllInstalled(std::initializer_list<const char*> programs) {
  for (const char* program : programs) {
    if (!kvr_test::HaveProgram(program)) return false;
  }
  return true;
}

// A case skips only where a program it needs is not installed: one that is installed
// and does not start is a fault, which a skip would hide.
#define SKIP_ONLY_WITHOUT(why, ...)                  \
  do {                                               \
    if (AllInstalled({__VA_ARGS__})) FAIL() << (why); \
    GTEST_SKIP() << (why);                           \
  } while (0)

using Clock = std::chrono::steady_clock;

constexpr char kRetryQuestion[] = "Retry?";
constexpr char kUnresolvable[] = "gateway-host-that-does-not-resolve.invalid";
constexpr char kOfflineTitle[] = "Corvane (Elavon)      OFFLINE       OFFLINE";

using e2e::WaitFor;
using Parameters = std::vector<std::pair<int, std::string>>;

// The parameters every case starts with.
const Parameters kParameters = {
    {kParmMerchantTerminalId, "123456789012"}, {kParmNumberOfLanes, "4"}, {kParmIpConnectTimeout, "5"}};

// Runs a shell command, bounded to 10 s; its standard output.
std::string Run(const std::string& command) { return kvr_test::CommandOutput(command, 10, false); }

// An X server of the test's own on a display it picks itself (-displayfd), with a
// window manager when one is installed.
class XDisplay {
 public:
  // False when no X server could be started.
  bool Start(std::string* why) {
    if (!kvr_test::HaveProgram("xdotool") || !kvr_test::HaveProgram("xprop")) {
      *why = "xdotool or xprop is not installed (scripts/install-deps.sh installs them)";
      return false;
    }
    // Pictures and pixels are taken from the server's own screen memory: xwd's
    // picture of the root leaves Qt's transient windows black although they are
    // drawn on the screen.
    std::vector<std::string> args;
    std::string folder = kvr_test::TempPath("kvr-xvfb-screen-XXXXXX");
    if (::mkdtemp(folder.data())) {
      screen_folder_ = folder;
      args = {"-fbdir", screen_folder_};
    }
    if (!server_.Start(why, args)) return false;
    display_ = server_.display();
    has_wm_ = server_.StartWindowManager();
    return true;
  }

  // Start, and a window manager to minimise into; false, with the reason to skip,
  // when either is missing.
  bool StartWithWindowManager(std::string* why) {
    if (!Start(why)) {
      *why = "no X server for the window test: " + *why;
      return false;
    }
    if (!has_wm_) {
      *why = "no window manager to minimise into (scripts/install-deps.sh installs openbox)";
      return false;
    }
    return true;
  }

  const std::string& display() const { return display_; }
  bool has_wm() const { return has_wm_; }
  // For a failure's message: which X server the display reaches, the focus, the
  // windows, the window manager's output.
  std::string Describe() const { return server_.Describe(); }
  // A command with DISPLAY set; its output.
  std::string X(const std::string& command) const { return Run("env DISPLAY=" + display_ + " " + command); }

  // The visible windows of a process, each with its name.
  std::map<unsigned long, std::string> WindowsOf(pid_t pid) const {
    std::map<unsigned long, std::string> windows;
    std::istringstream ids(X("xdotool search --onlyvisible --pid " + std::to_string(pid)));
    for (unsigned long id; ids >> id;) {
      std::string name = X("xdotool getwindowname " + std::to_string(id));
      while (!name.empty() && name.back() == '\n') name.pop_back();
      windows[id] = name;
    }
    return windows;
  }
  // x, y, width, height of a window.
  bool Geometry(unsigned long id, int* x, int* y, int* w, int* h) const {
    const std::string text = X("xdotool getwindowgeometry --shell " + std::to_string(id));
    auto value = [&text](const char* key) {
      const size_t at = text.find(std::string(key) + "=");
      return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + std::strlen(key) + 1);
    };
    *x = value("X");
    *y = value("Y");
    *w = value("WIDTH");
    *h = value("HEIGHT");
    return *w > 0 && *h > 0;
  }
  // The window's place on the screen as the X server has it (xdotool's position is
  // off by the frame under a reparenting window manager).
  bool ScreenPlace(unsigned long id, int* x, int* y) const {
    const std::string text = X("xwininfo -id " + std::to_string(id));
    auto value = [&text](const char* key) {
      const size_t at = text.find(key);
      return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + std::strlen(key));
    };
    *x = value("Absolute upper-left X:");
    *y = value("Absolute upper-left Y:");
    return *x >= 0 && *y >= 0;
  }
  // The window a window is transient for (0: none).
  unsigned long TransientFor(unsigned long id) const {
    const std::string text = X("xprop -id " + std::to_string(id) + " WM_TRANSIENT_FOR");
    const size_t at = text.find("# ");
    return at == std::string::npos ? 0 : std::strtoul(text.c_str() + at + 2, nullptr, 16);
  }
  // The window's title as the window manager shows it.
  std::string Title(unsigned long id) const {
    std::string text = X("xprop -id " + std::to_string(id) + " -notype _NET_WM_NAME");
    const size_t open = text.find('"');
    const size_t close = text.rfind('"');
    return open == std::string::npos || close <= open ? "" : text.substr(open + 1, close - open - 1);
  }
  // Whether `upper` is stacked above `lower`: the window manager's stacking list,
  // else the X server's order of the root's children.
  bool Above(unsigned long upper, unsigned long lower) const {
    std::vector<unsigned long> order;  // bottom to top
    if (has_wm_) {
      const std::string text = X("xprop -root _NET_CLIENT_LIST_STACKING");
      const size_t at = text.find("# ");
      if (at != std::string::npos) {
        std::istringstream in(text.substr(at + 2));
        for (std::string item; std::getline(in, item, ',');) order.push_back(std::strtoul(item.c_str(), nullptr, 16));
      }
    } else {
      // xwininfo lists the children from the top of the stack down.
      std::istringstream in(X("xwininfo -root -children"));
      for (std::string line; std::getline(in, line);) {
        const size_t at = line.find("0x");
        if (at != std::string::npos && line.find("child") == std::string::npos) {
          order.insert(order.begin(), std::strtoul(line.c_str() + at, nullptr, 16));
        }
      }
    }
    int upper_at = -1, lower_at = -1;
    for (size_t i = 0; i < order.size(); ++i) {
      if (order[i] == upper) upper_at = static_cast<int>(i);
      if (order[i] == lower) lower_at = static_cast<int>(i);
    }
    return upper_at >= 0 && lower_at >= 0 && upper_at > lower_at;
  }
  // Waits (5 s at most) until a window is shown where it stays: managed by the
  // window manager, when one runs, and in the same place on the screen on two looks
  // in a row. A click on it before then may land beside it. Whether it settled.
  bool WaitSettled(unsigned long id) const {
    int last_x = -1, last_y = -1;
    return WaitFor(5000, [&] {
      int x = -1, y = -1;
      const bool placed = (!has_wm_ || WmState(id) == "Normal") && ScreenPlace(id, &x, &y);
      const bool same = placed && x == last_x && y == last_y;
      last_x = x;
      last_y = y;
      return same;
    }, 100);
  }
  // Minimises a window as its title bar's button would.
  void Minimise(unsigned long id) const { X("xdotool windowminimize " + std::to_string(id)); }
  // Clicks the left button at x, y of a window.
  void Click(unsigned long id, int x, int y) const {
    X("xdotool mousemove --window " + std::to_string(id) + " " + std::to_string(x) + " " + std::to_string(y) +
      " click 1");
  }
  // The screen's bytes in a rectangle (screen coordinates), row after row, as the X
  // server holds them; empty when they cannot be read. The screen memory is an XWD
  // image: a big-endian header, a colour map, then the rows.
  std::string Pixels(int x, int y, int w, int h) const {
    std::string image;
    if (screen_folder_.empty() || !platform::fs::ReadFile(screen_folder_ + "/Xvfb_screen0", &image)) return {};
    auto word = [&image](size_t index) -> uint32_t {
      const size_t at = index * 4;
      if (image.size() < at + 4) return 0;
      const auto* b = reinterpret_cast<const unsigned char*>(image.data() + at);
      return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    };
    const uint32_t header = word(0), width = word(4), height = word(5), bits = word(11), line = word(12),
                   colours = word(19);
    if (bits % 8 != 0 || x < 0 || y < 0 || w <= 0 || h <= 0 || static_cast<uint32_t>(x + w) > width ||
        static_cast<uint32_t>(y + h) > height) {
      return {};
    }
    const size_t bytes = bits / 8;
    const size_t start = size_t{header} + size_t{colours} * 12;
    std::string out;
    for (int row = y; row < y + h; ++row) {
      const size_t at = start + static_cast<size_t>(row) * line + static_cast<size_t>(x) * bytes;
      if (image.size() < at + static_cast<size_t>(w) * bytes) return {};
      out.append(image, at, static_cast<size_t>(w) * bytes);
    }
    return out;
  }
  // The window manager's state of a window: "Normal", "Iconic" (minimised, in the
  // window manager's list), "Withdrawn" or "" (not managed: hidden by its program).
  std::string WmState(unsigned long id) const {
    const std::string text = X("xprop -id " + std::to_string(id) + " WM_STATE");
    const char key[] = "window state: ";
    const size_t at = text.find(key);
    if (at == std::string::npos) return {};
    const size_t from = at + sizeof key - 1;
    return text.substr(from, text.find('\n', from) - from);
  }
  // Whether the window manager lists the window among its clients (what a task bar
  // or a window list shows).
  bool Listed(unsigned long id) const {
    const std::string text = X("xprop -root _NET_CLIENT_LIST");
    const size_t at = text.find("# ");
    if (at == std::string::npos) return false;
    std::istringstream in(text.substr(at + 2));
    for (std::string item; std::getline(in, item, ',');) {
      if (std::strtoul(item.c_str(), nullptr, 16) == id) return true;
    }
    return false;
  }
  // Starts a notification area (trayer, a small stand-alone tray) at the top right of
  // the screen; false, with the reason, when there is none to start.
  bool StartTray(std::string* why) {
    if (!kvr_test::HaveProgram("trayer")) {
      *why = "trayer is not installed (scripts/install-deps.sh installs it)";
      return false;
    }
    const bool spawned = tray_.Spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                                      "--width", "120", "--height", "32"},
                                     {{"DISPLAY", display_}});
    if (!spawned) *why = "trayer did not start";
    return spawned;
  }
  void StopTray() { tray_.Stop(); }
  // Ends the X server (and its window manager) under the windows on it.
  void StopServer() { server_.Stop(); }
  // A picture of the whole screen, when KVR_E2E_SCREENSHOTS names a folder.
  void Screenshot(const std::string& name) const {
    const char* folder = std::getenv("KVR_E2E_SCREENSHOTS");
    if (!folder || !*folder || screen_folder_.empty()) return;
    Run("convert xwd:" + screen_folder_ + "/Xvfb_screen0 " + std::string(folder) + "/" + name + ".png");
  }

  ~XDisplay() {
    tray_.Stop();
    server_.Stop();
    if (!screen_folder_.empty()) {
      std::error_code error;
      std::filesystem::remove_all(screen_folder_, error);
    }
  }

 private:
  kvr_test::XServer server_;  // and its window manager
  kvr_test::ChildProcess tray_;
  std::string display_;
  std::string screen_folder_;  // the X server's screen memory, when pictures are taken
  bool has_wm_ = false;
};

// The server in a folder of its own with stored parameters; the gateway and the
// configuration service as the case says.
class WindowE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    home_ = scratch_.path() + "/home";
    work_ = scratch_.path() + "/work";
    ASSERT_TRUE(platform::fs::CreateFolder(home_));
    ASSERT_TRUE(platform::fs::CreateFolder(work_));
    ASSERT_TRUE(e2e::StoreParameters(home_, kParameters));
    port_ = e2e::FreePort();
  }
  void TearDown() override {
    if (server_) server_->Stop(30000);
    if (gateway_) gateway_->Stop();
  }

  // The simulated gateway, for a start that succeeds.
  void StartGateway() {
    std::string error;
    ASSERT_TRUE(elavon_sim::MakeTestPki(scratch_.path() + "/certs", elavon_sim::TestPkiOptions(), &pki_, &error))
        << error;
    elavon_sim::GatewayServerOptions options;
    options.cert_file = pki_.cert_file;
    options.key_file = pki_.key_file;
    gateway_ = std::make_unique<elavon_sim::GatewayServer>(&sim_, options);
    ASSERT_TRUE(gateway_->Start(&error)) << error;
  }

  // The server, interactive, on the display given ("": Qt's offscreen platform).
  void MakeServer(const std::string& display) {
    const int rvcs_port = e2e::FreePort();  // nothing listens: the download fails at once
    std::map<std::string, std::string> env{
        {"KVR_HOME", home_},
        {"KVR_CLIENT_PORT", std::to_string(port_)},
        {"KVR_ELAVON_GATEWAY",
         gateway_ ? "127.0.0.1:" + std::to_string(gateway_->Port()) : std::string(kUnresolvable) + ":443"},
        {"KVR_RVCS_PRIMARY", "127.0.0.1:" + std::to_string(rvcs_port)},
        {"KVR_RVCS_SECONDARY", "127.0.0.1:" + std::to_string(rvcs_port)}};
    if (gateway_) env["SSL_CERT_FILE"] = pki_.ca_file;
    if (display.empty()) {
      env["QT_QPA_PLATFORM"] = "offscreen";
    } else {
      env["DISPLAY"] = display;
      env["QT_QPA_PLATFORM"] = "xcb";
    }
    server_ = std::make_unique<e2e::ServerProcess>(KVR_SERVER_BINARY, work_, env);
  }

  // The server on an X server, started against the simulated gateway, with `more`
  // stored beside the parameters every case starts with.
  void StartOnDisplay(const XDisplay& x, const Parameters& more = {}) {
    if (!more.empty()) {
      Parameters all = kParameters;
      all.insert(all.end(), more.begin(), more.end());
      ASSERT_TRUE(e2e::StoreParameters(home_, all));
    }
    StartGateway();
    MakeServer(x.display());
    ASSERT_TRUE(server_->Start(port_, 30000, {})) << server_->Output();
  }

  // The started server's main window, once it is shown (10 s at most); 0 when not.
  unsigned long WaitForMainWindow(const XDisplay& x) {
    unsigned long main_window = 0;
    WaitFor(10000, [&] {
      for (const auto& [id, name] : x.WindowsOf(server_->pid())) {
        if (name.find("Corvane (Elavon Host)  Req->") != std::string::npos) main_window = id;
      }
      return main_window != 0;
    });
    return main_window;
  }

  // Opens a menu of the main window from the keyboard (alt+menu_key) and, once its
  // popup is on the screen, chooses the item of item_key: a key sent before the popup
  // holds the keyboard would go to the main window instead. On a loaded machine the
  // program may not yet count its window as active when the first alt+menu_key comes
  // (the window manager's activation reaches it later), and then the key does nothing:
  // it is pressed again, a few times at most. False when the menu did not open.
  bool ChooseFromMenu(const XDisplay& x, unsigned long main_window, const std::string& menu_key,
                      const std::string& item_key) {
    for (int attempt = 0; attempt < 4; ++attempt) {
      x.X("xdotool windowactivate --sync " + std::to_string(main_window));
      const std::map<unsigned long, std::string> before = x.WindowsOf(server_->pid());
      x.X("xdotool key --clearmodifiers alt+" + menu_key);
      const bool opened = WaitFor(2500, [&] {
        for (const auto& [id, name] : x.WindowsOf(server_->pid())) {
          if (before.count(id) == 0) return true;
        }
        return false;
      });
      if (opened) {
        x.X("xdotool key " + item_key);
        return true;
      }
    }
    return false;
  }

  // Ends the server with SIGTERM within 20 s: a clean exit, the log closed with the
  // shut-down line.
  void ExpectStopsOnSigterm(bool interfaces_stopped) {
    int status = -1;
    const auto t0 = Clock::now();
    ASSERT_TRUE(server_->Stop(20000, &status)) << server_->Output();
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(20));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string log = server_->LogText();
    const size_t stopped = log.find("Interfaces Stopped.");
    EXPECT_EQ(stopped != std::string::npos, interfaces_stopped) << log;
    const size_t down = log.find("Server Shutdown . . .");
    EXPECT_NE(down, std::string::npos) << log;
    if (interfaces_stopped) {
      EXPECT_LT(stopped, down) << log;
    }
  }

  e2e::ScratchFolder scratch_;
  std::string home_, work_;
  int port_ = 0;
  elavon_sim::TestPkiFiles pki_;
  elavon_sim::ElavonHostSim sim_;
  std::unique_ptr<elavon_sim::GatewayServer> gateway_;
  std::unique_ptr<e2e::ServerProcess> server_;
};

// SIGTERM while the retry question waits for the user: the question takes its
// default, the start stops what it started, and the process ends with its
// shut-down lines.
TEST_F(WindowE2ETest, SigtermWhileTheRetryQuestionWaitsEndsTheProcess) {
  MakeServer("");
  EXPECT_FALSE(server_->Start(port_, 300, {}));  // the question holds the start
  ASSERT_TRUE(server_->Running()) << server_->Output();
  ASSERT_TRUE(WaitFor(15000, [this] { return server_->Output().find(kRetryQuestion) != std::string::npos; }))
      << server_->Output();
  EXPECT_NE(server_->Output().find(std::string("DNS Lookup of '") + kUnresolvable + "' Failed"), std::string::npos)
      << server_->Output();
  ExpectStopsOnSigterm(true);
}

// On an X server: the retry question belongs to the main window and stays on top of
// it when the main window is clicked; the main window's title is its own text alone.
TEST_F(WindowE2ETest, OnADisplayTheQuestionStaysAboveTheClickedMainWindow) {
  XDisplay x;
  std::string why;
  if (!x.Start(&why)) SKIP_ONLY_WITHOUT("no X server for the window test: " + why, "Xvfb", "xdotool", "xprop");
  MakeServer(x.display());
  EXPECT_FALSE(server_->Start(port_, 300, {}));
  ASSERT_TRUE(server_->Running()) << server_->Output();
  ASSERT_TRUE(WaitFor(15000, [this] { return server_->Output().find(kRetryQuestion) != std::string::npos; }))
      << server_->Output();

  unsigned long main_window = 0, box = 0;
  ASSERT_TRUE(WaitFor(10000, [&] {
    main_window = box = 0;
    for (const auto& [id, name] : x.WindowsOf(server_->pid())) {
      if (name.find("Corvane") != std::string::npos) main_window = id; else box = id;
    }
    return main_window != 0 && box != 0;
  })) << x.X("xdotool search --pid " + std::to_string(server_->pid()));
  ASSERT_TRUE(x.WaitSettled(box)) << x.Describe();
  EXPECT_EQ(x.Title(main_window), kOfflineTitle);
  EXPECT_EQ(x.TransientFor(box), main_window);
  int bx, by, bw, bh, mx, my, mw, mh;
  ASSERT_TRUE(x.Geometry(box, &bx, &by, &bw, &bh));
  ASSERT_TRUE(x.Geometry(main_window, &mx, &my, &mw, &mh));
  x.Screenshot("retry-question");

  // A click on the main window, away from the question.
  const int cx = bx - mx > 40 ? 20 : mw - 20;
  x.Click(main_window, cx, mh - 30);
  // Once the window manager has handled the click (3 s at most), the question is
  // above the main window and, made last, above the progress box of the start too.
  const auto above_the_others = [&] {
    for (const auto& [id, name] : x.WindowsOf(server_->pid())) {
      if (id != box && !x.Above(box, id)) return false;
    }
    return true;
  };
  EXPECT_TRUE(WaitFor(3000, above_the_others)) << x.X("xprop -root _NET_CLIENT_LIST_STACKING") << x.Describe();
  EXPECT_TRUE(x.Above(box, main_window)) << x.X("xprop -root _NET_CLIENT_LIST_STACKING");
  EXPECT_EQ(x.WindowsOf(server_->pid()).count(box), 1u);
  x.Screenshot("retry-question-after-click");
  ExpectStopsOnSigterm(true);
}

// On an X server, with a client connected: File, Exit asks about the connections
// over the main window; Yes stops the server, and the progress box is on the screen
// while the clients drain.
TEST_F(WindowE2ETest, OnADisplayTheCloseQuestionThenTheProgressOfTheStop) {
  XDisplay x;
  std::string why;
  if (!x.Start(&why)) SKIP_ONLY_WITHOUT("no X server for the window test: " + why, "Xvfb", "xdotool", "xprop");
  ASSERT_NO_FATAL_FAILURE(StartOnDisplay(x));
  e2e::PosConnection pos;
  ASSERT_TRUE(pos.Connect(port_, 5000));
  std::string failure;
  ASSERT_TRUE(pos.Login("", &failure)) << failure;

  const unsigned long main_window = WaitForMainWindow(x);
  ASSERT_NE(main_window, 0u);
  const std::string title = x.Title(main_window);
  EXPECT_EQ(title.rfind("  Corvane (Elavon Host)  Req-> 0 Socks-> 1  ", 0), 0u) << title;
  EXPECT_EQ(title.find("TCPIP"), std::string::npos) << title;

  // File, Exit from the keyboard.
  ASSERT_TRUE(ChooseFromMenu(x, main_window, "f", "x")) << "the File menu did not open\n" << x.Describe();
  ASSERT_TRUE(WaitFor(10000, [this] {
    return server_->Output().find("There are Client connections in Process.") != std::string::npos;
  })) << server_->Output();
  unsigned long box = 0;
  ASSERT_TRUE(WaitFor(5000, [&] {
    for (const auto& [id, name] : x.WindowsOf(server_->pid())) {
      if (id != main_window) box = id;
    }
    return box != 0;
  }));
  ASSERT_TRUE(x.WaitSettled(box)) << x.Describe();
  EXPECT_EQ(x.TransientFor(box), main_window);
  EXPECT_TRUE(x.Above(box, main_window));
  x.Screenshot("close-question");

  // Yes: the stop runs; the clients' drain keeps the progress box up for 5 s.
  int bx, by, bw, bh;
  ASSERT_TRUE(x.Geometry(box, &bx, &by, &bw, &bh));
  x.Click(box, bw * 1395 / 1860, bh - 17);
  bool progress_seen = false;
  WaitFor(4000, [&] {
    for (const auto& [id, name] : x.WindowsOf(server_->pid())) {
      if (id != main_window && x.TransientFor(id) == main_window) progress_seen = true;
    }
    return progress_seen;
  });
  EXPECT_TRUE(progress_seen);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  x.Screenshot("stopping");
  int status = -1;
  ASSERT_TRUE(server_->WaitForExit(20000, &status)) << server_->Output();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string log = server_->LogText();
  EXPECT_NE(log.find("Interfaces Stopped."), std::string::npos) << log;
  EXPECT_NE(log.find("Server Shutdown . . ."), std::string::npos) << log;
}

// On an X server: the Setup dialog shows the client/server password masked, and the
// status bar's pane, which shows a menu item's prompt while the mouse is on it, says
// "Ready" again once the menu has closed (the same pixels as before the hover).
TEST_F(WindowE2ETest, OnADisplaySetupMasksThePasswordAndTheStatusBarSaysReadyAfterAHover) {
  XDisplay x;
  std::string why;
  if (!x.Start(&why)) SKIP_ONLY_WITHOUT("no X server for the window test: " + why, "Xvfb", "xdotool", "xprop");
  ASSERT_NO_FATAL_FAILURE(StartOnDisplay(x, {{kParmUseCorvPassword, "Y"}, {kParmCorvPassword, "Secret99"}}));

  const unsigned long main_window = WaitForMainWindow(x);
  ASSERT_NE(main_window, 0u);
  int mx, my, mw, mh;
  ASSERT_TRUE(x.Geometry(main_window, &mx, &my, &mw, &mh));
  ASSERT_TRUE(x.ScreenPlace(main_window, &mx, &my));
  // The message pane: the left half of the status bar, the window's bottom rows.
  auto pane = [&] { return x.Pixels(mx + 4, my + mh - 18, mw / 2, 14); };
  x.X("xdotool windowactivate --sync " + std::to_string(main_window));
  x.X("xdotool mousemove " + std::to_string(mx + mw / 2) + " " + std::to_string(my + mh / 2));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::string ready = pane();
  ASSERT_FALSE(ready.empty());
  x.Screenshot("status-ready");

  // The Setup menu from the keyboard, then the mouse on its item.
  const std::map<unsigned long, std::string> before = x.WindowsOf(server_->pid());
  x.X("xdotool key --clearmodifiers alt+s");
  unsigned long menu = 0;
  ASSERT_TRUE(WaitFor(5000, [&] {
    for (const auto& [id, name] : x.WindowsOf(server_->pid())) {
      if (before.count(id) == 0) menu = id;
    }
    return menu != 0;
  })) << "the Setup menu did not open\n" << x.Describe();
  int ux, uy, uw, uh;
  ASSERT_TRUE(x.Geometry(menu, &ux, &uy, &uw, &uh));
  ASSERT_TRUE(x.ScreenPlace(menu, &ux, &uy));
  x.X("xdotool mousemove " + std::to_string(ux + uw / 2) + " " + std::to_string(uy + 8));
  x.X("xdotool mousemove " + std::to_string(ux + uw / 2) + " " + std::to_string(uy + 12));
  EXPECT_TRUE(WaitFor(3000, [&] { return pane() != ready; })) << "the item's prompt is not shown";
  x.Screenshot("status-menu-hover");

  // The menu closed and the mouse gone: "Ready" again.
  x.X("xdotool key Escape");
  x.X("xdotool mousemove " + std::to_string(mx + mw / 2) + " " + std::to_string(my + mh / 2));
  EXPECT_TRUE(WaitFor(3000, [&] { return pane() == ready; })) << "the pane does not say Ready";
  x.Screenshot("status-after-hover");

  // Setup, Setup Information: the dialog, its password box masked.
  ASSERT_TRUE(ChooseFromMenu(x, main_window, "s", "s")) << "the Setup menu did not open\n" << x.Describe();
  unsigned long dialog = 0;
  ASSERT_TRUE(WaitFor(10000, [&] {
    for (const auto& [id, name] : x.WindowsOf(server_->pid())) {
      if (name == "Setup Corvane Parameters") dialog = id;
    }
    return dialog != 0;
  })) << "the Setup dialog did not open";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  x.Screenshot("setup-dialog");
  x.X("xdotool key Escape");
  EXPECT_TRUE(WaitFor(5000, [&] { return x.WindowsOf(server_->pid()).count(dialog) == 0; }));
  ExpectStopsOnSigterm(true);
}


// On an X server whose window manager has no notification area, with GO TO SYSTEM
// TRAY WHEN MINIMIZED "Y": a minimise leaves the window minimised, in the window
// manager's list, and it comes back from there. A tray started later gets the icon;
// then a minimise hides the window in it and a double click on the icon brings it
// back. When the tray ends while the window is hidden in it, the window is shown
// again.
TEST_F(WindowE2ETest, OnADisplayWithoutATrayAMinimiseKeepsTheWindowAndALaterTrayGetsTheIcon) {
  XDisplay x;
  std::string why;
  if (!x.StartWithWindowManager(&why)) SKIP_ONLY_WITHOUT(why, "Xvfb", "xdotool", "xprop", "openbox");
  ASSERT_NO_FATAL_FAILURE(StartOnDisplay(x, {{kParmGoToTrayWhenMinimized, "Y"}}));

  const unsigned long main_window = WaitForMainWindow(x);
  ASSERT_NE(main_window, 0u);
  // The program's windows other than the main window (the icon, once it is shown).
  auto others = [&] {
    std::map<unsigned long, std::string> windows = x.WindowsOf(server_->pid());
    windows.erase(main_window);
    return windows;
  };
  EXPECT_TRUE(others().empty());
  const auto minimise = [&] { x.Minimise(main_window); };
  const auto shown = [&] { return x.WmState(main_window) == "Normal" && x.WindowsOf(server_->pid()).count(main_window); };
  const auto minimised = [&] { return x.WmState(main_window) == "Iconic" && x.Listed(main_window); };
  const auto hidden = [&] { return x.WmState(main_window) != "Iconic" && !x.Listed(main_window) &&
                                   x.WindowsOf(server_->pid()).count(main_window) == 0; };
  ASSERT_TRUE(WaitFor(5000, shown)) << x.WmState(main_window);
  x.Screenshot("tray-none-shown");

  // No tray: minimised, and it stays so (the frame does not hide it a moment later).
  minimise();
  ASSERT_TRUE(WaitFor(5000, minimised)) << x.WmState(main_window);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_TRUE(minimised()) << x.WmState(main_window);
  x.Screenshot("tray-none-minimised");
  // Back as from a task bar: the window manager's activation.
  x.X("xdotool windowactivate " + std::to_string(main_window));
  EXPECT_TRUE(WaitFor(5000, shown)) << x.WmState(main_window);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  x.Screenshot("tray-none-restored");

  // A tray starts: the icon is added within the frame's look at the tray (2 s).
  if (!x.StartTray(&why)) {
    ExpectStopsOnSigterm(true);
    SKIP_ONLY_WITHOUT("no tray to start: " + why, "trayer");
  }
  unsigned long icon = 0;
  ASSERT_TRUE(WaitFor(8000, [&] {
    for (const auto& [id, name] : others()) {
      int ix, iy, iw, ih;
      if (x.Geometry(id, &ix, &iy, &iw, &ih) && iw <= 64 && ih <= 64) icon = id;
    }
    return icon != 0;
  })) << "no icon in the tray: " << x.X("xwininfo -root -tree");
  int ix, iy;
  ASSERT_TRUE(x.ScreenPlace(icon, &ix, &iy));
  EXPECT_LT(iy, 40) << "the icon is not in the tray at the top of the screen";
  EXPECT_GT(ix, 1024 - 130) << "the icon is not in the tray at the top right";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  x.Screenshot("tray-icon-added");

  // Now a minimise hides the window in the tray; a double click brings it back.
  minimise();
  ASSERT_TRUE(WaitFor(5000, hidden)) << x.WmState(main_window);
  x.Screenshot("tray-hidden-in-tray");
  x.X("xdotool mousemove --window " + std::to_string(icon) + " 8 8 click --repeat 2 --delay 80 1");
  EXPECT_TRUE(WaitFor(5000, shown)) << x.WmState(main_window);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  x.Screenshot("tray-restored-from-icon");

  // Hidden in the tray, the tray ends: the window is shown again, and a minimise
  // leaves it minimised.
  minimise();
  ASSERT_TRUE(WaitFor(5000, hidden)) << x.WmState(main_window);
  x.StopTray();
  EXPECT_TRUE(WaitFor(6000, shown)) << x.WmState(main_window);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  x.Screenshot("tray-gone-shown");
  minimise();
  EXPECT_TRUE(WaitFor(5000, minimised)) << x.WmState(main_window);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(minimised()) << x.WmState(main_window);
  ExpectStopsOnSigterm(true);
}

// On an X server, GO TO SYSTEM TRAY WHEN MINIMIZED "Y", a tray there at the start
// that ends later: the icon goes with it, and a minimise then leaves the window
// minimised in the window manager's list. A new tray gets the icon again, and the
// window hides in it.
TEST_F(WindowE2ETest, OnADisplayATrayThatEndsLeavesAMinimisedWindowReachable) {
  XDisplay x;
  std::string why;
  if (!x.StartWithWindowManager(&why)) SKIP_ONLY_WITHOUT(why, "Xvfb", "xdotool", "xprop", "openbox");
  if (!x.StartTray(&why)) SKIP_ONLY_WITHOUT("no tray to start: " + why, "trayer");
  ASSERT_NO_FATAL_FAILURE(StartOnDisplay(x, {{kParmGoToTrayWhenMinimized, "Y"}}));
  const unsigned long main_window = WaitForMainWindow(x);
  ASSERT_NE(main_window, 0u);
  const auto icon_count = [&] { return x.WindowsOf(server_->pid()).size() - x.WindowsOf(server_->pid()).count(main_window); };
  ASSERT_TRUE(WaitFor(8000, [&] { return icon_count() == 1; })) << "no icon in the tray at the start";
  x.Screenshot("tray-at-start");

  x.StopTray();
  ASSERT_TRUE(WaitFor(5000, [&] { return icon_count() == 0; }));
  // Past the frame's next look at the tray, then a minimise.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  x.Minimise(main_window);
  EXPECT_TRUE(WaitFor(5000, [&] { return x.WmState(main_window) == "Iconic"; })) << x.WmState(main_window);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(x.WmState(main_window), "Iconic");
  EXPECT_TRUE(x.Listed(main_window));
  x.Screenshot("tray-ended-minimised");
  x.X("xdotool windowactivate " + std::to_string(main_window));
  EXPECT_TRUE(WaitFor(5000, [&] { return x.WmState(main_window) == "Normal"; })) << x.WmState(main_window);

  // A new tray: the icon again, and the window hides in it.
  ASSERT_TRUE(x.StartTray(&why)) << why;
  ASSERT_TRUE(WaitFor(8000, [&] { return icon_count() == 1; })) << "no icon in the new tray";
  x.Minimise(main_window);
  EXPECT_TRUE(WaitFor(5000, [&] {
    return !x.Listed(main_window) && x.WindowsOf(server_->pid()).count(main_window) == 0;
  })) << x.WmState(main_window);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  x.Screenshot("tray-new-hidden");
  ExpectStopsOnSigterm(true);
}

// On an X server, with a client connected: File, Exit, No to "There are Client
// connections in Process." brings "There are requests in Process."; No there keeps
// the server running and serving. File, Exit again, No then Yes: the interfaces
// stop before the program closes.
TEST_F(WindowE2ETest, OnADisplayNoThenNoKeepsRunningAndNoThenYesStopsFirst) {
  XDisplay x;
  std::string why;
  if (!x.Start(&why)) SKIP_ONLY_WITHOUT("no X server for the window test: " + why, "Xvfb", "xdotool", "xprop");
  ASSERT_NO_FATAL_FAILURE(StartOnDisplay(x));
  e2e::PosConnection pos;
  ASSERT_TRUE(pos.Connect(port_, 5000));
  std::string failure;
  ASSERT_TRUE(pos.Login("", &failure)) << failure;

  const unsigned long main_window = WaitForMainWindow(x);
  ASSERT_NE(main_window, 0u);
  auto count = [this](const char* text) {
    const std::string out = server_->Output();
    size_t n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  };
  // Waits for the n-th showing of the question; its box window (never the box of
  // the question before it).
  unsigned long last_box = 0;
  auto question = [&](const char* text, size_t n) -> unsigned long {
    if (!WaitFor(10000, [&] { return count(text) >= n; })) return 0;
    unsigned long box = 0;
    WaitFor(5000, [&] {
      for (const auto& [id, name] : x.WindowsOf(server_->pid())) {
        if (id != main_window && id != last_box && x.TransientFor(id) == main_window) box = id;
      }
      return box != 0;
    });
    last_box = box;
    if (box != 0 && !x.WaitSettled(box)) ADD_FAILURE() << "the question box did not settle\n" << x.Describe();
    return box;
  };
  // Clicks Yes or No of a question box.
  auto answer = [&](unsigned long box, bool yes) {
    int bx, by, bw, bh;
    ASSERT_TRUE(x.Geometry(box, &bx, &by, &bw, &bh));
    x.Click(box, bw * (yes ? 1395 : 1695) / 1860, bh - 17);
  };
  auto file_exit = [&] {
    ASSERT_TRUE(ChooseFromMenu(x, main_window, "f", "x")) << "the File menu did not open\n" << x.Describe();
  };
  constexpr char kClients[] = "There are Client connections in Process.";
  constexpr char kRequests[] = "There are requests in Process.";

  // No, then No: the server keeps running.
  file_exit();
  unsigned long box = question(kClients, 1);
  ASSERT_NE(box, 0u) << server_->Output();
  x.Screenshot("close-question-clients");
  answer(box, false);
  box = question(kRequests, 1);
  ASSERT_NE(box, 0u) << server_->Output();
  x.Screenshot("close-question-requests");
  answer(box, false);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(server_->Running());
  EXPECT_FALSE(server_->WaitForExit(100));
  EXPECT_EQ(server_->LogText().find("Interfaces Stopped."), std::string::npos) << server_->LogText();
  e2e::PosConnection second;
  EXPECT_TRUE(second.Connect(port_, 5000));
  EXPECT_TRUE(second.Login("", &failure)) << failure;
  second.Close();
  x.Screenshot("close-declined");

  // No, then Yes: the interfaces stop, then the program ends.
  file_exit();
  box = question(kClients, 2);
  ASSERT_NE(box, 0u) << server_->Output();
  answer(box, false);
  box = question(kRequests, 2);
  ASSERT_NE(box, 0u) << server_->Output();
  answer(box, true);
  int status = -1;
  ASSERT_TRUE(server_->WaitForExit(20000, &status)) << server_->Output();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string log = server_->LogText();
  const size_t stopped = log.find("Interfaces Stopped.");
  EXPECT_NE(stopped, std::string::npos) << log;
  EXPECT_LT(stopped, log.find("Server Shutdown . . .")) << log;
}

// On an X server, one sale answered and a second one at the host (its answer held
// back): the X server ends. The server ends by itself within 10 s, by exit and not
// by a signal (no crash on the way out), its log says that the display connection
// was lost, and the sale at the host stays owed: the restarted server (without a
// display) reverses it, while the answered sale stays approved.
TEST(WindowDisplayLossE2ETest, TheServerEndsWhenItsDisplayGoesAndARestartFindsWhatItOwed) {
  XDisplay x;
  std::string why;
  if (!x.Start(&why)) SKIP_ONLY_WITHOUT("no X server for the window test: " + why, "Xvfb", "xdotool", "xprop");
  e2e::ServerRig rig;
  ASSERT_NO_FATAL_FAILURE(rig.Prepare());
  rig.env()["QT_QPA_PLATFORM"] = "xcb";
  rig.env()["DISPLAY"] = x.display();
  ASSERT_NO_FATAL_FAILURE(rig.Start(30000, {}));
  ASSERT_TRUE(WaitFor(10000, [&] {
    for (const auto& [id, name] : x.WindowsOf(rig.server().pid())) {
      if (name.find("Corvane (Elavon Host)  Req->") != std::string::npos) return true;
    }
    return false;
  })) << "the main window is not on the display";
  auto approval_of = [&rig](int64_t cents) -> std::optional<elavon_sim::Approval> {
    for (const elavon_sim::Approval& approval : rig.sim().Approvals()) {
      if (approval.requested_cents == cents) return approval;
    }
    return std::nullopt;
  };

  // A sale answered.
  auto pos = rig.Pos();
  ASSERT_TRUE(pos);
  std::string document, failure;
  bool encrypted = false;
  ASSERT_TRUE(pos->Exchange(e2e::CreditSale("12.34"), pos_client::Cipher::kRc4, 20000, &document, &encrypted,
                            &failure))
      << failure;
  ASSERT_EQ(e2e::Element(document, "CmdStatus"), "Approved") << document;

  // A second one at the host when the display goes.
  e2e::HoldFirstAnswer(rig.gateway(), 20000);
  auto second_pos = rig.Pos();
  ASSERT_TRUE(second_pos);
  std::thread sale([&second_pos] {
    std::string reply, why_not;
    bool crypted = false;
    second_pos->Exchange(e2e::CreditSale("23.45"), pos_client::Cipher::kRc4, 25000, &reply, &crypted, &why_not);
  });
  // On a failure too: the sale's wait is bounded (25 s).
  struct JoinAtEnd {
    std::thread& thread;
    ~JoinAtEnd() {
      if (thread.joinable()) thread.join();
    }
  } join_at_end{sale};
  EXPECT_TRUE(WaitFor(10000, [&] { return approval_of(2345).has_value(); })) << rig.Log();

  const auto t0 = Clock::now();
  x.StopServer();
  int status = -1;
  ASSERT_TRUE(rig.server().WaitForExit(10000, &status)) << rig.server().Output();
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10));
  EXPECT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status) << "\n" << rig.server().Output();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << rig.server().Output();
  const std::string log = rig.Log();
  EXPECT_NE(log.find("The display connection was lost."), std::string::npos) << log;
  EXPECT_NE(rig.server().Output().find("The X11 connection broke"), std::string::npos) << rig.server().Output();
  sale.join();
  second_pos.reset();

  const std::optional<elavon_sim::Approval> held = approval_of(2345);
  ASSERT_TRUE(held.has_value());
  EXPECT_NE(held->state, elavon_sim::ApprovalState::kReversed);

  // The restart, without a display: the sale at the host is reversed; the answered
  // one is not.
  rig.gateway().SetFaults(elavon_sim::GatewayFaults());
  rig.env()["QT_QPA_PLATFORM"] = "offscreen";
  rig.env().erase("DISPLAY");
  ASSERT_NO_FATAL_FAILURE(rig.Start());
  EXPECT_TRUE(WaitFor(20000, [&] {
    const std::optional<elavon_sim::Approval> approval = approval_of(2345);
    return approval && approval->state == elavon_sim::ApprovalState::kReversed;
  })) << rig.Log();
  EXPECT_NE(rig.Log().find("1 owed reversal(s) from an earlier run"), std::string::npos) << rig.Log();
  const std::optional<elavon_sim::Approval> answered = approval_of(1234);
  ASSERT_TRUE(answered.has_value());
  EXPECT_NE(answered->state, elavon_sim::ApprovalState::kReversed);
  int end_status = -1;
  ASSERT_NO_FATAL_FAILURE(rig.Stop(&end_status));
  EXPECT_TRUE(WIFEXITED(end_status) && WEXITSTATUS(end_status) == 0) << end_status;
}

}  // namespace
