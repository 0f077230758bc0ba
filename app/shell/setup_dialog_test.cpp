// The Setup dialog under the offscreen platform: what it shows, what OK and the
// close do, and "Load New Parameters" against a stand-in download and against the
// simulated configuration service (tools/rvcs-sim) on 127.0.0.1. Messages go to a
// recording sink, so no modal box ever waits for a user.
#include "app/shell/setup_dialog.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QLabel>
#include <QLayout>
#include <QWindow>
#include <gtest/gtest.h>

#include "app/lanes/lane_test_support.h"
#include "app/qt/qt_driver.h"
#include "app/qt/timed_message_box.h"
#include "core/crypto/crypto_engine.h"
#include "core/params/param_store.h"
#include "host/ip/sspi_interface.h"
#include "platform/capi/capi.h"
#include "platform/fs/files.h"
#include "platform/fs/profile.h"
#include "platform/sync/event.h"
#include "platform/window/window.h"
#include "tests/support/temp_folder.h"
#include "tools/elavon-sim/test_pki.h"
#include "tools/rvcs-sim/rvcs_server.h"

namespace {

// QApplication keeps a reference to argc and uses argv for its whole lifetime, so both live at
// namespace scope rather than as locals of SetUpTestSuite.
int g_argc = 1;
char g_arg0[] = "setup_dialog_test";
char* g_argv[] = {g_arg0, nullptr};

// The style the dialog passes with every retry question. Its low four bits are 4 (0x24 & 0x0F),
// which the recording sink in Context tests in order to answer IDNO when no scripted answer is
// left.
constexpr unsigned kYesNoQuestion = 0x24;
// The exact text shown once after a successful download. Tests compare whole strings, so any
// change to the dialog's wording must be made here as well.
constexpr char kLoaded[] =
    "Parameters Successfully Loaded\r\nSome Changes may not take effect until you 'OK' the Setup Screen.";

// One call to a message sink, as recorded: the text and the style bits. Calls are kept in order in
// shown_.
struct Shown {
  std::string text;
  unsigned style;
};

// What a scripted download saw; it outlives the download, which the dialog deletes.
struct DownloadRecord {
  // Incremented on the worker thread and read on the UI thread after RunWorkerThread has returned.
  std::atomic<int> attempts{0};
  std::atomic<int> disconnects{0};
  // Written by the worker. Tests compare it with the UI thread's id to prove that
  // DownloadParameters did not run on the UI thread.
  std::thread::id worker_thread;
};

// A download that answers from a script, on the worker thread.
class ScriptedDownload : public CParameterDownload {
 public:
  // Outcomes are used front first, one for each DownloadParameters call. onSuccess runs on the
  // worker thread just before a success is returned, so it can change the store the way a real
  // download would.
  ScriptedDownload(std::deque<bool> outcomes, DownloadRecord* record, std::function<void()> onSuccess = {})
      : outcomes_(std::move(outcomes)), record_(record), on_success_(std::move(onSuccess)) {}
  bool DownloadParameters() override {
    ++record_->attempts;
    record_->worker_thread = std::this_thread::get_id();
    // An empty script counts as a failure. With {false, false, true}, calls one and two fail, call
    // three succeeds and a fourth would fail.
    const bool ok = !outcomes_.empty() && outcomes_.front();
    if (!outcomes_.empty()) outcomes_.pop_front();
    if (ok && on_success_) on_success_();
    return ok;
  }
  // The text is fixed, so each retry question reads "Parameter Load Failed - " followed by this
  // text and "\r\n\r\n  Try Again?", as AFailureIsOfferedForRetryAndKeepsTheParameters expects.
  std::string GetLastErrorText() const override { return "Wait Message 1 Failed - timed out 10060"; }
  // Counted so that tests can check that every attempt, including a successful one, is followed by
  // one Disconnect.
  void Disconnect() override { ++record_->disconnects; }

 private:
  std::deque<bool> outcomes_;
  DownloadRecord* const record_;
  std::function<void()> on_success_;
};

class SetupDialogTest : public ::testing::Test {
 protected:
  // One QApplication serves the whole process. The instance() check stops SetupDownloadTest, which
  // derives from this fixture, from creating a second one.
  static void SetUpTestSuite() {
    if (!QCoreApplication::instance()) new QApplication(g_argc, g_argv);
    InstallQtMessageUi();
  }

