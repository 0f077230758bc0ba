// WSServer: a multi-threaded IPv4 TCP server. A listening socket, one accept thread,
// and one thread per accepted connection, served by an object of a class derived from
// WSConnection that the derived server creates (CreateConnection) and destroys
// (DeleteConnection), both on the connection's own thread.
//
// What it promises:
// - Every thread it starts is joined, none is detached: the accept thread by Stop (or
//   the destructor), each connection thread by the accept thread once it has ended, or
//   by JoinAllThreads.
// - A connection is registered (it counts in GetConnectionCount and in the maximum
//   test) from the moment it is accepted, before its thread starts, and unregisters
//   itself as the very last thing its thread does with the server. A count of 0
//   therefore means that no connection thread will touch the server again.
// - With a connection bound set (SetConnectionBound), a connection accepted while that
//   many are registered is closed at once by the accept thread, before a byte is sent
//   and without a thread or an object of its own; it counts nowhere. The refusals are
//   logged a few lines per burst (WSRefusalLog), never one line each. Without a bound
//   (the default) every connection gets its thread, and the ones over the maximum are
//   refused by OnRefused.
// - A connection from a peer that RefusesPeer names is closed at once by the accept
//   thread in the same way, before a byte is sent, without a thread and without a
//   log line (the derived server logs its refusals its own way).
// - Accept errors that are transient on Linux (ECONNABORTED, EINTR, EPROTO, and
//   descriptor or buffer exhaustion: EMFILE, ENFILE, ENOBUFS, ENOMEM, after a short
//   pause) do not end the accept thread; any other accept error does.
// - SuspendAllConnections holds the thread of every registered connection at its next
//   socket read or send (a thread cannot be stopped from outside where it stands;
//   see WSConnection) until ResumeAllConnections; suspends and resumes count like a
//   thread's suspend count. The shutting-down flag lets every held thread go (at once
//   through BeginShutdown, within WSThreadHold::kRecheckMs when the flag is set
//   directly), and JoinAllThreads releases them all before it waits, so that neither
//   a stop nor the destructor waits on a suspended connection.
// - A derived server's destructor must call JoinAllThreads before its own members go,
//   since connection threads call its virtual operations.
//
// Every socket call goes through platform/net: the listener, the accept with its
// stop wake-up, and each connection's socket.
//
// Locking: one mutex (the server's own) guards the connection list, the list of
// ended threads and the count's changes; it is held only for list operations and
// never while a connection runs. Under it the all-connection operations take each
// node's WSThreadHold lock (the only nesting). GetConnectionCount, the maximum, the
// bound and the flags are atomics read without it; the refusal log is the accept
// thread's alone. A connection's own calls take no server lock; a held connection
// waits in its node's hold, never in the server's mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <string>
#include <thread>

#include "app/server/ws_connection.h"
#include "app/server/ws_refusal_log.h"
#include "app/server/ws_thread_hold.h"
#include "platform/net/listener.h"
#include "platform/net/socket.h"  // kAddressFamilyIPv4 and kAnyAddress for the callers of Listen
#include "platform/net/wait.h"
#include "platform/sync/event.h"
#include "platform/sync/mutex.h"
#include "platform/sync/thread_annotations.h"
#include "platform/thread/worker_thread.h"

class CLogger;

// What the accept thread hands to a new connection thread.
struct WSAcceptRecord {
  int m_Socket = -1;
  int m_ListenSocket = -1;
  platform::net::SocketAddress m_PeerAddress;
  int m_OverMaximum = 0;
  WSServer* m_Server = nullptr;
};

// One registered connection.
struct WSConnectionNode {
  // shutting_down: the server's flag, which lets a held thread go.
  explicit WSConnectionNode(const std::atomic<int>& shutting_down) : m_Hold(shutting_down) {}

  uint64_t m_Key = 0;                   // the node's own number
  WSConnection* m_Connection = nullptr;  // null until created, and again once deleted
  std::thread::id m_ThreadId;
  int m_Socket = -1;
  std::thread m_Thread;
  WSThreadHold m_Hold;  // the suspension of the connection's thread
};

class WSServer {
 public:
  static constexpr int kDefaultMaxConnections = 20;
  static constexpr int kMaxConnectionsLimit = 32000;
  static constexpr int kSocketTimeoutMs = 30000;  // send and receive time-out of every connection
  static constexpr uint32_t kStopWaitMs = 5000;

  // Log lines go to logger (the process's logger when none is given); it must outlive
  // the server.
  explicit WSServer(CLogger* logger = nullptr);
  WSServer(const WSServer&) = delete;
  WSServer& operator=(const WSServer&) = delete;
  // Sets the shutting-down flag, stops the accept thread, waits for every connection
  // thread and closes the listening socket.
  virtual ~WSServer();

  // Creates the listening socket, binds and opens it, with SO_REUSEADDR: 0 listening,
  // 2 the socket call failed, 3 bind failed, 4 listen failed (1, the Winsock start-up, cannot
  // fail here). A failure closes the socket it made. address is in network order.
  // Port 0 binds an ephemeral port (GetPort tells which). Refused with 4 while the
  // accept thread runs; a socket left from an earlier Listen is closed first.
  int Listen(int port, int backlog, int family, uint32_t address);
  int Listen(int port);               // backlog 5, IPv4, any local address
  int Listen(int port, int backlog);  // IPv4, any local address
  void SetProtocol(int protocol) { m_Protocol = protocol; }

