#include "platform/net/socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text/format.h"

namespace platform::net {
namespace {

using Clock = std::chrono::steady_clock;

// duration_cast truncates to whole milliseconds, so a check such as spent >= 150 passes only when
// at least 150 full milliseconds have passed.
int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A listening socket on 127.0.0.1 with a port chosen by the system.
class Listener {
 public:
  // addr is zero-initialised, so sin_port is 0 and bind lets the system choose a free port;
  // getsockname then reads back which port it chose. Tests pass a backlog of 0 to get an accept
  // queue that fills after very few connections.
  explicit Listener(int backlog = 8) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // sin_port is kept unconverted, in network byte order, which is the form StartConnect and
    // ConnectTo take.
    port_be_ = addr.sin_port;
    EXPECT_EQ(::listen(fd_, backlog), 0);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener() { Close(); }

  uint16_t port_be() const { return port_be_; }
  // Returns the next connection from the accept queue, or -1. A connection that ConnectTo
  // completed is already queued, so this does not wait for a client.
  int Accept() { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }
  // Setting fd_ to -1 lets the destructor run after an explicit Close without closing the
  // descriptor a second time.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  uint16_t port_be_ = 0;
};

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// Connects a fresh socket to the listener, the way a client connection does:
// non-blocking connect, then a bounded wait.
SOCKET ConnectTo(uint16_t port_be, uint32_t timeout_ms, ConnectWait* outcome) {
  const SOCKET s = OpenStreamSocket();
  EXPECT_NE(s, INVALID_SOCKET);
  EXPECT_EQ(SetNonBlocking(s, true), 0);
  // On loopback the connect may complete at once and return 0. Otherwise the only failure expected
  // is WSAEWOULDBLOCK, and WaitConnected then decides the outcome within timeout_ms.
  if (StartConnect(s, kLoopback, port_be) == 0) {
    *outcome = ConnectWait::kConnected;
  } else {
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    *outcome = WaitConnected(s, timeout_ms);
  }
  // The socket is returned whatever the outcome, so the caller closes it even after a refused or
  // timed-out connect.
  return s;
}

// A connected pair: client (our socket, blocking again) and the accepted peer.
struct Connection {
  // INVALID_SOCKET and -1 mean "nothing to close". Tests that close an end themselves reset the
  // field so the destructor skips it.
  SOCKET client = INVALID_SOCKET;
  int peer = -1;
  ~Connection() {
    if (client != INVALID_SOCKET) CloseSocket(client);
    if (peer >= 0) ::close(peer);
  }
};

// The ASSERTs here only return from this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
// stop the test as well. The client goes back to blocking mode, so later Recv and SendOnce calls
// on it behave as blocking calls.
void Connect(Listener& listener, Connection* c) {
  ConnectWait outcome;
  c->client = ConnectTo(listener.port_be(), 2000, &outcome);
  ASSERT_EQ(outcome, ConnectWait::kConnected);
  ASSERT_EQ(SetNonBlocking(c->client, false), 0);
  c->peer = listener.Accept();
  ASSERT_GE(c->peer, 0);
}

// Each pair is an errno and the Winsock code expected for it. The errno is printed on a mismatch
// to identify the case. EBADF maps to WSAENOTSOCK, not WSAEBADF.
TEST(SocketErrors, ErrnoValuesMapToWinsockCodes) {
  const struct {
    int err;
    int code;
  } cases[] = {
      {EAGAIN, WSAEWOULDBLOCK},   {EINPROGRESS, WSAEINPROGRESS}, {ECONNREFUSED, WSAECONNREFUSED},
      {ETIMEDOUT, WSAETIMEDOUT},  {ECONNRESET, WSAECONNRESET},   {EBADF, WSAENOTSOCK},
      {EINVAL, WSAEINVAL},        {EMFILE, WSAEMFILE},           {EISCONN, WSAEISCONN},
      {ENETUNREACH, WSAENETUNREACH}, {EHOSTUNREACH, WSAEHOSTUNREACH}, {EMSGSIZE, WSAEMSGSIZE},
  };
  for (const auto& c : cases) EXPECT_EQ(WsaErrorFromErrno(c.err), c.code) << c.err;
  EXPECT_EQ(WsaErrorFromGai(EAI_NONAME, 0), WSAHOST_NOT_FOUND);
  EXPECT_EQ(WsaErrorFromGai(EAI_AGAIN, 0), WSATRY_AGAIN);
  // For EAI_SYSTEM the code comes from the saved errno: ENOBUFS gives WSAENOBUFS.
  EXPECT_EQ(WsaErrorFromGai(EAI_SYSTEM, ENOBUFS), WSAENOBUFS);
}

TEST(SocketErrors, EveryCodeTheLayerReportsHasAText) {
  const int codes[] = {WSAEINTR, WSAENOTSOCK, WSAEACCES, WSAEFAULT, WSAEINVAL, WSAEMFILE,
                       WSAEWOULDBLOCK, WSAEINPROGRESS, WSAEALREADY, WSAEMSGSIZE, WSAEPROTONOSUPPORT,
                       WSAEOPNOTSUPP, WSAEAFNOSUPPORT, WSAENETRESET, WSAEISCONN, WSAENOBUFS,
                       WSAECONNRESET, WSAESHUTDOWN, WSAETIMEDOUT, WSAECONNREFUSED, WSAHOST_NOT_FOUND,
                       WSATRY_AGAIN, WSANO_RECOVERY, WSANO_DATA};
  // SystemErrorText takes a uint32_t, hence the cast; each code must give a non-empty message.
  for (int code : codes) EXPECT_FALSE(SystemErrorText(static_cast<uint32_t>(code)).empty()) << code;
}

TEST(SocketStartup, IgnoresSigpipe) {
  EXPECT_EQ(Startup(), 0);
  struct sigaction current {};
  // With a null new action, sigaction only reads the current disposition of SIGPIPE, so the check
  // does not change what Startup set.
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &current), 0);
  EXPECT_EQ(current.sa_handler, SIG_IGN);
  EXPECT_EQ(Cleanup(), 0);
}

