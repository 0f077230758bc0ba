#include "app/server/ws_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/server/server_test_support.h"
#include "app/server/ws_text.h"

namespace {

using server_test::ThreadCount;
using server_test::WaitFor;
using pos_client::LinkStatus;
using pos_client::SessionClient;

class ProbeServer;

// Answers "CONNECT" + ETX or "REFUSED" + ETX, then runs the server's hook (by default:
// echoes what comes until the peer leaves or the server shuts down).
class ProbeConnection : public WSConnection {
 public:
  explicit ProbeConnection(ProbeServer* server) : m_Probe(server) {}
  void OnConnect() override;
  void OnRefused() override;
  bool ShuttingDown() const { return m_Server->m_ShuttingDown.load() != 0; }

 private:
  ProbeServer* m_Probe;
};

class ProbeServer : public WSServer {
 public:
  ~ProbeServer() override {
    m_ShuttingDown = 1;
    JoinAllThreads();
  }
  std::function<void(ProbeConnection&)> m_Hook;
  std::function<void(ProbeConnection&)> m_RefusedHook;  // after REFUSED, when set
  std::atomic<int> m_Connects{0};
  std::atomic<int> m_Refusals{0};

 protected:
  WSConnection* CreateConnection() override { return new ProbeConnection(this); }
  void DeleteConnection(WSConnection* connection) override { delete connection; }
};

void EchoUntilGone(ProbeConnection& connection) {
  char buffer[256];
  while (!connection.ShuttingDown() && connection.IsConnected()) {
    const int n = connection.ReceiveWithin(buffer, sizeof buffer, 20);
    if (n > 0) connection.Send(buffer, n);
  }
}

void ProbeConnection::OnConnect() {
  ++m_Probe->m_Connects;
  SendText(std::string("CONNECT\x03"));
  if (m_Probe->m_Hook) {
    m_Probe->m_Hook(*this);
  } else {
    EchoUntilGone(*this);
  }
}

void ProbeConnection::OnRefused() {
  ++m_Probe->m_Refusals;
  SendText(std::string("REFUSED\x03"));
  if (m_Probe->m_RefusedHook) m_Probe->m_RefusedHook(*this);
}

std::unique_ptr<ProbeServer> StartProbe(int maxConnections = 20) {
  auto server = std::make_unique<ProbeServer>();
  EXPECT_EQ(server->SetMaxConnections(maxConnections), maxConnections);
  EXPECT_EQ(server->Listen(0), 0);
  EXPECT_EQ(server->StartAcceptThread(), 0);
  return server;
}

std::unique_ptr<SessionClient> ConnectTo(const WSServer& server) {
  auto client = std::make_unique<SessionClient>();
  EXPECT_EQ(client->Connect("127.0.0.1", static_cast<uint16_t>(server.GetPort()), 5000), LinkStatus::kOk);
  return client;
}

std::string FirstFrame(SessionClient& client, uint32_t ms = 5000) {
  std::string frame;
  return client.ReadFrame(&frame, ms) == LinkStatus::kOk ? frame : std::string();
}

int OpenDescriptorCount() {
  int n = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (dirent* entry = ::readdir(dir)) n += entry->d_name[0] != '.';
    ::closedir(dir);
  }
  return n;
}

// One row of a setter's table: the value set, what the setter returns, and what the
// getter says after it.
struct SetterCase {
  int n;
  int result;
  int after;
};

// Sets each row's value in turn on the one server.
void ExpectSetter(WSServer& server, int (WSServer::*set)(int), int (WSServer::*get)() const,
                  std::initializer_list<SetterCase> cases) {
  for (const SetterCase& c : cases) {
    EXPECT_EQ((server.*set)(c.n), c.result) << c.n;
    EXPECT_EQ((server.*get)(), c.after) << c.n;
  }
}

