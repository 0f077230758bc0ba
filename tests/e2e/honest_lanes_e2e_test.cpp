// Honest lanes against the real server binary and the simulated gateway: what a POS
// sends gets the answer of its items, whatever letters and white space its texts
// hold, and no answer counts against the lane's address: accented letters (Latin-1
// and UTF-8) in CustomerCode, InvoiceNo and RefNo, the CR that a keyboard-wedge
// reader leaves after a track, a tab in a Memo, a field error of each kind, on RC4
// and on 3DES, and a lane that keeps one session key through its field errors. After
// all of them the lane, and lanes of each cipher beside it, sell at full speed.
#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"
#include "tools/pos-client/request_envelope.h"

namespace {

using Items = std::vector<pos_client::TStreamItem>;
using pos_client::Cipher;

std::string Code(const std::string& document) { return e2e::Element(document, "KVRXReturnCode"); }

// items with changes: an item of the same name replaced, a new one added at the end;
// a change named "-X" drops X.
Items With(Items items, const Items& changes) {
  for (const pos_client::TStreamItem& change : changes) {
    if (!change.name.empty() && change.name[0] == '-') {
      std::erase_if(items, [&](const pos_client::TStreamItem& item) { return item.name == change.name.substr(1); });
      continue;
    }
    bool replaced = false;
    for (pos_client::TStreamItem& item : items) {
      if (item.name == change.name) {
        item.value = change.value;
        replaced = true;
      }
    }
    if (!replaced) items.push_back(change);
  }
  return items;
}

// A credit sale of amount, a debit sale and a keyed check, with changes.
Items Sale(const std::string& amount, const Items& changes = {}) { return With(e2e::CreditSale(amount), changes); }
Items Debit(const Items& changes) {
  return With(Sale("10.00", {{"TranType", "Debit"}, {"PINBlock", "1234567890ABCDEF"},
                             {"DervdKey", "FFFF9876543210ABCDEF"}}),
              changes);
}
Items Check(const Items& changes) {
  return With({{"TStream", "Transaction"}, {"ClientID", "0005"},  {"MerchantID", "1234"},
               {"InvoiceNo", "INV1"},      {"RefNo", "REF1"},      {"TranType", "ECheck"},
               {"TranCode", "Sale"},       {"MICR", "Keyed"},      {"RoutingNo", "011000015"},
               {"AcctNo", "73920481"},     {"SequenceNo", "1001"}, {"Purchase", "25.00"}},
              changes);
}

struct Row {
  const char* name;
  Items items;
  const char* code;                       // the answer's return code; "" an approval
  std::vector<std::pair<std::string, std::string>> echoed = {};  // elements of the approval
};

// What lanes send that the host approves, and a field error of each kind.
std::vector<Row> Rows() {
  return {
      {"accented CustomerCode (Latin-1)", Sale("12.01", {{"Tax", "1.00"}, {"CustomerCode", "PO-M\xFCller-7"}}), ""},
      {"accented CustomerCode (UTF-8)", Sale("12.02", {{"Tax", "1.00"}, {"CustomerCode", "Bon-\xC3\xA9t\xC3\xA9-42"}}),
       ""},
      {"accented InvoiceNo and RefNo",
       Sale("12.03", {{"InvoiceNo", "Fa\xE7" "ade-12"}, {"RefNo", "R\xC3\xA9" "f-7"}}), "",
       {{"InvoiceNo", "Fa\xE7" "ade-12"}}},
      {"the reader's CR after the track", Sale("12.04", {{"Track2", std::string(e2e::kTestTrack2) + "\r"}}), ""},
      {"the reader's CR LF after the track", Sale("12.05", {{"Track2", std::string(e2e::kTestTrack2) + "\r\n"}}), ""},
      {"a keyed account between a tab and a CR",
       Sale("12.06", {{"-Track2", ""}, {"AcctNo", "\t4111111111111111\r"}, {"ExpDate", "1225"}}), ""},
      {"a tab in a Memo", Sale("12.07", {{"Memo", "Table 4\tLunch"}}), "", {{"Memo", "Table 4\tLunch"}}},
      {"accented Memo, Name and OperatorID",
       Sale("12.08", {{"Memo", "Caf\xE9 cr\xC3\xA8me"}, {"Name", "M\xFCller"}, {"OperatorID", "\xC3\x89lodie"}}), ""},

      // The common items' field errors, in the order they are checked.
      {"no ClientID", Sale("13.00", {{"-ClientID", ""}}), "004201"},
      {"LaneID not digits", Sale("13.00", {{"LaneID", "12a"}}), "100227"},
      {"no TStream", Sale("13.00", {{"-TStream", ""}}), "004019"},
      {"unknown TStream", Sale("13.00", {{"TStream", "Other"}}), "100221"},
      {"no MerchantID", Sale("13.00", {{"-MerchantID", ""}}), "004018"},
      {"MerchantID of 17", Sale("13.00", {{"MerchantID", "12345678901234567"}}), "100220"},
      {"no TranType", Sale("13.00", {{"-TranType", ""}}), "100201"},
      {"RecordNo without Frequency", Sale("13.00", {{"RecordNo", "tok"}}), "100257"},
      {"Frequency without RecordNo", Sale("13.00", {{"Frequency", "OneTime"}}), "100256"},
      {"no InvoiceNo", Sale("13.00", {{"-InvoiceNo", ""}}), "004022"},
      {"no RefNo", Sale("13.00", {{"-RefNo", ""}}), "004023"},
      {"unknown EncryptedFormat", Sale("13.00", {{"EncryptedFormat", "DES"}}), "100252"},
      {"no EncryptedBlock", Sale("13.00", {{"EncryptedFormat", "Elavon3DES"}, {"EncryptedKey", "K"}}), "100254"},
      {"no EncryptedKey", Sale("13.00", {{"EncryptedFormat", "Elavon3DES"}, {"EncryptedBlock", "B"}}), "100255"},
      // The credit parser's.
      {"unknown TranCode", Sale("13.00", {{"TranCode", "Voucher"}}), "100219"},
      {"track of 38", Sale("13.00", {{"Track2", "4111111111111111=251210112345678901234"}}), "100212"},
      {"no card", Sale("13.00", {{"-Track2", ""}}), "100204"},
      {"keyed without ExpDate", Sale("13.00", {{"-Track2", ""}, {"AcctNo", "4111111111111111"}}), "100205"},
      {"FSA amount", Sale("13.00", {{"FSAVision", "1"}}), "100249"},
      {"Tax not an amount", Sale("13.00", {{"Tax", "1"}}), "100230"},
      {"CashBack not an amount", Sale("13.00", {{"CashBack", "5"}}), "100209"},
      {"cash back on credit", Sale("13.00", {{"CashBack", "5.00"}}), "004041"},
      {"Purchase not an amount", Sale("1.2.3"), "100211"},
      {"Gratuity not an amount", Sale("13.00", {{"Gratuity", "2"}}), "100210"},
      {"a sale of 0.00", Sale("0.00"), "100208"},
      {"the check digit", Sale("13.00", {{"Track2", "4111111111111112=2512101"}}), "004017"},
      {"a card brand not taken", Sale("13.00", {{"Track2", "7111111111111111=2512101"}}), "004040"},
      {"a void without AuthCode", Sale("13.00", {{"TranCode", "VoidSale"}}), "100206"},
      {"a void without RefNo", Sale("13.00", {{"TranCode", "VoidSale"}, {"AuthCode", "123456"}, {"RefNo", ""}}),
       "100207"},
      {"PINBlock of 15", Sale("13.00", {{"PINBlock", "1234567890ABCDE"}}), "100213"},
      {"DervdKey too short", Sale("13.00", {{"PINBlock", "1234567890ABCDEF"}, {"DervdKey", "FFF123"}}), "100214"},
      // The other families'.
      {"debit without PINBlock", Debit({{"-PINBlock", ""}}), "100213"},
      {"EBT without CardType", Sale("13.00", {{"TranType", "EBT"}}), "100228"},
      {"EBT voucher without VoucherNo",
       Sale("13.00", {{"TranType", "EBT"}, {"CardType", "Foodstamp"}, {"TranCode", "Voucher"}, {"AuthCode", "1"}}),
       "100229"},
      {"check without MICR", Check({{"-MICR", ""}}), "004028"},
      {"check with an unknown MICR", Check({{"MICR", "Scanned"}}), "100224"},
      {"check with a long DriversLicense", Check({{"DriversLicense", "12345678901234567"}}), "100225"},
      {"check with a StateCode of 3", Check({{"StateCode", "NYC"}}), "100215"},
      {"check with a long PhoneNo", Check({{"PhoneNo", "12345678901"}}), "100245"},
      {"admin BatchClose without BatchNo",
       {{"TStream", "Admin"}, {"TranCode", "BatchClose"}, {"MerchantID", "1234"}, {"ClientID", "0005"},
        {"BatchItemCount", "3"}},
       "100222"},
      // A control byte that the host message would carry.
      {"an ETX in InvoiceNo", Sale("13.00", {{"InvoiceNo", "INV\x03" "1"}}), "001003"},
      {"a GS in RefNo", Sale("13.00", {{"RefNo", "R\x1D" "1"}}), "001003"},
  };
}

// Ten credit sales on lane, each approved; amounts from first_cents on.
void TenSalesApproved(e2e::PosConnection& lane, Cipher cipher, int first_cents) {
  for (int i = 0; i < 10; ++i) {
    const int cents = first_cents + i;
    const std::string amount = std::to_string(cents / 100) + "." + (cents % 100 < 10 ? "0" : "") +
                               std::to_string(cents % 100);
    std::string document, failure;
    bool encrypted = false;
    ASSERT_TRUE(lane.Exchange(Sale(amount), cipher, 20000, &document, &encrypted, &failure))
        << "sale " << i << ": " << failure;
    EXPECT_EQ(e2e::Element(document, "CmdStatus"), "Approved") << "sale " << i << ": " << document;
  }
}

// Sends items under the given session key (its key block wrapped anew) and waits for
// the final reply.
bool ExchangeWithKey(e2e::PosConnection& lane, const Items& items, Cipher cipher, const std::string& key,
                     std::string* document, std::string* failure) {
  std::string tstream;
  if (pos_client::JoinTStream(items, &tstream) != pos_client::Status::kOk) return *failure = "items", false;
  pos_client::RequestOptions options;
  options.cipher = cipher;
  options.user_trace_data = "e2e";
  options.session_key = key;
  pos_client::Request request;
  if (pos_client::BuildRequest(lane.server_key(), tstream, options, &request) != pos_client::Status::kOk) {
    return *failure = "build request", false;
  }
  e2e::RecordCardSecrets(items);
  const size_t dc1 = request.envelope.find('\x11'), dc2 = request.envelope.find('\x12');
  e2e::RecordSecret("keyblock", request.envelope.substr(dc1 + 1, dc2 - dc1 - 1));
  if (!lane.Send(request.WireText())) return *failure = "send", false;
  bool encrypted = false;
  return lane.AwaitReply(request, 20000, document, &encrypted, failure);
}

// The log shows no refusal of any address.
void ExpectNoRefusal(const e2e::ServerRig& rig) {
  const std::string log = rig.Log();
  EXPECT_FALSE(log.empty());
  EXPECT_EQ(log.find("Requests from "), std::string::npos) << "a lane was counted";
  EXPECT_EQ(log.find("refused for"), std::string::npos) << "a lane was refused";
}

}  // namespace

