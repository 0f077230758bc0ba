// The main window's icon in the notification area (the tray). The icon is in the area
// only while one exists: a notification area may appear after the program has started
// (the desktop's panel starts later) or go away (the panel ends), and the display
// server does not reliably tell. So a timer looks every poll interval whether an area
// exists (one question to the display server while there is none, nothing but a
// lookup once one is known), adds the icon when one has appeared and takes it away
// when it has gone. UI thread only.
#pragma once

#include <functional>

#include <QIcon>
#include <QObject>
#include <QString>
#include <QTimer>

class QSystemTrayIcon;

// How often the tray looks whether a notification area exists.
constexpr int kTrayPollMs = 2000;

class CTrayIcon : public QObject {
  Q_OBJECT

 public:
  // Whether a notification area exists now.
  using AreaProbe = std::function<bool()>;

  // icon and tip: what the area shows. probe: nullptr for Qt's own answer
  // (QSystemTrayIcon::isSystemTrayAvailable). Looks at once, then every poll_ms.
  CTrayIcon(const QIcon& icon, const QString& tip, QObject* parent, AreaProbe probe = nullptr,
            int poll_ms = kTrayPollMs);
  ~CTrayIcon() override;
  CTrayIcon(const CTrayIcon&) = delete;
  CTrayIcon& operator=(const CTrayIcon&) = delete;

  // Whether the icon is in a notification area at this moment: it was added and the
  // area still exists (looked at again now, not at the last tick).
  bool Shown();
  // Looks whether an area exists and adds or takes away the icon to match; the
  // timer's job, callable at any time.
  void Update();
  // Takes the icon away for good (the window closes): no later look adds it again.
  void Remove();

  // The icon as Qt holds it (nullptr before it was first added); for tests.
  QSystemTrayIcon* IconForTesting() const { return m_Icon; }

 signals:
  // The left button's double click on the icon.
  void DoubleClicked();
  // The area went away while the icon was in it.
  void AreaLost();

 private:
  bool AreaExists() const;

  const QIcon m_Image;
  const QString m_Tip;
  const AreaProbe m_Probe;
  QTimer m_Poll;
  QSystemTrayIcon* m_Icon = nullptr;  // made when an area first exists; a child of this
  bool m_Removed = false;
};