TEST(WSServerTest, MaximumConnectionsStaysWithinItsBounds) {
  ProbeServer server;
  EXPECT_EQ(server.GetMaxConnections(), 20);
  ExpectSetter(server, &WSServer::SetMaxConnections, &WSServer::GetMaxConnections,
               {{0, -1, 20}, {32001, -1, 20}, {-5, -1, 20}, {1, 1, 1}, {32000, 32000, 32000}, {200, 200, 200}});
}

TEST(WSServerTest, ConnectionBoundIsNoneOrAPositiveCount) {
  ProbeServer server;
  EXPECT_EQ(server.GetConnectionBound(), 0);
  ExpectSetter(server, &WSServer::SetConnectionBound, &WSServer::GetConnectionBound,
               {{-1, -1, 0}, {400, 400, 400}, {-400, -1, 400}, {1, 1, 1}, {0, 0, 0}});
}

// Beyond the bound the accept thread closes a connection before a byte, without a
// thread or a connection object; the connections held (served or being refused) are
// untouched, and one that ends makes room for the next. The refusals take one log
// line for the first and one for the count of the rest.
TEST(WSServerTest, BeyondItsBoundAConnectionIsClosedAtOnceWithoutAThread) {
  const int threadsBefore = ThreadCount();
  auto server = StartProbe(2);
  ASSERT_EQ(server->SetConnectionBound(4), 4);
  server->m_RefusedHook = EchoUntilGone;  // the refused ones stay too
  std::vector<std::unique_ptr<SessionClient>> held;
  for (const char* expected : {"CONNECT\x03", "CONNECT\x03", "REFUSED\x03", "REFUSED\x03"}) {
    held.push_back(ConnectTo(*server));
    EXPECT_EQ(FirstFrame(*held.back()), expected);
  }
  EXPECT_EQ(ThreadCount(), threadsBefore + 5);  // the accept thread and one per connection held
  for (int i = 0; i < 6; ++i) {
    auto beyond = ConnectTo(*server);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(FirstFrame(*beyond, 2000), "") << i;
    EXPECT_TRUE(beyond->WaitClosed(100)) << i;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000)) << i;
  }
  EXPECT_EQ(ThreadCount(), threadsBefore + 5);
  EXPECT_EQ(server->GetConnectionCount(), 4);
  EXPECT_EQ(server->m_Connects.load() + server->m_Refusals.load(), 4);
  const std::string first = "Connection from 127.0.0.1 closed at once: the server holds 4 connections, the most it takes.";
  std::string log = server_test::LogText();
  EXPECT_NE(log.find(first), std::string::npos);
  EXPECT_EQ(log.find("more connections closed at once"), std::string::npos);  // the burst goes on

  // A held connection leaves: the next one is taken, and the burst's count is logged.
  held.front()->Close();
  ASSERT_TRUE(WaitFor([&] { return server->GetConnectionCount() == 3; }));
  held.push_back(ConnectTo(*server));
  EXPECT_EQ(FirstFrame(*held.back()), "REFUSED\x03");  // three are held, over the maximum of 2
  log = server_test::LogText();
  EXPECT_NE(log.find("5 more connections closed at once in "), std::string::npos) << log;
  EXPECT_NE(log.find(": the server held 4 connections, the most it takes."), std::string::npos);
  size_t lines = 0;
  for (size_t at = log.find("closed at once"); at != std::string::npos; at = log.find("closed at once", at + 1)) ++lines;
  EXPECT_EQ(lines, 2u);
  server.reset();
  EXPECT_EQ(ThreadCount(), threadsBefore);
}

