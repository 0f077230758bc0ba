/*
 * Implements the server's threads: Listen opens the listener, StartAcceptThread runs
 * AcceptConnections on a worker thread, and that loop closes refused or over-bound sockets at once
 * and hands each other one to StartConnection in a heap WSAcceptRecord. StartConnection registers
 * a node under m_Lock and starts ConnectionThread, which runs the derived connection, closes the
 * socket and, as its last step, moves its own std::thread to m_EndedThreads through
 * RemoveConnection. Those ended threads are joined by the accept loop before each new connection,
 * or by JoinAllThreads once the list is empty. Stop sets m_StopEvent, and the accept loop resets
 * m_Running and the event when it leaves.
 */
#include "app/server/ws_server.h"

#include <system_error>
#include <utility>

#include "core/log/logger.h"
#include "platform/net/socket.h"
#include "platform/sync/tick.h"

namespace net = platform::net;

namespace {

void ShutAndClose(int socket) {
  // A negative socket does nothing, so callers may pass -1 left by an earlier close.
  if (socket < 0) return;
  net::Shutdown(socket, net::SD_BOTH);
  net::CloseSocket(socket);
}


// Pause after descriptor or buffer exhaustion; the pending connection stays queued and is accepted
// on the retry.
constexpr uint32_t kExhaustionPauseMs = 100;
// With a maximum of one, how long a second connection waits for the first to end before it is
// refused.
constexpr uint32_t kSingleConnectionPauseMs = 1000;

}  // namespace

WSServer::WSServer(CLogger* logger) : m_Logger(logger) {}

CLogger& WSServer::Log() const { return m_Logger ? *m_Logger : GetLogger(); }

void WSServer::LogUnlessEmpty(const std::string& line) const {
  if (!line.empty()) Log().LogText(line);
}

// Connections are told to finish first, then every thread is joined, and only then is the listener
// closed, since the accept thread uses m_ListenSocket.
WSServer::~WSServer() {
  BeginShutdown();
  JoinAllThreads();
  CloseListenSocket();
}

int WSServer::Listen(int port, int backlog, int family, uint32_t address) {
  if (m_Running.load()) return 4;
  CloseListenSocket();
  // Cleared up front, so a later success leaves 0.
  m_ListenErrno = 0;
  const net::ListenResult opened =
      net::OpenListener(family, address, net::PortToNetworkOrder(static_cast<uint16_t>(port)), backlog, m_Protocol);
  if (opened.socket == net::INVALID_SOCKET) {
    m_ListenErrno = opened.os_error;
    switch (opened.failed) {
      case net::ListenStep::kSocket: return 2;
      case net::ListenStep::kBind: return 3;
      default: return 4;
    }
  }
  const int actual = net::LocalPort(opened.socket);
  m_ListenSocket = opened.socket;
  // With Listen(0) the kernel's chosen port is kept; if LocalPort fails (-1), the requested port
  // is used instead.
  m_Port = actual >= 0 ? actual : port;
  return 0;
}

int WSServer::Listen(int port) { return Listen(port, 5, net::kAddressFamilyIPv4, net::kAnyAddress); }

int WSServer::Listen(int port, int backlog) { return Listen(port, backlog, net::kAddressFamilyIPv4, net::kAnyAddress); }

void WSServer::CloseListenSocket() {
  ShutAndClose(m_ListenSocket);
  m_ListenSocket = -1;
}

int WSServer::StartAcceptThread() {
  if (m_Running.load() || m_ListenSocket < 0) return 1;
  // Joins a thread from an earlier run before the worker is started again.
  m_AcceptThread.Join();  // an earlier run that ended by itself
  // A stop left over from the previous run must not end the new one at once.
  m_StopEvent.Reset();
  if (m_StopWake.IsValid()) m_StopWake.Drain();
  m_Running = 1;
  if (!m_AcceptThread.Start([this] { return AcceptConnections(); })) {
    m_Running = 0;
    return 1;
  }
  return 0;
}

int WSServer::Stop() {
  if (!m_Running.load()) {
    // Reaps, without waiting, an accept thread that ended by itself.
    m_AcceptThread.Join(0);
    return 0;
  }
  m_Running = 0;
  m_StopEvent.Set();
  // Without its wake-up the accept thread's wait ends only by a connection.
  if (!m_StopWake.IsValid()) ConnectAndClose(m_Port.load(), "127.0.0.1");
  // 1 when the accept thread is still running after kStopWaitMs.
  return m_AcceptThread.Join(kStopWaitMs) ? 0 : 1;
}

int WSServer::SetMaxConnections(int n) {
  if (n < 1 || n > kMaxConnectionsLimit) return -1;
  m_MaxConnections = n;
  return n;
}

int WSServer::SetConnectionBound(int n) {
  if (n < 0) return -1;
  m_ConnectionBound = n;
  return n;
}

bool WSServer::PauseUnlessStopped(uint32_t ms) {
  // Returns false at once if a stop is already requested; otherwise the set event cuts the wait
  // short.
  if (m_StopEvent.IsSet()) return false;
  m_StopEvent.Wait(ms);
  return !m_StopEvent.IsSet();
}