  // Each test gets a fresh profile and store in its own scratch folder. ResetLocked must succeed
  // before SetParams can look up the default entries it overwrites.
  void SetUp() override {
    profile_ = std::make_unique<platform::fs::Profile>(folder_.File("profile"));
    store_ = std::make_unique<CParamStore>(profile_.get(), &log_);
    ASSERT_TRUE(store_->ResetLocked());
    // If a modal dialog is still active when the timer fires, the guard records a failure and
    // rejects it, so a test blocked in exec() or click() ends instead of hanging. It loops because
    // rejecting one modal can make another one active.
    QObject::connect(&guard_, &QTimer::timeout, [] {
      while (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
        ADD_FAILURE() << "a modal dialog was left open";
        dialog->reject();
      }
    });
    guard_.setSingleShot(true);
    guard_.start(8000);
  }
  void TearDown() override {
    // Stops the guard and cuts its connection so that its lambda can never fire during a later
    // test.
    guard_.stop();
    QObject::disconnect(&guard_, nullptr, nullptr, nullptr);
  }

  // Replaces the listed parameters (unvalidated) in the test's store.
  void SetParams(const std::map<int, std::string>& values) {
    // Each number must already be a known parameter. The entry keeps its format and name, and only
    // its value changes. Replace then stores the values as they are, so out-of-range texts such as
    // "99" reach the dialog.
    CParamSettings settings = store_->GetSettings();
    CParamMap params = settings.GetParams();
    for (const auto& [number, value] : values) {
      CParamEntry entry;
      // An ASSERT inside this void helper returns only from the helper. The calling test
      // continues, but it is already marked as failed.
      ASSERT_TRUE(params.Lookup(number, &entry)) << number;
      params.SetAt(number, CParamEntry(entry.GetFormat(), entry.GetName(), value));
    }
    settings.SetParams(params);
    ASSERT_TRUE(store_->Replace(settings));
  }

  // Built on the same path that the dialog's context uses, so a test reads what the dialog left on
  // disk.
  CLanesFile LanesFile() const { return CLanesFile(folder_.File(kLanesFileName), &log_); }

  CSetupDialogContext Context(std::function<std::unique_ptr<CParameterDownload>()> makeDownload = {}) {
    CSetupDialogContext context;
    context.m_Store = store_.get();
    context.m_LanesFile = LanesFile();
    context.m_AbortEvent = &abort_;
    // Records every message and answers from answers_ in order. After that it answers IDNO for
    // styles whose low four bits are 4 and IDOK for all others. For example, with answers_ {IDYES,
    // IDNO}, the first two questions get those answers and a third would get IDNO.
    context.m_Message = [this](const std::string& text, unsigned style) {
      shown_.push_back({text, style});
      if (!answers_.empty()) {
        const int answer = answers_.front();
        answers_.pop_front();
        return answer;
      }
      return (style & 0x0F) == 4 ? IDNO : IDOK;
    };
    // An empty makeDownload means that no download client is made for "Load New Parameters".
    context.m_MakeDownload = std::move(makeDownload);
    return context;
  }

  // Calls OnInitDialog directly, so the controls hold the store's values without exec() or show().
  std::unique_ptr<CSetupParamsDlg> MakeDialog(std::function<std::unique_ptr<CParameterDownload>()> makeDownload = {}) {
    auto dialog = std::make_unique<CSetupParamsDlg>(nullptr, Context(std::move(makeDownload)));
    dialog->OnInitDialog();
    return dialog;
  }

  // Returns a marker naming the id when the control is missing or is not a line edit, so an
  // expectation fails with a readable value rather than dereferencing null.
  static std::string Text(const CSetupParamsDlg& dialog, int id) {
    auto* edit = qobject_cast<QLineEdit*>(dialog.Control(id));
    return edit ? edit->text().toStdString() : "<no edit " + std::to_string(id) + ">";
  }
  // False for a missing control and for any control that is not a button.
  static bool Checked(const CSetupParamsDlg& dialog, int id) {
    auto* button = qobject_cast<QAbstractButton*>(dialog.Control(id));
    return button && button->isChecked();
  }
  // The ids of the checked radio buttons among ids.
  static std::vector<int> CheckedOf(const CSetupParamsDlg& dialog, std::initializer_list<int> ids) {
    std::vector<int> checked;
    for (int id : ids) {
      if (Checked(dialog, id)) checked.push_back(id);
    }
    return checked;
  }

