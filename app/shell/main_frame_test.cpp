// The tray icon and the frame's minimise: the icon follows the notification area
// (added when one appears, taken away when it goes), and the frame hides itself on a
// minimise only while the icon is there to bring it back. The notification area is a
// stand-in probe here; the end-to-end window test shows the same with a real tray.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QStatusBar>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QToolBar>
#include <QToolButton>
#include <gtest/gtest.h>

#include "app/shell/kvr_view.h"
#include "app/shell/lock_indicators.h"
#include "app/shell/main_frame.h"
#include "app/shell/tray_icon.h"
#include "app/shell/view_test_support.h"
#include "core/params/param_settings.h"
#include "core/params/param_store.h"

namespace {

int g_argc = 1;
char g_arg0[] = "main_frame_test";
char* g_argv[] = {g_arg0, nullptr};

void EnsureApplication() {
  if (!QCoreApplication::instance()) new QApplication(g_argc, g_argv);
}

// Lets Qt run its posted events and timers for ms.
void Settle(int ms = 50) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  do {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  } while (std::chrono::steady_clock::now() < until);
}

// Waits up to ms for condition while Qt runs.
bool SettleUntil(const std::function<bool()>& condition, int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

// A notification area that the test makes appear and go.
struct Area {
  bool exists = false;
  int looks = 0;
  CTrayIcon::AreaProbe Probe() {
    return [this] {
      ++looks;
      return exists;
    };
  }
};

// The icon follows the area step by step; Shown() looks at the area again rather
// than trusting the last tick; a removed icon stays away.
TEST(TrayIconTest, FollowsTheNotificationAreaUntilRemoved) {
  EnsureApplication();
  Area area;
  QObject owner;
  CTrayIcon tray(QApplication::style()->standardIcon(QStyle::SP_ComputerIcon), "ZW 5.18", &owner, area.Probe(),
                 60000);
  int lost = 0;
  QObject::connect(&tray, &CTrayIcon::AreaLost, [&lost] { ++lost; });
  auto visible = [&tray] { return tray.IconForTesting() && tray.IconForTesting()->isVisible(); };
  EXPECT_GE(area.looks, 1);  // looked at once when made
  EXPECT_EQ(tray.IconForTesting(), nullptr);

  struct Step {
    const char* name;
    bool area;
    bool update;  // a tick of the timer
    bool remove;
    bool icon_visible;
    bool shown;
    int lost;
  } steps[] = {
      {"no area at start", false, true, false, false, false, 0},
      {"the area appears", true, true, false, true, true, 0},
      {"a tick with the area", true, true, false, true, true, 0},
      {"the area gone, not yet looked", false, false, false, true, false, 0},
      {"the area gone, looked", false, true, false, false, false, 1},
      {"still gone", false, true, false, false, false, 1},
      {"the area again", true, true, false, true, true, 1},
      {"removed for the close", true, false, true, false, false, 1},
      {"an area after the removal", true, true, false, false, false, 1},
  };
  for (const Step& step : steps) {
    area.exists = step.area;
    if (step.remove) tray.Remove();
    if (step.update) tray.Update();
    EXPECT_EQ(visible(), step.icon_visible) << step.name;
    EXPECT_EQ(tray.Shown(), step.shown) << step.name;
    EXPECT_EQ(lost, step.lost) << step.name;
  }
  ASSERT_NE(tray.IconForTesting(), nullptr);
  EXPECT_EQ(tray.IconForTesting()->toolTip(), "ZW 5.18");
}

// The timer looks by itself: an area that appears later gets the icon within a
// tick; the icon's double click, and only that, is passed on.
TEST(TrayIconTest, TheTimerAddsTheIconWhenAnAreaAppearsAndDoubleClicksArePassedOn) {
  EnsureApplication();
  Area area;
  QObject owner;
  CTrayIcon tray(QIcon(QApplication::style()->standardIcon(QStyle::SP_ComputerIcon)), "ZW 5.18", &owner,
                 area.Probe(), 20);
  Settle(100);
  EXPECT_EQ(tray.IconForTesting(), nullptr);
  const int looks = area.looks;
  EXPECT_GE(looks, 2);
  area.exists = true;
  ASSERT_TRUE(SettleUntil([&] { return tray.IconForTesting() && tray.IconForTesting()->isVisible(); }, 2000));

  int double_clicks = 0;
  QObject::connect(&tray, &CTrayIcon::DoubleClicked, [&double_clicks] { ++double_clicks; });
  for (QSystemTrayIcon::ActivationReason reason :
       {QSystemTrayIcon::Trigger, QSystemTrayIcon::Context, QSystemTrayIcon::MiddleClick, QSystemTrayIcon::Unknown}) {
    emit tray.IconForTesting()->activated(reason);
  }
  EXPECT_EQ(double_clicks, 0);
  emit tray.IconForTesting()->activated(QSystemTrayIcon::DoubleClick);
  EXPECT_EQ(double_clicks, 1);
}

// A keyboard whose lock states the test sets; nullopt: they cannot be read.
struct Keyboard {
  std::optional<LockKeyStates> states = LockKeyStates{};
  int looks = 0;
  LockStateProbe Probe() {
    return [this] {
      ++looks;
      return states;
    };
  }
};

// Texts of the three indicator panes, in their order.
std::vector<std::string> PaneTexts(const CLockIndicators& indicators) {
  std::vector<std::string> texts;
  for (int i = 0; i < 3; ++i) texts.push_back(indicators.Pane(i)->text().toStdString());
  return texts;
}

// Each pane shows its text exactly while its lock is on, read at once when made and
// at every look; a look that cannot read the states leaves the panes as they are.
TEST(LockIndicatorsTest, EachPaneShowsItsTextWhileItsLockIsOn) {
  EnsureApplication();
  QStatusBar bar;
  Keyboard keyboard;
  keyboard.states = LockKeyStates{true, false, false};
  CLockIndicators indicators(&bar, keyboard.Probe(), 60000);
  EXPECT_EQ(keyboard.looks, 1);
  EXPECT_EQ(PaneTexts(indicators), (std::vector<std::string>{"CAP", "", ""}));

  struct Case {
    const char* name;
    std::optional<LockKeyStates> states;
    std::vector<std::string> texts;
  } cases[] = {
      {"all off", LockKeyStates{false, false, false}, {"", "", ""}},
      {"num only", LockKeyStates{false, true, false}, {"", "NUM", ""}},
      {"scroll only", LockKeyStates{false, false, true}, {"", "", "SCRL"}},
      {"caps and scroll", LockKeyStates{true, false, true}, {"CAP", "", "SCRL"}},
      {"unreadable: as before", std::nullopt, {"CAP", "", "SCRL"}},
      {"all on", LockKeyStates{true, true, true}, {"CAP", "NUM", "SCRL"}},
      {"all off again", LockKeyStates{false, false, false}, {"", "", ""}},
  };
  for (const Case& c : cases) {
    keyboard.states = c.states;
    indicators.Update();
    EXPECT_EQ(PaneTexts(indicators), c.texts) << c.name;
  }
}

// The timer looks every poll interval; a press or release of one of the three lock
// keys (anywhere in the program) looks at once, other keys do not.
TEST(LockIndicatorsTest, TheTimerAndTheLockKeysReadTheStates) {
  EnsureApplication();
  QStatusBar bar;
  Keyboard keyboard;
  {
    CLockIndicators indicators(&bar, keyboard.Probe(), 50);
    keyboard.states = LockKeyStates{false, true, false};
    EXPECT_TRUE(SettleUntil([&] { return indicators.Pane(1)->text() == "NUM"; }, 2000));
  }
  keyboard.looks = 0;
  CLockIndicators indicators(&bar, keyboard.Probe(), 60000);
  ASSERT_EQ(keyboard.looks, 1);
  QWidget target;
  struct Case {
    Qt::Key key;
    QEvent::Type type;
    bool looks;
  } cases[] = {
      {Qt::Key_A, QEvent::KeyPress, false},          {Qt::Key_CapsLock, QEvent::KeyPress, true},
      {Qt::Key_CapsLock, QEvent::KeyRelease, true},  {Qt::Key_NumLock, QEvent::KeyPress, true},
      {Qt::Key_ScrollLock, QEvent::KeyRelease, true}, {Qt::Key_Shift, QEvent::KeyPress, false},
  };
  for (const Case& c : cases) {
    const int before = keyboard.looks;
    QKeyEvent event(c.type, c.key, Qt::NoModifier);
    QCoreApplication::sendEvent(&target, &event);
    Settle(20);
    EXPECT_EQ(keyboard.looks > before, c.looks) << c.key << " " << c.type;
  }
}

class MainFrameTrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureApplication();
    // The parameters are saved into a home of this test's own.
    const std::string home = std::filesystem::absolute(
        std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".home").string();
    std::filesystem::create_directories(home);
    ::setenv("KVR_HOME", home.c_str(), 1);
  }
  void TearDown() override { m_Frame.reset(); }

  // GO TO SYSTEM TRAY WHEN MINIMIZED as given (written as it is, unchecked).
  static void SetGoToTray(const std::string& value) {
    CParamSettings settings;
    settings.ResetToDefaults();
    CParamMap params = settings.GetParams();
    CParamEntry entry;
    ASSERT_TRUE(params.Lookup(kParmGoToTrayWhenMinimized, &entry));
    params.SetAt(kParmGoToTrayWhenMinimized, CParamEntry(entry.GetFormat(), entry.GetName(), value));
    settings.SetParams(params);
    ASSERT_TRUE(g_ParamStore.Replace(settings));
    ASSERT_EQ(g_ParamStore.GetSettings().GetParams().GetParamValue(kParmGoToTrayWhenMinimized), value);
  }

  void MakeFrame() {
    // Interfaces that start and stop nothing: the frame's tests never start the view.
    m_Frame = std::make_unique<CMainFrame>(std::make_unique<view_test::IdleComponents>(true), m_Area.Probe(),
                                           m_Keyboard.Probe());
    m_Frame->show();
    Settle();
  }
  void Minimise() {
    m_Frame->showMinimized();
    Settle();
  }
  // With "Y" and an area: the frame made and minimised, hidden in the tray.
  void HideInTray() {
    SetGoToTray("Y");
    m_Area.exists = true;
    MakeFrame();
    Minimise();
    ASSERT_FALSE(m_Frame->isVisible());
  }

  Area m_Area;
  Keyboard m_Keyboard;
  std::unique_ptr<CMainFrame> m_Frame;
};