bool WSServer::CloseBeyondBound(int s, const net::SocketAddress& peer, WSRefusalLog& refusals) {
  const int bound = m_ConnectionBound.load();
  const int held = GetConnectionCount();
  // Bound 0 means no bound. Example: with bound 4 and held 4, the socket is closed; held includes
  // connections still being refused by OnRefused.
  if (bound == 0 || held < bound) return false;
  ShutAndClose(s);
  LogUnlessEmpty(refusals.Closed(net::IPv4Text(peer.address_be), held, platform::TickCount()));
  return true;
}

uint32_t WSServer::AcceptConnections() {
  // The connections closed at once, logged a few lines per burst.
  WSRefusalLog refusals;
  for (;;) {
    // Outside a burst the wait is endless; inside one it ends when the count line is due, so Tick
    // can log it even if no connection comes.
    const uint32_t wait = refusals.InBurst() ? refusals.MsUntilDue(platform::TickCount()) : platform::kInfinite;
    const net::AcceptResult accepted = net::AcceptWithin(m_ListenSocket, wait, &m_StopWake);
    if (accepted.status == net::AcceptStatus::kStopped) break;
    if (accepted.status == net::AcceptStatus::kWaitFailed) {
      Log().LogLine("WSServer::AcceptConnections poll failed (%d); no more connections are accepted.",
                    accepted.os_error);
      break;
    }
    // Checked after every wake, so a socket accepted during a stop is closed rather than served.
    if (m_StopEvent.IsSet()) {
      ShutAndClose(accepted.socket);
      break;
    }
    const int s = accepted.socket;
    if (accepted.status == net::AcceptStatus::kTimedOut) {
      LogUnlessEmpty(refusals.Tick(platform::TickCount()));
      continue;
    }
    if (accepted.status == net::AcceptStatus::kTryAgain) continue;
    if (accepted.status == net::AcceptStatus::kExhausted) {
      if (!PauseUnlessStopped(kExhaustionPauseMs)) break;
      continue;
    }
    if (accepted.status != net::AcceptStatus::kAccepted) {
      Log().LogLine("WSServer::AcceptConnections accept failed (%d); no more connections are accepted.",
                    accepted.os_error);
      break;
    }
    // Joined before a new thread starts, so ended threads do not pile up.
    ReapEndedThreads();
    // From a refused peer, or beyond the bound: no thread, no object, no greeting.
    if (RefusesPeer(accepted.peer.address_be)) {
      ShutAndClose(s);
      continue;
    }
    if (CloseBeyondBound(s, accepted.peer, refusals)) continue;
    // A connection that is taken ends the refusal burst.
    LogUnlessEmpty(refusals.BurstEnded(platform::TickCount()));

    auto* record = new WSAcceptRecord;
    record->m_Socket = s;
    record->m_ListenSocket = m_ListenSocket;
    record->m_PeerAddress = accepted.peer;
    record->m_Server = this;
    // The count holds every connection accepted before this one, also those whose
    // thread has not got going yet.
    int prior = GetConnectionCount();
    if (prior >= GetMaxConnections()) {
      // Example: with a maximum of 1 and one connection open, the second waits up to 1000 ms and
      // is then counted again; it is served if the first has gone, otherwise refused.
      if (GetMaxConnections() == 1) {
        if (!PauseUnlessStopped(kSingleConnectionPauseMs)) {
          ShutAndClose(s);
          delete record;
          break;
        }
        prior = GetConnectionCount();
        record->m_OverMaximum = prior >= GetMaxConnections() ? 1 : 0;
      } else {
        record->m_OverMaximum = 1;
      }
    }
    Log().LogLine(
        " WSServer::AcceptConnections Has Set Max Connection flag to %s with %d sockets prior to this "
        "connection.",
        record->m_OverMaximum ? "TRUE " : "FALSE ", prior);
    // Nothing stays registered on failure, so the socket and record are still this thread's to
    // free.
    if (!StartConnection(record)) {
      ShutAndClose(s);
      delete record;
    }
  }
  LogUnlessEmpty(refusals.BurstEnded(platform::TickCount()));
  // Cleared on every exit path, so StartAcceptThread works again after an error ended the loop.
  m_Running = 0;
  m_StopEvent.Reset();
  return 0;
}

bool WSServer::StartConnection(WSAcceptRecord* record) {
  platform::MutexLock lock(m_Lock);
  WSConnectionNode& node = m_Connections.emplace_front(m_ShuttingDown);
  node.m_Key = m_NextKey++;
  node.m_Socket = record->m_Socket;
  // Counted before the thread starts, so the next accept's maximum test already sees it.
  m_ConnectionCount.fetch_add(1);
  try {
    // The thread waits for this lock before it touches its node.
    node.m_Thread = std::thread(&WSServer::ConnectionThread, this, record, node.m_Key);
  } catch (const std::system_error&) {
    // The lock is still held, so the front node is the one just added.
    m_Connections.pop_front();
    m_ConnectionCount.fetch_sub(1);
    return false;
  }
  node.m_ThreadId = node.m_Thread.get_id();
  return true;
}