  // Declared first, so it is destroyed last: the profile and store that write into this folder are
  // gone before it is removed.
  ScratchFolder folder_;
  // Mutable because LanesFile() is const and passes &log_.
  mutable CapturedLog log_;
  std::unique_ptr<platform::fs::Profile> profile_;
  std::unique_ptr<CParamStore> store_;
  // Manual reset, so the event keeps its state until Reset. This is the state that
  // OnLoadNewParameters must restore after a download.
  platform::Event abort_{platform::Event::Mode::kManualReset};
  std::vector<Shown> shown_;
  // Answers that the sink in Context hands out in order, one for each message.
  std::deque<int> answers_;
  QTimer guard_;
};

TEST_F(SetupDialogTest, FieldsShowTheStoredTexts) {
  // Each value picks a choice other than the first, so mapping code that ignored the store would
  // fail. For example, category "3" shows "Moto", check service "2" checks 1011, transport "1"
  // checks 1031, EMV "2" checks 1045 and CVM "1" checks 1047.
  SetParams({{kParmAssignedBin, "412345"},
             {kParmMerchantTerminalId, "0000123456789012"},
             {kParmMerchantCategory, "3"},
             {kParmECheck, "2"},
             {kParmDuplicateCheck, "Y"},
             {kParmUseCorvPassword, "Y"},
             {kParmCorvPassword, "s3cret"},
             {kParmDoNotConnectOnStartup, "Y"},
             {kParmVerifySslCertificate, "N"},
             {kParmGoToTrayWhenMinimized, "Y"},
             {kParmTransportMethod, "1"},
             {kParmModemComPort, "0"},      // outside 1..255: shown as stored
             {kParmDialPrefix, "9,"},
             {kParmAuthorizationPhone, "18005551212"},
             {kParmIpConnectTimeout, "99"},  // outside 3..40: shown as stored
             {kParmEmvSupport, "2"},
             {kParmEmvCvm, "1"},
             {kParmNumberOfLanes, "12"}});
  auto dialog = MakeDialog();
  EXPECT_EQ(dialog->windowTitle(), "Setup Corvane Parameters");
  EXPECT_EQ(Text(*dialog, 1000), "412345");
  EXPECT_EQ(Text(*dialog, 1004), "0000123456789012");
  EXPECT_EQ(qobject_cast<QComboBox*>(dialog->Control(1008))->currentText(), "Moto");
  EXPECT_EQ(CheckedOf(*dialog, {1026, 1010, 1011}), std::vector<int>{1011});
  EXPECT_EQ(CheckedOf(*dialog, {1036, 1035}), std::vector<int>{1035});
  EXPECT_TRUE(Checked(*dialog, 1002));
  EXPECT_EQ(Text(*dialog, 1003), "s3cret");
  // The password box shows a mask, one character for each of the value's; every other
  // box shows its text.
  for (const int id : {1000, 1004, 1003, 1016, 1017, 1013, 1022, 1039}) {
    auto* edit = qobject_cast<QLineEdit*>(dialog->Control(id));
    ASSERT_NE(edit, nullptr) << id;
    EXPECT_EQ(edit->echoMode(), id == 1003 ? QLineEdit::Password : QLineEdit::Normal) << id;
    EXPECT_EQ(edit->displayText() == edit->text(), id != 1003) << id;
  }
  // Six mask characters, one for each character of "s3cret".
  EXPECT_EQ(qobject_cast<QLineEdit*>(dialog->Control(1003))->displayText().size(), 6);
  EXPECT_TRUE(Checked(*dialog, 1028));
  EXPECT_FALSE(Checked(*dialog, 1041));
  EXPECT_TRUE(Checked(*dialog, 1033));
  EXPECT_EQ(CheckedOf(*dialog, {1030, 1031, 1032}), std::vector<int>{1031});
  EXPECT_EQ(Text(*dialog, 1016), "0");
  EXPECT_EQ(Text(*dialog, 1017), "9,");
  EXPECT_EQ(Text(*dialog, 1013), "18005551212");
  EXPECT_EQ(Text(*dialog, 1022), "99");
  EXPECT_EQ(CheckedOf(*dialog, {1043, 1044, 1045}), std::vector<int>{1045});
  EXPECT_EQ(CheckedOf(*dialog, {1046, 1047, 1048}), std::vector<int>{1047});
  EXPECT_EQ(Text(*dialog, 1039), "12");

  // Only Lane Setup, Load New Parameters and OK can be used.
  for (const auto id : {1000, 1004, 1008, 1026, 1036, 1002, 1003, 1028, 1041, 1033, 1030, 1016, 1017, 1013, 1022,
                        1043, 1046, 1039}) {
    EXPECT_FALSE(dialog->Control(id)->isEnabled()) << id;
  }
  for (const auto id : {1037, 1038, 1}) EXPECT_TRUE(dialog->Control(id)->isEnabled()) << id;
}

TEST_F(SetupDialogTest, ValuesMapToChoices) {
  struct Case {
    std::map<int, std::string> values;
    const char* category;
    int check_service;  // control id of the checked radio button
    int duplicate;
    int transport;
    bool use_password;
    std::string password;
  } cases[] = {
      {{{kParmMerchantCategory, "4"}, {kParmECheck, "1"}, {kParmDuplicateCheck, "N"}, {kParmTransportMethod, "2"}},
       "eCommerce", 1010, 1036, 1032, false, ""},
      {{{kParmMerchantCategory, "0"}, {kParmECheck, "3"}, {kParmDuplicateCheck, "y"}, {kParmTransportMethod, "7"}},
       "Retail / Grocery", 1026, 1036, 1030, false, ""},
      {{{kParmMerchantCategory, ""}, {kParmECheck, ""}, {kParmTransportMethod, ""}}, "Retail / Grocery", 1026, 1036,
       1030, false, ""},
      // USE CORV CLIENT/SERVER PASSWORD "N": the box stays empty although a password is stored.
      {{{kParmUseCorvPassword, "N"}, {kParmCorvPassword, "hidden"}}, "Retail / Grocery", 1026, 1036, 1030, false, ""},
      {{{kParmUseCorvPassword, "Y"}, {kParmCorvPassword, "shown"}}, "Retail / Grocery", 1026, 1036, 1030, true,
       "shown"},
  };
  // The store is reset for each case, so values from the previous case do not carry over.
  // Parameters a case does not list keep their reset defaults, which show "Retail / Grocery",
  // 1026, 1036 and 1030.
  for (const Case& c : cases) {
    ASSERT_TRUE(store_->ResetLocked());
    // In the second case, a lowercase "y" gives duplicate checking No (1036), so only "Y" selects
    // Yes. Transport "7" and check service "3" fall back to 1030 and 1026.
    SetParams(c.values);
    auto dialog = MakeDialog();
    // Labels each failure with the case's category and check-service id.
    const std::string what = c.category + std::string(" ") + std::to_string(c.check_service);
    EXPECT_EQ(qobject_cast<QComboBox*>(dialog->Control(1008))->currentText().toStdString(), c.category) << what;
    EXPECT_EQ(CheckedOf(*dialog, {1026, 1010, 1011}), std::vector<int>{c.check_service}) << what;
    EXPECT_EQ(CheckedOf(*dialog, {1036, 1035}), std::vector<int>{c.duplicate}) << what;
    EXPECT_EQ(CheckedOf(*dialog, {1030, 1031, 1032}), std::vector<int>{c.transport}) << what;
    EXPECT_EQ(Checked(*dialog, 1002), c.use_password) << what;
    EXPECT_EQ(Text(*dialog, 1003), c.password) << what;
  }
}

TEST_F(SetupDialogTest, BeforeLoadFieldsNothingIsChosen) {
  // Built without OnInitDialog, so the values are still the constructor's -1 and 0.
  // UpdateData(false) then pushes them: the list selects no item and no transport button is
  // checked.
  CSetupParamsDlg dialog(nullptr, Context());
  EXPECT_EQ(dialog.Values().m_MerchantCategory, -1);
  EXPECT_EQ(dialog.Values().m_Transport, -1);
  dialog.UpdateData(false);
  EXPECT_EQ(qobject_cast<QComboBox*>(dialog.Control(1008))->currentIndex(), -1);
  EXPECT_TRUE(CheckedOf(dialog, {1030, 1031, 1032}).empty());
  EXPECT_FALSE(dialog.m_ParametersLoaded);
}

TEST_F(SetupDialogTest, OkAcceptsAndTheCloseRejectsWithoutWriting) {
  SetParams({{kParmAssignedBin, "412345"}});
  const std::string saved = store_->GetSavedText();
  for (const bool ok : {true, false}) {
    auto dialog = MakeDialog();
    // exec() blocks, so the click or the Escape is queued with a zero-delay timer that fires once
    // exec()'s loop runs. OK accepts and Escape rejects. Both paths leave the saved store text and
    // the message list unchanged.
    QTimer::singleShot(0, dialog.get(), [&dialog, ok] {
      if (ok) {
        qobject_cast<QPushButton*>(dialog->Control(1))->click();
      } else {
        QTest::keyClick(dialog.get(), Qt::Key_Escape);
      }
    });
    const int result = dialog->exec();
    EXPECT_EQ(result, ok ? QDialog::Accepted : QDialog::Rejected);
    EXPECT_FALSE(dialog->m_ParametersLoaded);
    // The values were loaded by MakeDialog, so m_Bin holds the stored BIN whether the dialog was
    // accepted or rejected.
    EXPECT_EQ(dialog->Values().m_Bin, "412345");
  }
  EXPECT_EQ(store_->GetSavedText(), saved);
  EXPECT_TRUE(shown_.empty());
}

// Every caption shows whole, also where the screen is small (the window system then
// offers less than the dialog would like): no control gets less than it needs.
TEST_F(SetupDialogTest, EveryCaptionShowsWholeOnTheScreen) {
  auto dialog = MakeDialog();
  dialog->show();
  QCoreApplication::processEvents();
  int looked_at = 0;
  for (QWidget* child : dialog->findChildren<QWidget*>()) {
    auto* label = qobject_cast<QLabel*>(child);
    auto* button = qobject_cast<QAbstractButton*>(child);
    // Only visible labels and buttons are measured. Hidden widgets and layout containers are
    // skipped.
    if ((!label && !button) || !child->isVisible()) continue;
    ++looked_at;
    const std::string text = (label ? label->text() : button->text()).toStdString();
    EXPECT_GE(child->width(), child->minimumSizeHint().width()) << text;
  }
  // More than 20 captions must be measured, so the loop cannot pass by finding nothing.
  EXPECT_GT(looked_at, 20);
  EXPECT_GE(dialog->width(), dialog->layout()->minimumSize().width());
  dialog->hide();
}

TEST_F(SetupDialogTest, LaneSetupOpensTheLaneDialog) {
  SetParams({{kParmLaneIds, "101$102"}});
  auto dialog = MakeDialog();
  bool seen = false;
  QTimer poll;
  // Clicking 1037 runs Lane Setup modally, and click() does not return until it closes. The 10 ms
  // poll runs inside that modal loop, checks the two rows from "101$102" and rejects the dialog so
  // the click returns.
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (auto* lanes = qobject_cast<CLaneSetupDlg*>(QApplication::activeModalWidget())) {
      seen = true;
      EXPECT_EQ(lanes->LaneList()->rowCount(), 2);
      lanes->reject();
    }
  });
  poll.start(10);
  qobject_cast<QPushButton*>(dialog->Control(1037))->click();
  EXPECT_TRUE(seen);
}