// Each row on 3DES and on RC4 gets its answer: the sales approved, with the texts
// echoed as sent; each field error its code. The lane's address is never refused:
// its next 10 sales on each cipher are approved, while an RC4 and a 3DES lane sell
// at full speed beside it.
TEST(HonestLanesE2ETest, EveryRowGetsItsAnswerAndNoneCounts) {
  e2e::ServerRig rig;
  ASSERT_NO_FATAL_FAILURE(rig.Prepare());
  ASSERT_NO_FATAL_FAILURE(rig.Start());
  auto lane = rig.Pos();
  ASSERT_TRUE(lane);
  const std::vector<Row> rows = Rows();
  for (const Cipher cipher : {Cipher::kTripleDes, Cipher::kRc4}) {
    SCOPED_TRACE(cipher == Cipher::kRc4 ? "RC4" : "3DES");
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      std::string document, failure;
      bool encrypted = false;
      ASSERT_TRUE(lane->Exchange(row.items, cipher, 20000, &document, &encrypted, &failure)) << failure;
      if (*row.code == '\0') {
        EXPECT_EQ(e2e::Element(document, "CmdStatus"), "Approved") << document;
        EXPECT_TRUE(encrypted);
        for (const auto& [element, text] : row.echoed) EXPECT_EQ(e2e::Element(document, element), text);
      } else {
        EXPECT_EQ(Code(document), row.code) << document;
        EXPECT_EQ(e2e::Element(document, "CmdStatus"), "Error") << document;
      }
    }
  }

  std::atomic<int> approved{0};
  std::vector<std::thread> beside;
  for (const Cipher cipher : {Cipher::kRc4, Cipher::kTripleDes}) {
    beside.emplace_back([&, cipher] {
      auto pos = rig.Pos();
      if (!pos) return;
      for (int i = 0; i < 20; ++i) {
        std::string document, failure;
        bool encrypted = false;
        const std::string amount = std::to_string(60 + i) + (cipher == Cipher::kRc4 ? ".10" : ".20");
        if (!pos->Exchange(Sale(amount), cipher, 20000, &document, &encrypted, &failure)) return;
        if (e2e::Element(document, "CmdStatus") == "Approved") ++approved;
      }
    });
  }
  ASSERT_NO_FATAL_FAILURE(TenSalesApproved(*lane, Cipher::kTripleDes, 2001));
  ASSERT_NO_FATAL_FAILURE(TenSalesApproved(*lane, Cipher::kRc4, 2101));
  for (std::thread& thread : beside) thread.join();
  EXPECT_EQ(approved.load(), 40);
  ExpectNoRefusal(rig);
}

