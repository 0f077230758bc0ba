// The server program: the Qt application, the window layer's Qt driver, the Qt
// boxes of the timed messages, and the application object's start-up and shut-down
// around Qt's message loop. SIGTERM and SIGINT close the main window as File, Exit
// would, and end the questions that wait for the user with their default answers;
// SIGHUP ends every refusal of the store network's guard and the service goes on.
// When the display goes away under the window, the program logs why and ends at once
// (display_loss.h).
// Exit status: 0 after a run or a stop asked for during start-up, kExitAlreadyRunning
// when another instance runs, 1 for every other failed start and a lost display.
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>

#include "app/qt/qt_driver.h"
#include "app/qt/timed_message_box.h"
#include "app/server/process_contexts.h"
#include "app/shell/display_loss.h"
#include "app/shell/kvr_app.h"
#include "app/shell/main_frame.h"
#include "app/shell/wiring.h"
#include "core/log/logger.h"
#include "platform/fs/home_folder.h"
#include "platform/ipc/close_signals.h"

namespace {

constexpr char kNoDisplay[] =
    "kvr-elavon-host: no display to open the window on; set DISPLAY, or start with "
    "/started_as_service (or QT_QPA_PLATFORM=offscreen) to run without one\n";

// Started as a service: Qt's remarks that say nothing to an operator of a service on
// the offscreen platform are left out of the journal (every other message goes on).
bool g_QuietOffscreen = false;
QtMessageHandler g_QtDefault = nullptr;

bool IsOffscreenNoise(const QString& message) {
  // Said at every start without a runtime folder (Qt then makes one under /tmp), and
  // whenever a window asks the offscreen platform for what only a screen can do
  // (propagateSizeHints(), raise(), ...).
  return message.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR not set")) ||
         message.startsWith(QLatin1String("This plugin does not support "));
}

// Once the application is made: Qt's messages as Qt writes them (but the offscreen
// remarks of a service); a broken display connection ends the program here, before
// Qt's own exit() would run the destructors under the live worker threads.
void OnQtRunMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (g_QuietOffscreen && type != QtFatalMsg && IsOffscreenNoise(message)) return;
  g_QtDefault(type, context, message);
  if (IsDisplayLostMessage(message)) EndAfterDisplayLoss();
}

// While the QApplication is made: a platform that cannot be opened (a DISPLAY that
// does not answer) ends the program with a line on stderr and status 1, instead of
// Qt's abort.
void OnQtStartMessage(QtMsgType type, const QMessageLogContext&, const QString& message) {
  if (g_QuietOffscreen && type != QtFatalMsg && IsOffscreenNoise(message)) return;
  const QByteArray text = message.toLocal8Bit();
  std::fprintf(stderr, "%s\n", text.constData());
  if (type == QtFatalMsg) {
    std::fputs(kNoDisplay, stderr);
    std::fflush(stderr);
    std::_Exit(1);
  }
}

// The stop takes some seconds (the connections and the interfaces end one by one,
// then "Interfaces Stopped."): the first close signal is answered at once, on stderr
// when that is a terminal (a Ctrl-C there; a service's journal gets systemd's own
// "Stopping" line instead), and in the log once the window runs (a start refused
// beside another instance, or ended before its window, writes no log). Called on the
// main thread, outside the signal handler.
void SayStopping(int sig, bool window_runs) {
  static bool said = false;
  if (said || sig == 0) return;
  said = true;
  const char* const name = sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "a signal";
  if (::isatty(STDERR_FILENO)) {
    std::fprintf(stderr, "kvr-elavon-host: stopping (%s)%s\n", name,
                 window_runs ? ": closing the client connections and the interfaces ..." : "");
    std::fflush(stderr);
  }
  if (window_runs) GetLogger().LogLine("Stopping (%s): closing the client connections and the interfaces ...", name);
}

}  // namespace

int main(int argc, char** argv) {
  // KVR_HOME places the keys and the profile: a relative one is pinned to the working
  // folder now, before anything reads it.
  if (std::string why; !platform::fs::FixKvrHome(&why)) {
    std::fprintf(stderr, "kvr-elavon-host: %s\n", why.c_str());
    return 1;
  }
  std::string command_line;
  for (int i = 1; i < argc; ++i) command_line += std::string(i > 1 ? " " : "") + argv[i];
  const bool as_service = ParseCommandLine(command_line).m_StartedAsService;
  // A service has no display: Qt's offscreen platform unless one was chosen.
  if (as_service && !std::getenv("QT_QPA_PLATFORM") && !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  g_QuietOffscreen = as_service;
  if (!std::getenv("QT_QPA_PLATFORM") && !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
    std::fputs(kNoDisplay, stderr);
    return 1;
  }

  g_QtDefault = qInstallMessageHandler(OnQtStartMessage);
  QApplication app(argc, argv);
  qInstallMessageHandler(OnQtRunMessage);
  // Any other exit() while the window runs ends the program without destructors too.
  GuardMessageLoopExit();
  // Qt takes the user's locale; amounts and numbers are always written the "C" way.
  setlocale(LC_NUMERIC, "C");
  // No display name: the window system would append it to every window's title.
  QApplication::setQuitOnLastWindowClosed(false);
  app_qt::QtPumpDriver driver;
  // The boxes of the timed messages and questions are Qt's.
  InstallQtMessageUi();

  const int close_signals = platform::ipc::InstallCloseSignals();
  QSocketNotifier notifier(close_signals, QSocketNotifier::Read);
  QObject::connect(&notifier, &QSocketNotifier::activated, [close_signals] {
    const int sig = platform::ipc::TakeCloseSignal(close_signals);
    if (sig == SIGHUP) {
      // The operator takes back every address and session key the store network's
      // guard refused, without stopping the service (systemctl kill -s HUP ...).
      EndStoreNetworkRefusals("SIGHUP");
      return;
    }
    CMainFrame* const frame = theApp.MainFrame();
    SayStopping(sig, frame != nullptr);
    if (frame) {
      frame->RequestClose();
    } else {
      // Before the window exists (a start-up message may be waiting): the box takes
      // its default, start-up ends at its next step, and every pump ends.
      RequestCloseFromOutside();
      platform::window::PostQuitMessage(0);
      QCoreApplication::quit();
    }
  });

  int code = 1;
  const bool started = theApp.InitInstance(command_line);
  if (started) {
    // The seams between the window and the other rooms (wiring.cpp).
    WireApplication(theApp);
    code = QApplication::exec();
  }
  UnguardMessageLoopExit();
  if (!started && theApp.Refused()) {
    code = kExitAlreadyRunning;
  } else if (!started && CloseRequested()) {
    code = 0;  // a stop asked for during start-up: no failure
  }
  // Whichever way the window went (a forced close included): the management pipe's
  // thread is stopped and joined before the window and its objects are destroyed.
  StopWiredParts();
  theApp.ExitInstance();
  return code;
}