// The lines of a flood: its first refusal with the peer, then the count of the rest
// when it ends or a minute after the burst's last line; a minute without a refusal
// ends the burst. Tick counts wrap.
TEST(WSRefusalLogTest, AFloodOfAnyLengthTakesFewLines) {
  const std::string firstLine = "Connection from 10.1.2.3 closed at once: the server holds 400 connections, the most it takes.";
  auto count = [](int n, int seconds) {
    return std::to_string(n) + " more connections closed at once in " + std::to_string(seconds) +
           " s: the server held 400 connections, the most it takes.";
  };
  enum Event { kClosed, kTaken, kTick };
  struct Step {
    Event event;
    uint32_t at;
    std::string line;
  };
  const uint32_t wrap = 0xFFFFFFFFu - 20000u;
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"one refusal", {{kClosed, 0, firstLine}, {kTaken, 500, ""}}},
      {"a burst, then a connection taken",
       {{kClosed, 0, firstLine}, {kClosed, 10, ""}, {kClosed, 20, ""}, {kTaken, 1500, count(2, 2)}, {kClosed, 1600, firstLine}}},
      {"a flood for minutes",
       {{kClosed, 0, firstLine},
        {kClosed, 30000, ""},
        {kTick, 59999, ""},
        {kClosed, 60000, count(2, 60)},
        {kClosed, 61000, ""},
        {kTick, 120000, count(1, 60)},
        {kTick, 180000, ""},  // a minute without a refusal ends the burst
        {kClosed, 180001, firstLine}}},
      {"a stop ends the burst", {{kClosed, 100, firstLine}, {kClosed, 200, ""}, {kTaken, 300, count(1, 1)}, {kTaken, 400, ""}}},
      {"across the wrap of the tick", {{kClosed, wrap, firstLine}, {kClosed, wrap + 30000u, ""}, {kClosed, wrap + 60000u, count(2, 60)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WSRefusalLog log;
    for (const Step& step : c.steps) {
      const std::string line = step.event == kClosed ? log.Closed("10.1.2.3", 400, step.at)
                               : step.event == kTaken ? log.BurstEnded(step.at)
                                                      : log.Tick(step.at);
      EXPECT_EQ(line, step.line) << "at " << step.at;
    }
  }
}

TEST(WSRefusalLogTest, TheWaitEndsWhenTheCountIsDue) {
  WSRefusalLog log;
  EXPECT_FALSE(log.InBurst());
  EXPECT_EQ(log.MsUntilDue(5), UINT32_MAX);
  log.Closed("10.1.2.3", 400, 1000);
  EXPECT_TRUE(log.InBurst());
  EXPECT_EQ(log.MsUntilDue(1000), WSRefusalLog::kSummaryIntervalMs);
  EXPECT_EQ(log.MsUntilDue(21000), 40000u);
  EXPECT_EQ(log.MsUntilDue(61000), 0u);
  EXPECT_EQ(log.MsUntilDue(90000), 0u);
  log.BurstEnded(2000);
  EXPECT_EQ(log.MsUntilDue(2000), UINT32_MAX);
}

TEST(WSServerTest, StopAndStartWithoutAListener) {
  ProbeServer server;
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(100));
  EXPECT_EQ(server.StartAcceptThread(), 1);  // nothing listens
  EXPECT_EQ(server.GetPort(), -1);
}

TEST(WSServerTest, ListenOnAPortInUseFailsAtBindAndClosesItsSocket) {
  ProbeServer first;
  ASSERT_EQ(first.Listen(0), 0);
  ASSERT_GT(first.GetPort(), 0);
  ProbeServer second;
  const int descriptors = OpenDescriptorCount();
  EXPECT_EQ(second.Listen(first.GetPort()), 3);
  EXPECT_EQ(OpenDescriptorCount(), descriptors);
  EXPECT_EQ(second.GetPort(), -1);
  // A second start of a running server is refused; Stop then Start works again.
  ASSERT_EQ(first.StartAcceptThread(), 0);
  EXPECT_EQ(first.StartAcceptThread(), 1);
  EXPECT_EQ(first.Stop(), 0);
  EXPECT_EQ(first.StartAcceptThread(), 0);
  auto client = ConnectTo(first);
  EXPECT_EQ(FirstFrame(*client), "CONNECT\x03");
}

