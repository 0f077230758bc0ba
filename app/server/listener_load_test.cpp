// The listener under load, at its maximum and at its bound.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/server/server_test_support.h"
#include "platform/sync/event.h"
#include "tests/support/memory_measure.h"

namespace {

using namespace server_test;

class ListenerLoadTest : public ListenerTest {};

using test_support::kMemoryIsMeasured;

// A field of /proc/self/status as a number ("VmRSS" in kB), -1 when it cannot be read.
long SelfStatus(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

// Idle sockets connected to 127.0.0.1:port, 100 at a time: a batch is made once the
// listener has answered every socket of the one before (a greeting, or a close), so
// that none finds the accept queue full. Closed by the destructor.
class IdleFlood {
 public:
  IdleFlood(uint16_t port, int count, int wait_ms) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (static_cast<int>(m_Fds.size()) < count && std::chrono::steady_clock::now() < deadline) {
      std::vector<pollfd> pending;
      for (int i = 0; i < 100 && static_cast<int>(m_Fds.size()) < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return;
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        m_Fds.push_back(fd);
        pending.push_back({fd, POLLIN, 0});
      }
      while (!pending.empty() && std::chrono::steady_clock::now() < deadline) {
        ::poll(pending.data(), pending.size(), 100);
        std::erase_if(pending, [](const pollfd& p) { return p.revents != 0; });
      }
    }
  }
  ~IdleFlood() {
    for (int fd : m_Fds) ::close(fd);
  }
  int Size() const { return static_cast<int>(m_Fds.size()); }
  // How many sockets the listener greeted (bytes wait) and how many it closed without
  // a byte; the bytes stay in place.
  void Sort(int* greeted, int* closed) const {
    *greeted = *closed = 0;
    for (int fd : m_Fds) {
      char byte = 0;
      const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) ++*greeted;
      if (n == 0 || (n < 0 && errno == ECONNRESET)) ++*closed;
    }
  }

 private:
  std::vector<int> m_Fds;
};

// The descriptor limit raised to at least n for the life of the object.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t n) {
    m_Ok = ::getrlimit(RLIMIT_NOFILE, &m_Old) == 0;
    rlimit raised = m_Old;
    if (m_Ok && raised.rlim_cur < n) {
      raised.rlim_cur = std::min(n, raised.rlim_max);
      m_Ok = ::setrlimit(RLIMIT_NOFILE, &raised) == 0 && raised.rlim_cur >= n;
    }
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &m_Old); }
  bool Ok() const { return m_Ok; }

 private:
  rlimit m_Old{};
  bool m_Ok = false;
};

// A credit sale on client, answered by host through the stand-in of the processing
// thread: the CmdStatus of its final reply ("" when none came).
std::string Sell(SessionClient& client, elavon_sim::ElavonHostSim& host, const std::string& amount) {
  Request sale;
  Reply interim, final;
  if (client.SendRequest(CreditSaleItems(amount), RequestOptions(), &sale) != LinkStatus::kOk ||
      client.ReadReply(sale.session, 5000, &interim) != LinkStatus::kOk ||
      !WaitFor([] { return g_TransactionQueue.GetCount() == 1; }) || AnswerQueued(host) != 1 ||
      client.ReadReply(sale.session, 5000, &final) != LinkStatus::kOk) {
    return std::string();
  }
  WaitFor([] { return g_TransactionQueue.GetCount() == 0; });
  return final.notice.status;
}

// 1,500 idle sockets against the listener's own bound (400). The first 400
// connections are greeted (a lane holds one of them), every later one is closed at
// once without a byte; the threads stay within one per connection held and the
// memory within a few megabytes. A lane logged in before the flood sells during it;
// a new connection is closed at once; once the login time of the idle connections has
// passed, a new lane logs in and sells while the 1,500 sockets are still open.
TEST_F(ListenerLoadTest, IdleSocketsBeyondTheBoundAreClosedAtOnceAndLanesStillSell) {
  constexpr int kFlood = 1500;
  DescriptorLimit limit(kFlood + 1024);
  ASSERT_TRUE(limit.Ok()) << "cannot raise the descriptor limit to " << kFlood + 1024;
  elavon_sim::ElavonHostSim host;
  CClientTimings timings = FastTimings();
  timings.m_LoginMs = 5000;  // time enough to open the flood and look at it
  Start(kClientListenerMaxConnections, timings);
  EXPECT_EQ(listener_->GetConnectionBound(), kClientListenerConnectionBound);
  auto lane = LoggedIn();
  const int threadsBefore = ThreadCount();
  const long rssBefore = SelfStatus("VmRSS");

  {
    IdleFlood flood(Port(), kFlood, 10000);
    ASSERT_EQ(flood.Size(), kFlood);
    int greeted = 0, closed = 0;
    flood.Sort(&greeted, &closed);
    const int threadsDuring = ThreadCount();
    const long rssDuring = SelfStatus("VmRSS");
    std::printf("%d idle sockets: threads %d -> %d, VmRSS %ld -> %ld kB\n", kFlood, threadsBefore, threadsDuring,
                rssBefore, rssDuring);
    EXPECT_EQ(greeted, kClientListenerConnectionBound - 1);
    EXPECT_EQ(closed, kFlood - kClientListenerConnectionBound + 1);
    EXPECT_EQ(listener_->GetConnectionCount(), kClientListenerConnectionBound);
    EXPECT_EQ(threadsDuring, threadsBefore + kClientListenerConnectionBound - 1);
    if (kMemoryIsMeasured) {
      EXPECT_LT(rssDuring - rssBefore, 40 * 1024) << "kB";
    }

    EXPECT_EQ(Sell(*lane, host, "10.00"), "Approved");
    auto late = Connect();
    std::string frame;
    EXPECT_NE(late->ReadFrame(&frame, 2000), LinkStatus::kOk) << frame;
    EXPECT_TRUE(late->WaitClosed(100));

    // The idle connections held are told 2002 at the end of their login and closed.
    ASSERT_TRUE(WaitFor([&] { return listener_->GetConnectionCount() == 1; }, timings.m_LoginMs + 5000));
    auto next = LoggedIn();
    EXPECT_EQ(Sell(*next, host, "11.00"), "Approved");
    EXPECT_LE(ThreadCount(), threadsBefore + 1);
  }
  const std::string log = LogText();
  EXPECT_NE(log.find("Connection from 127.0.0.1 closed at once: the server holds 400 connections, the most it takes."),
            std::string::npos);
  // The rest of the burst was counted when the next lane was taken.
  EXPECT_NE(log.find(std::to_string(kFlood - kClientListenerConnectionBound + 1) +
                     " more connections closed at once in "),
            std::string::npos);
}

