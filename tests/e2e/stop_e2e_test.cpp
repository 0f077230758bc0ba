// The real server binary stopped (SIGTERM) at the worst moments for a stop: a sale
// waiting for its answer, a sale whose answer never comes so that its reversal is
// on the wire, a debit sale whose echo goes unanswered, a dial exchange waiting for
// its answer, many POS connections. Every stop ends within the TimeoutStopSec of the
// systemd unit, with room to spare. A stop killed midway (SIGKILL while it waits on
// a reversal the host never got) leaves the reversal owed: the next start sends it
// once, and the approval does not stand.
//
// In front of the simulated gateway sits a relay that passes the TCP bytes through
// and, from a given connection on, drops the TLS application-data records the server
// sends: the TLS handshake completes, the request goes out, and the host never sees
// it nor answers it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <fstream>
#include <list>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/params/param_settings.h"
#include "platform/fs/files.h"
#include "tests/e2e/e2e_support.h"
#include "tools/elavon-sim/host_sim.h"
#include "tools/elavon-sim/https_server.h"
#include "tools/elavon-sim/invariant.h"
#include "tools/fake-modem/fake_modem.h"

#ifndef KVR_SERVICE_UNIT_FILE
#error "KVR_SERVICE_UNIT_FILE names the systemd unit of the server"
#endif

namespace {

using Clock = std::chrono::steady_clock;
using e2e::Cents;
using e2e::WaitFor;

constexpr char kJournalFile[] = "ReversalJournal.dat";
constexpr int kPollMs = 100;

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// TimeoutStopSec of the systemd unit, in seconds; -1 when the unit has none.
int UnitStopTimeoutSeconds() {
  std::ifstream unit(KVR_SERVICE_UNIT_FILE);
  const std::regex line("^TimeoutStopSec=([0-9]+)s?$");
  for (std::string text; std::getline(unit, text);) {
    std::smatch match;
    if (std::regex_match(text, match, line)) return std::stoi(match[1]);
  }
  return -1;
}

// A TCP relay on 127.0.0.1 in front of a TLS server. Bytes from the server pass
// through as they come; bytes from the client pass record by record, and on the
// connections accepted from SwallowFrom's on, its application-data records (TLS
// content type 23) are dropped. Threads: one accepting, one per connection; the
// counters and the switch may be read and set from any thread.
class TlsRelay {
 public:
  explicit TlsRelay(int target_port) : target_port_(target_port) {}
  ~TlsRelay() { Stop(); }
  TlsRelay(const TlsRelay&) = delete;
  TlsRelay& operator=(const TlsRelay&) = delete;

  bool Start() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(0);
    socklen_t size = sizeof address;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      return false;
    }
    port_ = ntohs(address.sin_port);
    accept_thread_ = std::thread([this] { AcceptLoop(); });
    return true;
  }
  void Stop() {
    stop_ = true;
    if (accept_thread_.joinable()) accept_thread_.join();
    std::list<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mu_);
      threads.swap(threads_);
    }
    for (std::thread& thread : threads) thread.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
  }

  int port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Connection n (1 for the first accepted) and those after it lose their
  // application data; INT_MAX: none does.
  void SwallowFrom(int connection) { swallow_from_ = connection; }
  int Accepted() const { return accepted_.load(); }
  int Swallowed() const { return swallowed_.load(); }

 private:
  static sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
  }
  static bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  void AcceptLoop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, kPollMs) != 1) continue;
      const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int index = ++accepted_;
      std::lock_guard<std::mutex> lock(mu_);
      threads_.emplace_back([this, client, index] { Serve(client, index >= swallow_from_.load()); });
    }
  }

  void Serve(int client, bool swallow) {
    const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in target = Loopback(target_port_);
    if (upstream < 0 || ::connect(upstream, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
      if (upstream >= 0) ::close(upstream);
      ::close(client);
      return;
    }
    std::string pending;  // client bytes not yet a whole record
    char buffer[16384];
    bool open = true;
    while (open && !stop_) {
      pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
      if (::poll(p, 2, kPollMs) <= 0) continue;
      if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = ::recv(upstream, buffer, sizeof buffer, 0);
        open = n > 0 && WriteAll(client, buffer, static_cast<size_t>(n));
      }
      if (open && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        pending.append(buffer, static_cast<size_t>(n));
        // A record: type, version (2), length (2), then its bytes.
        while (open && pending.size() >= 5) {
          const size_t length = (static_cast<uint8_t>(pending[3]) << 8) | static_cast<uint8_t>(pending[4]);
          if (pending.size() < 5 + length) break;
          if (swallow && static_cast<uint8_t>(pending[0]) == 23) {
            ++swallowed_;
          } else {
            open = WriteAll(upstream, pending.data(), 5 + length);
          }
          pending.erase(0, 5 + length);
        }
      }
    }
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(upstream, SHUT_RDWR);
    ::close(client);
    ::close(upstream);
  }

  const int target_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> swallowed_{0};
  std::atomic<int> swallow_from_{INT_MAX};
  std::thread accept_thread_;
  std::mutex mu_;
  std::list<std::thread> threads_;
};