TEST_F(SetupDialogTest, ASuccessfulDownloadShowsTheNewValuesAndEmptiesTheLanesFile) {
  // One lane is written first so the test can see the file emptied by a successful download.
  ASSERT_TRUE(LanesFile().Write({{"101", "Front counter"}}));
  DownloadRecord record;
  auto dialog = MakeDialog([&] {
    // Replaces the BIN on the worker thread, as a real download would store new parameters. The
    // dialog must then reload and show 498765.
    return std::make_unique<ScriptedDownload>(std::deque<bool>{true}, &record, [this] {
      CParamSettings settings = store_->GetSettings();
      CParamMap params = settings.GetParams();
      params.SetParamValue(kParmAssignedBin, "498765");
      settings.SetParams(params);
      store_->Replace(settings);
    });
  });
  qobject_cast<QPushButton*>(dialog->Control(1038))->click();

  EXPECT_EQ(record.attempts.load(), 1);
  EXPECT_TRUE(dialog->m_ParametersLoaded);
  EXPECT_EQ(Text(*dialog, 1000), "498765");
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].text, kLoaded);
  // The success message is shown with style 0, unlike the retry question.
  EXPECT_EQ(shown_[0].style, 0u);
  EXPECT_TRUE(platform::fs::FileExists(LanesFile().Path()));
  // Preset to a nonempty text so that an empty result shows the file really was read and found
  // empty.
  std::string bytes = "unread";
  ASSERT_TRUE(platform::fs::ReadFile(LanesFile().Path(), &bytes));
  EXPECT_EQ(bytes, "");
}