// A minimise hides the window only with "Y" and the icon in an area; otherwise the
// window stays minimised and reachable.
TEST_F(MainFrameTrayTest, AMinimiseHidesTheWindowOnlyWhenTheIconCanBringItBack) {
  struct Case {
    const char* name;
    const char* go_to_tray;
    bool area_at_start;
    bool area_before_minimise;
    bool hidden;
  } cases[] = {
      {"Y, no area", "Y", false, false, false},
      {"Y, an area", "Y", true, true, true},
      {"Y, an area that appeared after the start", "Y", false, true, true},
      {"Y, the area gone before the next tick", "Y", true, false, false},
      {"N, an area", "N", true, true, false},
      {"y (lower case), an area", "y", true, true, false},
      {"empty, an area", "", true, true, false},
  };
  for (const Case& c : cases) {
    SetGoToTray(c.go_to_tray);
    m_Area.exists = c.area_at_start;
    MakeFrame();
    m_Area.exists = c.area_before_minimise;
    if (c.area_at_start != c.area_before_minimise && c.area_before_minimise) m_Frame->Tray()->Update();
    Minimise();
    EXPECT_EQ(m_Frame->isVisible(), !c.hidden) << c.name;
    if (!c.hidden) {
      EXPECT_TRUE(m_Frame->isMinimized()) << c.name;
    }
    m_Frame.reset();
  }
}