// A POS that keeps one session key for its requests: 15 field errors (and 1003s)
// under the key, then 10 sales under it, each approved, on either cipher.
TEST(HonestLanesE2ETest, ALaneThatKeepsItsKeyThroughFifteenFieldErrors) {
  e2e::ServerRig rig;
  ASSERT_NO_FATAL_FAILURE(rig.Prepare());
  ASSERT_NO_FATAL_FAILURE(rig.Start());
  auto lane = rig.Pos();
  ASSERT_TRUE(lane);
  std::vector<Row> errors;
  for (Row& row : Rows()) {
    if (*row.code != '\0') errors.push_back(std::move(row));
  }
  ASSERT_GE(errors.size(), 15u);
  for (const Cipher cipher : {Cipher::kRc4, Cipher::kTripleDes}) {
    SCOPED_TRACE(cipher == Cipher::kRc4 ? "RC4" : "3DES");
    pos_client::SessionKey key;
    ASSERT_EQ(pos_client::MakeSessionKey(cipher, pos_client::SystemRandom(), &key), pos_client::Status::kOk);
    for (size_t i = 0; i < 15; ++i) {
      const Row& row = errors[i * errors.size() / 15];  // from every part of the table
      SCOPED_TRACE(row.name);
      std::string document, failure;
      ASSERT_TRUE(ExchangeWithKey(*lane, row.items, cipher, key.key, &document, &failure)) << failure;
      EXPECT_EQ(Code(document), row.code) << document;
    }
    for (int i = 0; i < 10; ++i) {
      std::string document, failure;
      const std::string amount = std::to_string(30 + i) + (cipher == Cipher::kRc4 ? ".01" : ".02");
      ASSERT_TRUE(ExchangeWithKey(*lane, Sale(amount), cipher, key.key, &document, &failure)) << failure;
      EXPECT_EQ(e2e::Element(document, "CmdStatus"), "Approved") << "sale " << i << ": " << document;
    }
  }
  ExpectNoRefusal(rig);
}