// The "Please Wait" box of a download belongs to the Setup dialog: transient for it,
// holding it disabled, in front of it while the worker runs.
TEST_F(SetupDialogTest, TheDownloadsProgressBoxBelongsToTheDialog) {
  DownloadRecord record;
  auto dialog = MakeDialog([&] {
    // The 200 ms sleep keeps the worker busy long enough for the 20 ms probe to catch the progress
    // box while it is shown.
    return std::make_unique<ScriptedDownload>(std::deque<bool>{true}, &record,
                                              [] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); });
  });
  // Qt's events are served while the UI thread waits, as in the server.
  app_qt::QtPumpDriver driver;
  dialog->show();
  EXPECT_EQ(dialog->windowTitle(), "Setup Corvane Parameters");
  EXPECT_GE(dialog->width(), TitleWidth(dialog.get()));
  int seen = 0;
  QTimer probe;
  QObject::connect(&probe, &QTimer::timeout, [&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* box = qobject_cast<CTimedMessageBox*>(w);
      // Only boxes that currently exist are checked. A box that has been created but closed is
      // skipped.
      if (!box || !box->Exists()) continue;
      ++seen;
      EXPECT_EQ(box->Owner(), dialog.get());
      EXPECT_EQ(box->windowHandle()->transientParent(), dialog->windowHandle());
      EXPECT_FALSE(dialog->isEnabled());
      EXPECT_EQ(box->MessageControl()->text(), "Attempting to Retrieve Parameters from RVCS...");
    }
  });
  probe.start(20);
  qobject_cast<QPushButton*>(dialog->Control(1038))->click();
  probe.stop();
  EXPECT_GT(seen, 0);
  // After the download returns, the dialog is enabled again.
  EXPECT_TRUE(dialog->isEnabled());
}