TEST(WSServerTest, IsConnectedFollowsThePeerAndKeepsTheSocketBlocking) {
  auto server = StartProbe();
  std::atomic<int> idleResult{-1}, blockingKept{-1}, closedResult{-1};
  server->m_Hook = [&](ProbeConnection& connection) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    idleResult = connection.IsConnected() ? 1 : 0;
    blockingKept = (::fcntl(connection.GetSocket(), F_GETFL) & O_NONBLOCK) == 0 ? 1 : 0;
    connection.SendText(std::string("IDLE\x03"));
    // The client closes once it has read IDLE.
    for (int i = 0; i < 500 && connection.WaitReadable(0, 10000) != 0; ++i) {
    }
    closedResult = connection.IsConnected() ? 1 : 0;
  };
  auto client = ConnectTo(*server);
  EXPECT_EQ(FirstFrame(*client), "CONNECT\x03");
  EXPECT_EQ(FirstFrame(*client), "IDLE\x03");
  client->Close();
  ASSERT_TRUE(WaitFor([&] { return closedResult.load() != -1; }));
  EXPECT_EQ(idleResult.load(), 1);
  EXPECT_EQ(blockingKept.load(), 1);
  EXPECT_EQ(closedResult.load(), 0);
}

// A client with little room on its way that reads every byte from `from` on in
// pieces of `piece` bytes with `pause_ms` between them (piece 0: reads nothing after
// `from`), until the server closes or `stop` is set. Raw POSIX, so that the pace is
// the test's.
class SlowReader {
 public:
  SlowReader(int port, size_t piece, int pause_ms) : m_Piece(piece), m_PauseMs(pause_ms) {
    m_Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int room = 1024, segment = 536;
    ::setsockopt(m_Fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    ::setsockopt(m_Fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    m_Connected = ::connect(m_Fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~SlowReader() {
    m_Stop = true;
    if (m_Thread.joinable()) m_Thread.join();
    ::close(m_Fd);
  }
  bool Connected() const { return m_Connected; }
  // Reads until `frame` has come whole (within 5 s), then starts the slow reading.
  bool ReadThenSlow(const std::string& frame) {
    while (m_Received.find(frame) == std::string::npos) {
      if (!ReadSome(frame.size(), 5000)) return false;
    }
    m_Thread = std::thread([this] {
      while (!m_Stop) {
        if (m_Piece == 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(m_PauseMs));
          continue;
        }
        if (!ReadSome(m_Piece, m_PauseMs)) {
          if (m_Closed) return;
          continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(m_PauseMs));
      }
    });
    return true;
  }
  // Stops the slow reading, then reads everything to the end of the stream (5 s).
  std::string ReadToEnd() {
    m_Stop = true;
    if (m_Thread.joinable()) m_Thread.join();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!m_Closed && std::chrono::steady_clock::now() < deadline) ReadSome(65536, 100);
    return m_Closed ? m_Received : std::string();
  }

 private:
  bool ReadSome(size_t most, int wait_ms) {
    pollfd p{m_Fd, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) != 1) return false;
    std::string buffer(most, '\0');
    const ssize_t n = ::recv(m_Fd, buffer.data(), most, 0);
    if (n <= 0) {
      m_Closed = true;
      return false;
    }
    m_Received.append(buffer.data(), static_cast<size_t>(n));
    return true;
  }

  const size_t m_Piece;
  const int m_PauseMs;
  int m_Fd = -1;
  bool m_Connected = false;
  std::atomic<bool> m_Stop{false};
  bool m_Closed = false;  // reader thread, then the test's once it has ended
  std::string m_Received;
  std::thread m_Thread;
};

// A message reached its peer once the peer's TCP took it: a client that shut only
// its sending side still takes it and reads it; one that closed its socket cannot,
// and the connection ends with it.
TEST(WSServerTest, WaitUntilTakenFollowsThePeersTcpNotItsEndOfStream) {
  const struct {
    const char* name;
    bool closes;
    int taken;
  } cases[] = {{"the client shut its sending side", false, 1}, {"the client closed", true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = StartProbe();
    std::atomic<int> taken{-1}, ended{-1};
    server->m_Hook = [&](ProbeConnection& connection) {
      // The client's end of the stream first.
      char byte;
      for (int i = 0; i < 500 && connection.IsConnected(); ++i) connection.ReceiveWithin(&byte, 1, 10);
      connection.SendText(std::string("REPLY\x03"));
      taken = connection.WaitUntilTaken() ? 1 : 0;
      ended = connection.HasEnded() ? 1 : 0;
    };
    auto client = ConnectTo(*server);
    ASSERT_EQ(FirstFrame(*client), "CONNECT\x03");
    if (c.closes) {
      client->Close();
    } else {
      client->ShutdownSend();
    }
    ASSERT_TRUE(WaitFor([&] { return ended.load() != -1; }));
    EXPECT_EQ(taken.load(), c.taken);
    EXPECT_EQ(ended.load(), 1 - c.taken);
    if (!c.closes) {
      EXPECT_EQ(FirstFrame(*client), "REPLY\x03");
    }
  }
}

// A send that runs out of time part-way ends the connection: nothing follows the
// cut message, later sends fail at once, and the peer reads the end of the stream.
// The parts of the message share the time-out: a client that reads a little at a
// time (which would take a minute and more for the message) ends it as soon as one
// that reads nothing.
TEST(WSServerTest, ASendCutByItsTimeOutEndsTheConnection) {
  const struct {
    const char* name;
    size_t piece;
  } cases[] = {{"the client reads nothing", 0}, {"the client reads 256 bytes every 20 ms", 256}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = StartProbe();
    std::atomic<int> first{0}, second{0}, connected{-1}, ended{-1};
    std::atomic<int64_t> firstMs{-1}, secondMs{-1};
    server->m_Hook = [&](ProbeConnection& connection) {
      connection.SetSendTimeout(200);
      connection.SetSendBufferSize(4096);
      const std::string block(1 << 20, 'b');  // far more than the way to the client holds
      auto start = std::chrono::steady_clock::now();
      first = connection.SendText(block);
      firstMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      connected = connection.IsConnected() ? 1 : 0;
      ended = connection.HasEnded() ? 1 : 0;
      start = std::chrono::steady_clock::now();
      second = connection.SendText(std::string("AFTER\x03"));
      secondMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    };
    SlowReader client(server->GetPort(), c.piece, 20);
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.ReadThenSlow("CONNECT\x03"));
    ASSERT_TRUE(WaitFor([&] { return secondMs.load() >= 0; }));
    EXPECT_EQ(first.load(), -1);
    EXPECT_GE(firstMs.load(), 150);
    EXPECT_LT(firstMs.load(), 1000);
    EXPECT_EQ(connected.load(), 0);
    EXPECT_EQ(ended.load(), 1);
    EXPECT_EQ(second.load(), -1);
    EXPECT_LT(secondMs.load(), 100);
    // What came of the block, then the end: "AFTER" never arrives.
    const std::string received = client.ReadToEnd();
    EXPECT_FALSE(received.empty()) << "the stream did not end";
    EXPECT_EQ(received.find("AFTER"), std::string::npos);
  }
}

TEST(WSServerTest, WithOneConnectionAllowedTheSecondWaitsASecondThenIsRefusedOrServed) {
  const struct {
    bool firstLeaves;
    const char* expected;
  } cases[] = {{false, "REFUSED\x03"}, {true, "CONNECT\x03"}};
  for (const auto& c : cases) {
    auto server = StartProbe(1);
    auto first = ConnectTo(*server);
    ASSERT_EQ(FirstFrame(*first), "CONNECT\x03");
    const auto start = std::chrono::steady_clock::now();
    auto second = ConnectTo(*server);
    if (c.firstLeaves) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      first->Close();
    }
    EXPECT_EQ(FirstFrame(*second, 5000), c.expected) << c.firstLeaves;
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  }
}

