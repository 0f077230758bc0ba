/*
 * Tests the shell's pieces: command-line parsing against a table of lines, the named instance
 * lock's single holder, the About dialog's contents and colours, and which Qt messages count as a
 * lost display.
 */
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <gtest/gtest.h>

#include "app/qt/timed_message_box.h"
#include "app/shell/about_dialog.h"
#include "app/shell/display_loss.h"
#include "app/shell/instance_lock.h"
#include "app/shell/kvr_app.h"

namespace {

TEST(CommandLineTest, SwitchesAndTheDeviceIdRule) {
  // An id needs both brackets after /device_id= with at least two characters between them. In
  // /device_id=[A] the '[' is at 11 and ']' at 13, so open + 3 <= close fails. A bracketed id
  // without the switch is ignored.
  struct Case {
    const char* line;
    bool service;
    bool launcher;
    const char* id;
  } cases[] = {
      {"", false, false, ""},
      {"/started_as_service", true, false, ""},
      {"/device_id=[AB12]", false, true, "AB12"},
      {"/device_id=[AB]", false, true, "AB"},
      {"/device_id=[A]", false, false, ""},
      {"/device_id=[]", false, false, ""},
      {"[AB12]", false, false, ""},
      {"/started_as_service /device_id=[XY9]", true, true, "XY9"},
      {"/device_id=AB12]", false, false, ""},
      {"/device_id=[AB12", false, false, ""},
  };
  // Streaming c.line into each expectation names the failing row.
  for (const Case& c : cases) {
    const CCommandLine parsed = ParseCommandLine(c.line);
    EXPECT_EQ(parsed.m_StartedAsService, c.service) << c.line;
    EXPECT_EQ(parsed.m_StartedByLauncher, c.launcher) << c.line;
    EXPECT_EQ(parsed.m_DeviceId, c.id) << c.line;
  }
}

TEST(InstanceLockTest, OneHolderAtATime) {
  // The process id in the name keeps test runs on one machine from sharing a lock.
  const std::string name = "kvr-test-lock-" + std::to_string(::getpid());
  EXPECT_FALSE(CInstanceLock::IsHeld(name));
  CInstanceLock first, second;
  ASSERT_TRUE(first.Acquire(name));
  EXPECT_TRUE(CInstanceLock::IsHeld(name));
  // The second holder is refused while the first holds the lock, and succeeds once it is released.
  EXPECT_FALSE(second.Acquire(name));
  first.Release();
  EXPECT_FALSE(CInstanceLock::IsHeld(name));
  EXPECT_TRUE(second.Acquire(name));
}

// The About box: its title, two pictures, the version line in blue on white, OK,
// and nothing else; wide enough for its title.
TEST(AboutDialogTest, PicturesVersionAndOkOnly) {
  static int argc = 1;
  static char arg0[] = "app_shell_test";
  static char* argv[] = {arg0, nullptr};
  // Only one QApplication may exist per process. The static argc and argv outlive it, as Qt
  // requires.
  if (!QCoreApplication::instance()) new QApplication(argc, argv);
  InstallQtMessageUi();
  CAboutDlg about;
  about.OnInitDialog();
  about.show();
  EXPECT_EQ(about.windowTitle(), "About");
  EXPECT_GE(about.width(), TitleWidth(&about));
  EXPECT_EQ(about.VersionControl()->text(), "5.06.18-0001");
  for (int id : {300, 301}) {
    ASSERT_NE(about.Picture(id), nullptr);
    EXPECT_FALSE(about.Picture(id)->pixmap().isNull()) << id;
    EXPECT_TRUE(about.Picture(id)->text().isEmpty()) << id;
  }
  // Three labels in all leaves room for just one label besides the two pictures.
  const QList<QLabel*> labels = about.findChildren<QLabel*>();
  EXPECT_EQ(labels.size(), 3);
  const QList<QPushButton*> buttons = about.findChildren<QPushButton*>();
  ASSERT_EQ(buttons.size(), 1);
  EXPECT_EQ(buttons.front()->text(), "OK");
  // Pixel (2,2) of the grabbed dialog checks the white background.
  const QImage face = about.grab().toImage();
  EXPECT_EQ(face.pixelColor(2, 2), QColor(Qt::white));
  EXPECT_EQ(about.VersionControl()->palette().color(QPalette::WindowText), QColor(0, 0, 255));
}

// Qt's two texts for a broken X connection (its event reader's and its X library's
// handler's) end the program; other remarks of Qt's do not.
TEST(DisplayLossTest, OnlyQtsBrokenConnectionTextsCount) {
  struct Case {
    const char* message;
    bool lost;
  } cases[] = {
      {"The X11 connection broke (error 1). Did the X11 server die?", true},
      {"The X11 connection broke: I/O error (code 1)", true},
      {"qt.qpa.xcb: could not connect to display :99", false},
      {"QStandardPaths: XDG_RUNTIME_DIR not set, defaulting to '/tmp/runtime-kvr'", false},
      {"the X11 connection broke", false},
      {"", false},
  };
  // Matching is a case-sensitive prefix test, so the lower-case line and the empty message do not
  // count.
  for (const Case& c : cases) EXPECT_EQ(IsDisplayLostMessage(QString::fromLatin1(c.message)), c.lost) << c.message;
}

}  // namespace
