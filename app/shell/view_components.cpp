/*
 * Implements the view's component interface over the process's server objects. The constructor
 * binds the parameter store, queue, lane registry and abort event by reference, builds the
 * ReverseWorker, Elavon interface and dial backup from their contexts, and sends both workers'
 * messages through ShowTimedMessage. Most methods forward one call. The listener alone is made on
 * demand by StartListener and ended by CloseClients, which asks its sessions to shut down and then
 * waits them out while pumping the window.
 */
#include "app/shell/view_components.h"

#include <new>

#include "app/qt/timed_message_box.h"
#include "app/server/decrypt_failure_guard.h"
#include "core/log/logger.h"
#include "core/queue/transaction_queue.h"
#include "platform/sync/event.h"
#include "platform/sync/tick.h"
#include "platform/window/window.h"

// Each context object must outlive this; the session context is held as a const copy.
CServerComponents::CServerComponents(const CServerContexts& contexts, bool silent)
    : m_Params(*contexts.m_Params),
      m_Queue(*contexts.m_Queue),
      m_Lanes(*contexts.m_Lanes),
      m_Abort(*contexts.m_Abort),
      m_SessionContext(contexts.m_Sessions),
      m_ReverseWorker(contexts.m_ReverseWorker),
      m_ElavonInterface(contexts.m_Routing),
      m_DialBackup(contexts.m_DialBackup) {
  m_ReverseWorker.SetMessageSink(&ShowTimedMessage, silent);
  m_ElavonInterface.SetMessageSink(&ShowTimedMessage, silent);
  // A batch close waits for the reversals this ReverseWorker owes the host.
  m_ElavonInterface.HoldBatchClosesFor(contexts.m_ReverseWorker.m_Journal);
}

// Drops the listener explicitly, before any other member is destroyed.
CServerComponents::~CServerComponents() { m_Listener.reset(); }

CParamSettings CServerComponents::Settings() { return m_Params.GetSettings(); }

bool CServerComponents::CheckConfiguration(bool silent) {
  return ::CheckConfiguration(m_Params, silent, &ShowTimedMessage);
}

void CServerComponents::PrepareQueue(int lanes) {
  m_Queue.RemoveAll();
  m_Lanes.SetMaximum(lanes);
  // The operator's way to take back every refused address and key without stopping
  // the service: the interfaces' stop and start.
  if (m_SessionContext.m_Logger != nullptr) {
    EndStoreNetworkRefusals(m_SessionContext.m_DecryptFailures, m_SessionContext.m_KeyErrors,
                            *m_SessionContext.m_Logger, "the interfaces' start", false);
  }
}

bool CServerComponents::StartReverseWorker() { return m_ReverseWorker.Start(); }
void CServerComponents::StopReverseWorker() { m_ReverseWorker.Stop(); }

bool CServerComponents::StartElavon() { return m_ElavonInterface.Start(); }
std::string CServerComponents::ElavonStartFailureText() { return m_ElavonInterface.GetStartFailureText(); }
void CServerComponents::StopElavon() { m_ElavonInterface.Stop(); }

bool CServerComponents::StartDialBackup(int com_port) { return m_DialBackup.Start(com_port); }
std::string CServerComponents::DialBackupErrorText() { return m_DialBackup.GetLastErrorText(); }
void CServerComponents::StopDialBackup() { m_DialBackup.Stop(); }

int CServerComponents::StartListener(int max_connections) {
  if (!m_Listener) {
    // Only std::bad_alloc is caught; any other exception leaves StartListener.
    try {
      m_Listener = m_AllocateListener ? m_AllocateListener() : std::make_unique<CClientListener>(m_SessionContext);
    } catch (const std::bad_alloc&) {
      m_Listener.reset();
    }
    if (!m_Listener) return kListenerNotAllocated;
    // Set only when the listener is made: a later call on an existing listener ignores
    // max_connections and only starts it again.
    m_Listener->SetMaxConnections(max_connections);
  }
  return m_Listener->Start();
}

// With no listener there is nothing accepting, so true; a Stop() result of 1 is the accept thread
// that would not stop.
bool CServerComponents::StopAccepting() { return !m_Listener || m_Listener->Stop() != 1; }

void CServerComponents::CloseClients() {
  if (!m_Listener) return;
  m_Listener->BeginShutdown();
  // Every step keeps the window served, so that the progress box and the clock go on.
  while (m_Listener->GetConnectionCount() != 0) platform::window::PumpFor(500);
  // Connections that were still finishing their last delivery pass get 5 s more.
  const uint32_t start = platform::SystemClock().TickCount();
  // A connection that appears during the grace period is waited out by the inner loop first, so
  // the whole wait can run past 5 s.
  while (platform::TickDiff(platform::SystemClock().TickCount(), start) < 5000) {
    while (m_Listener->GetConnectionCount() > 0) platform::window::PumpFor(500);
    platform::window::PumpFor(500);
  }
  m_Listener.reset();
}

// -1 tells "no listener" apart from a listener with zero connections.
int CServerComponents::ConnectionCount() { return m_Listener ? m_Listener->GetConnectionCount() : -1; }

int CServerComponents::QueuedCount() { return m_Queue.GetCount(); }

void CServerComponents::AbortWaits() { m_Abort.Set(); }