TEST(WSServerTest, DescriptorExhaustionAtAcceptIsRiddenOut) {
  auto server = StartProbe();
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  // Leave room for the client's socket alone: the server's accept then finds no
  // descriptor until the limit is raised again.
  const int next = ::dup(0);
  ASSERT_GE(next, 0);
  ::close(next);
  rlimit tight = original;
  tight.rlim_cur = static_cast<rlim_t>(next + 1);
  auto client = std::make_unique<SessionClient>();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  const LinkStatus connected = client->Connect("127.0.0.1", static_cast<uint16_t>(server->GetPort()), 2000);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
  ASSERT_EQ(connected, LinkStatus::kOk);
  EXPECT_EQ(FirstFrame(*client), "CONNECT\x03");
  // The accept thread still runs: a later client is served too.
  auto later = ConnectTo(*server);
  EXPECT_EQ(FirstFrame(*later), "CONNECT\x03");
}

TEST(WSServerTest, DestructionEndsAndJoinsEveryConnection) {
  const int threadsBefore = ThreadCount();
  auto server = StartProbe();
  std::vector<std::unique_ptr<SessionClient>> clients;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(ConnectTo(*server));
    ASSERT_EQ(FirstFrame(*clients.back()), "CONNECT\x03");
  }
  EXPECT_EQ(server->GetConnectionCount(), 5);
  EXPECT_EQ(server->CountConnectionList(), 5);
  // Echo works while they run.
  ASSERT_EQ(clients[0]->SendBytes("ping\x03"), LinkStatus::kOk);
  EXPECT_EQ(FirstFrame(*clients[0]), "ping\x03");
  server.reset();  // tells the connections to finish and joins them
  EXPECT_EQ(ThreadCount(), threadsBefore);
  for (auto& client : clients) EXPECT_TRUE(client->WaitClosed(2000));
}

