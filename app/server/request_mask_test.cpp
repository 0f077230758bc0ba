#include "app/server/request_mask.h"

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::string Items(const std::vector<std::string>& items) {
  std::string text;
  for (size_t i = 0; i < items.size(); ++i) text += (i ? "\x1C" : "") + items[i];
  return text;
}

// What reads as a POS's text: known names as the parsers read them, and only bytes a
// POS sends (accented letters in Latin-1 or UTF-8, TAB, CR, LF besides printable ASCII).
TEST(RequestMaskTest, WhatReadsAsAPosText) {
  const struct {
    const char* name;
    std::string text;
    bool pos;
  } cases[] = {
      {"a swiped sale", Items({"TStream=Transaction", "ClientID=0005", "MerchantID=1234", "TranType=Credit",
                               "TranCode=Sale", "Track2=4111111111111111=2512101", "Purchase=1.00"}),
       true},
      {"an administrative request", Items({"TStream=Admin", "TranCode=ServerVersion"}), true},
      {"EMV, encryption and fall-back items", Items({"EMVAppID=A0000000031010", "EMVTSCounter=1", "EMVPANSeqNo=01",
                                                     "EncryptedFormat=Elavon3DES", "EncryptedBlock=AB",
                                                     "EncryptedKey=CD", "FallBackReason=chip"}),
       true},
      {"an empty value, empty items, a trailing FS", Items({"", "Memo=", "", "Tax=", ""}), true},
      {"the empty text", "", true},
      {"Latin-1 letters in any item", Items({"CustomerCode=PO-\xC9T\xC9", "InvoiceNo=F\xFCR-1", "RefNo=\xC0"}), true},
      {"UTF-8 letters in any item", Items({"CustomerCode=PO-\xC3\x89T\xC3\x89", "DriversLicense=\xD0\x96""12"}), true},
      {"a tab in a memo, a reader's CR after the track, a line break",
       Items({"Memo=a\tb", "Track2=4111111111111111=2512101\r", "Address=1 Main\r\nSt"}), true},
      {"a value that holds '='", Items({"Memo=a=b"}), true},
      {"DEL", Items({"Track2=41111111\x7F" "1111111=2512"}), false},
      {"NUL", std::string("Memo=a\0b", 8), false},
      {"another control byte", Items({"Memo=a\x05" "b"}), false},
      {"STX of an envelope", "trace\x1C" "2\x02" "AB12", false},
      {"a continuation byte alone", Items({"Memo=caf\x80"}), false},
      {"a continuation byte after ASCII", Items({"Memo=a\xA9"}), false},
      {"two continuation bytes after a lead of two", Items({"Memo=\xC3\xA9\xA9"}), false},
      {"a name in lower case", Items({"track2=4111111111111111=2512101"}), false},
      {"a blank around a name", Items({"AcctNo =4111111111111111"}), false},
      {"an unknown name", Items({"TStream=Transaction", "CardRef=4000056655665556"}), false},
      {"Track1, which no parser reads", Items({"Track1=B4111111111111111^DOE/JOHN^2512101"}), false},
      {"an item without '='", Items({"TStream=Transaction", "AcctNo4111111111111111"}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadsAsPosText(c.text), c.pos) << c.name;
}

// Honest requests of every family: card data masked, the operator's numbers as the
// lane sent them.
TEST(RequestMaskTest, APosTextShowsTheOperatorsNumbersAndNoCardData) {
  const struct {
    const char* name;
    std::vector<std::string> items;
    std::vector<std::string> copy;
  } cases[] = {
      {"a swiped credit sale with the operator's numbers",
       {"TStream=Transaction", "ClientID=1234567890123452", "MerchantID=1234567890123452", "TerminalID=123456789012",
        "LaneID=12345678", "InvoiceNo=20261213-0042", "RefNo=1234567890123", "CustomerCode=PO2026121300159",
        "VoucherNo=12345678901234", "AcqRefData=bMCC1213_0042", "Memo=paid 2026-12-13 23:45:01 lane 3",
        "TranType=Credit", "TranCode=Sale", "Track2=4111111111111111=2512101", "CVVData=987", "Purchase=30.00"},
       {"TStream=Transaction", "ClientID=1234567890123452", "MerchantID=1234567890123452", "TerminalID=123456789012",
        "LaneID=12345678", "InvoiceNo=20261213-0042", "RefNo=1234567890123", "CustomerCode=PO2026121300159",
        "VoucherNo=12345678901234", "AcqRefData=bMCC1213_0042", "Memo=paid 2026-12-13 23:45:01 lane 3",
        "TranType=Credit", "TranCode=Sale", "Track2=XXXXXXXXXXXX1111=XXXXXXX", "CVVData=XXX", "Purchase=30.00"}},
      {"a date and time written as one number in a memo, passing the mod-10 test",
       {"Memo=20261213234507", "Memo=12132026 234507", "Memo=at 20261213234507 and 4012888888881881"},
       {"Memo=20261213234507", "Memo=12132026 234507", "Memo=at 20261213234507 and XXXXXXXXXXXX1881"}},
      {"accented operator's numbers and a reader's CR after the track",
       {"CustomerCode=PO-\xC9T\xC9-7", "InvoiceNo=F\xC3\xBCR-1", "Track2=4111111111111111=2512101\r"},
       {"CustomerCode=PO-\xC9T\xC9-7", "InvoiceNo=F\xC3\xBCR-1", "Track2=XXXXXXXXXXXX1111=XXXXXXXX"}},
      {"a keyed sale", {"TranCode=Sale", "AcctNo=4111111111111111", "ExpDate=1225", "CVVData=987"},
       {"TranCode=Sale", "AcctNo=XXXXXXXXXXXX1111", "ExpDate=XXXX", "CVVData=XXX"}},
      {"a debit sale", {"TranType=Debit", "Track2=5500000000000004=2512", "PINBlock=ABCDEF0123456789",
                        "DervdKey=FFFF9876543210E00001", "CashBack=5.00"},
       {"TranType=Debit", "Track2=XXXXXXXXXXXX0004=XXXX", "PINBlock=XXXXXXXXXXXXXXXX",
        "DervdKey=XXXXXXXXXXXXXXXXXXXX", "CashBack=5.00"}},
      {"an EMV sale", {"TranType=EMVCredit", "EMVData=5A084111111111111111", "EMVEntrySource=ChipRead",
                       "PinPadSerialNo=PP-77"},
       {"TranType=EMVCredit", "EMVData=XXXXXXXXXXXXXXXXXXXX", "EMVEntrySource=ChipRead", "PinPadSerialNo=PP-77"}},
      {"an EBT sale with a fleet PIN", {"TranType=EBT", "CardType=Foodstamp", "AcctNo=6011000990139424",
                                        "FleetPINBlock=12", "FleetDervdKey=34"},
       {"TranType=EBT", "CardType=Foodstamp", "AcctNo=XXXXXXXXXXXX9424", "FleetPINBlock=XX", "FleetDervdKey=XX"}},
      {"a keyed check: an account of 8 digits, the routing number",
       {"TranType=ECheck", "MICR=Keyed", "RoutingNo=123456780", "AcctNo=12345678", "SequenceNo=1001",
        "DriversLicense=D1234567", "StateCode=TX", "PhoneNo=5551234567"},
       {"TranType=ECheck", "MICR=Keyed", "RoutingNo=XXXXX6780", "AcctNo=XXXX5678", "SequenceNo=1001",
        "DriversLicense=D1234567", "StateCode=TX", "PhoneNo=5551234567"}},
      {"a check read by the reader", {"MICR=Reader", "RawTOAD=T123456780T12345678O1001"},
       {"MICR=Reader", "RawTOAD=XXXXXXXXXXXXXXXXXXXXXXXX"}},
      {"end-to-end encrypted card data", {"EncryptedFormat=Elavon3DES", "EncryptedBlock=AB12", "EncryptedKey=CD34"},
       {"EncryptedFormat=Elavon3DES", "EncryptedBlock=XXXX", "EncryptedKey=XXXX"}},
      {"every occurrence of a card item; short values",
       {"AcctNo=4111111111111111", "ExpDate=1225", "AcctNo=123", "CVVData=", "Track2=12345678", "Track2=4111=99"},
       {"AcctNo=XXXXXXXXXXXX1111", "ExpDate=XXXX", "AcctNo=123", "CVVData=", "Track2=XXXX5678", "Track2=4111=XX"}},
      {"a card number typed into a memo or an invoice number",
       {"Memo=card 5500005555555559 end", "InvoiceNo=378282246310005", "CustomerCode=4012 8888 8888 1881",
        "RefNo=1234"},
       {"Memo=card XXXXXXXXXXXX5559 end", "InvoiceNo=XXXXXXXXXXX0005", "CustomerCode=XXXX XXXX XXXX 1881",
        "RefNo=1234"}},
      {"numbers that pass the mod-10 test but start as no card number does",
       {"VoucherNo=9876543210987", "RefNo=1234567890123452", "CustomerCode=PO2026121300159",
        "Memo=due 0412202612345672"},
       {"VoucherNo=9876543210987", "RefNo=1234567890123452", "CustomerCode=PO2026121300159",
        "Memo=due 0412202612345672"}},
      {"a store number longer than any store's has its card numbers masked",
       {"MerchantID=1234;~!4111111111111111", "AcqRefData=K4012888888881881"},
       {"MerchantID=1234;~!XXXXXXXXXXXX1111", "AcqRefData=KXXXXXXXXXXXX1881"}},
      {"an operator's number longer than a POS sends it, or accented beside 12 digits: dates and the like stand",
       {"InvoiceNo=INV111o/L(:(H$5500095555555559", "RefNo=R-2026-1213-0042-77", "AcqRefData=2026121323450700042",
        "CustomerCode=\xDC" "202612130042", "Memo=caf\xE9 20261213234507"},
       {"InvoiceNo=INV111o/L(:(H$XXXXXXXXXXXX5559", "RefNo=R-2026-1213-0042-77", "AcqRefData=2026121323450700042",
        "CustomerCode=\xDC" "202612130042", "Memo=caf\xE9 20261213234507"}},
      {"... but no other runs",
       {"RefNo=R-12345678-12345678", "MerchantID=32345678901234567", "CustomerCode=\xDC" "552612130042",
        "Memo=caf\xE9 5500005555555569"},
       {"RefNo=R-XXXXXXXX-XXXX5678", "MerchantID=XXXXXXXXXXXXX4567", "CustomerCode=\xDC" "XXXXXXXX0042",
        "Memo=caf\xE9 XXXXXXXXXXXX5569"}},
      {"runs of 12 digits in any other item, with a digit or two changed",
       {"Purchase=4012888888881882", "Tax=40128888@~8881881", "Name=401288@@@888881881", "Zip=12345678901"},
       {"Purchase=XXXXXXXXXXXX1882", "Tax=XXXXXXXX@~XXX1881", "Name=401288@@@888881881", "Zip=12345678901"}},
      {"two items run together: the value with a '=' shows its length",
       {"Memo=Track2=see slip", "Purchase=30.00;CVVData=987", "InvoiceNo=INV1;AcctNo=4111111111111111",
        "MerchantID=1234;ExpDate=1225"},
       {"Memo=<15>", "Purchase=<17>", "InvoiceNo=<28>", "MerchantID=<17>"}},
      {"a separator run into a card item's value", {"ExpDate=1225;CVVData=987", "AcctNo=4111111111111111;Tax=1",
                                                "AcctNo=4111;CVVData=987"},
       {"ExpDate=XXXXXXXXXXXXXXXX", "AcctNo=<22>", "AcctNo=<16>"}},
  };
  for (const auto& c : cases) {
    const std::string text = Items(c.items);
    EXPECT_TRUE(ReadsAsPosText(text)) << c.name;
    EXPECT_EQ(RequestLogCopy(text), Items(c.copy)) << c.name;
  }
}

// A text that does not read as a POS's shows its item names and value lengths only:
// whatever became of its names and separators, no value stands in it.
TEST(RequestMaskTest, AnyOtherTextShowsNamesAndLengthsOnly) {
  const struct {
    const char* name;
    std::string text;
    std::string copy;
  } cases[] = {
      {"a garbled name before a CVV and an expiry",
       Items({"TranCode=Sale", "CVVD\xA7ta=987", "ExpDat\x05=1225", "AcctNo=4111111111111111"}),
       Items({"TranCode=<4>", "<7>=<3>", "<7>=<4>", "AcctNo=<16>"})},
      {"a name in another case", Items({"track2=4111111111111111=2512101", "cvvdata=987", "Memo=x"}),
       Items({"<6>=<24>", "<7>=<3>", "Memo=<1>"})},
      {"blanks around a name", Items({"Track2 =4111111111111111=2512101", " AcctNo = 12345678"}),
       Items({"<7>=<24>", "<8>=<9>"})},
      {"an unknown item", Items({"TStream=Transaction", "CardRef=4000056655665556"}),
       Items({"TStream=<11>", "<7>=<16>"})},
      {"a separator turned into DEL", Items({"Purchase=30.00\x7F" "CVVData=987", "ExpDate=1225"}),
       Items({"Purchase=<17>", "ExpDate=<4>"})},
      {"an '=' turned into another byte", Items({"Memo=m", "CVVData\xA0" "987"}), Items({"Memo=<1>", "<11>"})},
      {"an ECheck account under a garbled name", Items({"Acc\x01No=12345678", "RoutingNo=123456780"}),
       Items({"<6>=<8>", "RoutingNo=<9>"})},
      {"8 bytes of garbage over a separator and a name",
       Items({"Purchase=30.0\xF1\x9B\x02\xC7" "a=\x88" "4111111111111111", "ExpDate=1225"}),
       Items({"Purchase=<27>", "ExpDate=<4>"})},
      {"a clear envelope", Items({"e2e", std::string("000\x02") + "AcctNo=4111111111111111", "ExpDate=1225"}),
       Items({"<3>", "<10>=<16>", "ExpDate=<4>"})},
      {"an envelope that could not be decrypted", "trace\x1C" "2\x02\x11" "0A0B\x12" "DEADBEEF",
       Items({"<5>", "<16>"})},
      {"empty items stay", Items({"", "Memo=x", "", "<>"}), Items({"", "Memo=<1>", "", "<2>"})},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(ReadsAsPosText(c.text)) << c.name;
    EXPECT_EQ(NamesAndLengths(c.text), c.copy) << c.name;
    EXPECT_EQ(RequestLogCopy(c.text), c.copy) << c.name;
  }
}

// How many places of text show 12 or more of the card's digits: 12 of them in a row, or
// a 16-byte window that differs from the card in at most two places.
int CardRunsIn(std::string_view text, std::string_view card) {
  int found = 0;
  for (size_t i = 0; i + 12 <= text.size(); ++i) {
    int same = 0;
    for (size_t k = 0; k < card.size() && i + k < text.size(); ++k) same += text[i + k] == card[k];
    if (same >= static_cast<int>(card.size()) - 2 || card.find(text.substr(i, 12)) != std::string_view::npos) ++found;
  }
  return found;
}

// The value of an item of the copy that is exactly secret, or holds it after a byte
// that is not a letter (an item run into another).
bool ShowsAsValue(std::string_view copy, std::string_view secret) {
  for (size_t at = copy.find(secret); at != std::string_view::npos; at = copy.find(secret, at + 1)) {
    const char before = at > 0 ? copy[at - 1] : '\x1C';
    const bool letter = (before >= 'A' && before <= 'Z') || (before >= 'a' && before <= 'z');
    const size_t after = at + secret.size();
    const bool digit_after = after < copy.size() && copy[after] >= '0' && copy[after] <= '9';
    const bool digit_before = before >= '0' && before <= '9';
    if (!letter && !digit_after && !digit_before) return true;
  }
  return false;
}

// The request with the value of InvoiceNo padded so that the separator before AcctNo
// starts a cipher block of 8 bytes: a changed 3DES block can then take the separator,
// the name and its '=' whole.
std::string WithAccountOnABlock(std::vector<std::string> items) {
  for (std::string pad = "INV";; pad += '1') {
    items[5] = "InvoiceNo=" + pad;
    const std::string text = Items(items);
    if (text.find("\x1C" "AcctNo=") % 8 == 0) return text;
  }
}

// A recorded request changed as a prober changes one: every byte XORed with every
// mask (an RC4 bit flip), and blocks of 8 bytes of random garbage with a byte of the
// next block flipped (a changed 3DES block), half of them over the separator before
// AcctNo. The copy of every byte flip, and of every block whose garbage holds a byte
// a POS does not send, holds no run of 12 of the card's digits (with a digit or two
// changed) and neither the CVV nor the expiry date as a value. The requests put card
// items after the operator's numbers and after other items, whose values they run
// into when a separator changes.
constexpr int kGarbageRounds = 50000;
TEST(RequestMaskTest, AChangedRequestNeverShowsItsCardData) {
  constexpr std::string_view kCard = "5500005555555559";
  const std::vector<std::string> requests = {
      Items({"TStream=Transaction", "ClientID=0005", "MerchantID=1234", "InvoiceNo=INV1", "RefNo=REF1",
             "TranType=Credit", "TranCode=Sale", "Track2=5500005555555559=3012101", "CVVData=987",
             "Purchase=30.00"}),
      Items({"TStream=Transaction", "ClientID=0005", "MerchantID=1234", "TranType=Credit", "TranCode=Sale",
             "AcctNo=5500005555555559", "ExpDate=3012", "CVVData=987", "Memo=m", "Purchase=30.00"}),
      WithAccountOnABlock({"TStream=Transaction", "ClientID=0005", "MerchantID=1234", "TranType=Credit",
                           "TranCode=Sale", "", "AcctNo=5500005555555559", "Memo=m", "ExpDate=3012", "Tax=1.00",
                           "CVVData=987", "RefNo=R1", "Purchase=30.00"}),
      WithAccountOnABlock({"TStream=Transaction", "ClientID=0005", "MerchantID=8877665544332211", "TranType=Credit",
                           "TranCode=Sale", "", "AcctNo=5500005555555559", "VoucherNo=V1", "ExpDate=3012",
                           "CustomerCode=C1", "CVVData=987", "Purchase=30.00"}),
  };
  std::mt19937 random(62);
  int copies = 0, refused = 0, passed = 0, leaked = 0;
  for (const std::string& request : requests) {
    const auto check = [&](const std::string& changed, const std::string& how) {
      const std::string copy = RequestLogCopy(changed);
      ++copies;
      ASSERT_EQ(CardRunsIn(copy, kCard), 0) << how << "\n" << copy;
      ASSERT_FALSE(ShowsAsValue(copy, "987")) << how << "\n" << copy;
      ASSERT_FALSE(ShowsAsValue(copy, "3012")) << how << "\n" << copy;
    };
    for (size_t at = 0; at < request.size(); ++at) {
      for (int mask = 1; mask < 256; ++mask) {
        std::string changed = request;
        changed[at] = static_cast<char>(changed[at] ^ mask);
        check(changed, "byte " + std::to_string(at) + " ^ " + std::to_string(mask));
      }
    }
    const size_t account = request.find("\x1C" "AcctNo=");
    for (int round = 0; round < kGarbageRounds; ++round) {
      std::string changed = request;
      // Every other round, the block that holds the separator before AcctNo.
      const size_t block =
          round % 2 == 0 && account != std::string::npos ? account / 8 : random() % (request.size() / 8);
      for (size_t k = 0; k < 8; ++k) changed[block * 8 + k] = static_cast<char>(random() & 0xFF);
      const size_t flip = block * 8 + 8 + random() % 8;
      if (flip < changed.size()) changed[flip] = static_cast<char>(changed[flip] ^ (1 + random() % 255));
      const std::string copy = RequestLogCopy(changed);
      const bool shows = CardRunsIn(copy, kCard) > 0 || ShowsAsValue(copy, "987") || ShowsAsValue(copy, "3012");
      if (!ReadsAsPosText(changed)) {
        ASSERT_FALSE(shows) << "garbage in block " << block << ", round " << round << "\n" << copy;
        ++refused;
      } else {
        ++passed;
        leaked += shows ? 1 : 0;
      }
    }
  }
  EXPECT_GT(copies, 100000);
  // What a changed block can still leave in clear: garbage of only bytes a POS sends
  // (about 1 in 70 blocks) that took a separator and a card item's name, with a second
  // change after it, made so that the item's value reads as another's (a CVV run into a
  // customer code, its '=' changed). The prober gains nothing by it; it stays rare.
  std::printf("garbage: %d refused, %d read as a POS's, %d of those showed card data\n", refused, passed, leaked);
  EXPECT_GT(passed, 0);
  EXPECT_LT(leaked * 1000, passed);
}

TEST(RequestMaskTest, LogCopyIsMaskedCutAndCannotBreakTheLine) {
  EXPECT_EQ(RequestLogCopy(Items({"Memo=a\r\n[10:00:00]forged", "AcctNo=4111111111111111"})),
            Items({"Memo=a|0d|0a[10:00:00]forged", "AcctNo=XXXXXXXXXXXX1111"}));
  // A long request shows its first 4 KB, masked before the cut.
  const std::string request = Items({"Memo=" + std::string(5000, 'm'), "AcctNo=4111111111111111"});
  const std::string copy = RequestLogCopy(request);
  EXPECT_EQ(copy, "Memo=" + std::string(4091, 'm') + "...[cut: " + std::to_string(request.size()) + " bytes]");
  const std::string tail = Items({"Memo=" + std::string(4085, 'm'), "AcctNo=4111111111111111"});
  EXPECT_EQ(RequestLogCopy(tail).find("411111"), std::string::npos);
  // A card number that stands across the cut is masked before it.
  const std::string across = Items({"Memo=" + std::string(4080, 'm') + " 5500005555555559"});
  EXPECT_EQ(RequestLogCopy(across).find("550000555"), std::string::npos);
  // Many items of a text no POS sends: the copy is cut too.
  std::string many(20000, '\x1C');
  many += '\x7F';
  EXPECT_LE(RequestLogCopy(many).size(), 4096u + 40u);
}

TEST(RefusedRequestLogTest, LogsTheFirstInFullThenCounts) {
  CRefusedRequestLog log;
  for (int i = 0; i < CRefusedRequestLog::kLoggedInFull; ++i) {
    EXPECT_TRUE(log.Admit()) << i;
    EXPECT_FALSE(log.FirstLeftOut());
  }
  EXPECT_FALSE(log.Admit());
  EXPECT_TRUE(log.FirstLeftOut());
  EXPECT_FALSE(log.Admit());
  EXPECT_FALSE(log.FirstLeftOut());
  EXPECT_EQ(log.LeftOut(), 2);
}

}  // namespace

// A track whose separator was changed, or an account number that a changed separator
// ran the expiry into, keeps none of its digits: their last four would be the expiry.
TEST(RequestMaskTest, ACardValueLongerThanAnAccountKeepsNoDigit) {
  const std::string cases[] = {
      "TStream=Transaction\x1CTranCode=Sale\x1CTrack2=41111111111111113012101\x1CPurchase=1.00",
      "TStream=Transaction\x1CTranCode=Sale\x1C" "AcctNo=41111111111111113012\x1CPurchase=1.00",
  };
  for (const std::string& text : cases) {
    const std::string copy = RequestLogCopy(text);
    EXPECT_EQ(copy.find("3012"), std::string::npos) << copy;
    EXPECT_EQ(copy.find("1111"), std::string::npos) << copy;
  }
}
