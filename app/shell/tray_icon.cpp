/*
 * Keeps a tray icon matched to whether a notification area exists: Update compares the probe's
 * answer with the icon's visibility, then shows the icon (making it on the first area) or hides it
 * and emits AreaLost. The constructor runs Update once before the timer starts, and Remove ends
 * both for good.
 */
#include "app/shell/tray_icon.h"

#include <QGuiApplication>
#include <QSystemTrayIcon>

CTrayIcon::CTrayIcon(const QIcon& icon, const QString& tip, QObject* parent, AreaProbe probe, int poll_ms)
    : QObject(parent), m_Image(icon), m_Tip(tip), m_Probe(std::move(probe)) {
  m_Poll.setInterval(poll_ms);
  connect(&m_Poll, &QTimer::timeout, this, &CTrayIcon::Update);
  Update();
  // No notification area ever appears on the offscreen platform of a service.
  if (m_Probe || QGuiApplication::platformName() != QLatin1String("offscreen")) m_Poll.start();
}

CTrayIcon::~CTrayIcon() = default;

bool CTrayIcon::AreaExists() const { return m_Probe ? m_Probe() : QSystemTrayIcon::isSystemTrayAvailable(); }

bool CTrayIcon::Shown() { return !m_Removed && m_Icon && m_Icon->isVisible() && AreaExists(); }

void CTrayIcon::Update() {
  // After Remove, neither the timer nor a direct call shows the icon again.
  if (m_Removed) return;
  const bool area = AreaExists();
  const bool shown = m_Icon && m_Icon->isVisible();
  if (area && !shown) {
    if (!m_Icon) {
      // Made once and kept as a child of this, so a later area only shows it again.
      m_Icon = new QSystemTrayIcon(m_Image, this);
      m_Icon->setToolTip(m_Tip);
      connect(m_Icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::DoubleClick) emit DoubleClicked();
      });
    }
    m_Icon->show();
  } else if (!area && shown) {
    m_Icon->hide();
    emit AreaLost();
  }
}

void CTrayIcon::Remove() {
  m_Removed = true;
  m_Poll.stop();
  if (m_Icon) m_Icon->hide();
}