TEST(WSServerTest, CancelAllConnectionsWakesThemAndTheyUnregister) {
  auto server = StartProbe();
  std::atomic<int> blocked{0};
  server->m_Hook = [&](ProbeConnection& connection) {
    char buffer[16];
    ++blocked;
    connection.Receive(buffer, sizeof buffer);  // blocks until cancelled
  };
  auto a = ConnectTo(*server);
  auto b = ConnectTo(*server);
  ASSERT_TRUE(WaitFor([&] { return blocked.load() == 2; }));
  EXPECT_EQ(server->CancelAllConnections(), 2);
  EXPECT_TRUE(WaitFor([&] { return server->GetConnectionCount() == 0; }));
}

TEST(WSServerTest, LinesAreReadThroughTheirCrLf) {
  auto server = StartProbe();
  std::vector<std::string> lines;
  std::atomic<bool> done{false};
  server->m_Hook = [&](ProbeConnection& connection) {
    char buffer[64];
    for (int i = 0; i < 3; ++i) {
      const int n = connection.ReadLine(buffer, sizeof buffer, 2);
      lines.emplace_back(buffer, static_cast<size_t>(n));
    }
    done = true;
  };
  auto client = ConnectTo(*server);
  ASSERT_EQ(FirstFrame(*client), "CONNECT\x03");
  // The first CR LF straddles two sends; the last line has no end and is cut by the
  // buffer size... or by the wait.
  ASSERT_EQ(client->SendBytes("first\r"), LinkStatus::kOk);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(client->SendBytes("\nsecond\r\nrest"), LinkStatus::kOk);
  ASSERT_TRUE(WaitFor([&] { return done.load(); }));
  EXPECT_EQ(lines, (std::vector<std::string>{"first\r\n", "second\r\n", "rest"}));
}

// Reads frames until none comes for quiet_ms (at most 20 of them): what was already
// on its way.
void DrainFrames(SessionClient& client, uint32_t quiet_ms) {
  for (int i = 0; i < 20 && !FirstFrame(client, quiet_ms).empty(); ++i) {
  }
}