TEST(SocketResolve, NamesAndDottedAddresses) {
  uint32_t address = 0;
  ASSERT_EQ(ResolveIPv4("127.0.0.1", &address), 0);
  EXPECT_EQ(address, kLoopback);
  // A name: the answer the machine's own resolver gives ("localhost" is named in
  // /etc/hosts on most machines; a minimal root may have none, and then it fails).
  address = 0;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  // Both the call and a non-null result are required before the machine's answer is trusted.
  const bool machine_knows = ::getaddrinfo("localhost", nullptr, &hints, &found) == 0 && found != nullptr;
  const uint32_t machine_answer =
      machine_knows ? reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr : 0;
  // The list is freed whenever getaddrinfo filled one in, even when machine_knows is false.
  if (found != nullptr) ::freeaddrinfo(found);
  if (machine_knows) {
    ASSERT_EQ(ResolveIPv4("localhost", &address), 0);
    EXPECT_EQ(address, machine_answer);
  } else {
    EXPECT_NE(ResolveIPv4("localhost", &address), 0);
  }
  // A name the resolver refuses locally, so the test sends no query.
  WSASetLastError(0);
  // The last error was cleared just before, so WSAHOST_NOT_FOUND found there was written by this
  // call and not left over.
  EXPECT_EQ(ResolveIPv4("bad name!", &address), WSAHOST_NOT_FOUND);
  EXPECT_EQ(WSAGetLastError(), WSAHOST_NOT_FOUND);
}

TEST(SocketConnect, ReachesAListeningPortAndCarriesData) {
  Listener listener;
  Connection c;
  ASSERT_NO_FATAL_FAILURE(Connect(listener, &c));
  // SendAll returns the full length on success, here 4.
  ASSERT_EQ(SendAll(c.client, "ping", 4, 1000), 4);
  char buf[8] = {};
  ASSERT_EQ(::recv(c.peer, buf, sizeof buf, 0), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  ASSERT_EQ(::send(c.peer, "pong!", 5, 0), 5);
  WaitResult why;
  // The buffer holds 8 bytes and 5 are waiting, so one receive returns all 5 and *why reports
  // kReady.
  ASSERT_EQ(ReceiveWithin(c.client, buf, sizeof buf, 1000, nullptr, &why), 5);
  EXPECT_EQ(why, WaitResult::kReady);
  EXPECT_EQ(std::string(buf, 5), "pong!");
}

TEST(SocketConnect, RefusedConnectIsDetectedQuickly) {
  uint16_t port_be;
  {
    Listener gone;  // a port that had a listener a moment ago and has none now
    port_be = gone.port_be();
  }
  // The refused connect must end well inside its 5000 ms time-out: within 1000 ms.
  const auto start = Clock::now();
  ConnectWait outcome;
  const SOCKET s = ConnectTo(port_be, 5000, &outcome);
  EXPECT_EQ(outcome, ConnectWait::kFailed);
  EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
  EXPECT_LT(MsSince(start), 1000);
  CloseSocket(s);
}

TEST(SocketConnect, TimeOutIsBounded) {
  // A listener whose accept queue is full drops further connection requests, so the
  // connect neither succeeds nor fails until the time-out.
  Listener listener(0);
  std::vector<SOCKET> sockets;
  ConnectWait outcome = ConnectWait::kConnected;
  // Connects with 100 ms time-outs until one does not connect (at most 8 tries), which shows the
  // accept queue is full.
  for (int i = 0; i < 8 && outcome == ConnectWait::kConnected; ++i) {
    sockets.push_back(ConnectTo(listener.port_be(), 100, &outcome));
  }
  ASSERT_EQ(outcome, ConnectWait::kTimedOut) << "the accept queue never filled";
  const auto start = Clock::now();
  // The measured connect has a 150 ms time-out; it must take at least that long and well under
  // 1000 ms.
  sockets.push_back(ConnectTo(listener.port_be(), 150, &outcome));
  const int64_t spent = MsSince(start);
  EXPECT_EQ(outcome, ConnectWait::kTimedOut);
  EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT);
  EXPECT_GE(spent, 150);
  EXPECT_LT(spent, 1000);
  // Closes every socket, including those that timed out.
  for (SOCKET s : sockets) CloseSocket(s);
}

