/*
 * Reads the Caps, Num and Scroll Lock lights from the X server and shows them in three status bar
 * panes. The constructor builds fixed-width panes, shows the states once, then re-reads them on a
 * timer and, through an application-wide event filter, right after any of the three lock keys is
 * pressed or released. Update asks the probe, and Show changes only the panes whose text differs.
 */
#include "app/shell/lock_indicators.h"

#include <cstdlib>

#include <QApplication>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QStatusBar>
#include <QTimer>

#if defined(KVR_HAVE_XCB) && QT_CONFIG(xcb)
#include <xcb/xcb.h>
#endif

std::optional<LockKeyStates> ReadDisplayLockStates() {
#if defined(KVR_HAVE_XCB) && QT_CONFIG(xcb)
  auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
  // A broken connection would fail every request, so nothing is read and callers keep their last
  // shown states.
  if (!connection || xcb_connection_has_error(connection)) return std::nullopt;
  xcb_get_keyboard_control_reply_t* reply =
      xcb_get_keyboard_control_reply(connection, xcb_get_keyboard_control(connection), nullptr);
  if (!reply) return std::nullopt;
  LockKeyStates states;
  // Bits 0, 1 and 2 of led_mask are the lights 1, 2 and 3 that the header names as Caps, Num and
  // Scroll Lock.
  states.caps = (reply->led_mask & 0x1u) != 0;
  states.num = (reply->led_mask & 0x2u) != 0;
  states.scroll = (reply->led_mask & 0x4u) != 0;
  // The caller owns xcb's reply and frees it with free().
  std::free(reply);
  return states;
#else
  return std::nullopt;
#endif
}

CLockIndicators::CLockIndicators(QStatusBar* bar, LockStateProbe probe, int poll_ms)
    : QObject(bar), m_Probe(probe ? std::move(probe) : LockStateProbe(ReadDisplayLockStates)) {
  for (size_t i = 0; i < m_Panes.size(); ++i) {
    QLabel* pane = new QLabel(bar);
    pane->setObjectName(QString::fromLatin1(kTexts[i]));
    pane->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    pane->setAlignment(Qt::AlignCenter);
    // As wide as its text with a margin, whether the text is shown or not.
    const int width = pane->fontMetrics().horizontalAdvance(QString::fromLatin1(kTexts[i])) + 12;
    pane->setFixedWidth(width);
    bar->addPermanentWidget(pane);
    m_Panes[i] = pane;
  }
  // Filtering on the application sees key events in every window; the destructor removes the
  // filter again.
  if (QCoreApplication* app = QCoreApplication::instance()) app->installEventFilter(this);
  Update();
  auto* timer = new QTimer(this);
  connect(timer, &QTimer::timeout, this, &CLockIndicators::Update);
  timer->start(poll_ms);
}

CLockIndicators::~CLockIndicators() {
  if (QCoreApplication* app = QCoreApplication::instance()) app->removeEventFilter(this);
}

void CLockIndicators::Update() {
  // A nullopt read leaves the panes as they were.
  if (const std::optional<LockKeyStates> states = m_Probe()) Show(*states);
}

void CLockIndicators::Show(const LockKeyStates& states) {
  const bool on[] = {states.caps, states.num, states.scroll};
  for (size_t i = 0; i < m_Panes.size(); ++i) {
    const QString text = on[i] ? QString::fromLatin1(kTexts[i]) : QString();
    // Polling every 500 ms mostly finds the same states, so unchanged panes are not set again.
    if (m_Panes[i]->text() != text) m_Panes[i]->setText(text);
  }
}

bool CLockIndicators::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_CapsLock || key == Qt::Key_NumLock || key == Qt::Key_ScrollLock) {
      // The server changes the light as it handles the key: read it once the event
      // has gone its way.
      QTimer::singleShot(0, this, &CLockIndicators::Update);
    }
  }
  // The filter never swallows events, so the keys still reach their windows.
  return QObject::eventFilter(watched, event);
}