// A suspended connection's thread is held before its next read and before its next
// send: a reader takes nothing of what comes, a sender sends nothing, until resumed.
// The operations count the registered connections.
TEST(WSServerTest, ASuspendedConnectionNeitherReadsNorSendsUntilResumed) {
  std::atomic<int> reads{0};
  std::atomic<int> sends{0};
  const auto reader = [&](ProbeConnection& connection) {
    char buffer[64];
    while (!connection.ShuttingDown() && connection.IsConnected()) {
      const int n = connection.ReceiveWithin(buffer, sizeof buffer, 20);
      if (n <= 0) continue;
      ++reads;
      connection.Send(buffer, n);
    }
  };
  const auto sender = [&](ProbeConnection& connection) {
    while (!connection.ShuttingDown() && connection.Send("tick\x03", 5) == 5) {
      ++sends;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  const struct {
    const char* name;
    std::function<void(ProbeConnection&)> hook;
    const char* poke;  // what the client sends while its connection is held
    const char* frame;  // what it reads once the connection goes on
  } cases[] = {{"reader", reader, "ping\x03", "ping\x03"}, {"sender", sender, "", "tick\x03"}};
  for (const auto& c : cases) {
    auto server = StartProbe();
    EXPECT_EQ(server->SuspendAllConnections(), 0) << c.name;
    server->m_Hook = c.hook;
    auto first = ConnectTo(*server);
    auto second = ConnectTo(*server);
    ASSERT_EQ(FirstFrame(*first), "CONNECT\x03") << c.name;
    ASSERT_EQ(FirstFrame(*second), "CONNECT\x03") << c.name;
    ASSERT_EQ(server->SuspendAllConnections(), 2) << c.name;
    DrainFrames(*first, 100);  // a tick sent before the suspension
    DrainFrames(*second, 100);
    const int reads_held = reads.load();
    const int sends_held = sends.load();
    ASSERT_EQ(first->SendBytes(c.poke), LinkStatus::kOk) << c.name;
    EXPECT_EQ(FirstFrame(*first, 300), "") << c.name;
    EXPECT_EQ(FirstFrame(*second, 10), "") << c.name;
    EXPECT_EQ(reads.load(), reads_held) << c.name;
    EXPECT_EQ(sends.load(), sends_held) << c.name;
    EXPECT_EQ(server->GetConnectionCount(), 2) << c.name;

    EXPECT_EQ(server->ResumeAllConnections(), 2) << c.name;
    EXPECT_EQ(FirstFrame(*first, 2000), c.frame) << c.name;
  }
}

// Suspensions count: two need two resumes. A connection registered while the others
// are held is not, and is counted by the next resume, which does nothing to it.
TEST(WSServerTest, SuspensionsCountAndALaterConnectionIsNotHeld) {
  auto server = StartProbe();
  EXPECT_EQ(server->ResumeAllConnections(), 0);
  auto held = ConnectTo(*server);
  ASSERT_EQ(FirstFrame(*held), "CONNECT\x03");
  EXPECT_EQ(server->SuspendAllConnections(), 1);
  EXPECT_EQ(server->SuspendAllConnections(), 1);
  EXPECT_EQ(server->ResumeAllConnections(), 1);
  ASSERT_EQ(held->SendBytes("ping\x03"), LinkStatus::kOk);
  EXPECT_EQ(FirstFrame(*held, 300), "");

  auto later = ConnectTo(*server);
  EXPECT_EQ(FirstFrame(*later), "CONNECT\x03");
  ASSERT_EQ(later->SendBytes("pong\x03"), LinkStatus::kOk);
  EXPECT_EQ(FirstFrame(*later), "pong\x03");
  EXPECT_EQ(FirstFrame(*held, 10), "");

  EXPECT_EQ(server->ResumeAllConnections(), 2);
  EXPECT_EQ(FirstFrame(*held), "ping\x03");
  ASSERT_EQ(later->SendBytes("again\x03"), LinkStatus::kOk);
  EXPECT_EQ(FirstFrame(*later), "again\x03");
}

// Stopping a server whose connections are suspended waits for none of them: the
// shutting-down flag lets them go, whether set by BeginShutdown, by the owner
// directly (seen within the hold's recheck interval) or by the destructor.
TEST(WSServerTest, StoppingWhileConnectionsAreSuspendedDoesNotHang) {
  enum class Stop { kBeginShutdown, kFlagSetDirectly, kDestructor };
  const struct {
    const char* name;
    Stop stop;
  } cases[] = {{"BeginShutdown", Stop::kBeginShutdown},
               {"the flag set directly", Stop::kFlagSetDirectly},
               {"the destructor", Stop::kDestructor}};
  for (const auto& c : cases) {
    const int threads_before = ThreadCount();
    auto server = StartProbe();
    std::vector<std::unique_ptr<SessionClient>> clients;
    for (int i = 0; i < 3; ++i) {
      clients.push_back(ConnectTo(*server));
      ASSERT_EQ(FirstFrame(*clients.back()), "CONNECT\x03") << c.name;
    }
    ASSERT_EQ(server->SuspendAllConnections(), 3) << c.name;
    ASSERT_EQ(server->SuspendAllConnections(), 3) << c.name;  // twice: a stop needs no resume at all
    // One thread held at its read with bytes waiting, the others at their next.
    ASSERT_EQ(clients[0]->SendBytes("ping\x03"), LinkStatus::kOk) << c.name;
    EXPECT_EQ(FirstFrame(*clients[0], 200), "") << c.name;

    const auto start = std::chrono::steady_clock::now();
    switch (c.stop) {
      case Stop::kBeginShutdown:
        server->BeginShutdown();
        EXPECT_TRUE(WaitFor([&] { return server->GetConnectionCount() == 0; }, 2000)) << c.name;
        break;
      case Stop::kFlagSetDirectly:
        server->m_ShuttingDown = 1;
        EXPECT_TRUE(WaitFor([&] { return server->GetConnectionCount() == 0; }, 2000)) << c.name;
        break;
      case Stop::kDestructor:
        break;
    }
    server.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000)) << c.name;
    EXPECT_EQ(ThreadCount(), threads_before) << c.name;
    for (auto& client : clients) EXPECT_TRUE(client->WaitClosed(2000)) << c.name;
  }
}