TEST_F(SetupDialogTest, AFailureIsOfferedForRetryAndKeepsTheParameters) {
  SetParams({{kParmAssignedBin, "412345"}});
  ASSERT_TRUE(LanesFile().Write({{"101", "Front counter"}}));
  const std::string saved = store_->GetSavedText();
  struct Case {
    std::deque<bool> outcomes;
    std::deque<int> answers;
    int attempts;
    bool loaded;
  } cases[] = {
      {{false}, {IDNO}, 1, false},
      {{false, false, true}, {IDYES, IDYES, IDOK}, 3, true},
  };
  for (Case& c : cases) {
    shown_.clear();
    answers_ = c.answers;
    DownloadRecord record;
    auto dialog = MakeDialog([&] { return std::make_unique<ScriptedDownload>(c.outcomes, &record); });
    dialog->OnLoadNewParameters();
    EXPECT_TRUE(dialog->m_ParametersLoaded) << "whatever the outcome";
    EXPECT_EQ(record.attempts.load(), c.attempts);
    // Every attempt, successful or not, ends with exactly one Disconnect.
    EXPECT_EQ(record.disconnects.load(), c.attempts);
    EXPECT_NE(record.worker_thread, std::this_thread::get_id());
    ASSERT_EQ(shown_.size(), c.answers.size());
    // When the download finally succeeds, the last message is the success text, not a question.
    const size_t questions = c.loaded ? shown_.size() - 1 : shown_.size();
    for (size_t i = 0; i < questions; ++i) {
      EXPECT_EQ(shown_[i].text, "Parameter Load Failed - Wait Message 1 Failed - timed out 10060\r\n\r\n  Try Again?");
      EXPECT_EQ(shown_[i].style, kYesNoQuestion);
    }
    TextMap lanes;
    ASSERT_TRUE(LanesFile().Read(lanes));
    if (c.loaded) {
      EXPECT_EQ(shown_.back().text, kLoaded);
      EXPECT_TRUE(lanes.empty());
    } else {
      EXPECT_EQ(store_->GetSavedText(), saved);
      EXPECT_EQ(Text(*dialog, 1000), "412345");
      EXPECT_EQ(lanes.size(), 1u);
    }
  }
}

TEST_F(SetupDialogTest, TheAbortEventIsClearedForTheDownloadOnly) {
  for (const bool set_before : {true, false}) {
    if (set_before) abort_.Set(); else abort_.Reset();
    // Starts as true, so a download that never ran its callback fails the check.
    bool set_during = true;
    DownloadRecord record;
    auto dialog = MakeDialog([&] {
      return std::make_unique<ScriptedDownload>(std::deque<bool>{true}, &record,
                                                [&] { set_during = abort_.IsSet(); });
    });
    // With the event set before, it is clear during the download and set again afterwards. With it
    // clear before, it stays clear throughout.
    dialog->OnLoadNewParameters();
    EXPECT_FALSE(set_during) << set_before;
    EXPECT_EQ(abort_.IsSet(), set_before);
  }
}

TEST_F(SetupDialogTest, WorkerThreadRunsWhileTheUiThreadDispatches) {
  // The worker waits for a message that only the UI thread's dispatch can handle.
  platform::Event handled(platform::Event::Mode::kManualReset);
  // The window procedure sets handled for any message it receives.
  const platform::window::WindowHandle window = platform::window::CreateWindowHandle(
      [&handled](uint32_t, platform::window::WPARAM, platform::window::LPARAM) -> platform::window::LRESULT {
        handled.Set();
        return 0;
      });
  struct Shared {
    platform::window::WindowHandle window;
    platform::Event* handled;
    std::thread::id thread;
    bool saw_dispatch = false;
  } shared{window, &handled, {}, false};
  // A captureless lambda converts to the WorkerThreadProc pointer type. The worker posts to the
  // window and waits up to 5000 ms; handled is set only if RunWorkerThread dispatches the UI
  // thread's messages while it waits.
  const WorkerThreadProc proc = [](void* argument) -> uint32_t {
    auto* s = static_cast<Shared*>(argument);
    s->thread = std::this_thread::get_id();
    platform::window::PostMessage(s->window, platform::window::WM_APP + 7, 0, 0);
    s->saw_dispatch = s->handled->Wait(5000);
    return 0;
  };
  std::vector<Shown> failures;
  auto sink = [&failures](const std::string& text, unsigned style) {
    failures.push_back({text, style});
    return IDOK;
  };
  EXPECT_TRUE(RunWorkerThread(proc, &shared, sink));
  EXPECT_TRUE(shared.saw_dispatch);
  EXPECT_NE(shared.thread, std::this_thread::get_id());
  platform::window::DestroyWindowHandle(window);

  // A null procedure makes RunWorkerThread return false and shows the fatal text once through the
  // given sink.
  EXPECT_FALSE(RunWorkerThread(nullptr, nullptr, sink));
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].text, "The Thread could NOT be started.\r\nThis error is FATAL!");
  // With an empty sink the call still fails but shows nothing, so failures stays at one.
  EXPECT_FALSE(RunWorkerThread(nullptr, nullptr, SetupMessageSink()));  // nothing shown
  EXPECT_EQ(failures.size(), 1u);
}