void WSServer::ConnectionThread(WSAcceptRecord* record, uint64_t key) {
  const int s = record->m_Socket;
  // With no object the thread still closes its socket and unregisters.
  if (WSConnection* connection = CreateConnection()) {
    connection->m_Socket = s;
    connection->m_ListenSocket = record->m_ListenSocket;
    connection->m_PeerAddress = record->m_PeerAddress;
    connection->m_Server = this;
    {
      platform::MutexLock lock(m_Lock);
      for (WSConnectionNode& node : m_Connections) {
        // Matched by key, so CancelAllConnections can reach the object and the connection waits in
        // its node's hold.
        if (node.m_Key != key) continue;
        node.m_Connection = connection;
        // The node goes only by this thread's RemoveConnection, after the object.
        connection->m_Hold = &node.m_Hold;
      }
    }
    connection->SetReceiveTimeout(kSocketTimeoutMs);
    connection->SetSendTimeout(kSocketTimeoutMs);
    if (record->m_OverMaximum) {
      connection->OnRefused();
    } else {
      connection->OnConnect();
    }
    {
      platform::MutexLock lock(m_Lock);
      // The pointer is cleared under the lock before deletion, so CancelAllConnections never calls
      // a deleted object.
      for (WSConnectionNode& node : m_Connections) {
        if (node.m_Key == key) node.m_Connection = nullptr;
      }
    }
    DeleteConnection(connection);
  }
  ShutAndClose(s);
  // Minus one, because this connection stays registered until RemoveConnection.
  Log().LogLine(" closing socket ->%4d (Num Still Connected = %d)\n", s, GetConnectionCount() - 1);
  delete record;
  RemoveConnection(key);
}

void WSServer::RemoveConnection(uint64_t key) {
  platform::MutexLock lock(m_Lock);
  for (auto it = m_Connections.begin(); it != m_Connections.end(); ++it) {
    if (it->m_Key != key) continue;
    // A thread cannot join itself, so it is handed to the accept thread or to JoinAllThreads.
    m_EndedThreads.push_back(std::move(it->m_Thread));
    m_Connections.erase(it);
    m_ConnectionCount.fetch_sub(1);
    break;
  }
  // Notifies even when no node matched, so a waiter rechecks the list.
  m_ListChanged.NotifyAll();
}

void WSServer::ReapEndedThreads() {
  std::list<std::thread> ended;
  {
    platform::MutexLock lock(m_Lock);
    // Swapped under the lock and joined outside it, since ending threads need m_Lock in
    // RemoveConnection.
    ended.swap(m_EndedThreads);
  }
  for (std::thread& thread : ended) thread.join();
}

void WSServer::JoinAllThreads() {
  Stop();
  m_AcceptThread.Join();
  // No connection registers any more: none of them can be held again.
  ReleaseAllConnections();
  std::list<std::thread> ended;
  {
    platform::MutexLock lock(m_Lock);
    while (!m_Connections.empty()) m_ListChanged.Wait(m_Lock);
    ended.swap(m_EndedThreads);
  }
  for (std::thread& thread : ended) thread.join();
}

int WSServer::CancelAllConnections() {
  platform::MutexLock lock(m_Lock);
  int n = 0;
  for (WSConnectionNode& node : m_Connections) {
    if (node.m_Connection != nullptr) node.m_Connection->CancelBlockingCall();
    // Nodes whose object does not exist yet are counted too.
    ++n;
  }
  return n;
}

int WSServer::SuspendAllConnections() {
  platform::MutexLock lock(m_Lock);
  int n = 0;
  for (WSConnectionNode& node : m_Connections) {
    node.m_Hold.Suspend();
    ++n;
  }
  return n;
}

int WSServer::ResumeAllConnections() {
  platform::MutexLock lock(m_Lock);
  int n = 0;
  for (WSConnectionNode& node : m_Connections) {
    node.m_Hold.Resume();
    ++n;
  }
  return n;
}

void WSServer::ReleaseAllConnections() {
  platform::MutexLock lock(m_Lock);
  for (WSConnectionNode& node : m_Connections) node.m_Hold.Release();
}

void WSServer::BeginShutdown() {
  // Set before the wake, so a woken hold sees the flag and lets its thread go.
  m_ShuttingDown = 1;
  platform::MutexLock lock(m_Lock);
  for (WSConnectionNode& node : m_Connections) node.m_Hold.Wake();
}

int WSServer::CountConnectionList() {
  platform::MutexLock lock(m_Lock);
  return static_cast<int>(m_Connections.size());
}

int ConnectAndClose(int port, const char* address) {
  const net::SOCKET s = net::OpenStreamSocket();
  if (s == net::INVALID_SOCKET) return 1;
  uint32_t to = 0;
  // 2 also when address is not a dotted IPv4 text.
  if (!net::ParseIPv4(address, &to) ||
      net::StartConnect(s, to, net::PortToNetworkOrder(static_cast<uint16_t>(port))) != 0) {
    net::CloseSocket(s);
    return 2;
  }
  ShutAndClose(s);
  return 0;
}
