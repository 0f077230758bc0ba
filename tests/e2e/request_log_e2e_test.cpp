// The day's log, against the real server binary: a lane sells with the operator's
// numbers (InvoiceNo, RefNo, CustomerCode, VoucherNo, AcqRefData, ClientID,
// MerchantID, LaneID, a date and time in the memo; accented letters, a tab in the
// memo, a reader's CR after the track) and records sales that carry a card number, its
// expiry date and its CVV; a prober on the store network sends modified copies of the
// recorded sales, each from an address of its own (RC4 bytes flipped, 3DES blocks
// garbled: item names, separators and card digits changed). The log holds no run of
// 12 of the recorded card's digits (with a digit or two changed or not), no recorded
// expiry or CVV as any item's value, and the operator's numbers as the lane sent them.
// The addresses are a /16 routed to the loopback of the test's own network namespace.
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"
#include "tests/e2e/store_network_rig.h"

namespace {

using Items = std::vector<pos_client::TStreamItem>;

constexpr char kLane[] = "10.58.0.2";
constexpr char kCard[] = "5500005555555559";
constexpr char kExpiry[] = "3012";
constexpr char kCvv[] = "4829";

// The operator's numbers of the lane's sales, as it sends them.
const Items kOperatorNumbers = {
    {"ClientID", "100020003005"},    {"MerchantID", "8877665544332211"}, {"LaneID", "12345678"},
    {"InvoiceNo", "202612130042"},   {"RefNo", "123456789012"},          {"CustomerCode", "PO202612130042"},
    {"VoucherNo", "V123456789012"},  {"AcqRefData", "K001226213450123"},
};
const char* const kMemos[] = {"closing 2026-12-13 23:45:07 lane 5", "20261213234507", "Caf\xE9 20261213 234507"};

Items Sale(const std::string& amount, const std::string& memo, Items card) {
  Items items = {{"TStream", "Transaction"}};
  items.insert(items.end(), kOperatorNumbers.begin(), kOperatorNumbers.end());
  items.insert(items.end(), {{"TranType", "Credit"}, {"TranCode", "Sale"}});
  items.insert(items.end(), card.begin(), card.end());
  items.insert(items.end(), {{"Purchase", amount}, {"Memo", memo}});
  return items;
}

Items Keyed() { return {{"AcctNo", kCard}, {"ExpDate", kExpiry}, {"CVVData", kCvv}}; }
Items Swiped() { return {{"Track2", std::string(kCard) + "=" + kExpiry + "101"}, {"CVVData", kCvv}}; }

struct Recorded {
  std::string plain;
  pos_client::Request request;
  pos_client::Cipher cipher;
};

// A change a prober makes to a recorded request: the plain text byte at (npos: the
// text has no such byte) turned into to(that byte) by XOR. With 3DES the change goes
// through the cipher block before, which turns to garbage.
struct Change {
  const char* name;
  size_t (*at)(const std::string& plain);
  char (*to)(char byte);
};

constexpr char kFS = '\x1C';

// Where what starts in plain, plus offset; npos when plain has no what.
size_t After(const std::string& plain, const std::string& what, size_t offset) {
  const size_t found = plain.find(what);
  return found == std::string::npos ? std::string::npos : found + offset;
}

const Change kChanges[] = {
    {"the separator before the CVV made ';'", [](const std::string& p) { return After(p, "\x1C" "CVVData=", 0); },
     [](char) { return ';'; }},
    {"a letter of CVVData's name", [](const std::string& p) { return After(p, "CVVData=", 1); },
     [](char) { return 'v'; }},
    {"the '=' of CVVData made ':'", [](const std::string& p) { return After(p, "CVVData=", 7); },
     [](char) { return ':'; }},
    {"the separator before the expiry made 'x'", [](const std::string& p) { return After(p, "\x1C" "ExpDate=", 0); },
     [](char) { return 'x'; }},
    {"the '=' of ExpDate made '~'", [](const std::string& p) { return After(p, "ExpDate=", 7); },
     [](char) { return '~'; }},
    {"a letter of ExpDate's name", [](const std::string& p) { return After(p, "ExpDate=", 3); },
     [](char c) { return static_cast<char>(c ^ 0x01); }},
    {"the '=' before the card number made '#'", [](const std::string& p) { return After(p, kCard, 0) - 1; },
     [](char) { return '#'; }},
    {"a card digit made DEL", [](const std::string& p) { return After(p, kCard, 5); }, [](char) { return '\x7F'; }},
    {"a card digit made another digit", [](const std::string& p) { return After(p, kCard, 9); },
     [](char c) { return static_cast<char>(c ^ 0x01); }},
    {"a card digit made a letter", [](const std::string& p) { return After(p, kCard, 13); },
     [](char) { return 'q'; }},
    {"the separator before the card item made 'k'",
     [](const std::string& p) {
       const size_t card = p.find(kCard);
       return card == std::string::npos ? card : p.rfind(kFS, card);
     },
     [](char) { return 'k'; }},
    {"the separator after the card item made ' '",
     [](const std::string& p) {
       const size_t card = p.find(kCard);
       return card == std::string::npos ? card : p.find(kFS, card);
     },
     [](char) { return ' '; }},
};
constexpr size_t kChangesPerSale = 3;

// The envelope of recorded with change made, or "" when it cannot be made.
std::string Changed(const Recorded& recorded, const Change& change) {
  const size_t at = change.at(recorded.plain);
  if (at >= recorded.plain.size()) return "";
  const auto mask = static_cast<uint8_t>(recorded.plain[at] ^ change.to(recorded.plain[at]));
  const std::string& envelope = recorded.request.envelope;
  const size_t length = (envelope.find('\x11') - envelope.find('\x02') - 1) / 2;
  size_t cipher_byte = at;
  if (recorded.cipher == pos_client::Cipher::kTripleDes) {
    if (at < 8) return "";
    cipher_byte = (at / 8 - 1) * 8 + at % 8;
  }
  std::string out;
  if (pos_client::ChangeCipherByte(envelope, length - 1 - cipher_byte, mask, &out) != pos_client::Status::kOk) return "";
  return out;
}

// The values of the items of the request lines of log: each line's copy split at its
// escaped separators, what follows the first '=' of each item.
std::vector<std::string> RequestValues(const std::string& log) {
  std::vector<std::string> values;
  for (const char* tag : {"Request ->[", "Request +>["}) {
    for (size_t at = log.find(tag); at != std::string::npos; at = log.find(tag, at + 1)) {
      const size_t begin = at + std::string_view(tag).size();
      const size_t end = log.find("] from ", begin);
      if (end == std::string::npos) break;
      const std::string copy = log.substr(begin, end - begin);
      size_t item = 0;
      for (;;) {
        const size_t fs = copy.find("|1c", item);
        const std::string text = copy.substr(item, fs == std::string::npos ? std::string::npos : fs - item);
        const size_t equals = text.find('=');
        if (equals != std::string::npos) values.push_back(text.substr(equals + 1));
        if (fs == std::string::npos) break;
        item = fs + 3;
      }
    }
  }
  return values;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Whether value holds secret as a number of its own (no digit right before or after).
bool HoldsNumber(const std::string& value, const std::string& secret) {
  for (size_t at = value.find(secret); at != std::string::npos; at = value.find(secret, at + 1)) {
    const bool before = at > 0 && IsDigit(value[at - 1]);
    const bool after = at + secret.size() < value.size() && IsDigit(value[at + secret.size()]);
    if (!before && !after) return true;
  }
  return false;
}

// How many places of text show 12 or more of the card's digits: 12 of them in a row,
// or a 16-byte window that differs from the card in at most two places (a digit or two
// changed, or replaced by another byte).
int CardRunsInClear(const std::string& text, std::string_view card) {
  int found = 0;
  for (size_t i = 0; i + 12 <= text.size(); ++i) {
    int same = 0;
    for (size_t k = 0; k < card.size() && i + k < text.size(); ++k) same += text[i + k] == card[k];
    if (same + 2 >= static_cast<int>(card.size()) || card.find(std::string_view(text).substr(i, 12)) != std::string_view::npos) {
      ++found;
    }
  }
  return found;
}

using LogRig = e2e::StoreNetworkRig;

}  // namespace

TEST(RequestLogE2ETest, TheDaysLogKeepsTheOperatorsNumbersAndNoCardData) {
  LogRig rig;
  ASSERT_NO_FATAL_FAILURE(rig.Up());
  e2e::RecordSecret("pan", kCard);
  e2e::RecordSecret("cvv", std::string("CVVData=") + kCvv);
  e2e::RecordSecret("expiry", std::string("ExpDate=") + kExpiry);
  e2e::PosConnection lane;
  std::string failure;
  ASSERT_TRUE(lane.Connect(rig.port(), 5000, kLane));
  ASSERT_TRUE(lane.Login("M", &failure)) << failure;

  // Bytes a POS sends besides printable ASCII, from a lane of their own: accented
  // operator's numbers (Latin-1, UTF-8), a tab in the memo, the CR a reader leaves after
  // the track. Whatever their answer, the log shows them as sent (the track masked).
  struct PosBytes {
    const char* item;
    std::string value;
    std::string shown;  // in the request line
  };
  const std::vector<PosBytes> pos_bytes = {
      {"CustomerCode", "PO-\xC9T\xC9-7", "CustomerCode=PO-\xC9T\xC9-7|1c"},
      {"InvoiceNo", "F\xC3\xBCR-2026", "InvoiceNo=F\xC3\xBCR-2026|1c"},
      {"Memo", "tab\there 2026-12-13", "Memo=tab\there 2026-12-13]"},
      {"Track2", std::string(kCard) + "=" + kExpiry + "101\r", "Track2=XXXXXXXXXXXX5559=XXXXXXXX|1c"},
  };
  {
    e2e::PosConnection other;
    ASSERT_TRUE(other.Connect(rig.port(), 5000, "10.58.0.3"));
    ASSERT_TRUE(other.Login("M", &failure)) << failure;
    for (const PosBytes& row : pos_bytes) {
      Items items = Sale("19.00", kMemos[0], Swiped());
      for (auto& item : items) {
        if (item.name == row.item) item.value = row.value;
      }
      std::string document;
      bool encrypted = false;
      ASSERT_TRUE(other.Exchange(items, pos_client::Cipher::kTripleDes, 20000, &document, &encrypted, &failure))
          << failure;
    }
  }

  // Sales recorded with RC4 and 3DES, keyed and swiped: enough for every change to be
  // made to each kind, three to a sale (each sale has a session key of its own).
  std::vector<Recorded> recorded;
  int sale = 0;
  for (pos_client::Cipher cipher : {pos_client::Cipher::kRc4, pos_client::Cipher::kTripleDes}) {
    for (const bool keyed : {true, false}) {
      for (size_t first = 0; first < std::size(kChanges); first += kChangesPerSale) {
        Recorded r;
        r.cipher = cipher;
        const Items items = Sale(std::to_string(20 + sale) + ".00", kMemos[sale % 3], keyed ? Keyed() : Swiped());
        e2e::RecordCardSecrets(items);
        ASSERT_EQ(pos_client::JoinTStream(items, &r.plain), pos_client::Status::kOk);
        std::string document;
        bool encrypted = false;
        ASSERT_TRUE(lane.SendRequest(items, cipher, &r.request, &failure)) << failure;
        ASSERT_TRUE(lane.AwaitReply(r.request, 20000, &document, &encrypted, &failure)) << failure;
        EXPECT_EQ(e2e::Element(document, "CmdStatus"), "Approved") << document;
        recorded.push_back(r);
        ++sale;
      }
    }
  }

  // The prober: each change made to its recorded sale, each sent from an address of
  // its own.
  int sent = 0, answered = 0;
  size_t next = 0;
  for (const Recorded& r : recorded) {
    for (size_t k = 0; k < kChangesPerSale; ++k) {
      const Change& change = kChanges[next++ % std::size(kChanges)];
      const std::string envelope = Changed(r, change);
      if (envelope.empty()) continue;  // (ExpDate of a swiped sale)
      const std::string source = "10.58.7." + std::to_string(1 + sent);
      ++sent;
      e2e::PosConnection prober;
      std::string why, frame;
      if (!prober.Connect(rig.port(), 5000, source) || !prober.Login("M", &why)) continue;
      if (prober.Send(envelope + '\x03') && prober.ReadFrame(5000, &frame)) ++answered;
    }
  }
  std::printf("%zu recorded sales, %d changed copies sent, %d answered\n", recorded.size(), sent, answered);
  EXPECT_GE(answered, 1);

  // The lane sells on; then the day's log as it stands.
  for (int i = 0; i < 3; ++i) {
    std::string document;
    bool encrypted = false;
    ASSERT_TRUE(lane.Exchange(Sale(std::to_string(60 + i) + ".00", kMemos[i], Swiped()), pos_client::Cipher::kRc4,
                              20000, &document, &encrypted, &failure))
        << failure;
    EXPECT_EQ(e2e::Element(document, "CmdStatus"), "Approved") << document;
  }
  std::string log;
  EXPECT_TRUE(e2e::WaitFor(10000, [&] {
    log = rig.Log();
    return log.find("Purchase=62.00") != std::string::npos;
  })) << "the last sale is not in the log";
  const std::vector<std::string> values = RequestValues(log);
  ASSERT_GE(values.size(), 10u * recorded.size()) << log.substr(0, 4000);

  EXPECT_EQ(CardRunsInClear(log, kCard), 0) << log;
  for (const std::string& value : values) {
    EXPECT_FALSE(HoldsNumber(value, kExpiry)) << value;
    EXPECT_FALSE(HoldsNumber(value, kCvv)) << value;
  }
  // Requests that were changed show as names and lengths.
  EXPECT_NE(log.find("=<"), std::string::npos) << "no changed request reached the log";

  // The operator's numbers as the lane sent them, in every honest request line.
  const size_t honest = recorded.size() + 3;
  EXPECT_GE(sent, 30);
  for (const pos_client::TStreamItem& item : kOperatorNumbers) {
    size_t lines = 0;
    const std::string shown = item.name + "=" + item.value + "|1c";
    for (size_t at = log.find(shown); at != std::string::npos; at = log.find(shown, at + 1)) ++lines;
    EXPECT_GE(lines, honest) << shown << "\n" << log.substr(0, 4000);
  }
  for (const char* memo : kMemos) {
    EXPECT_NE(log.find(std::string("Memo=") + memo), std::string::npos) << memo;
  }
  for (const PosBytes& row : pos_bytes) EXPECT_NE(log.find(row.shown), std::string::npos) << row.shown;
}