TEST_F(SetupDialogTest, RetrievalProcSetsTheResultFlag) {
  for (const bool ok : {true, false}) {
    DownloadRecord record;
    ScriptedDownload download({ok}, &record);
    // Preset to the opposite of the outcome, so the test proves that the procedure writes the flag
    // in both directions.
    download.m_DownloadSucceeded = !ok;
    EXPECT_EQ(ParameterRetrievalThreadProc(&download), 0u);
    EXPECT_EQ(download.m_DownloadSucceeded, ok);
  }
}

TEST_F(SetupDialogTest, CreateLaysTheDialogOutOffScreen) {
  SetParams({{kParmAssignedBin, "412345"}});
  CSetupParamsDlg dialog(nullptr, Context());
  // Create loads the fields and lays out the controls (width above 0) under WA_DontShowOnScreen.
  // The dialog is not modal, and no window appears.
  ASSERT_TRUE(dialog.Create());
  EXPECT_TRUE(dialog.testAttribute(Qt::WA_DontShowOnScreen));
  EXPECT_EQ(Text(dialog, 1000), "412345");
  EXPECT_GT(dialog.Control(1000)->width(), 0);
  EXPECT_FALSE(dialog.isModal());
}

// ---------------------------------------------------------------------------------
// Against the simulated configuration service

class SetupDownloadTest : public SetupDialogTest {
 protected:
  void SetUp() override {
    SetupDialogTest::SetUp();
    // mkdtemp replaces the XXXXXX in place, giving each test its own home folder. Key containers,
    // the PKI and the trust settings all live inside it.
    std::string folder = kvr_test::TempPath("kvr_setup_XXXXXX");
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    home_ = folder;
    setenv("KVR_HOME", home_.c_str(), 1);
    platform::capi::SetContainerRootForTesting(home_ + "/keys");
    ASSERT_TRUE(g_CryptoEngine.Start());
    ASSERT_TRUE(g_SspiInterface.Initialize());
    std::string error;
    ASSERT_TRUE(elavon_sim::MakeTestPki(home_ + "/certs", elavon_sim::TestPkiOptions(), &pki_, &error)) << error;
    // The service's certificate is checked: the test CA is the one trusted.
    platform::fs::CreateFolder(home_ + "/no_cert_dir");
    setenv("SSL_CERT_FILE", pki_.ca_file.c_str(), 1);
    setenv("SSL_CERT_DIR", (home_ + "/no_cert_dir").c_str(), 1);

    // A port that refuses connections: bound, never listening.
    refusing_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(refusing_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    getsockname(refusing_, reinterpret_cast<sockaddr*>(&address), &length);
    refused_ = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  }
  // Undoes SetUp in reverse order and removes the home folder before the base fixture's TearDown.
  void TearDown() override {
    if (service_) service_->Stop();
    if (refusing_ >= 0) close(refusing_);
    g_SspiInterface.Release();
    g_CryptoEngine.Stop();
    platform::capi::SetContainerRootForTesting("");
    unsetenv("KVR_RVCS_PRIMARY");
    unsetenv("KVR_RVCS_SECONDARY");
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
    std::system(("rm -rf '" + home_ + "'").c_str());
    SetupDialogTest::TearDown();
  }

  // A service with the test certificate (or the given one); its "127.0.0.1:port".
  std::string StartService(rvcs_sim::ServerOptions options, const elavon_sim::TestPkiFiles* served = nullptr) {
    options.cert_file = (served ? *served : pki_).cert_file;
    options.key_file = (served ? *served : pki_).key_file;
    // A three-second I/O time-out.
    options.io_timeout_ms = 3000;
    service_ = std::make_unique<rvcs_sim::RvcsServer>(options);
    std::string error;
    EXPECT_TRUE(service_->Start(&error)) << error;
    return "127.0.0.1:" + std::to_string(service_->port());
  }

  // The dialog's download: the real client on the process's security interface,
  // storing into the test's store; endpoints from the environment.
  std::function<std::unique_ptr<CParameterDownload>()> RealDownload(const std::string& primary,
                                                                   const std::string& secondary) {
    setenv("KVR_RVCS_PRIMARY", primary.c_str(), 1);
    setenv("KVR_RVCS_SECONDARY", secondary.c_str(), 1);
    // Each call makes a new client on the process's security interface. downloads_made_ counts the
    // calls so tests can tell whether a retry made a new client.
    return [this] {
      ++downloads_made_;
      return MakeRvcsParameterDownload(g_SspiInterface.GetFunctionTable(), g_SspiInterface.GetCredentials(),
                                       store_.get());
    };
  }

  std::string home_;
  elavon_sim::TestPkiFiles pki_;
  std::unique_ptr<rvcs_sim::RvcsServer> service_;
  int refusing_ = -1;
  std::string refused_;
  int downloads_made_ = 0;
};

TEST_F(SetupDownloadTest, LoadNewParametersFromTheService) {
  ASSERT_TRUE(LanesFile().Write({{"101", "Front counter"}, {"102", "Drive-through"}}));
  // The event is set before the download, and it must be set again afterwards.
  abort_.Set();  // the Elavon interface is stopped
  rvcs_sim::ServerOptions options;
  options.values = {{kParmAssignedBin, "498765"}, {kParmMerchantCategory, "4"}, {kParmLaneIds, "201$202"}};
  // The live service is the primary endpoint. The secondary is the refusing port.
  auto dialog = MakeDialog(RealDownload(StartService(options), refused_));
  // Before the download, the BIN shows the reset store's text.
  EXPECT_EQ(Text(*dialog, 1000), "000000");

  qobject_cast<QPushButton*>(dialog->Control(1038))->click();

  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].text, kLoaded);
  EXPECT_EQ(downloads_made_, 1);
  EXPECT_TRUE(dialog->m_ParametersLoaded);
  EXPECT_EQ(Text(*dialog, 1000), "498765");
  EXPECT_EQ(qobject_cast<QComboBox*>(dialog->Control(1008))->currentText(), "eCommerce");
  EXPECT_EQ(store_->GetSettings().GetParams().GetParamValue(kParmAssignedBin), "498765");
  std::string bytes = "unread";
  ASSERT_TRUE(platform::fs::ReadFile(LanesFile().Path(), &bytes));
  EXPECT_EQ(bytes, "");
  EXPECT_TRUE(abort_.IsSet());
  // Waits up to five seconds for the service's session to end, then checks that its final message
  // was "OK".
  ASSERT_TRUE(service_->WaitForEnded(1, 5000));
  EXPECT_EQ(service_->Sessions().front().final_message, "OK");
}

