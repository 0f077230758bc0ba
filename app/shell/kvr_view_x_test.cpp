// The traffic view on a real display: an X server of the test's own (Xvfb, with
// openbox when it is installed) and Qt's xcb platform, the main window shown. At 20
// sales a second (40 lines) the list on the screen keeps its newest line on top,
// never more than a step behind, draws a few times a second, and keeps the lines
// the window has always kept. Minimised, it draws nothing and catches up when
// restored. Skipped where no X server starts.
//
// KVR_VIEW_SCREENSHOTS=<folder>: the test leaves PNG pictures of the screen there.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <functional>
#include <vector>

#include <QAbstractItemModel>
#include <QLabel>
#include <QApplication>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QScrollBar>
#include <QTimer>
#include <gtest/gtest.h>

#include "app/qt/qt_driver.h"
#include "app/shell/kvr_app.h"
#include "app/shell/kvr_view.h"
#include "app/shell/lock_indicators.h"
#include "app/shell/main_frame.h"
#include "app/shell/view_test_support.h"
#include "platform/window/window.h"
#include "tests/support/x_server.h"

namespace {

using Clock = std::chrono::steady_clock;

int g_argc = 1;
char g_arg0[] = "kvr_view_x_test";
char* g_argv[] = {g_arg0, nullptr};

// The X server and the application on it: made by the first test that asks, and
// ended once the last test has run (the application first, whose connection would
// otherwise see its server go), whether the tests passed or not.
class Display : public ::testing::Environment {
 public:
  // Whether the display is up; *why says why not.
  bool Up(std::string* why) {
    if (!m_Tried) {
      m_Tried = true;
      if (m_Server.Start(&m_Failure)) {
        ::setenv("DISPLAY", m_Server.display().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        m_Server.StartWindowManager();
        m_Application = std::make_unique<QApplication>(g_argc, g_argv);
        if (QGuiApplication::platformName() != QLatin1String("xcb")) m_Failure = "Qt did not take the xcb platform";
      }
    }
    *why = m_Failure;
    return m_Failure.empty();
  }

  void TearDown() override {
    m_Application.reset();
    m_Server.Stop();
  }

 private:
  bool m_Tried = false;
  std::string m_Failure;
  kvr_test::XServer m_Server;
  std::unique_ptr<QApplication> m_Application;
};

// Registered before main() runs; the framework owns it.
Display* const g_Display = static_cast<Display*>(::testing::AddGlobalTestEnvironment(new Display));

bool DisplayUp(std::string* why) { return g_Display->Up(why); }

// The number in a line "... sale N ..." (-1 for none).
int SaleNumber(const std::string& line) {
  const size_t at = line.find("sale ");
  return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + 5);
}

class ViewOnDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!DisplayUp(&why)) {
      // Skipped only where Xvfb is not installed: one that is and does not start is a fault.
      if (kvr_test::HaveProgram("Xvfb")) FAIL() << "no X server for the view test: " << why;
      GTEST_SKIP() << "no X server for the view test: " << why;
    }
    m_Driver = std::make_unique<app_qt::QtPumpDriver>();
    theApp.m_StartedAsService = false;
    theApp.m_StartedByLauncher = false;
    g_ParametersRetrieved = true;  // no download
    // The interfaces the view starts, all refused at the configuration check: the
    // window stays up and idle, the OFFLINE title on it.
    m_Frame = std::make_unique<CMainFrame>(std::make_unique<view_test::IdleComponents>(false));
    CViewHooks hooks;
    hooks.m_ShowMessage = [](const std::string&, bool, bool) {};
    hooks.m_Ask = [](const std::string&, bool, int default_answer) { return default_answer; };
    m_Frame->View()->SetHooks(hooks);
    m_Frame->resize(720, 480);
    m_Frame->show();
    Pump(500);
  }
  void TearDown() override {
    if (m_Frame) m_Frame->hide();
    m_Frame.reset();
    m_Driver.reset();
    platform::window::ClearQuit();
  }

  void Pump(uint32_t ms) { platform::window::PumpMessagesAndWait({}, ms); }

  // The rows of the list on the screen, top down.
  std::vector<std::string> Rows() const {
    std::vector<std::string> rows;
    const QAbstractItemModel* model = m_Frame->View()->model();
    for (int i = 0; i < model->rowCount(); ++i) rows.push_back(model->index(i, 0).data().toString().toStdString());
    return rows;
  }

  // Adds the two lines of one sale every 50 ms for `sales` sales (20 sales a second),
  // while the window is served; `probe` runs every 100 ms meanwhile.
  void RunSales(int first, int sales, const std::function<void()>& probe) {
    int next = first;
    QTimer feed;
    QObject::connect(&feed, &QTimer::timeout, [&] {
      if (next >= first + sales) return feed.stop();
      m_Frame->View()->AddTrafficLine("sale " + std::to_string(next) + ": Sending Auth Request (IP) to Elavon.");
      m_Frame->View()->AddTrafficLine("sale " + std::to_string(next) + ": Auth Response Received (IP) from Elavon.");
      ++next;
    });
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, probe);
    feed.start(50);
    check.start(100);
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (next < first + sales && Clock::now() < deadline) Pump(50);
    check.stop();
    Pump(2 * CKVRView::kTrafficShowMs);
  }

  // A picture of the screen, when KVR_VIEW_SCREENSHOTS names a folder.
  void Screenshot(const char* name) const {
    const char* folder = std::getenv("KVR_VIEW_SCREENSHOTS");
    if (!folder || !*folder) return;
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen) screen->grabWindow(0).save(QString::fromLocal8Bit(folder) + "/" + name + ".png");
  }

  std::unique_ptr<app_qt::QtPumpDriver> m_Driver;
  std::unique_ptr<CMainFrame> m_Frame;
};