// With "Y": hidden in the tray, a double click brings the window back restored; with
// "N" a double click on the icon does nothing to the minimised window.
TEST_F(MainFrameTrayTest, ADoubleClickOnTheIconRestoresOnlyWithY) {
  ASSERT_NO_FATAL_FAILURE(HideInTray());
  emit m_Frame->Tray()->IconForTesting()->activated(QSystemTrayIcon::Trigger);  // a single click
  Settle();
  EXPECT_FALSE(m_Frame->isVisible());
  emit m_Frame->Tray()->IconForTesting()->activated(QSystemTrayIcon::DoubleClick);
  Settle();
  EXPECT_TRUE(m_Frame->isVisible());
  EXPECT_FALSE(m_Frame->isMinimized());
  m_Frame.reset();

  SetGoToTray("N");
  MakeFrame();
  Minimise();
  ASSERT_TRUE(m_Frame->isVisible());
  emit m_Frame->Tray()->IconForTesting()->activated(QSystemTrayIcon::DoubleClick);
  Settle();
  EXPECT_TRUE(m_Frame->isMinimized());
}

// The area goes away while the window is hidden in it: the window is shown again,
// and the next minimise leaves it minimised; a new area takes it in again.
TEST_F(MainFrameTrayTest, AWindowHiddenInAnAreaThatGoesIsShownAgain) {
  ASSERT_NO_FATAL_FAILURE(HideInTray());
  m_Area.exists = false;
  m_Frame->Tray()->Update();
  Settle();
  EXPECT_TRUE(m_Frame->isVisible());
  EXPECT_FALSE(m_Frame->isMinimized());

  Minimise();
  EXPECT_TRUE(m_Frame->isVisible());
  EXPECT_TRUE(m_Frame->isMinimized());

  m_Area.exists = true;
  m_Frame->Tray()->Update();
  m_Frame->showNormal();
  Settle();
  Minimise();
  EXPECT_FALSE(m_Frame->isVisible());
}