TEST_F(SetupDownloadTest, AFailedDownloadLeavesTheParametersAndSetsTheFlag) {
  SetParams({{kParmAssignedBin, "412345"}});
  ASSERT_TRUE(LanesFile().Write({{"101", "Front counter"}}));
  const std::string saved = store_->GetSavedText();
  rvcs_sim::ServerOptions options;
  // kWrongEcho makes the client fail with "Parms: Challenge Verification Failed!". Answers Yes and
  // then No give two questions, two service sessions and one client.
  options.fault = rvcs_sim::Fault::kWrongEcho;
  answers_ = {IDYES, IDNO};  // one retry, then give up
  auto dialog = MakeDialog(RealDownload(StartService(options), refused_));

  dialog->OnLoadNewParameters();

  EXPECT_TRUE(dialog->m_ParametersLoaded);
  ASSERT_EQ(shown_.size(), 2u);
  for (const Shown& s : shown_) {
    EXPECT_EQ(s.text, "Parameter Load Failed - Parms: Challenge Verification Failed!\r\n\r\n  Try Again?");
    EXPECT_EQ(s.style, kYesNoQuestion);
  }
  EXPECT_EQ(downloads_made_, 1);  // the retry uses the same client
  ASSERT_TRUE(service_->WaitForEnded(2, 5000));
  EXPECT_EQ(store_->GetSavedText(), saved);
  EXPECT_EQ(Text(*dialog, 1000), "412345");
  TextMap lanes;
  ASSERT_TRUE(LanesFile().Read(lanes));
  EXPECT_EQ(lanes.size(), 1u);
}

// A service whose certificate the trust bundle does not vouch for: the dialog offers
// the retry with the check's text, and the parameters stay.
TEST_F(SetupDownloadTest, AnUntrustedServiceIsShownWithTheCertificatesText) {
  SetParams({{kParmAssignedBin, "412345"}});
  const std::string saved = store_->GetSavedText();
  elavon_sim::TestPkiFiles stranger;
  std::string error;
  ASSERT_TRUE(elavon_sim::MakeTestPki(home_ + "/stranger", elavon_sim::TestPkiOptions(), &stranger, &error)) << error;
  rvcs_sim::ServerOptions options;
  options.fault = rvcs_sim::Fault::kForgedEcho;
  options.values = {{kParmAssignedBin, "666666"}};
  answers_ = {IDNO};
  // The primary refuses, so the client reaches the service on the secondary, which presents a
  // certificate from another PKI.
  auto dialog = MakeDialog(RealDownload(refused_, StartService(options, &stranger)));

  dialog->OnLoadNewParameters();

  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].text,
            "Parameter Load Failed - VerifyCertificateChain Failed (F) - Error = -2146762486 more: CERT_E_CHAINING"
            "\r\n\r\n  Try Again?");
  EXPECT_EQ(shown_[0].style, kYesNoQuestion);
  EXPECT_EQ(store_->GetSavedText(), saved);
  EXPECT_EQ(Text(*dialog, 1000), "412345");
  ASSERT_TRUE(service_->WaitForEnded(1, 5000));
  // The session records an empty request, so the failure came before any request was sent.
  EXPECT_EQ(service_->Sessions().front().request, "");
}

}  // namespace