// With a stop event the connect wait ends when it is set (also when it was set
// before), and reports a refused, a made and a timed-out connection as without one.
TEST(SocketConnect, AStopEventEndsTheWait) {
  // Filled the same way as in TimeOutIsBounded, so a connect to it neither completes nor fails.
  Listener full(0);
  std::vector<SOCKET> sockets;
  ConnectWait outcome = ConnectWait::kConnected;
  for (int i = 0; i < 8 && outcome == ConnectWait::kConnected; ++i) {
    sockets.push_back(ConnectTo(full.port_be(), 100, &outcome));
  }
  ASSERT_EQ(outcome, ConnectWait::kTimedOut) << "the accept queue never filled";
  Listener open;
  uint16_t refused_port;
  {
    Listener gone;
    refused_port = gone.port_be();
  }
  // One wait per row; at_most_ms bounds how long the wait may take.
  struct Case {
    const char* name;
    uint16_t port_be;
    int set_after_ms;  // -1: never; 0: before the wait
    uint32_t timeout_ms;
    ConnectWait expected;
    int64_t at_most_ms;
  };
  const Case cases[] = {
      {"stop during the wait", full.port_be(), 100, 5000, ConnectWait::kStopped, 1000},
      {"stop before the wait", full.port_be(), 0, 5000, ConnectWait::kStopped, 500},
      {"no stop: time-out", full.port_be(), -1, 150, ConnectWait::kTimedOut, 1000},
      {"no stop: refused", refused_port, -1, 5000, ConnectWait::kFailed, 1000},
      {"no stop: connected", open.port_be(), -1, 5000, ConnectWait::kConnected, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Manual reset keeps the event set once it is set. The initial state is set only for the
    // "before the wait" row (set_after_ms 0).
    Event stop(Event::Mode::kManualReset, c.set_after_ms == 0);
    std::thread setter;
    // A setter thread runs only for a positive delay, so with -1 the event is never set.
    if (c.set_after_ms > 0) {
      setter = std::thread([&stop, &c] {
        std::this_thread::sleep_for(std::chrono::milliseconds(c.set_after_ms));
        stop.Set();
      });
    }
    const SOCKET s = OpenStreamSocket();
    ASSERT_EQ(SetNonBlocking(s, true), 0);
    const auto start = Clock::now();
    ConnectWait got = ConnectWait::kConnected;
    // When StartConnect returns 0 at once, got stays kConnected, which only the "connected" row
    // expects.
    if (StartConnect(s, kLoopback, c.port_be) != 0) {
      ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
      got = WaitConnected(s, c.timeout_ms, &stop);
    }
    EXPECT_EQ(got, c.expected);
    EXPECT_LT(MsSince(start), c.at_most_ms);
    // Joined before the loop goes on, since the thread refers to stop and c.
    if (setter.joinable()) setter.join();
    CloseSocket(s);
  }
  for (SOCKET s : sockets) CloseSocket(s);
}

TEST(SocketReceive, TimeOutIsBounded) {
  Listener listener;
  Connection c;
  ASSERT_NO_FATAL_FAILURE(Connect(listener, &c));
  char buf[16];
  // 0 polls once without sleeping; 120 must wait its full time.
  for (uint32_t timeout : {0u, 120u}) {
    const auto start = Clock::now();
    WaitResult why;
    EXPECT_EQ(ReceiveWithin(c.client, buf, sizeof buf, timeout, nullptr, &why), 0);
    EXPECT_EQ(why, WaitResult::kTimedOut);
    const int64_t spent = MsSince(start);
    EXPECT_GE(spent, timeout);
    EXPECT_LT(spent, timeout + 500);
  }
}

TEST(SocketReceive, IsBoundedByItsBufferAndTakesWhatIsWaitingAtOnce) {
  Listener listener;
  Connection c;
  ASSERT_NO_FATAL_FAILURE(Connect(listener, &c));
  ASSERT_EQ(::send(c.peer, "0123456789", 10, 0), 10);
  int waiting = 0;
  // Polls up to 200 times, 1 ms apart, until all 10 bytes have arrived, because the receives below
  // use a time-out of 0 and take only what is already there.
  for (int i = 0; i < 200 && waiting < 10; ++i) {
    ASSERT_EQ(BytesReadable(c.client, &waiting), 0);
    if (waiting < 10) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(waiting, 10);
  char buf[16] = {};
  EXPECT_EQ(Recv(c.client, buf, 3, kMsgPeek), 3);  // a peek leaves the bytes
  // The size bounds the receive: 4 of the 10 bytes, "0123".
  EXPECT_EQ(ReceiveWithin(c.client, buf, 4, 0), 4);
  EXPECT_EQ(std::string(buf, 4), "0123");
  // The 6 bytes left fit in the 16-byte buffer, so one receive returns them all.
  EXPECT_EQ(ReceiveWithin(c.client, buf, sizeof buf, 0), 6);
  EXPECT_EQ(std::string(buf, 6), "456789");
  // ReceiveWithin rejects a size of 0 with WSAEINVAL.
  EXPECT_EQ(ReceiveWithin(c.client, buf, 0, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
}

TEST(SocketReceive, PeerCloseEndsTheWaitAtOnce) {
  Listener listener;
  Connection c;
  ASSERT_NO_FATAL_FAILURE(Connect(listener, &c));
  ::close(c.peer);
  // The peer is already closed, so the destructor must not close it again.
  c.peer = -1;
  const auto start = Clock::now();
  char buf[16];
  WaitResult why;
  // The close arrives as an end of stream, so the receive returns 0 with kClosed long before its
  // 5000 ms time-out.
  EXPECT_EQ(ReceiveWithin(c.client, buf, sizeof buf, 5000, nullptr, &why), 0);
  EXPECT_EQ(why, WaitResult::kClosed);
  EXPECT_LT(MsSince(start), 1000);
}

TEST(SocketReceive, StopEventEndsTheWait) {
  Listener listener;
  Connection c;
  ASSERT_NO_FATAL_FAILURE(Connect(listener, &c));
  char buf[16];
  WaitResult why;

  // An event that is already set ends the wait at once with kStopped.
  Event already(Event::Mode::kManualReset, true);
  EXPECT_EQ(ReceiveWithin(c.client, buf, sizeof buf, 5000, &already, &why), 0);
  EXPECT_EQ(why, WaitResult::kStopped);

  Event stop(Event::Mode::kManualReset);
  std::thread setter([&stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.Set();
  });
  const auto start = Clock::now();
  EXPECT_EQ(ReceiveWithin(c.client, buf, sizeof buf, 5000, &stop, &why), 0);
  const int64_t spent = MsSince(start);
  setter.join();
  EXPECT_EQ(why, WaitResult::kStopped);
  // At least 40 of the setter's 50 ms must pass, which leaves room for timer slack.
  EXPECT_GE(spent, 40);
  EXPECT_LT(spent, 1000);

  // Data wins over a clear stop event.
  Event clear(Event::Mode::kManualReset);
  ASSERT_EQ(::send(c.peer, "x", 1, 0), 1);
  // The stop event is clear, so the waiting byte is returned with kReady.
  EXPECT_EQ(ReceiveWithin(c.client, buf, sizeof buf, 1000, &clear, &why), 1);
  EXPECT_EQ(why, WaitResult::kReady);
}

TEST(SocketSend, LargeBufferGoesOutWhole) {
  Listener listener;
  Connection c;
  ASSERT_NO_FATAL_FAILURE(Connect(listener, &c));
  // Small kernel buffers force many partial sends and waits for room.
  const int small = 16 * 1024;
  ::setsockopt(c.client, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(c.peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // 4 MiB against 16 KiB buffers.
  std::string data(4 * 1024 * 1024, '\0');
  // Each byte depends on its index and its 4096-byte block, so a chunk that is lost, repeated or
  // reordered changes the data received.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);

  std::string received;
  // Reads until recv returns 0 or an error. The end of stream comes from the Shutdown after
  // SendAll; without it the join would never return.
  std::thread reader([&] {
    char buf[8192];
    for (;;) {
      const ssize_t n = ::recv(c.peer, buf, sizeof buf, 0);
      if (n <= 0) break;
      received.append(buf, static_cast<size_t>(n));
    }
  });
  const int sent = SendAll(c.client, data.data(), static_cast<int>(data.size()), 10000);
  Shutdown(c.client, SD_SEND);
  reader.join();
  EXPECT_EQ(sent, static_cast<int>(data.size()));
  // Compared with EXPECT_TRUE so that a failure prints only the size received, not megabytes of
  // data.
  EXPECT_TRUE(received == data) << "received " << received.size() << " bytes";
  // A length of 0 returns 0 without any call, even with a time-out of 0.
  EXPECT_EQ(SendAll(c.client, data.data(), 0, 0), 0);
}

TEST(SocketSend, StalledPeerTimesOutAndClosedPeerFails) {
  Listener listener;
  Connection c;
  ASSERT_NO_FATAL_FAILURE(Connect(listener, &c));
  const int small = 16 * 1024;
  ::setsockopt(c.client, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(c.peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // 8 MiB cannot fit in 16 KiB buffers at a peer that never reads, so SendAll runs into its 150 ms
  // limit.
  const std::string data(8 * 1024 * 1024, 'z');
  const auto start = Clock::now();
  EXPECT_EQ(SendAll(c.client, data.data(), static_cast<int>(data.size()), 150), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT);
  const int64_t spent = MsSince(start);
  EXPECT_GE(spent, 150);
  EXPECT_LT(spent, 1000);

  // The peer goes away: the sends fail with an error and raise no SIGPIPE.
  ::close(c.peer);
  c.peer = -1;
  int result = 0;
  // The first sends after the close may still succeed, because failure shows only once the peer's
  // TCP has answered with a reset. Up to 50 tries, 2 ms apart.
  for (int i = 0; i < 50 && result != SOCKET_ERROR; ++i) {
    result = SendAll(c.client, data.data(), 1024, 500);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(result, SOCKET_ERROR);
  const int code = WSAGetLastError();
  // Either code counts, depending on how far the reset has got when the send fails.
  EXPECT_TRUE(code == WSAECONNRESET || code == WSAESHUTDOWN) << code;
}

TEST(SocketCalls, FailOnABadSocketWithWinsockCodes) {
  const SOCKET s = OpenStreamSocket();
  ASSERT_NE(s, INVALID_SOCKET);
  ASSERT_EQ(CloseSocket(s), 0);
  char buf[4];
  int count;
  // A closed descriptor gives EBADF, which this layer reports as WSAENOTSOCK.
  EXPECT_EQ(Recv(s, buf, sizeof buf), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  EXPECT_EQ(BytesReadable(s, &count), SOCKET_ERROR);
  EXPECT_EQ(WaitReadable(s, 0), WaitResult::kError);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  // Direction 7 is none of SD_RECEIVE, SD_SEND or SD_BOTH; even on a closed socket the expected
  // code is WSAEINVAL, not WSAENOTSOCK.
  EXPECT_EQ(Shutdown(s, 7), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
}

TEST(SocketAddresses, DottedTextAndReverseLookup) {
  const struct {
    const char* text;
    bool valid;
    uint32_t host_order;
  } cases[] = {
      {"127.0.0.1", true, 0x7F000001u}, {"10.20.30.40", true, 0x0A141E28u}, {"0.0.0.0", true, 0},
      {"255.255.255.255", true, 0xFFFFFFFFu}, {"256.1.1.1", false, 0}, {"localhost", false, 0},
      {"1.2.3", false, 0}, {"", false, 0}, {" 1.2.3.4", false, 0},
  };
  for (const auto& c : cases) {
    uint32_t address = 0xDEADBEEF;
    EXPECT_EQ(ParseIPv4(c.text, &address), c.valid) << c.text;
    if (!c.valid) continue;
    // host_order is written for reading; htonl turns it into the network byte order ParseIPv4
    // produces.
    EXPECT_EQ(address, htonl(c.host_order)) << c.text;
    // Round trip: these valid texts are already in dotted form, so IPv4Text must reproduce each
    // one exactly.
    EXPECT_EQ(IPv4Text(address), c.text);
  }
  // The loopback's name: the one the machine's own resolver gives (a minimal root
  // without /etc/hosts has none, and then the lookup fails).
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = kLoopback;
  char machine_name[NI_MAXHOST] = {};
  // NI_NAMEREQD makes the machine's lookup fail when there is no name, as LookupHostName does.
  const bool machine_knows = ::getnameinfo(reinterpret_cast<const sockaddr*>(&loopback), sizeof loopback,
                                           machine_name, sizeof machine_name, nullptr, 0, NI_NAMEREQD) == 0;
  std::string name;
  if (!machine_knows) {
    EXPECT_NE(LookupHostName(kLoopback, &name), 0);
    // A failed lookup leaves name empty.
    EXPECT_TRUE(name.empty());
    return;
  }
  ASSERT_EQ(LookupHostName(kLoopback, &name), 0);
  EXPECT_EQ(name, machine_name);
  uint32_t back = 0;
  // Resolving the name found for the loopback must give the loopback again.
  EXPECT_EQ(ResolveIPv4(name, &back), 0) << name;
  EXPECT_EQ(back, kLoopback);
}

TEST(SocketConnection, PeerStillConnectedFollowsThePeerWithoutConsuming) {
  Listener listener;
  Connection c;
  ASSERT_NO_FATAL_FAILURE(Connect(listener, &c));
  EXPECT_TRUE(PeerStillConnected(c.client));  // idle

  ASSERT_EQ(::send(c.peer, "ab", 2, 0), 2);
  // Waits until the bytes have arrived, so the next check sees them waiting.
  ASSERT_EQ(WaitReadable(c.client, 1000), WaitResult::kReady);
  EXPECT_TRUE(PeerStillConnected(c.client));  // bytes waiting, none taken
  int waiting = 0;
  ASSERT_EQ(BytesReadable(c.client, &waiting), 0);
  // PeerStillConnected took nothing: both bytes are still readable.
  EXPECT_EQ(waiting, 2);

  // Closed with bytes still unread: still there until they are read.
  ::close(c.peer);
  c.peer = -1;
  // The peer has closed, but 2 bytes are still unread, so the peer still counts as there.
  EXPECT_TRUE(PeerStillConnected(c.client));
  char buf[4];
  EXPECT_EQ(Recv(c.client, buf, sizeof buf), 2);
  // Now the socket is readable with nothing to read, the sign of an orderly close.
  EXPECT_FALSE(PeerStillConnected(c.client));

  // The socket's own blocking mode is left as it was.
  EXPECT_EQ(SetReceiveTimeout(c.client, 100), 0);
  const auto start = Clock::now();
  EXPECT_EQ(Recv(c.client, buf, sizeof buf), 0);  // end of stream, at once
  EXPECT_LT(MsSince(start), 1000);

  const SOCKET gone = OpenStreamSocket();
  ASSERT_EQ(CloseSocket(gone), 0);
  // A closed descriptor is no socket, so the answer is false.
  EXPECT_FALSE(PeerStillConnected(gone));
}

// A connected pair whose receiving end (the client) has the receive buffer given
// before it connects (0: the system's), so that little fits on the way to it; the
// accepted socket sends.
void ConnectWithReceiveBuffer(Listener& listener, int receive_buffer, Connection* c) {
  // The socket stays blocking here, so StartConnect is expected to return 0 directly. The receive
  // buffer is set before connecting, so it applies to the connection from the start.
  c->client = OpenStreamSocket();
  ASSERT_NE(c->client, INVALID_SOCKET);
  if (receive_buffer > 0) {
    ASSERT_EQ(SetReceiveBufferSize(c->client, receive_buffer), 0);
  }
  ASSERT_EQ(StartConnect(c->client, kLoopback, listener.port_be()), 0);
  c->peer = listener.Accept();
  ASSERT_GE(c->peer, 0);
}

// What the receiving end does before the sender's bytes go out, and what the sender's
// wait for their acknowledgement must then give.
enum class Receiver { kReads, kShutsItsSendingSide, kCloses, kNeverReads };
// One row per receiver behaviour, giving the bytes sent before the wait and what the wait must
// return.
struct AckCase {
  const char* name;
  Receiver receiver;
  int bytes;        // sent before the wait
  int result;       // of WaitUntilAcknowledged
  int error;        // the last error when it fails
  int64_t min_ms;   // the wait lasts at least this long
};

TEST(SocketAcknowledged, TheWaitEndsAsThePeersTcpTakesTheBytesOrCannot) {
  // Every wait is bounded by this; only the never-reading case is expected to use all of it.
  constexpr uint32_t kWaitMs = 300;
  const AckCase cases[] = {
      {"a peer that reads", Receiver::kReads, 64 * 1024, 0, 0, 0},
      {"a peer that shut its sending side", Receiver::kShutsItsSendingSide, 2000, 0, 0, 0},
      {"a peer that closed", Receiver::kCloses, 2000, SOCKET_ERROR, WSAECONNRESET, 0},
      {"a peer that never reads, with a small buffer", Receiver::kNeverReads, 1024 * 1024, SOCKET_ERROR,
       WSAETIMEDOUT, kWaitMs},
      {"nothing sent", Receiver::kNeverReads, 0, 0, 0, 0},
  };
  for (const AckCase& test : cases) {
    SCOPED_TRACE(test.name);
    Listener listener;
    Connection c;
    ASSERT_NO_FATAL_FAILURE(
        ConnectWithReceiveBuffer(listener, test.receiver == Receiver::kNeverReads ? 4096 : 0, &c));
    const SOCKET sender = c.peer;
    // Non-blocking, so the SendOnce loop stops at a full buffer instead of blocking.
    ASSERT_EQ(SetNonBlocking(sender, true), 0);
    if (test.receiver == Receiver::kShutsItsSendingSide) {
      ASSERT_EQ(Shutdown(c.client, SD_SEND), 0);
      char byte;
      // Getting the end of stream shows the receiver's shutdown has reached the sender before
      // anything is sent.
      ASSERT_EQ(ReceiveWithin(sender, &byte, 1, 1000), 0);  // the end of its stream
    }
    if (test.receiver == Receiver::kCloses) {
      ASSERT_EQ(CloseSocket(c.client), 0);
      c.client = INVALID_SOCKET;
      char byte;
      ASSERT_EQ(ReceiveWithin(sender, &byte, 1, 1000), 0);
    }
    std::string received;
    std::thread reader;
    if (test.receiver == Receiver::kReads) {
      // Reads until ReceiveWithin returns 0 or an error. The sender's Shutdown after the wait
      // makes it return 0.
      reader = std::thread([&] {
        char buf[8192];
        int n;
        while ((n = ReceiveWithin(c.client, buf, sizeof buf, 2000)) > 0) received.append(buf, static_cast<size_t>(n));
      });
    }
    // As much of the bytes as goes out now (the small buffer takes only part).
    const std::string data(static_cast<size_t>(test.bytes), 'a');
    int sent = 0;
    while (sent < test.bytes) {
      const int n = SendOnce(sender, data.data() + sent, test.bytes - sent);
      // Stops at the first send that takes nothing or fails, such as WSAEWOULDBLOCK once the
      // buffers are full.
      if (n <= 0) break;
      sent += n;
    }
    if (test.bytes > 0) {
      EXPECT_GT(sent, 0);
    }

    const auto start = Clock::now();
    const int result = WaitUntilAcknowledged(sender, kWaitMs);
    // Read at once, before any other call can change the last error.
    const int error = WSAGetLastError();
    const int64_t spent = MsSince(start);
    EXPECT_EQ(result, test.result);
    if (test.result != 0) {
      EXPECT_EQ(error, test.error);
    }
    EXPECT_GE(spent, test.min_ms);
    // The upper bound allows 250 ms beyond the expected minimum.
    EXPECT_LT(spent, test.min_ms + 250);

    if (reader.joinable()) {
      // Sends an end of stream, which ends the reader's loop with 0, and only after that is the
      // thread joined.
      Shutdown(sender, SD_SEND);
      reader.join();
      EXPECT_EQ(received.size(), data.size());
    }
    if (test.receiver == Receiver::kShutsItsSendingSide) {
      // The bytes wait in its buffer for it to read.
      std::string got(data.size(), '\0');
      // MSG_WAITALL blocks until every byte sent is received, which shows the shut-down receiver's
      // TCP took them all.
      EXPECT_EQ(::recv(c.client, got.data(), got.size(), MSG_WAITALL), static_cast<ssize_t>(data.size()));
    }
  }
}

TEST(SocketAcknowledged, FailsOnWhatIsNoConnectedSocket) {
  const SOCKET gone = OpenStreamSocket();
  ASSERT_EQ(CloseSocket(gone), 0);
  // Both calls must fail on a descriptor that has been closed.
  EXPECT_EQ(WaitUntilAcknowledged(gone, 100), SOCKET_ERROR);
  EXPECT_EQ(AbortConnection(gone), SOCKET_ERROR);
}

TEST(SocketAcknowledged, AnAbortedConnectionDropsWhatItHadQueuedAndResetsThePeer) {
  Listener listener;
  Connection c;
  // The 4096-byte receive buffer at a client that does not read keeps most of the data queued at
  // the sender.
  ASSERT_NO_FATAL_FAILURE(ConnectWithReceiveBuffer(listener, 4096, &c));
  ASSERT_EQ(SetNonBlocking(c.peer, true), 0);
  const std::string data(1024 * 1024, 'q');
  int sent = 0;
  // Sends until SendOnce takes nothing (the buffers are full) or all 1 MiB has gone.
  for (int n; sent < static_cast<int>(data.size()) &&
              (n = SendOnce(c.peer, data.data() + sent, static_cast<int>(data.size()) - sent)) > 0;) {
    sent += n;
  }
  ASSERT_GT(sent, 0);
  // 50 ms cannot see the bytes acknowledged, which shows data is still queued when the connection
  // is aborted.
  ASSERT_EQ(WaitUntilAcknowledged(c.peer, 50), SOCKET_ERROR);
  ASSERT_EQ(AbortConnection(c.peer), 0);

  // The peer reads what had reached it, then the reset: never all, never an end of stream.
  size_t got = 0;
  int last = 0;
  char buf[8192];
  const auto start = Clock::now();
  while ((last = ReceiveWithin(c.client, buf, sizeof buf, 2000)) > 0) got += static_cast<size_t>(last);
  EXPECT_EQ(last, SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
  // The queued rest was dropped, so fewer bytes arrive than were sent.
  EXPECT_LT(got, static_cast<size_t>(sent));
  EXPECT_LT(MsSince(start), 1500);
}

TEST(SocketConnection, SendOnceWaitWritableAndOptions) {
  Listener listener;
  Connection c;
  ASSERT_NO_FATAL_FAILURE(Connect(listener, &c));
  // A length of 0 returns 0.
  EXPECT_EQ(SendOnce(c.client, "hello", 0), 0);
  EXPECT_EQ(SendOnce(c.client, "hello", 5), 5);
  char buf[8] = {};
  ASSERT_EQ(::recv(c.peer, buf, sizeof buf, 0), 5);
  EXPECT_STREQ(buf, "hello");
  // The send buffer is nearly empty, so a poll with time-out 0 already sees it writable.
  EXPECT_EQ(WaitWritable(c.client, 0), WaitResult::kReady);

  // A full send buffer: not writable within the time, and the send time-out ends a
  // blocking send with "would block" after part of the data or none.
  const int small = 4096;
  EXPECT_EQ(SetSendBufferSize(c.client, small), 0);
  EXPECT_EQ(SetReceiveBufferSize(c.peer, small), 0);
  EXPECT_GT(GetSendBufferSize(c.client), 0);
  EXPECT_GT(GetReceiveBufferSize(c.peer), 0);
  ASSERT_EQ(SetSendTimeout(c.client, 100), 0);
  const std::string data(4 * 1024 * 1024, 'q');
  int result = 0;
  const auto start = Clock::now();
  // Each blocking send of 4 MiB may take part of it. Once the buffers are full, a send gets
  // nothing within the 100 ms send time-out and fails with WSAEWOULDBLOCK, which ends the loop.
  for (int i = 0; i < 100 && result != SOCKET_ERROR; ++i) {
    result = SendOnce(c.client, data.data(), static_cast<int>(data.size()));
  }
  EXPECT_EQ(result, SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  EXPECT_LT(MsSince(start), 5000);
  const auto wait_start = Clock::now();
  EXPECT_EQ(WaitWritable(c.client, 60), WaitResult::kTimedOut);
  // 55 of the 60 ms allows for timer slack.
  EXPECT_GE(MsSince(wait_start), 55);

  // The peer goes away: a send fails (no SIGPIPE), a closed socket is no socket.
  ::close(c.peer);
  c.peer = -1;
  result = 0;
  for (int i = 0; i < 50 && result != SOCKET_ERROR; ++i) {
    result = SendOnce(c.client, data.data(), 1024);
    // WSAEWOULDBLOCK here means only that the buffer is still full, so it is not taken as the
    // failure the loop is waiting for.
    if (result == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) result = 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(result, SOCKET_ERROR);
  const SOCKET gone = OpenStreamSocket();
  ASSERT_EQ(CloseSocket(gone), 0);
  // A closed descriptor is not an open socket, so WaitWritable reports kError with WSAENOTSOCK.
  EXPECT_EQ(WaitWritable(gone, 0), WaitResult::kError);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  EXPECT_EQ(SetSendTimeout(gone, 10), SOCKET_ERROR);
  // A buffer size that cannot be read is reported as 0.
  EXPECT_EQ(GetSendBufferSize(gone), 0);
  EXPECT_EQ(SendOnce(gone, "x", 1), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

}  // namespace
}  // namespace platform::net