TEST_F(ListenerLoadTest, TwoHundredClientsAreServedAndThe201stIsRefused) {
  const int threadsBefore = ThreadCount();
  Start(kClientListenerMaxConnections);
  constexpr int kClients = 200;
  std::atomic<int> finished{0}, served{0};
  std::mutex failuresLock;
  std::vector<std::string> failures;
  platform::Event leave(platform::Event::Mode::kManualReset);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      SessionClient client;
      LoginResult login;
      Request request;
      Reply interim, version;
      RequestOptions options;
      options.user_trace_data = "client " + std::to_string(i);
      // The first step that went wrong, or nothing.
      const char* failed = nullptr;
      if (client.Connect("127.0.0.1", Port(), 30000) != LinkStatus::kOk) {
        failed = "connect";
      } else if (client.Login(LoginOptions(), 30000, &login) != LinkStatus::kOk || !login.verified) {
        failed = "login";
      } else if (client.SendRequest(ServerVersionItems(), options, &request) != LinkStatus::kOk ||
                 client.ReadReply(request.session, 30000, &interim) != LinkStatus::kOk ||
                 client.ReadReply(request.session, 30000, &version) != LinkStatus::kOk) {
        failed = "ServerVersion";
      } else if (interim.notice.text.rfind("Queued:045:", 0) != 0 || version.notice.code != 500000 ||
                 version.notice.user_trace_data != options.user_trace_data) {
        failed = "replies";
      }
      if (failed == nullptr) {
        ++served;
      } else {
        std::lock_guard<std::mutex> lock(failuresLock);
        failures.push_back("client " + std::to_string(i) + ": " + failed);
      }
      ++finished;
      leave.Wait(60000);  // stay connected until the 201st has been refused
    });
  }
  const bool allFinished = WaitFor([&] { return finished.load() == kClients; }, 90000);
  EXPECT_TRUE(allFinished);
  EXPECT_EQ(served.load(), kClients);
  {
    std::lock_guard<std::mutex> lock(failuresLock);
    for (size_t n = 0; n < failures.size() && n < 5; ++n) ADD_FAILURE() << failures[n];
  }
  EXPECT_EQ(listener_->GetConnectionCount(), kClients);

  auto extra = Connect();
  LoginResult refused;
  EXPECT_EQ(extra->Login(LoginOptions(), 10000, &refused), LinkStatus::kOk);
  EXPECT_FALSE(refused.verified);
  EXPECT_EQ(refused.result.code, 2006);
  EXPECT_EQ(refused.result.text, "REFUSED - Max Connections (Failed)");
  EXPECT_TRUE(extra->WaitClosed(5000));

  leave.Set();
  for (std::thread& thread : clients) thread.join();
  EXPECT_TRUE(WaitFor([&] { return listener_->GetConnectionCount() == 0; }, 10000));
  listener_.reset();
  EXPECT_EQ(ThreadCount(), threadsBefore);
  EXPECT_EQ(g_TransactionQueue.GetCount(), 0);
}

TEST_F(ListenerLoadTest, OneLaneServesOneSessionAtATime) {
  SetParams({{kParmNumberOfLanes, "1"}});
  Start(1);  // the maximum the interfaces set for one lane
  SessionClient first, second;
  ASSERT_EQ(first.Connect("127.0.0.1", Port(), 5000), LinkStatus::kOk);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(second.Connect("127.0.0.1", Port(), 5000), LinkStatus::kOk);
  LoginResult firstLogin, secondLogin;
  std::thread secondThread([&] { second.Login(LoginOptions(), 10000, &secondLogin); });
  ASSERT_EQ(first.Login(LoginOptions(), 10000, &firstLogin), LinkStatus::kOk);
  secondThread.join();
  EXPECT_TRUE(firstLogin.verified);
  EXPECT_FALSE(secondLogin.verified);
  EXPECT_EQ(secondLogin.result.code, 2006);
  EXPECT_TRUE(second.WaitClosed(5000));
  // The refused connection unregisters itself just after closing its socket.
  EXPECT_TRUE(WaitFor([&] { return listener_->GetConnectionCount() == 1; }));
}

}  // namespace
