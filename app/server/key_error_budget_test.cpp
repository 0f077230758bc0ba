// The budget of error replies per session key on a clock of the test's own: the
// first address's 16, one error per other address and 4 from all others together,
// the window in 64-bit time, requests side by side counted before their outcome,
// loopback addresses as one, the bounded table, Clear, the log lines; and the digest
// that names keys.
#include "app/server/key_error_budget.h"

#include <arpa/inet.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/server/server_test_support.h"
#include "core/crypto/client_session_key.h"

namespace {

using server_test::LogText;

constexpr uint64_t kHour = 3600000;
constexpr uint64_t kWrap = uint64_t{1} << 32;

class ManualClock : public platform::Clock {
 public:
  uint32_t TickCount() override { return static_cast<uint32_t>(tick); }
  uint64_t TickCount64() override { return tick; }
  time_t Now() override { return platform::SystemClock().Now(); }
  uint64_t tick = 0xFFFF0000u;
};

// 10.0.0.<host>; from kLoopback on, 127.0.0.0 + (host - kLoopback).
constexpr int kLoopback = 1 << 24;
uint32_t Address(int host) {
  return host >= kLoopback ? htonl(0x7F000000u | static_cast<uint32_t>(host - kLoopback))
                           : htonl(0x0A000000u | static_cast<uint32_t>(host));
}

CKeyErrorBudget::Digest Key(int n) {
  CKeyErrorBudget::Digest digest{};
  digest[0] = static_cast<uint8_t>(n);
  digest[15] = static_cast<uint8_t>(n >> 8);
  return digest;
}

// The budget's lines in the log so far.
std::vector<std::string> BudgetLines() {
  std::vector<std::string> lines;
  std::istringstream log(LogText());
  for (std::string line; std::getline(log, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t at = line.find("with a session key first sent from");
    if (at != std::string::npos) lines.push_back(line.substr(line.find("Requests from ")));
  }
  return lines;
}

std::string TurnedAway(const std::string& who, const std::string& first, const std::string& why) {
  return "Requests from " + who + " with a session key first sent from " + first +
         " are answered 4011 without being decrypted for up to 3600 s: " + why + "; each counts against " + who + ".";
}

// What a request of a step gets: admitted and then an error, admitted and no error,
// or turned away.
enum class Outcome { kError, kNoError, kTurnedAway };
struct Step {
  uint64_t at_ms;  // after the row's start
  int key;
  int host;
  Outcome outcome;
  int times = 1;
};
struct Row {
  const char* name;
  size_t max_keys;
  std::vector<Step> steps;
  std::vector<std::string> lines;
};

TEST(KeyErrorBudgetTest, TurnsAwayTheKeysWhoseErrorsAreSpent) {
  using enum Outcome;
  const std::vector<Row> rows = {
      {"the first address has 16 errors with its key; its requests without error never count",
       16,
       {{0, 1, 1, kNoError},
        {1000, 1, 1, kError, 15},
        {1000, 1, 1, kNoError, 20},
        {2000, 1, 1, kError},
        {2000, 1, 1, kTurnedAway, 2},
        {2000, 2, 1, kNoError}},  // another key of the same address
       {TurnedAway("10.0.0.1", "there", "16 of that key's requests from there were answered with an error within 1 s")}},
      {"another address has one error with the key, all others together 4",
       16,
       {{0, 1, 1, kNoError},
        {0, 1, 2, kError},
        {0, 1, 2, kTurnedAway, 2},
        {1000, 1, 3, kError},
        {1000, 1, 4, kNoError},  // a request without error: the replay of the recorded one
        {1000, 1, 4, kError},
        {2000, 1, 5, kError},
        {2000, 1, 6, kTurnedAway},
        {2000, 1, 7, kTurnedAway},
        {2000, 1, 1, kError, 16},  // the first address keeps its own
        {2000, 1, 1, kTurnedAway}},
       {TurnedAway("10.0.0.2", "10.0.0.1", "1 of that key's requests from there was answered with an error within 0 s"),
        TurnedAway("10.0.0.6", "10.0.0.1",
                   "4 of that key's requests from addresses other than 10.0.0.1 were answered with an error within 2 s"),
        TurnedAway("10.0.0.1", "there", "16 of that key's requests from there were answered with an error within 0 s")}},
      {"errors older than the window no longer count, even 49.7 days on",
       16,
       {{0, 1, 1, kNoError},
        {0, 1, 2, kError},
        {0, 1, 3, kError},
        {0, 1, 4, kError},
        {0, 1, 5, kError},
        {kHour - 1, 1, 6, kTurnedAway},
        {kHour, 1, 6, kError},
        {kHour, 1, 2, kError},
        {kWrap + 600000, 1, 2, kError},
        {kWrap + 600000, 1, 3, kError},
        {kWrap + 600000, 1, 4, kError},
        {kWrap + 600000, 1, 5, kError},
        {kWrap + 600000, 1, 6, kTurnedAway}},
       {TurnedAway("10.0.0.6", "10.0.0.1",
                   "4 of that key's requests from addresses other than 10.0.0.1 were answered with an error within 3600 s"),
        TurnedAway("10.0.0.6", "10.0.0.1",
                   "4 of that key's requests from addresses other than 10.0.0.1 were answered with an error within 0 s")}},
      {"every loopback address is one address",
       16,
       {{0, 1, kLoopback + 1, kNoError},
        {0, 1, kLoopback + 0x020304, kError, 16},
        {0, 1, kLoopback + 0x090909, kTurnedAway},
        {0, 2, 1, kNoError},
        {0, 2, kLoopback + 5, kError},
        {0, 2, kLoopback + 6, kTurnedAway}},
       {TurnedAway("loopback", "there", "16 of that key's requests from there were answered with an error within 0 s"),
        TurnedAway("loopback", "10.0.0.1", "1 of that key's requests from there was answered with an error within 0 s")}},
      {"a full table forgets the least recently presented key, its counts with it",
       2,
       {{0, 1, 1, kNoError},
        {0, 1, 2, kError},
        {0, 1, 2, kTurnedAway},
        {0, 2, 3, kNoError},
        {0, 1, 2, kTurnedAway},  // key 1 presented again: key 2 is the least recent
        {0, 3, 3, kNoError},     // key 2 forgotten
        {0, 2, 4, kNoError},     // key 1 forgotten; key 2 is 10.0.0.4's now
        {0, 1, 2, kError},       // key 1 is new again: 10.0.0.2 presents it first
        {0, 1, 2, kError}},
       {TurnedAway("10.0.0.2", "10.0.0.1", "1 of that key's requests from there was answered with an error within 0 s")}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t logged_before = BudgetLines().size();
    ManualClock clock;
    const uint64_t start = clock.tick;
    CKeyErrorLimits limits;
    limits.m_MaxKeys = row.max_keys;
    CKeyErrorBudget budget(&GetLogger(), limits, &clock);
    for (size_t i = 0; i < row.steps.size(); ++i) {
      const Step& step = row.steps[i];
      clock.tick = start + step.at_ms;
      for (int n = 0; n < step.times; ++n) {
        const bool admitted = budget.Admit(Key(step.key), Address(step.host));
        EXPECT_EQ(admitted, step.outcome != kTurnedAway) << "step " << i << ", request " << n + 1;
        if (admitted && step.outcome == kNoError) budget.NoError(Key(step.key), Address(step.host));
      }
    }
    const std::vector<std::string> lines = BudgetLines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(logged_before), lines.end()), row.lines);
  }
}

// Requests sent side by side count before their outcome is known: of 10 admitted at
// once from other addresses, only one per address and 4 in all get through.
TEST(KeyErrorBudgetTest, RequestsSideBySideCannotOutrunTheCount) {
  ManualClock clock;
  CKeyErrorBudget budget(&GetLogger(), CKeyErrorLimits(), &clock);
  ASSERT_TRUE(budget.Admit(Key(1), Address(1)));
  budget.NoError(Key(1), Address(1));
  int admitted = 0;
  for (int host = 2; host < 12; ++host) admitted += budget.Admit(Key(1), Address(host));
  EXPECT_EQ(admitted, 4);
  EXPECT_FALSE(budget.Admit(Key(1), Address(2)));
}

TEST(KeyErrorBudgetTest, ClearForgetsEveryKeyAndSaysHowManyWereTurnedAway) {
  ManualClock clock;
  CKeyErrorBudget budget(&GetLogger(), CKeyErrorLimits(), &clock);
  for (int key = 1; key <= 3; ++key) {
    ASSERT_TRUE(budget.Admit(Key(key), Address(1)));
    ASSERT_TRUE(budget.Admit(Key(key), Address(2)));
  }
  EXPECT_FALSE(budget.Admit(Key(1), Address(2)));
  EXPECT_FALSE(budget.Admit(Key(2), Address(2)));
  EXPECT_EQ(budget.Clear(), 2u);
  EXPECT_TRUE(budget.Admit(Key(1), Address(2)));  // 10.0.0.2 presents key 1 first now
  EXPECT_EQ(budget.Clear(), 0u);
}

// The digest: the same key gives the same digest; another key, or the same key in
// another budget (another secret), another one.
TEST(KeyErrorBudgetTest, TheDigestNamesAKeyWithoutItsBytes) {
  const uint8_t blob_a[] = {8, 2, 0, 0, 1, 0x68, 0, 0, 16, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  uint8_t blob_b[sizeof(blob_a)];
  std::copy(std::begin(blob_a), std::end(blob_a), blob_b);
  blob_b[sizeof(blob_b) - 1] ^= 1;
  const uint8_t source[] = {1, 2, 3};
  CClientSessionKey a, a_again, b;
  ASSERT_TRUE(a.Set(blob_a, sizeof(blob_a), source, sizeof(source)));
  ASSERT_TRUE(a_again.Set(blob_a, sizeof(blob_a), source, 2));
  ASSERT_TRUE(b.Set(blob_b, sizeof(blob_b), source, sizeof(source)));
  CKeyErrorBudget one(&GetLogger()), other(&GetLogger());
  EXPECT_EQ(one.DigestOf(a), one.DigestOf(a_again));
  EXPECT_NE(one.DigestOf(a), one.DigestOf(b));
  EXPECT_NE(one.DigestOf(a), other.DigestOf(a));
  const CKeyErrorBudget::Digest digest = one.DigestOf(a);
  EXPECT_EQ(std::search(digest.begin(), digest.end(), blob_a + 12, blob_a + 16), digest.end());
}

// SipHash-2-4 with a 128-bit output, as OpenSSL computes it, for lengths 0 to 63
// (every tail length, and more than one word).
TEST(KeyErrorBudgetTest, TheDigestIsSipHash128) {
  EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  ASSERT_NE(mac, nullptr);
  CSessionKeyDigest::Secret secret{};
  for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<uint8_t>(i * 7 + 3);
  std::vector<uint8_t> data;
  for (int size = 0; size < 64; ++size) {
    EVP_MAC_CTX* const ctx = EVP_MAC_CTX_new(mac);
    size_t out_size = 16;
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &out_size), OSSL_PARAM_construct_end()};
    unsigned char expected[16];
    size_t written = 0;
    ASSERT_EQ(EVP_MAC_init(ctx, secret.data(), secret.size(), params), 1);
    ASSERT_EQ(EVP_MAC_update(ctx, data.data(), data.size()), 1);
    ASSERT_EQ(EVP_MAC_final(ctx, expected, &written, sizeof(expected)), 1);
    EVP_MAC_CTX_free(ctx);
    ASSERT_EQ(written, 16u);
    const CSessionKeyDigest::Digest digest = CSessionKeyDigest::SipHash128(secret, data.data(), data.size());
    EXPECT_TRUE(std::equal(digest.begin(), digest.end(), expected)) << "length " << size;
    data.push_back(static_cast<uint8_t>(size * 13 + 1));
  }
  EVP_MAC_free(mac);
}

}  // namespace