std::vector<pos_client::TStreamItem> DebitSale(const std::string& amount) {
  return {{"TStream", "Transaction"}, {"ClientID", "0005"},         {"MerchantID", "1234"},
          {"InvoiceNo", "INV2"},      {"RefNo", "REF2"},             {"TranType", "Debit"},
          {"TranCode", "Sale"},       {"Track2", e2e::kTestTrack2}, {"PINBlock", "1234567890ABCDEF"},
          {"DervdKey", "FFFF9876543210ABCDEF"}, {"Purchase", amount}};
}

enum class Route { kIp, kDial };

// The server over IP through the relay (or over the dial line only, against the
// fake modem), the simulated host behind both. It does not connect to the host at
// start, so that a sale's connection is the first the relay sees. The sales made are
// kept for the invariant.
class StopRig : public e2e::ServerRig {
 public:
  explicit StopRig(Route route = Route::kIp) : route_(route), modem_(&sim()) {
    // The destructor's stop may meet the longest stop there is.
    options().end_wait_ms = 150000;
  }
  ~StopRig() override {
    End();
    if (relay_) relay_->Stop();
    modem_.Stop();
  }

  void Begin() {
    options().extra_parameters = {{kParmDoNotConnectOnStartup, "Y"}};
    if (route_ == Route::kDial) {
      options().extra_parameters.insert(options().extra_parameters.end(),
                                        {{kParmTransportMethod, "2"}, {kParmModemComPort, "3"},
                                         {kParmDialPrefix, "9"}, {kParmAuthorizationPhone, "5551234"}});
      // The far end keeps the call up while its answer is awaited.
      ASSERT_TRUE(modem_.Start(fake_modem::ModemScript()));
    }
    ASSERT_NO_FATAL_FAILURE(Prepare());
    relay_ = std::make_unique<TlsRelay>(gateway().Port());
    ASSERT_TRUE(relay_->Start());
    env()["KVR_ELAVON_GATEWAY"] = relay_->Address();
    env()["KVR_ELAVON_GATEWAY_SECONDARY"] = relay_->Address();
    if (route_ == Route::kDial) env()["KVR_COM3"] = modem_.DevicePath();
    ASSERT_NO_FATAL_FAILURE(Start());
  }

  // One sale on pos, noted for the invariant with what the POS was told.
  std::string Sell(e2e::PosConnection* pos, const std::vector<pos_client::TStreamItem>& items,
                   const std::string& amount, const std::string& description, int wait_ms) {
    std::string document, why;
    bool encrypted = false;
    if (!pos->Exchange(items, pos_client::Cipher::kRc4, wait_ms, &document, &encrypted, &why)) document.clear();
    elavon_sim::PosSale sale;
    sale.cents = Cents(amount);
    sale.told_approved = e2e::Element(document, "CmdStatus") == "Approved";
    sale.description = description;
    std::lock_guard<std::mutex> lock(mu_);
    sales_.push_back(sale);
    return document;
  }

