/*
 * Drives one point-of-sale lane against the server. Open logs in as "M" and NextSale builds a
 * credit sale with a reference counted per lane. OneSale sends it RC4-encrypted, times it from
 * send to reply and reports an approved reply as completed and anything else as an error. RunSales
 * and RunSalesCount loop over OneSale and reopen a closed connection before each sale. A failed
 * exchange closes the connection so that the next pass reconnects.
 */
#include "bench/pos_driver.h"

#include <cstdio>
#include <thread>

namespace bench {
namespace {

constexpr int kConnectWaitMs = 5000;

// Maps a lane to a four-digit id from 0001 to 0099: lane 0 gives 0001, lane 98 gives 0099, and
// lane 99 wraps back to 0001.
std::string LaneId(int lane) {
  char id[16];
  std::snprintf(id, sizeof id, "%04d", 1 + lane % PosDriver::kLaneIds);
  return id;
}

}  // namespace

PosDriver::PosDriver(int port, int lane, StatsCollector* stats) : port_(port), lane_(lane), stats_(stats) {}

// Uses a connection of its own that no driver holds, which is why it can be static.
bool PosDriver::LoginOnce(int port, std::string* failure) {
  e2e::PosConnection connection;
  if (!connection.Connect(port, kConnectWaitMs)) return *failure = "connect", false;
  return connection.Login("M", failure);
}

bool PosDriver::Open() {
  // Closing first means a reopened driver drops any earlier connection and stays not open until
  // the login succeeds.
  Close();
  if (!connection_.Connect(port_, kConnectWaitMs)) {
    stats_->AddError("connect");
    return false;
  }
  std::string failure;
  if (!connection_.Login("M", &failure)) {
    stats_->AddError("login: " + failure);
    connection_.Close();
    return false;
  }
  open_ = true;
  return true;
}

void PosDriver::Close() {
  connection_.Close();
  open_ = false;
}

std::vector<pos_client::TStreamItem> PosDriver::NextSale() {
  // The counter goes up before the reference is built, so the first sale of lane 3 is "B3-1".
  ++sales_;
  // Unique per sale, within the 16 characters a RefNo keeps.
  const std::string reference = "B" + std::to_string(lane_) + "-" + std::to_string(sales_);
  return {{"TStream", "Transaction"}, {"ClientID", LaneId(lane_)}, {"MerchantID", "1234"},
          {"InvoiceNo", reference},   {"RefNo", reference},        {"TranType", "Credit"},
          {"TranCode", "Sale"},       {"Track2", e2e::kTestTrack2}, {"Purchase", "10.00"}};
}

void PosDriver::RunSales(Clock::time_point deadline) {
  while (Clock::now() < deadline) {
    // A lane that cannot reconnect waits 100 ms before it tries again.
    if (!open_ && !Open()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    OneSale(deadline);
  }
}

void PosDriver::RunSalesCount(int count) {
  for (int i = 0; i < count; ++i) {
    // A failed open skips this sale with no pause, so count limits the attempts, not the approved
    // sales.
    if (!open_ && !Open()) continue;
    // With the maximum time point as the deadline, every approved reply counts as inside the
    // window.
    OneSale(Clock::time_point::max());
  }
}

void PosDriver::OneSale(Clock::time_point deadline) {
  const std::vector<pos_client::TStreamItem> sale = NextSale();
  const Clock::time_point sent = Clock::now();
  std::string document, failure;
  bool encrypted = false;
  if (!connection_.Exchange(sale, pos_client::Cipher::kRc4, kReplyWaitMs, &document, &encrypted, &failure)) {
    stats_->AddError("exchange: " + failure);
    // Closing here makes the next loop pass open the connection again.
    Close();
    return;
  }
  const Clock::time_point answered = Clock::now();
  const std::string status = e2e::Element(document, "CmdStatus");
  if (status != "Approved") {
    stats_->AddError("reply " + status + ": " + e2e::Element(document, "TextResponse").substr(0, 40));
    // A reply that is not approved leaves the connection open for the next sale.
    return;
  }
  stats_->AddCompleted(std::chrono::duration<double>(answered - sent).count(), answered <= deadline);
}

}  // namespace bench
