// The main window: toolbar, status bar (the message pane, then the CAP, NUM and SCRL
// indicators), the traffic view as its centre, and the tray
// icon. It can hide in the tray when minimised (GO TO SYSTEM TRAY WHEN MINIMIZED
// "Y"), but only while its icon is in a notification area, the way back: without one
// a minimise leaves the window minimised (reachable from the task bar), and when the
// area goes away while the window is hidden there, the window is shown again.
// It closes only after the view has stopped every interface. Its caption
// has no close button: the window closes only through File, Exit or a close request
// from outside (RequestClose); a close that the window system asks for is refused.
// UI thread only.
#pragma once

#include <memory>

#include <QMainWindow>

#include "app/shell/lock_indicators.h"
#include "app/shell/tray_icon.h"
#include "app/shell/view_components.h"

class CKVRView;

constexpr int kTrayIconId = 144;
// The toolbar buttons' images: square, this many pixels a side.
constexpr int kToolbarIconPixels = 16;
// The status bar's message pane when no command's prompt is shown.
inline constexpr char kIdleMessage[] = "Ready";

class CMainFrame : public QMainWindow {
  Q_OBJECT

 public:
  // components: what the view starts and stops (the wiring makes the server's own).
  // tray_area: whether a notification area exists (nullptr: the display's answer).
  // lock_states: the lock keys' states (nullptr: the display's answer).
  explicit CMainFrame(std::unique_ptr<CViewComponents> components, CTrayIcon::AreaProbe tray_area = nullptr,
                      LockStateProbe lock_states = nullptr);
  ~CMainFrame() override;

  CKVRView* View() const { return m_View; }
  CTrayIcon* Tray() const { return m_Tray; }
  CLockIndicators* Indicators() const { return m_Indicators; }
  // True when the last close request was granted (the window is closing).
  bool Closing() const { return m_Closing; }

  // The tray icon's double click (what the shell's callback would deliver).
  void OnTrayDoubleClick();

  // File, Exit: the close sequence.
  void OnAppExit();
  // A close request from outside (SIGTERM, SIGINT): waiting boxes take their
  // defaults, modal dialogs close, and the close sequence runs (once the start, stop
  // or dialog in progress has returned).
  void RequestClose();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  bool TrayWhenMinimized() const;
  void RemoveTrayIcon();
  // The notification area went away: a window hidden there is shown again.
  void OnTrayAreaLost();

  CKVRView* m_View = nullptr;
  CTrayIcon* m_Tray = nullptr;
  CLockIndicators* m_Indicators = nullptr;
  bool m_HiddenInTray = false;  // minimised into the tray (hidden, its icon the way back)
  bool m_Closing = false;
  bool m_InCloseSequence = false;  // a close sequence is running (it may be asking)
};