// The toolbar's Setup button: its tip is the prompt's second part, "Setup"; the
// status bar's text is its first part. The buttons' images are 16 by 16 pixels.
TEST_F(MainFrameTrayTest, TheSetupButtonsTipIsSetup) {
  MakeFrame();
  QToolBar* tools = m_Frame->findChild<QToolBar*>();
  ASSERT_NE(tools, nullptr);
  EXPECT_EQ(tools->iconSize(), QSize(16, 16));
  QAction* setup = nullptr;
  for (QAction* action : tools->actions()) {
    if (action->text() == "&Setup Information") setup = action;
  }
  ASSERT_NE(setup, nullptr);
  EXPECT_EQ(setup->toolTip(), "Setup");
  EXPECT_EQ(setup->statusTip(), "Setup Parameters");
  QToolButton* button = qobject_cast<QToolButton*>(tools->widgetForAction(setup));
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->toolTip(), "Setup");
  EXPECT_EQ(button->iconSize(), QSize(16, 16));
}

// The status bar: the message pane saying "Ready" and taking the width that is left,
// then CAP, NUM and SCRL at the right end, each of a fixed width, which a wider
// window does not change.
TEST_F(MainFrameTrayTest, TheStatusBarHasTheMessagePaneThenCapNumAndScrl) {
  m_Keyboard.states = LockKeyStates{true, true, true};
  MakeFrame();
  QStatusBar* bar = m_Frame->statusBar();
  ASSERT_NE(m_Frame->Indicators(), nullptr);
  EXPECT_EQ(bar->currentMessage(), kIdleMessage);
  EXPECT_EQ(PaneTexts(*m_Frame->Indicators()), (std::vector<std::string>{"CAP", "NUM", "SCRL"}));
  // The panes are the bar's only labels: the message is the bar's own.
  EXPECT_EQ(bar->findChildren<QLabel*>().size(), 3u);

  auto check_layout = [&](const char* when) {
    Settle();
    int left = 0;
    for (int i = 0; i < 3; ++i) {
      QLabel* pane = m_Frame->Indicators()->Pane(i);
      EXPECT_TRUE(pane->isVisible()) << when << " " << i;
      EXPECT_EQ(pane->minimumWidth(), pane->maximumWidth()) << when << " " << i;
      EXPECT_GE(pane->width(), pane->fontMetrics().horizontalAdvance(pane->objectName())) << when << " " << i;
      EXPECT_GT(pane->geometry().left(), left) << when << " " << i;
      left = pane->geometry().right();
    }
    // Together at the right end, the message pane's room at least half the bar.
    EXPECT_GE(left, bar->width() - 30) << when;
    EXPECT_GT(m_Frame->Indicators()->Pane(0)->geometry().left(), bar->width() / 2) << when;
  };
  check_layout("at 640");
  const int width = m_Frame->Indicators()->Pane(2)->width();
  m_Frame->resize(900, 420);
  check_layout("at 900");
  EXPECT_EQ(m_Frame->Indicators()->Pane(2)->width(), width);

  // A prompt in the message pane leaves the indicators as they are.
  bar->showMessage("Setup Parameters");
  Settle();
  EXPECT_TRUE(m_Frame->Indicators()->Pane(0)->isVisible());
  EXPECT_EQ(PaneTexts(*m_Frame->Indicators()), (std::vector<std::string>{"CAP", "NUM", "SCRL"}));
  bar->clearMessage();
  EXPECT_EQ(bar->currentMessage(), kIdleMessage);

  // Off: blank panes, still in their places.
  m_Keyboard.states = LockKeyStates{};
  m_Frame->Indicators()->Update();
  EXPECT_EQ(PaneTexts(*m_Frame->Indicators()), (std::vector<std::string>{"", "", ""}));
  check_layout("off");
}

}  // namespace
