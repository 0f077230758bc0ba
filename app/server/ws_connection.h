// WSConnection: one accepted TCP connection of a WSServer, served on its own thread
// by a derived class (OnConnect for a connection within the server's maximum,
// OnRefused for one over it). The base offers the socket operations that such a
// class uses: complete sends, bounded receives, line and file transfers, readiness
// waits, the connection test and socket options.
//
// Sends never raise SIGPIPE (MSG_NOSIGNAL) and loop over partial sends: a send either
// puts every byte on the wire or fails (-1). A failed send ends the connection: the
// socket is shut down both ways at once, so that nothing follows a message that went
// out in part (the peer reads the cut message, then the end of the stream), every
// later send fails and IsConnected is false. A message reached the peer only once its
// TCP has acknowledged it (WaitUntilTaken). The socket's own time-outs (set by the
// server to 30 s) bound each blocking call. Every socket call, wait and name lookup
// goes through platform/net.
//
// While its server has suspended it (WSServer::SuspendAllConnections), the
// connection's thread is held at its next socket read or send, before it touches the
// socket: Receive, ReceiveWithin, ReadLine, Send and everything built on them. A read
// already blocked ends first; the thread then waits at the read or send after it.
// It goes on once resumed, or when the server is shutting down.
//
// Threads: a connection object is used by its own thread only, except
// CancelBlockingCall, which the server may call from another thread (it only sets an
// atomic flag and shuts the socket down). No lock of its own; a held thread waits in
// its server's WSThreadHold.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "app/server/ws_thread_hold.h"
#include "platform/net/listener.h"

class WSServer;

class WSConnection {
 public:
  WSConnection() = default;
  WSConnection(const WSConnection&) = delete;
  WSConnection& operator=(const WSConnection&) = delete;
  virtual ~WSConnection() = default;

  // The connection's work for a connection within the server's maximum. Default:
  // reads a line (100-byte buffer, no wait); when one came, drains the rest and sends
  // "Connect Successful ... Now Disconnecting.".
  virtual void OnConnect();
  // The work for a connection over the maximum. Default: receives up to 255 bytes (no
  // wait); when any came, sends "Too Many Connections, Please Try Later.".
  virtual void OnRefused();
  // Progress of SendFile and ReceiveFile; false stops the transfer. Default: true.
  virtual bool OnReceiveProgress(int64_t total);
  virtual bool OnSendProgress(int64_t total);

  // Sends len bytes (a negative len: up to the first NUL). Returns len once every
  // byte went out, 0 for nothing to send, -1 on failure (part may have gone out; the
  // connection has then ended, see HasEnded). In blocking mode the whole message
  // waits at most the send time-out, however it goes out in parts.
  int Send(const char* data, int len, int flags);
  int Send(const char* data, int len);
  // The whole text, NUL bytes included.
  int SendText(const std::string& text);
  // The text in pieces of chunk bytes, each followed by "\r\n" (len 0 or less: the
  // whole text). The total of the sends, or the first result that is 0 or less.
  int SendChunked(const std::string& text, int len, int chunk);
  // The file in reads of 255 bytes: 0 sent, 1 it cannot be opened, 2 a send failed
  // (or OnSendProgress stopped it). *count: the bytes sent.
  int SendFile(const std::string& path, int64_t* count);

  // One recv of at most size bytes (EINTR retried): its result.
  int Receive(char* buffer, int size);
  // With seconds above 0: 0 when nothing becomes readable in that time, else one recv.
  int Receive(char* buffer, int size, int seconds);
  // The same with the wait in milliseconds (0: no wait).
  int ReceiveWithin(char* buffer, int size, uint32_t ms);
  // One line ended by CR LF, the CR LF included, consumed exactly through it; or what
  // came until the buffer (size - 1) is full, the peer closed or (seconds above 0)
  // nothing became readable in time. NUL-terminated; returns the bytes placed.
  int ReadLine(char* buffer, int size, int seconds);
  int ReadLine(char* buffer, int size);
  // Bytes are waiting to be read.
  bool HasPendingData() const;
  // Reads and drops 256-byte pieces while bytes are waiting.
  void Drain();
  // Receives into a file until the peer closes: type 1 creates it, 2 appends, other
  // types give 1; 2 it cannot be opened; 3 nothing readable within seconds (when above
  // 0); 4 a receive error; 5 a short write; 6 OnReceiveProgress stopped it; 0 done.
  int ReceiveFile(const std::string& path, int type, int64_t* count, int seconds);
  int ReceiveFile(const std::string& path, int type, int64_t* count);

  // Non-zero when the socket did NOT become readable (writable) in that time.
  int WaitReadable(int seconds, int microseconds) const;
  int WaitWritable(int seconds, int microseconds) const;
  // The peer is still there: false once it closed in order, the socket failed or a
  // send failed; true while the connection is idle or bytes are waiting. Leaves the
  // socket's mode as it was.
  bool IsConnected() const;
  // A send failed, or what was sent was never taken (WaitUntilTaken), and the
  // connection was ended by this side.
  bool HasEnded() const { return m_Ended; }
  // Whether what was sent so far reached the peer: true once the peer's TCP has
  // acknowledged every byte (a peer that shut down only its sending side still
  // takes them), waiting at most the send time-out (kSendTimeoutMs when none is
  // set). False when the connection has ended, was reset or closed by the peer (its
  // TCP refuses the bytes), or the time ran out; the connection is then ended at
  // once with a reset, so that nothing still queued reaches the peer later. Own
  // thread only.
  bool WaitUntilTaken();
  // Ends the connection from this side at once, with a reset: what is still queued
  // to send is dropped, nothing more is sent or taken (HasEnded). Own thread only.
  void EndAtOnce();

  int SetReceiveTimeout(int ms);
  int SetSendTimeout(int ms);
  int SetNonBlocking(bool on);
  int GetSendBufferSize() const;
  int GetReceiveBufferSize() const;
  int SetSendBufferSize(int bytes);
  int SetReceiveBufferSize(int bytes);
  // Wakes the connection's blocking calls (shuts the socket down) and sets the
  // cancelled flag. Any thread. Returns 0.
  int CancelBlockingCall();
  bool IsCancelled() const { return m_Cancelled.load(); }

  // The peer's dotted IPv4 address.
  std::string GetPeerAddress() const;
  // 0 copied with its NUL; 1 the buffer is too small; 2 no text.
  int GetPeerAddressText(char* buffer, int size) const;
  // The peer's host name by reverse lookup: 0 copied, 1 too small, 2 lookup failed.
  int GetPeerHostName(char* buffer, int size) const;

  int GetSocket() const { return m_Socket; }

 protected:
  friend class WSServer;

  int m_Socket = -1;
  platform::net::SocketAddress m_PeerAddress;
  int m_ListenSocket = -1;
  WSServer* m_Server = nullptr;
  bool m_NonBlocking = false;
  bool m_Ended = false;  // a send failed or was not taken: the socket is shut down (own thread only)
  int m_SendTimeoutMs = 0;  // as SetSendTimeout last set it (0: none; own thread only)
  std::atomic<int> m_Cancelled{0};

 private:
  // The safe point before every socket read and send: returns at once unless the
  // server has suspended this connection.
  void HoldIfSuspended() {
    if (m_Hold != nullptr) m_Hold->HoldWhileSuspended();
  }

  // The server's hold for this connection's thread (set by the server on that thread
  // before OnConnect or OnRefused; it outlives the object); none for a connection
  // that no server runs.
  WSThreadHold* m_Hold = nullptr;
};