TEST(WSTextTest, TokensAndLineEnds) {
  const struct {
    const char* text;
    int index;
    int result;
    const char* token;
  } tokens[] = {
      {"a,,b", 0, 0, "a"}, {"a,,b", 1, 0, "b"}, {"a,,b", 2, 1, ""}, {",,", 0, 1, ""}, {" x y ", 1, 0, "y"},
  };
  for (const auto& c : tokens) {
    char buffer[16] = {};
    EXPECT_EQ(GetToken(c.text, ", ", c.index, buffer, sizeof buffer), c.result) << c.text << " " << c.index;
    if (c.result == 0) {
      EXPECT_STREQ(buffer, c.token);
    }
  }
  char small[2];
  EXPECT_EQ(GetToken("abc", ",", 0, small, sizeof small), 1);  // does not fit
  EXPECT_EQ(CountTokens("a,,b", ","), 2);
  EXPECT_EQ(CountTokens("", ","), 0);
  long value = 0;
  EXPECT_EQ(GetTokenAsLong("x 42 y", " ", 1, &value), 0);
  EXPECT_EQ(value, 42);

  const struct {
    const char* text;
    const char* stripped;
  } ends[] = {{"ab\r\n", "ab"}, {"ab\n", "ab"}, {"\r", ""}, {"ab", "ab"}, {"ab\rc", "ab"}, {"", ""}};
  for (const auto& c : ends) {
    char text[16];
    std::strcpy(text, c.text);
    StripLineEnd(text);
    EXPECT_STREQ(text, c.stripped) << c.text;
  }
  char address[32];
  EXPECT_EQ(HostNameToAddress("user@127.0.0.1", address, sizeof address), 0);
  EXPECT_STREQ(address, "127.0.0.1");
  EXPECT_EQ(HostNameToAddress("127.0.0.1", address, 5), 1);
}

}  // namespace