TEST_F(ViewOnDisplayTest, TwentySalesASecondKeepTheNewestLineOnTop) {
  CKVRView* view = m_Frame->View();
  ASSERT_TRUE(view->isVisible());
  view_test::PaintCounter counter(view->viewport());
  int probes = 0;
  const auto started = Clock::now();
  RunSales(1, 60, [&] {
    const std::vector<std::string> rows = Rows();
    const std::vector<std::string> lines = view->TrafficLines();
    if (rows.empty() || lines.empty()) return;
    ++probes;
    // The top of the screen shows the list's first row.
    EXPECT_EQ(view->indexAt(QPoint(2, 2)).row(), 0);
    // Newest on top, the rest below in order: each sale's response above its request.
    for (size_t i = 1; i < rows.size(); ++i) {
      ASSERT_GE(SaleNumber(rows[i - 1]), SaleNumber(rows[i])) << rows[i - 1] << " / " << rows[i];
    }
    // At most a step behind: one step holds 5 sales; a busy machine may add a few.
    EXPECT_LE(SaleNumber(lines[0]) - SaleNumber(rows[0]), 10) << rows[0] << " / " << lines[0];
  });
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  Screenshot("traffic-20-sales-a-second");
  EXPECT_GE(probes, 20);

  const std::vector<std::string> lines = view->TrafficLines();
  // 120 lines: the 51st, 77th and 103rd cut to 25, 17 more on top.
  ASSERT_EQ(lines.size(), 42u);
  EXPECT_NE(lines[0].find("] sale 60: Auth Response Received (IP) from Elavon."), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("] sale 60: Sending Auth Request (IP) to Elavon."), std::string::npos) << lines[1];
  EXPECT_NE(lines[41].find("] sale 40: Sending Auth Request (IP) to Elavon."), std::string::npos) << lines[41];
  EXPECT_EQ(Rows(), lines);
  EXPECT_EQ(view->indexAt(QPoint(2, 2)).row(), 0);
  // A few paints a second (a step every 250 ms, and what the window manager asks
  // for); one a line would be 120.
  EXPECT_LE(counter.paints, static_cast<int>(seconds * 1000 / CKVRView::kTrafficShowMs) + 6) << seconds << " s";
  EXPECT_GE(counter.paints, 1);
}

TEST_F(ViewOnDisplayTest, MinimisedTheListDrawsNothingAndCatchesUpWhenRestored) {
  CKVRView* view = m_Frame->View();
  RunSales(1, 5, [] {});
  ASSERT_EQ(Rows().size(), 10u);
  m_Frame->showMinimized();
  Pump(500);
  view_test::PaintCounter counter(view->viewport());
  RunSales(6, 30, [] {});
  EXPECT_EQ(counter.paints, 0);
  EXPECT_EQ(Rows().size(), 10u);
  m_Frame->showNormal();
  m_Frame->raise();
  m_Frame->activateWindow();
  Pump(500);
  Screenshot("traffic-restored");
  const std::vector<std::string> lines = view->TrafficLines();
  ASSERT_EQ(lines.size(), 44u);  // 70 lines: the 51st cut to 25, 19 more
  EXPECT_NE(lines[0].find("] sale 35: Auth Response Received"), std::string::npos) << lines[0];
  EXPECT_EQ(Rows(), lines);
  EXPECT_GE(counter.paints, 1);
}

// The status bar's lock panes follow the keyboard's lights on the X server: a key
// typed into the display (xdotool, as a keyboard would) lights its pane, and typed
// again blanks it. The X server starts with every lock off.
TEST_F(ViewOnDisplayTest, TheStatusBarsLockPanesFollowTheKeyboardsLights) {
  if (!kvr_test::HaveProgram("xdotool")) GTEST_SKIP() << "xdotool is not installed";
  const std::optional<LockKeyStates> first = ReadDisplayLockStates();
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(first->caps || first->num || first->scroll);
  CLockIndicators* indicators = m_Frame->Indicators();
  auto texts = [indicators] {
    std::string all;
    for (int i = 0; i < 3; ++i) all += "[" + indicators->Pane(i)->text().toStdString() + "]";
    return all;
  };
  auto press = [this](const char* key) {
    ASSERT_EQ(std::system((std::string("timeout 10 xdotool key ") + key).c_str()), 0) << key;
  };
  auto shows = [&](const std::string& expected) {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (texts() != expected && Clock::now() < deadline) Pump(50);
    return texts() == expected;
  };
  EXPECT_TRUE(shows("[][][]")) << texts();
  struct Step {
    const char* key;
    const char* expected;
  } steps[] = {
      {"Caps_Lock", "[CAP][][]"},
      {"Num_Lock", "[CAP][NUM][]"},
      {"Caps_Lock", "[][NUM][]"},
      {"Num_Lock", "[][][]"},
  };
  for (const Step& step : steps) {
    ASSERT_NO_FATAL_FAILURE(press(step.key));
    EXPECT_TRUE(shows(step.expected)) << step.key << ": " << texts();
  }
  const std::optional<LockKeyStates> last = ReadDisplayLockStates();
  ASSERT_TRUE(last.has_value());
  EXPECT_FALSE(last->caps || last->num || last->scroll);
}

}  // namespace