  // 1 when the accept thread already runs or cannot be started (or nothing listens);
  // else starts it and returns 0.
  int StartAcceptThread();
  // Stops accepting: 0 when the accept thread was not running or has ended within
  // 5000 ms; 1 when it has not (it is joined later, at the latest by the destructor).
  int Stop();

  // n for 1 <= n <= 32,000 (the new maximum); else -1, the maximum unchanged.
  int SetMaxConnections(int n);
  int GetMaxConnections() const { return m_MaxConnections.load(); }
  // The most connections registered at once (0: no bound, the default): a connection
  // accepted beyond it is closed at once. n for n >= 0, else -1 and the bound is
  // unchanged. A bound below the maximum makes the maximum unreachable.
  int SetConnectionBound(int n);
  int GetConnectionBound() const { return m_ConnectionBound.load(); }
  // Registered connections (accepted and not yet ended), read without the lock.
  int GetConnectionCount() const { return m_ConnectionCount.load(); }
  // The listening port, -1 until Listen succeeds.
  int GetPort() const { return m_Port.load(); }
  // The errno of the last Listen that failed at its socket, bind or listen step (0
  // otherwise).
  int GetListenErrno() const { return m_ListenErrno; }

  // CancelBlockingCall on every registered connection (their threads then end and
  // unregister themselves). Returns how many there were.
  int CancelAllConnections() EXCLUDES(m_Lock);
  // Under the lock: suspends (resumes) the thread of every registered connection, also
  // one whose thread has not got going yet; each is held at its next socket read or
  // send until resumed as often as it was suspended. Returns how many there were.
  // A connection registered later is not held.
  int SuspendAllConnections() EXCLUDES(m_Lock);
  int ResumeAllConnections() EXCLUDES(m_Lock);
  // The number of registered connections, under the lock.
  int CountConnectionList() EXCLUDES(m_Lock);

  // Stops accepting, then waits until the accept thread and every connection thread
  // have ended and joins them all. A derived destructor calls it (after telling its
  // connections to finish) before its own members go. Safe to call more than once,
  // from any thread but the server's own.
  void JoinAllThreads() EXCLUDES(m_Lock);

  // Tells every connection to finish: each sees it within its poll interval (or its
  // current send's time-out) and ends; a suspended one is let go at once. Any thread;
  // takes the lock briefly.
  void BeginShutdown() EXCLUDES(m_Lock);
  // Set by BeginShutdown (or the destructors); the connections read it, and it lets
  // suspended connections go.
  std::atomic<int> m_ShuttingDown{0};

 protected:
  // A new connection object, or nullptr. Called on the connection's thread.
  virtual WSConnection* CreateConnection() = 0;
  // Destroys an object from CreateConnection, on the same thread.
  virtual void DeleteConnection(WSConnection* connection) = 0;
  // Whether a connection from peer (IPv4, network byte order) is to be closed at
  // once. Called on the accept thread for every accepted connection. Default: none.
  virtual bool RefusesPeer(uint32_t /*address_be*/) { return false; }

 private:
  uint32_t AcceptConnections();
  // True when the accepted socket s was closed at once because the bound is reached;
  // the refusal goes to refusals.
  bool CloseBeyondBound(int s, const platform::net::SocketAddress& peer, WSRefusalLog& refusals);
  void ConnectionThread(WSAcceptRecord* record, uint64_t key);
  // Registers an accepted socket and starts its thread; false when the thread could
  // not be started (nothing stays registered).
  bool StartConnection(WSAcceptRecord* record) EXCLUDES(m_Lock);
  // Unregisters the node: its thread moves to the ended ones. The caller's last use
  // of the server.
  void RemoveConnection(uint64_t key) EXCLUDES(m_Lock);
  // Joins the threads that have ended.
  void ReapEndedThreads() EXCLUDES(m_Lock);
  // Releases the hold of every registered connection for good.
  void ReleaseAllConnections() EXCLUDES(m_Lock);
  // Sleeps up to ms unless a stop is requested; false when it was.
  bool PauseUnlessStopped(uint32_t ms);
  void CloseListenSocket();
  CLogger& Log() const;
  void LogUnlessEmpty(const std::string& line) const;

  CLogger* const m_Logger;

  int m_ListenSocket = -1;
  // Set by Stop; the wake makes it end the accept thread's wait at once.
  platform::Event m_StopEvent{platform::Event::Mode::kManualReset};
  platform::net::StopWake m_StopWake{m_StopEvent};
  std::atomic<int> m_Running{0};
  std::atomic<int> m_MaxConnections{kDefaultMaxConnections};
  std::atomic<int> m_ConnectionBound{0};
  std::atomic<int> m_ConnectionCount{0};
  int m_Protocol = 0;
  std::atomic<int> m_Port{-1};
  int m_ListenErrno = 0;  // written and read by the thread that calls Listen

  platform::Mutex m_Lock;
  platform::CondVar m_ListChanged;  // a node was removed
  std::list<WSConnectionNode> m_Connections GUARDED_BY(m_Lock);  // newest at the head
  std::list<std::thread> m_EndedThreads GUARDED_BY(m_Lock);
  uint64_t m_NextKey GUARDED_BY(m_Lock) = 1;

  platform::WorkerThread m_AcceptThread;
};

// Opens a TCP connection to the dotted IPv4 address and port and closes it at once:
// 0 done, 1 no socket could be had, 2 connect failed.
int ConnectAndClose(int port, const char* address);
