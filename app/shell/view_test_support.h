// Stand-ins the frame and view tests share: interfaces that start and stop nothing,
// and a counter of a widget's paint events.
#pragma once

#include <string>

#include <QEvent>
#include <QObject>
#include <QWidget>

#include "app/shell/view_components.h"
#include "core/params/param_settings.h"

namespace view_test {

// Interfaces that do nothing: every start answers as the test says (`starts`;
// false also refuses the configuration check, so the view stays up and idle with
// its OFFLINE title), every stop and close returns at once. The settings are the
// defaults.
class IdleComponents : public CViewComponents {
 public:
  explicit IdleComponents(bool starts) : m_Starts(starts) {}

  CParamSettings Settings() override {
    CParamSettings settings;
    settings.ResetToDefaults();
    return settings;
  }
  bool CheckConfiguration(bool) override { return m_Starts; }
  void PrepareQueue(int) override {}
  bool StartReverseWorker() override { return m_Starts; }
  void StopReverseWorker() override {}
  bool StartElavon() override { return m_Starts; }
  std::string ElavonStartFailureText() override { return {}; }
  void StopElavon() override {}
  bool StartDialBackup(int) override { return m_Starts; }
  std::string DialBackupErrorText() override { return {}; }
  void StopDialBackup() override {}
  int StartListener(int) override { return m_Starts ? 0 : kListenerNotAllocated; }
  bool StopAccepting() override { return true; }
  void CloseClients() override {}
  int ConnectionCount() override { return -1; }
  int QueuedCount() override { return 0; }
  void AbortWaits() override {}

 private:
  const bool m_Starts;
};

// Counts the paint events a widget receives (on the GUI thread, as Qt delivers them).
class PaintCounter : public QObject {
 public:
  explicit PaintCounter(QWidget* widget) { widget->installEventFilter(this); }
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    return false;
  }
  int paints = 0;
};

}  // namespace view_test
