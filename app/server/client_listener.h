// CClientListener: the socket server on the client port (KVR_CLIENT_PORT, else
// 9000), at most 200 connections unless told otherwise; each accepted connection is
// served by its own CClientSession on its own thread. One accepted over that maximum
// is greeted, reads its login and is refused (2006).
//
// It holds at most 400 connections (kClientListenerConnectionBound), whatever the
// maximum: a connection accepted while 400 are open is closed at once, before the
// greeting and without a thread, and the refusals take a few log lines a burst.
// Why 400: every thread costs stack and memory while it waits out the 30-s login of a
// client that sends nothing, so idle sockets must not buy threads without end; yet
// all 200 lanes may reconnect while their old sessions still deliver their pending
// replies (up to 300 s), so 2 x 200 connections must still get their greeting and,
// over the 200, their refusal. 400 client sockets, with the few dozen files of the
// server's own, stay far below the 1024 descriptors that a service gets by default, so
// the clients never take the descriptors the log, the journal or the host links need.
//
// A connection from an address that the context's CDecryptFailureGuard refuses is
// closed at accept, before the greeting; the sessions end their own connections when
// their address is refused (see CClientSession).
//
// The time constants of the sessions (CClientTimings) and the port can be replaced
// in-process for tests only; the program uses the defaults.
//
// Destruction sets the shutting-down flag, stops accepting, waits until every session
// has ended and joins every thread before anything of the listener goes. Locking: that
// of WSServer; the listener adds no state of its own that threads share (the timings
// are set before Start and only read afterwards).
#pragma once

#include <cstdint>
#include <string>

#include "app/server/session_context.h"
#include "app/server/ws_server.h"

// The session time constants, and for tests the size of each connection's send
// buffer.
struct CClientTimings {
  uint32_t m_LoginMs = 30000;     // the whole login read
  uint32_t m_DrainMs = 300000;    // how long pending work is delivered after the client left
  uint32_t m_IdleMs = 3600000;    // idle limit after the last dispatched request
  uint32_t m_PollMs = 1000;       // receive wait, and the interval of the delivery passes
  int m_SendTimeoutMs = 30000;    // how long one send may wait for a client that does not read
  int m_SendBufferBytes = 0;      // SO_SNDBUF; 0: the system's, which grows with the traffic
};

inline constexpr int kClientListenerMaxConnections = 200;
// The most connections held at once (see above).
inline constexpr int kClientListenerConnectionBound = 2 * kClientListenerMaxConnections;
inline constexpr int kDefaultClientPort = 9000;
// The listen backlog: room for every lane reconnecting at once. (Linux drops the last
// packet of a handshake that finds the accept queue full; a client that then waits
// for the greeting stalls until the kernel's retries run out.)
inline constexpr int kClientListenBacklog = 256;

// The POS port that the value of KVR_CLIENT_PORT names (text: nullptr when it is not
// set). Unset or empty: kDefaultClientPort. Otherwise it must be a port number in
// decimal digits alone, 1 to 65535 (leading zeros allowed): *port is set and the
// result is true. Anything else (a sign, a space, text after the digits, 0, a number
// past 65535) leaves *port alone and returns false with *why saying so, naming the
// variable and the value (its bytes other than printable ASCII as \xNN, cut after 64
// bytes).
bool ParseClientPort(const char* text, int* port, std::string* why);
// ParseClientPort of the environment's KVR_CLIENT_PORT. Start-up checks it before
// anything opens, so that a mistyped port stops the start instead of opening another
// one.
bool ReadClientPort(int* port, std::string* why);

class CClientListener : public WSServer {
 public:
  // context: what every session works with (see CSessionContext).
  explicit CClientListener(const CSessionContext& context);
  ~CClientListener() override;

  // Listen(port, kClientListenBacklog) (any local address): its non-zero result
  // unchanged (2 socket, 3 bind, 4 listen), else the result of StartAcceptThread. A
  // KVR_CLIENT_PORT that ReadClientPort refuses is logged and answered 3 without a
  // socket (start-up has refused it already; no other port is opened in its place).
  int Start();

  // For tests: the port Start listens on instead of ReadClientPort's (0: an
  // ephemeral one; GetPort tells which) and the session time constants. Call before
  // Start.
  void SetPortForTesting(int port) { m_StartPort = port; }
  void SetTimingsForTesting(const CClientTimings& timings) { m_Timings = timings; }
  const CClientTimings& GetTimings() const { return m_Timings; }

 protected:
  WSConnection* CreateConnection() override;
  void DeleteConnection(WSConnection* connection) override;
  // The context's guard refuses the address.
  bool RefusesPeer(uint32_t address_be) override;

 private:
  const CSessionContext m_Context;
  int m_StartPort = -1;  // -1: ReadClientPort's
  CClientTimings m_Timings;
};
