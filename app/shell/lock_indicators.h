// The status bar's three lock-key indicators, to the right of the message pane:
// "CAP", "NUM" and "SCRL", in that order, each in a sunken pane of a fixed width
// (as wide as its text). A pane shows its text while the key's lock is on and is
// blank while it is off. The states are read from the display (the keyboard's
// indicator lights as the X server holds them) every poll interval and at once when
// one of the three keys is pressed or released in any of the program's windows;
// where they cannot be read (the offscreen platform) the panes stay blank.
// UI thread only.
#pragma once

#include <array>
#include <functional>
#include <optional>

#include <QObject>

class QLabel;
class QStatusBar;

// How often the indicators look at the keyboard's lock states.
constexpr int kLockPollMs = 500;

// The three lock states.
struct LockKeyStates {
  bool caps = false;
  bool num = false;
  bool scroll = false;
};

// Reads the lock states now; std::nullopt when they cannot be read.
using LockStateProbe = std::function<std::optional<LockKeyStates>()>;

// The display's answer: the X server's indicator lights (Caps Lock, Num Lock and
// Scroll Lock are its lights 1, 2 and 3) on the xcb platform; std::nullopt on any
// other platform or once the display connection has broken.
std::optional<LockKeyStates> ReadDisplayLockStates();

class CLockIndicators : public QObject {
  Q_OBJECT

 public:
  // The panes' texts, in their order on the status bar.
  static constexpr std::array<const char*, 3> kTexts = {"CAP", "NUM", "SCRL"};

  // Adds the three panes to bar as permanent panes (after the message pane), reads the
  // states once, then every poll_ms. probe: nullptr for ReadDisplayLockStates.
  CLockIndicators(QStatusBar* bar, LockStateProbe probe = nullptr, int poll_ms = kLockPollMs);
  ~CLockIndicators() override;
  CLockIndicators(const CLockIndicators&) = delete;
  CLockIndicators& operator=(const CLockIndicators&) = delete;

  // Reads the states and shows them; the timer's job, callable at any time. States
  // that cannot be read leave the panes as they are.
  void Update();

  // The pane at index 0 (CAP), 1 (NUM) or 2 (SCRL).
  QLabel* Pane(int index) const { return m_Panes.at(static_cast<size_t>(index)); }

 protected:
  // A press or release of one of the three keys reads the states at once.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Show(const LockKeyStates& states);

  const LockStateProbe m_Probe;
  std::array<QLabel*, 3> m_Panes{};
};