  // SIGTERM, and the time until the process has ended (-1 when it has not within
  // wait_ms; it is then left running).
  double TimedStop(int wait_ms) {
    const auto start = Clock::now();
    if (!server().Stop(wait_ms)) return -1;
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

  std::vector<std::string> Breaches() {
    std::lock_guard<std::mutex> lock(mu_);
    return elavon_sim::InvariantBreaches(sim(), sales_);
  }
  bool WaitForLog(const std::string& text, int wait_ms) {
    return WaitFor(wait_ms, [&] { return Log().find(text) != std::string::npos; }, kPollMs);
  }
  bool WaitReversed(const std::string& amount, int wait_ms) {
    return WaitFor(wait_ms, [&] {
      for (const elavon_sim::Approval& approval : sim().Approvals()) {
        if (approval.requested_cents == Cents(amount)) return approval.state == elavon_sim::ApprovalState::kReversed;
      }
      return false;
    }, kPollMs);
  }
  size_t JournalEntries() const {
    std::string text;
    platform::fs::ReadFile(work() + "/" + kJournalFile, &text);
    size_t lines = 0;
    for (char c : text) lines += c == '\n';
    return lines > 0 ? lines - 1 : 0;
  }

  TlsRelay& relay() { return *relay_; }
  fake_modem::FakeModem& modem() { return modem_; }

 private:
  const Route route_;
  fake_modem::FakeModem modem_;
  std::unique_ptr<TlsRelay> relay_;
  std::mutex mu_;
  std::vector<elavon_sim::PosSale> sales_;
};

// The server is stopped while a credit sale's reversal is on the wire, its
// connection one that a stop does not cut, and the host never got it (the relay
// dropped it). The stop waits for the reversal's answer; it is killed (SIGKILL)
// while it waits. The journal still owes the reversal: the next start sends it, once,
// the host reverses the approval, and nothing of the sale stands.
TEST(StopE2ETest, AStopKilledWhileItsReversalIsInFlightSendsItOnceAtTheNextStart) {
  StopRig rig;
  ASSERT_NO_FATAL_FAILURE(rig.Begin());
  const std::string amount = "31.00";
  const std::string cents = std::to_string(Cents(amount));
  // The host approves the sale and its answer is cut: the server reverses at once,
  // on a new connection, whose request the relay drops.
  elavon_sim::GatewayFaults cut;
  cut.close_mid_answer = true;
  cut.answer_fault_requests = 1;
  rig.gateway().SetFaults(cut);
  rig.relay().SwallowFrom(rig.relay().Accepted() + 2);

  auto pos = rig.Pos();
  ASSERT_TRUE(pos);
  std::thread sale([&] { rig.Sell(pos.get(), e2e::CreditSale(amount), amount, "its reversal in flight at a stop", 60000); });
  ASSERT_TRUE(WaitFor(15000, [&] { return rig.relay().Swallowed() >= 1; }, kPollMs))
      << "accepted " << rig.relay().Accepted() << ", reversals " << rig.sim().GetCounters().reversals;
  EXPECT_TRUE(rig.WaitForLog("Sending Reversal(IP) Acct:XXXXXXXXXXXX1111 AMT:" + cents, 5000)) << rig.Log();
  EXPECT_EQ(rig.sim().GetCounters().reversals, 0);
  EXPECT_EQ(rig.JournalEntries(), 1u);

  ASSERT_EQ(::kill(rig.server().pid(), SIGTERM), 0);
  // The stop waits on the reversal's answer (up to 30 s), which no stop cuts short.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ASSERT_FALSE(rig.server().WaitForExit(0)) << "the stop did not wait for the reversal\n" << rig.Log();
  ASSERT_NO_FATAL_FAILURE(rig.Kill());
  sale.join();
  pos.reset();
  EXPECT_EQ(rig.JournalEntries(), 1u) << "the reversal is owed on disk";
  elavon_sim::ApprovalState state{};
  for (const elavon_sim::Approval& approval : rig.sim().Approvals()) {
    if (approval.requested_cents == Cents(amount)) state = approval.state;
  }
  EXPECT_NE(state, elavon_sim::ApprovalState::kReversed);

  rig.relay().SwallowFrom(INT_MAX);
  rig.gateway().SetFaults(elavon_sim::GatewayFaults());
  ASSERT_NO_FATAL_FAILURE(rig.Start());
  EXPECT_TRUE(rig.WaitForLog("1 owed reversal(s) from an earlier run", 5000)) << rig.Log();
  EXPECT_TRUE(rig.WaitReversed(amount, 20000)) << rig.Log();
  EXPECT_TRUE(rig.WaitForLog("Reversal answered by the host: Acct:XXX...1111 AMT:" + cents, 10000)) << rig.Log();
  EXPECT_TRUE(WaitFor(5000, [&] { return rig.JournalEntries() == 0; }, kPollMs)) << "nothing is owed any more";
  // Time for a second try that must not come.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const elavon_sim::Counters counters = rig.sim().GetCounters();
  EXPECT_EQ(counters.reversals, 1) << Joined(rig.sim().Incidents()) << rig.Log();
  EXPECT_EQ(counters.repeated_reversals, 0) << Joined(rig.sim().Incidents());
  EXPECT_EQ(counters.unmatched_reversals, 0) << Joined(rig.sim().Incidents());
  const std::vector<std::string> breaches = rig.Breaches();
  EXPECT_TRUE(breaches.empty()) << Joined(breaches) << rig.Log();
}


// The moments of a stop, each the worst of its kind.
enum class Moment {
  kIdle,                    // nothing happening
  kManyPos,                 // 50 POS connections logged in, idle
  kPosNotReading,           // a POS that floods requests and reads none of the replies
  kAnswerHeld,              // a sale whose answer the gateway holds back 25 s
  kNoAnswer,                // a sale whose answer never comes; its reversal is answered
  kNoAnswerReversalSilent,  // the same, and the host never sees the reversal
  kReversalInFlight,        // the stop comes once the reversal is on the wire
  kEchoUnanswered,          // a debit sale answered after 29 s, its echo and reversal never
  kDialAnswerWaited,        // a dial exchange waiting for the host's answer
};

struct StopRow {
  const char* name;
  Route route;
  Moment moment;
  const char* amount;
};

// Sets up the row's moment, stops the server there and gives the stop's time in
// seconds (-1 when it did not end within 150 s).
double MeasureStop(const StopRow& row) {
  StopRig rig(row.route);
  [&] { ASSERT_NO_FATAL_FAILURE(rig.Begin()); }();
  if (::testing::Test::HasFatalFailure()) return -1;
  std::vector<std::unique_ptr<e2e::PosConnection>> idle;
  std::unique_ptr<e2e::PosConnection> pos;
  std::thread sale;
  bool ready = true;
  const auto sell = [&](std::vector<pos_client::TStreamItem> items) {
    pos = rig.Pos();
    if (!pos) return false;
    sale = std::thread([&rig, &pos, &row, items] { rig.Sell(pos.get(), items, row.amount, row.name, 150000); });
    return true;
  };
  const auto at_host = [&] { return WaitFor(15000, [&] { return rig.sim().GetCounters().requests >= 1; }, kPollMs); };
  switch (row.moment) {
    case Moment::kIdle:
      break;
    case Moment::kManyPos:
      for (int i = 0; i < 50 && ready; ++i) {
        idle.push_back(rig.Pos());
        ready = idle.back() != nullptr;
      }
      break;
    case Moment::kPosNotReading: {
      pos = rig.Pos();
      std::string flood;
      for (int i = 0; i < 20000; ++i) flood += "x\x03";
      ready = pos && pos->Send(flood);
      std::this_thread::sleep_for(std::chrono::seconds(1));
      break;
    }
    case Moment::kAnswerHeld:
      e2e::HoldFirstAnswer(rig.gateway(), 25000);
      ready = sell(e2e::CreditSale(row.amount)) && at_host();
      break;
    case Moment::kNoAnswer:
      ready = sell(e2e::CreditSale(row.amount)) && at_host();
      break;
    case Moment::kNoAnswerReversalSilent:
      rig.relay().SwallowFrom(rig.relay().Accepted() + 2);
      ready = sell(e2e::CreditSale(row.amount)) && at_host();
      break;
    case Moment::kReversalInFlight: {
      elavon_sim::GatewayFaults cut;
      cut.close_mid_answer = true;
      cut.answer_fault_requests = 1;
      rig.gateway().SetFaults(cut);
      rig.relay().SwallowFrom(rig.relay().Accepted() + 2);
      ready = sell(e2e::CreditSale(row.amount)) &&
              WaitFor(15000, [&] { return rig.relay().Swallowed() >= 1; }, kPollMs);
      break;
    }
    case Moment::kEchoUnanswered: {
      // Answered just within the 30 s the server waits; the echo (.55) gets no answer.
      elavon_sim::GatewayFaults late;
      late.answer_delay_ms = 29000;
      late.answer_fault_requests = 1;
      rig.gateway().SetFaults(late);
      rig.relay().SwallowFrom(rig.relay().Accepted() + 2);
      ready = sell(DebitSale(row.amount)) && at_host();
      break;
    }
    case Moment::kDialAnswerWaited:
      ready = sell(e2e::CreditSale(row.amount)) &&
              rig.modem().WaitFor([](const fake_modem::ModemCounters& c) { return c.host.requests >= 1; }, 20000);
      break;
  }
  EXPECT_TRUE(ready) << rig.Log();
  const double seconds = rig.TimedStop(150000);
  EXPECT_GE(seconds, 0) << "no end within 150 s\n" << rig.Log();
  if (sale.joinable()) sale.join();
  if (seconds >= 0) {
    const std::string log = rig.Log();
    EXPECT_NE(log.find("Interfaces Stopped."), std::string::npos) << log;
    EXPECT_NE(log.find("Server Shutdown . . ."), std::string::npos) << log;
  }
  return seconds;
}

// Room a stop keeps below the unit's TimeoutStopSec, in seconds.
constexpr int kStopMarginS = 30;

// The stop times of every moment, for the figure in the unit: run on demand (about
// six minutes), with --gtest_also_run_disabled_tests.
TEST(StopE2ETest, DISABLED_StopTimesAtTheWorstMoments) {
  const int timeout_s = UnitStopTimeoutSeconds();
  ASSERT_GT(timeout_s, 0) << KVR_SERVICE_UNIT_FILE;
  const StopRow rows[] = {
      {"nothing happening", Route::kIp, Moment::kIdle, ""},
      {"50 POS connections logged in", Route::kIp, Moment::kManyPos, ""},
      {"a POS that reads none of its replies", Route::kIp, Moment::kPosNotReading, ""},
      {"IP sale, answer held back 25 s", Route::kIp, Moment::kAnswerHeld, "32.00"},
      {"IP sale, no answer (.54), reversal answered", Route::kIp, Moment::kNoAnswer, "33.54"},
      {"IP sale, no answer (.54), reversal never answered", Route::kIp, Moment::kNoAnswerReversalSilent, "34.54"},
      {"IP sale cut, stop with its reversal on the wire", Route::kIp, Moment::kReversalInFlight, "35.00"},
      {"IP debit sale answered at 29 s, echo and reversal never", Route::kIp, Moment::kEchoUnanswered, "36.55"},
      {"dial sale, the host's answer awaited (.54)", Route::kDial, Moment::kDialAnswerWaited, "37.54"},
  };
  std::string table;
  for (const StopRow& row : rows) {
    SCOPED_TRACE(row.name);
    const double seconds = MeasureStop(row);
    char line[160];
    std::snprintf(line, sizeof line, "%-58s %6.1f s\n", row.name, seconds);
    table += line;
    EXPECT_LT(seconds + kStopMarginS, timeout_s) << row.name;
  }
  std::printf("Stop times (TimeoutStopSec=%d):\n%s", timeout_s, table.c_str());
}

// The longest stop there is with a gateway that takes the connections: a debit sale
// answered just before the 30 s answer time runs out, its echo never answered (30 s),
// then its reversal never answered (30 s), none of which a stop cuts short. It ends
// by itself well within the unit's TimeoutStopSec, the stop's last steps done.
TEST(StopE2ETest, TheLongestStopEndsWithinTheUnitsTimeout) {
  const int timeout_s = UnitStopTimeoutSeconds();
  ASSERT_GT(timeout_s, 0) << KVR_SERVICE_UNIT_FILE;
  const double seconds =
      MeasureStop({"IP debit sale answered at 29 s, echo and reversal never", Route::kIp, Moment::kEchoUnanswered,
                   "38.55"});
  std::printf("Longest stop: %.1f s (TimeoutStopSec=%d)\n", seconds, timeout_s);
  EXPECT_GT(seconds, 80) << "the stop did not wait for the exchange in flight";
  EXPECT_LT(seconds + kStopMarginS, timeout_s);
}

}  // namespace
