/*
 * Checks the Elavon request builder byte for byte. For each internal code, a record with every
 * optional field filled is built against a sequence file set to a known number. The result is
 * compared with a header from StandardHeader, the expected fields and the frame from Framed.
 * Further tests pin the checksum, the header's terminal identifier and its padding, the code
 * mapping over a wide range of internal codes, the refusal paths, the sequence number source,
 * rebuilds, the closing fields, the reversal paths and the family names. Each test creates its own
 * ScopedSequenceFile.
 */
#include "host/message/elavon_request.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/log/logger.h"
#include "core/params/param_settings.h"
#include "core/tran/elavon_tran.h"
#include "core/tran/tran_codes.h"
#include "host/message/message_test_support.h"

namespace {

using message_test::Framed;
using message_test::SameBytes;
using message_test::ScopedSequenceFile;
using message_test::Settings;
using message_test::StandardHeader;
using message_test::StandardSettings;
using message_test::Visible;
using message_test::Without;

// Group and field separators as literal pieces, so expected messages can be written as runs of
// adjacent literals.
#define GS "\x1D"
#define FS "\x1C"

// A record whose every optional field has data, so that each Elavon code shows all
// the fields it can carry. Sequence number 42.
#define CARD "4111111111111111=25121010"
// Every field the builder may emit has data here, so the expected bytes show each FID a code can
// carry. The four characters after '=' in CARD are 2512, which the reversal form turns into 1225.
CElavonTran RichRecord(int code) {
  CElavonTran tran;
  tran.m_TranCode = code;
  tran.m_Family = kTranFamilyCredit;
  tran.m_HostCardData = CARD;
  tran.m_Track2Given = true;
  tran.m_Authorize = "1500";
  tran.m_CashBack = "500";
  tran.m_RefNo = "98765";
  tran.m_ZipGiven = true;
  tran.m_Zip = "12345";
  tran.m_Address = "1 Main St";
  tran.m_CVVValid = true;
  tran.m_CVVData = "123";
  tran.m_TaxGiven = true;
  tran.m_Tax = "100";
  tran.m_CustomerCode = "CUST1";
  tran.m_InvoiceNo = "INV1";
  tran.m_FSAPrescription = "100";
  tran.m_FSAVision = "200";
  tran.m_FSADental = "300";
  tran.m_FSAClinical = "400";
  tran.m_AuthCode = "AB12";
  // Split at '|', the items are numbered from 1. The expected fields below draw on all eight of
  // them.
  tran.m_AcqRefData = "RESP|123456789|XYZ|05|000|AA|SUB5|0321";
  tran.m_PhoneNo = "5551234567";
  tran.m_DriversLicense = "D1234";
  tran.m_StateCode = "GA";
  tran.m_AccountType = "2";
  tran.m_PINBlock = "1234567890ABCDEF";
  tran.m_DervdKey = "9876543210E00001";
  tran.m_VoucherNo = "V123";
  tran.m_EMVKeyIndex = "3";
  tran.m_BatchNo = "5";
  tran.m_BatchItemCount = "007";
  tran.m_SignedBatchTotal = "-1250";
  tran.m_LaneNumber = "0007";
  return tran;
}

// The fields of RichRecord, as the host expects them.
const std::string kF01 = GS "01" "0303" "0" CARD FS "1500" FS "0042" FS FS "1000000";
// Same as kF01, but with 8765, the last four characters of the RefNo 98765, in the otherwise empty
// fourth subfield.
const std::string kF01Void = GS "01" "0303" "0" CARD FS "1500" FS "0042" FS "8765" FS "1000000";
// The reversal form sends the track as 4111111111111111=1225, with the two pairs after '=' swapped
// and the rest dropped. Where kF01 carries sequence 0042, it carries 0321, item 8 of the
// AcqRefData. Its second group reads 0301 rather than 0303.
const std::string kF01Reversal =
    GS "01" "0301" "0" "4111111111111111=1225" FS "1500" FS "0321" FS FS "1000000";
// Balance requests carry an amount of 0, although the record's amount is 1500.
const std::string kF01Balance = GS "01" "0303" "0" CARD FS "0" FS "0042" FS FS "1000000";
// The eCheck forms use 1010 in place of 0303 and end after the sequence subfield, or after the
// RefNo piece for the void.
const std::string kF01ECheckSale = GS "01" "1010" "0" CARD FS "1500" FS "0042";
const std::string kF01ECheckVoid = GS "01" "1010" "0" CARD FS "1500" FS "0042" FS "8765";
// Items 5, 6 and 7 of the AcqRefData, run together with no separators.
const std::string kF04 = GS "04" "000" "AA" "SUB5";
const std::string kF06 = GS "06" "0007";
const std::string kF10 = GS "10" "12345" FS "1 Main St" FS "1123";
const std::string kF11 = GS "11" "100" FS "CUST1";
const std::string kF12 = GS "12" "INV1" FS;
const std::string kF17 = GS "17" "1500" FS "100" FS "200" FS "400" FS "300" FS;
// Item 1, then the last six characters of item 2 (123456789 gives 456789), then item 3.
// kF19Capture adds item 4 after one more separator.
const std::string kF19 = GS "19" "00AB12" "RESP" FS "456789" "XYZ";
const std::string kF19Capture = kF19 + FS "05" "@";
const std::string kF40 = GS "40" "5551234567" FS "D1234=GA";
// The credit and debit forms differ only in their first data character, 0 and 2.
const std::string kF50 = GS "50" "00000" FS "500" FS "  ";
const std::string kF50Debit = GS "50" "20000" FS "500" FS "  ";
const std::string kF51 = GS "51" "T" "1234567890ABCDEF" "9876543210E00001";
const std::string kF52 = GS "52" "00000000000000000000";
// The auth code AB12 filled to six with blanks on the right, then the voucher number.
const std::string kF55 = GS "55" "AB12  " "V123";
// The auth code AB12 right-aligned to six with blanks, then the same item 2 and item 3 pieces as
// FID 19.
const std::string kF59 = GS "59" "  AB12" "456789" "XYZ";
const std::string kF77 = GS "77" "3";
const std::string kF8D = GS "8D" CARD;
// Batch number 5 appears as 005 and item count 007 as 7, then the signed total -1250 as given.
const std::string kF90 = GS "90" "005" "7" FS "-1250" FS "0";

// Joins the expected field strings in order; an empty list gives an empty body.
std::string Cat(const std::vector<std::string>& parts) {
  std::string all;
  for (const std::string& part : parts) all += part;
  return all;
}

// m_Kind is the header letter, A or M. m_ECheck matters only for internal code 44, which maps to
// 300, 301 or 302.
struct CodeRow {
  int m_Code;
  const char* m_ECheck;  // ECHECK parameter
  const char* m_ElavonCode;
  char m_Kind;
  std::string m_Fields;  // after the header, before F06 and the trailer
};

// One row per Elavon code (and for the codes that share one, each internal code),
// with the fields of that code in their order.
const std::vector<CodeRow>& CodeRows() {
  // Codes 1, 51 and 66 map to 000 but omit kF17, while 10 and 57 include it, matching the FSA
  // check in the builder. Codes 5 and 9 use kF19Capture, where 11 and 75 use plain kF19.
  static const std::vector<CodeRow> rows = {
      {1, "0", "000", 'A', Cat({kF01, kF10, kF11, kF12, kF50, kF51})},
      {10, "0", "000", 'A', Cat({kF01, kF10, kF11, kF12, kF17, kF50, kF51})},
      {51, "0", "000", 'A', Cat({kF01, kF10, kF11, kF12, kF50, kF51})},
      {57, "0", "000", 'A', Cat({kF01, kF10, kF11, kF12, kF17, kF50, kF51})},
      {66, "0", "000", 'A', Cat({kF01, kF10, kF11, kF12, kF50, kF51})},
      {2, "0", "005", 'A', Cat({kF01, kF11, kF12, kF50, kF51})},
      {67, "0", "005", 'A', Cat({kF01, kF11, kF12, kF50, kF51})},
      {3, "0", "098", 'A', Cat({kF01Void, kF04, kF50, kF51})},
      {73, "0", "098", 'A', Cat({kF01Void, kF04, kF50, kF51})},
      {74, "0", "198", 'A', Cat({kF01Void, kF04, kF50, kF51})},
      {11, "0", "099", 'A', Cat({kF01Reversal, kF04, kF19, kF50, kF51})},
      {75, "0", "099", 'A', Cat({kF01Reversal, kF04, kF19, kF50, kF51})},
      {76, "0", "199", 'A', Cat({kF01Reversal, kF04, kF50, kF51, kF59})},
      {5, "0", "006", 'A', Cat({kF01, kF11, kF12, kF19Capture, kF50, kF51})},
      {9, "0", "006", 'A', Cat({kF01, kF11, kF12, kF19Capture, kF50, kF51})},
      {6, "0", "001", 'A', Cat({kF01, kF10, kF11, kF50, kF51})},
      {7, "0", "001", 'A', Cat({kF01, kF10, kF11, kF50, kF51})},
      {8, "0", "002", 'A', Cat({kF01, kF10, kF11, kF50, kF51})},
      {71, "0", "002", 'A', Cat({kF01, kF10, kF11, kF50, kF51})},
      {12, "0", "004", 'A', Cat({kF01Balance, kF51})},
      {61, "0", "004", 'A', Cat({kF01Balance, kF51})},
      {14, "0", "100", 'A', Cat({kF01, kF50Debit, kF51})},
      {78, "0", "100", 'A', Cat({kF01, kF50Debit, kF51})},
      {15, "0", "102", 'A', Cat({kF01, kF50Debit, kF51, kF52})},
      {79, "0", "102", 'A', Cat({kF01, kF50Debit, kF51, kF52})},
      {30, "0", "120", 'A', Cat({kF01, kF50Debit, kF51})},
      {31, "0", "122", 'A', Cat({kF01, kF50Debit, kF51, kF52})},
      {32, "0", "140", 'A', Cat({kF01, kF50Debit, kF51})},
      {34, "0", "121", 'A', Cat({kF01, kF55})},
      {35, "0", "123", 'A', Cat({kF01, kF55})},
      {36, "0", "124", 'A', Cat({kF01Balance, kF50Debit, kF51})},
      {37, "0", "141", 'A', Cat({kF01Balance, kF50Debit, kF51})},
      {44, "0", "300", 'A', Cat({kF01ECheckSale, kF40})},
      {44, "1", "301", 'A', Cat({kF01ECheckSale, kF40})},
      {44, "2", "302", 'A', Cat({kF01ECheckSale, kF40})},
      {45, "0", "398", 'A', Cat({kF01ECheckVoid, kF59, kF04})},
      {18, "0", "998", 'M', ""},
      {20, "0", "900", 'A', kF90},
      {62, "0", "810", 'A', Cat({kF01, kF8D})},
      {63, "0", "803", 'M', kF77},
      {64, "0", "803", 'M', kF77},
  };
  return rows;
}

TEST(ElavonRequestTest, EveryElavonCodeCarriesItsFieldsInOrder) {
  // All rows share one file set to 42, and every expected FID 01 carries 0042, so each build is
  // expected to send that same number.
  ScopedSequenceFile sequence(42);
  for (const CodeRow& row : CodeRows()) {
    SCOPED_TRACE(testing::Message() << "internal code " << row.m_Code << ", ECHECK " << row.m_ECheck);
    CElavonTran tran = RichRecord(row.m_Code);
    // MERCHANT CATEGORY 0 gives the G letter. BIN 1234 and terminal 5678 pad to 001234 and
    // 0000000000005678 in the header.
    const CParamSettings settings = Settings({{kParmAssignedBin, "1234"},
                                              {kParmMerchantTerminalId, "5678"},
                                              {kParmMerchantCategory, "0"},
                                              {kParmEmvSupport, "0"},
                                              {kParmECheck, row.m_ECheck}});
    ASSERT_TRUE(tran.BuildElavonRequest(settings, sequence.File(), GetLogger()));
    const std::string expected =
        Framed(StandardHeader(row.m_ElavonCode, row.m_Kind) + row.m_Fields + kF06);
    EXPECT_TRUE(SameBytes(tran.m_HostRequest, expected));
    // Credit-family records store the header code in m_ElavonCode.
    EXPECT_EQ(tran.m_ElavonCode, row.m_ElavonCode);
  }
}

TEST(ElavonRequestTest, KeyedSaleGolden) {
  // Every byte written out, the checksum included.
  ScopedSequenceFile sequence(7);
  // Only the card and amount are set, so of the 000 plan only FID 01 appears; the other fields
  // have no data.
  CElavonTran tran;
  tran.m_TranCode = kCodeCreditSale;
  tran.m_Family = kTranFamilyCredit;
  tran.m_HostCardData = "4111111111111111=2512";
  tran.m_Authorize = "1000";
  ASSERT_TRUE(tran.BuildElavonRequest(StandardSettings(), sequence.File(), GetLogger()));
  const std::string expected =
      "\x02*00E4029A000JX4807GC0012340000000000005678zovade"
      GS "01" "0302" "0" "4111111111111111=2512" FS "1000" FS "0007" FS FS "1000000"
      "\x03" "\x22";
  // 49 header bytes and 48 for FID 01, then ETX and checksum, make 99.
  ASSERT_EQ(expected.size(), 99u);
  EXPECT_TRUE(SameBytes(tran.m_HostRequest, expected));
  // Sequence 7 is sent as four digits, 0007, and also recorded in m_RequestSeqNo.
  EXPECT_EQ(tran.m_RequestSeqNo, "0007");
  EXPECT_EQ(tran.m_TerminalCapability, "03");
}

TEST(ElavonRequestTest, NulChecksumIsAppendedAndCounted) {
  // BatchSummary with lane "000+": the bytes after the STX XOR to 0.
  ScopedSequenceFile sequence(0);
  CElavonTran tran;
  tran.m_TranCode = kCodeBatchSummary;
  tran.m_Family = kTranFamilyAdmin;
  tran.m_LaneNumber = "000+";
  ASSERT_TRUE(tran.BuildElavonRequest(StandardSettings(), sequence.File(), GetLogger()));
  // The length argument is needed because the literal ends in a NUL. 49 header bytes and 7 for FID
  // 06, then ETX and checksum, make 58.
  const std::string expected("\x02*00E4029M998JX4807GC0012340000000000005678zovade" GS "06" "000+"
                             "\x03" "\x00",
                             58);
  EXPECT_EQ(tran.m_HostRequest.size(), 58u);
  // The NUL checksum is kept as the last byte rather than dropped.
  EXPECT_EQ(tran.m_HostRequest.back(), '\0');
  EXPECT_TRUE(SameBytes(tran.m_HostRequest, expected));
}

TEST(ElavonRequestTest, ChecksumCoversMarkerThroughEtx) {
  // STX, '*', ETX: only the marker and the ETX are folded.
  EXPECT_EQ(ElavonChecksum(std::string_view("\x02*\x03", 3)), static_cast<char>('*' ^ 0x03));
  // The STX is not counted.
  EXPECT_EQ(ElavonChecksum(std::string_view("\x7F" "AB", 3)), static_cast<char>('A' ^ 'B'));
  // With one byte or none there is nothing after the STX position, so the result is 0.
  EXPECT_EQ(ElavonChecksum(std::string_view("\x02", 1)), '\0');
  EXPECT_EQ(ElavonChecksum(std::string_view()), '\0');

  // A changed marker gets a fresh checksum; the length stays.
  std::string message = Framed(StandardHeader("000") + GS "06" "1");
  // The old checksum no longer matches once the marker is swapped, so it must be recomputed.
  message[kElavonMarkerPos] = kElavonMarkerAlternate;
  ReplaceElavonChecksum(message);
  EXPECT_TRUE(SameBytes(message, Framed("\x02#" + StandardHeader("000").substr(2) + GS "06" "1")));
}

struct HeaderRow {
  // m_Params overrides values of StandardSettings and m_Absent removes parameters entirely.
  // m_Header is the expected text between the Elavon code and the tail.
  std::vector<std::pair<int, std::string>> m_Params;
  std::vector<int> m_Absent;
  std::string m_Header;
};

TEST(ElavonRequestTest, HeaderFromTheMerchantParameters) {
  const std::string tail = "zovade";
  // 03 parses to 3, and an empty, non-numeric or absent category gives G. A 17-character terminal
  // id keeps its last 16. With BIN and terminal id both absent, the padding is all zeros.
  const std::vector<HeaderRow> rows = {
      {{{kParmMerchantCategory, "3"}}, {}, "JX4807MC0012340000000000005678"},
      {{{kParmMerchantCategory, "03"}}, {}, "JX4807MC0012340000000000005678"},
      {{{kParmMerchantCategory, "4"}}, {}, "JX4807IC0012340000000000005678"},
      {{{kParmMerchantCategory, ""}}, {}, "JX4807GC0012340000000000005678"},
      {{{kParmMerchantCategory, "X"}}, {}, "JX4807GC0012340000000000005678"},
      {{}, {kParmMerchantCategory}, "JX4807GC0012340000000000005678"},
      // A BIN longer than six digits keeps its last six.
      {{{kParmAssignedBin, "12345678"}}, {}, "JX4807GC3456780000000000005678"},
      {{}, {kParmAssignedBin, kParmMerchantTerminalId}, "JX4807GC0000000000000000000000"},
      {{{kParmMerchantTerminalId, "12345678901234567"}}, {}, "JX4807GC0012342345678901234567"},
  };
  for (const HeaderRow& row : rows) {
    SCOPED_TRACE(Visible(row.m_Header));
    ScopedSequenceFile sequence(0);
    CParamSettings settings = StandardSettings();
    CParamMap params = settings.GetParams();
    for (const auto& [number, value] : row.m_Params) {
      CParamEntry entry;
      // The existing entry is fetched so that the override keeps its format and name and changes
      // only the value.
      params.Lookup(number, &entry);
      params.SetAt(number, CParamEntry(entry.GetFormat(), entry.GetName(), value));
    }
    settings.SetParams(params);
    // The removals happen after the overrides are stored in the settings.
    for (int number : row.m_Absent) settings = Without(settings, number);

    CElavonTran tran;
    // A batch summary is used because its body is empty, so the message is header plus trailer.
    tran.m_TranCode = kCodeBatchSummary;
    ASSERT_TRUE(tran.BuildElavonRequest(settings, sequence.File(), GetLogger()));
    EXPECT_TRUE(SameBytes(tran.m_HostRequest,
                          Framed("\x02*00E4029M998" + row.m_Header + tail)));
    EXPECT_EQ(TerminalIdentifier(true, settings.GetParams()), row.m_Header.substr(0, 8));
    // Without the suffix the eighth character is a blank.
    EXPECT_EQ(TerminalIdentifier(false, settings.GetParams()), row.m_Header.substr(0, 7) + " ");
  }
}

TEST(ElavonRequestTest, ElavonCodeOfEveryInternalCode) {
  const std::map<int, std::string> expected = {
      {1, "000"},  {2, "005"},  {3, "098"},  {4, "098"},  {5, "006"},  {6, "001"},  {7, "001"},
      {8, "002"},  {9, "006"},  {10, "000"}, {11, "099"}, {12, "004"}, {14, "100"}, {15, "102"},
      {18, "998"}, {20, "900"}, {30, "120"}, {31, "122"}, {32, "140"}, {34, "121"}, {35, "123"},
      {36, "124"}, {37, "141"}, {44, "300"}, {45, "398"}, {51, "000"}, {52, "005"}, {53, "006"},
      {54, "001"}, {55, "001"}, {56, "006"}, {57, "000"}, {58, "098"}, {59, "098"}, {60, "099"},
      {61, "004"}, {62, "810"}, {63, "803"}, {64, "803"}, {66, "000"}, {67, "005"}, {68, "098"},
      {69, "098"}, {70, "006"}, {71, "002"}, {73, "098"}, {74, "198"}, {75, "099"}, {76, "199"},
      {77, "803"}, {78, "100"}, {79, "102"},
  };
  const CParamMap params = StandardSettings().GetParams();
  // Every integer from -1 to 1000 that is not in the map must give an empty string, so a mapping
  // for any such code fails the test.
  for (int code = -1; code <= 1000; ++code) {
    auto it = expected.find(code);
    EXPECT_EQ(CElavonTran::GetElavonTranCode(code, params),
              it == expected.end() ? std::string() : it->second)
        << "internal code " << code;
  }
}

TEST(ElavonRequestTest, ECheckSaleCodeFollowsTheECheckParameter) {
  // 01 parses as 1, 3, 7 and -1 have no eCheck code, and an empty value counts as 0.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"0", "300"}, {"1", "301"}, {"2", "302"}, {"01", "301"},
      {"3", ""},    {"7", ""},    {"-1", ""},   {"", "300"},
  };
  for (const auto& [value, code] : rows) {
    EXPECT_EQ(CElavonTran::GetElavonTranCode(kCodeECheckSale,
                                             Settings({{kParmECheck, value}}).GetParams()),
              code)
        << "ECHECK '" << value << "'";
  }
  // An absent ECHECK parameter also gives 300.
  EXPECT_EQ(CElavonTran::GetElavonTranCode(kCodeECheckSale,
                                           Without(Settings(), kParmECheck).GetParams()),
            "300");
}

TEST(ElavonRequestTest, CodesWithoutElavonCodeAreRefused) {
  // A code 0 record is left as it was; a code the host has no code for fails with
  // 1001 and is never sent with a short header.
  struct Row {
    int m_Code;
    const char* m_ECheck;
    int m_ErrorCode;
  };
  // Code 0 returns before any change, so the preset 1003 stays. The others reach the empty-code
  // branch and get 1001. Code 44 with ECHECK 3 or 7 is the eCheck sale without a usable code.
  const std::vector<Row> rows = {
      {0, "0", 1003}, {44, "7", 1001}, {44, "3", 1001}, {40, "0", 1001}, {65, "0", 1001},
      {72, "0", 1001}, {80, "0", 1001}, {900, "0", 1001}, {901, "0", 1001},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "code " << row.m_Code << ", ECHECK " << row.m_ECheck);
    ScopedSequenceFile sequence(42);
    CElavonTran tran = RichRecord(row.m_Code);
    // The preset values show that a refusal leaves the stored request and Elavon code untouched.
    tran.m_ErrorCode = 1003;
    tran.m_HostRequest = "previous";
    tran.m_ElavonCode = "000";
    const CParamSettings settings = Settings({{kParmECheck, row.m_ECheck}});
    EXPECT_FALSE(tran.BuildElavonRequest(settings, sequence.File(), GetLogger()));
    EXPECT_EQ(tran.m_HostRequest, "previous");
    EXPECT_EQ(tran.m_ElavonCode, "000");
    EXPECT_EQ(tran.m_ErrorCode, row.m_ErrorCode);
  }
}

TEST(ElavonRequestTest, SequenceNumberComesFromTheSequenceFile) {
  struct Row {
    int m_Stored;  // -1: no file
    std::string m_Sent;
  };
  // 123 is sent as 0123 and 0 as 0000. With no file at all, the number sent is also 0000.
  for (const Row& row : std::vector<Row>{{123, "0123"}, {9949, "9949"}, {0, "0000"}, {-1, "0000"}}) {
    SCOPED_TRACE(row.m_Sent);
    const std::string freshPath = message_test::TestFileName("fresh");
    // Removed before and after each row, so the no-file case never finds a file left by an earlier
    // row.
    std::remove(freshPath.c_str());
    std::unique_ptr<ScopedSequenceFile> stored;
    std::unique_ptr<CSequenceFile> fresh;
    CSequenceFile* file;
    if (row.m_Stored >= 0) {
      stored = std::make_unique<ScopedSequenceFile>(row.m_Stored);
      file = &stored->File();
    } else {
      fresh = std::make_unique<CSequenceFile>(freshPath);
      file = fresh.get();
    }
    CElavonTran tran = RichRecord(kCodeCreditReturn);
    ASSERT_TRUE(tran.BuildElavonRequest(StandardSettings(), *file, GetLogger()));
    EXPECT_EQ(tran.m_RequestSeqNo, row.m_Sent);
    // The number must appear between two separators, as the third FID 01 subfield.
    EXPECT_NE(tran.m_HostRequest.find(FS + row.m_Sent + FS), std::string::npos)
        << Visible(tran.m_HostRequest);
    std::remove(freshPath.c_str());
  }
}

TEST(ElavonRequestTest, ARebuildReplacesTheMessageAndEchoKeepsTheElavonCode) {
  ScopedSequenceFile sequence(1);
  CElavonTran tran = RichRecord(kCodeCreditSale);
  ASSERT_TRUE(tran.BuildElavonRequest(StandardSettings(), sequence.File(), GetLogger()));
  EXPECT_EQ(tran.m_ElavonCode, "000");

  // Rebuilding the same record as a debit sale in the echo family replaces the whole message but
  // not m_ElavonCode.
  tran.m_TranCode = kCodeDebitSale;
  tran.m_Family = kTranFamilyEcho;
  ASSERT_TRUE(tran.BuildElavonRequest(StandardSettings(), sequence.File(), GetLogger()));
  EXPECT_EQ(tran.m_HostRequest.substr(0, 13), "\x02*00E4029A100");
  // No trace of the first header may remain.
  EXPECT_EQ(tran.m_HostRequest.find("000JX4807"), std::string::npos);
  EXPECT_EQ(tran.m_ElavonCode, "000");
}

TEST(ElavonRequestTest, ClosingFieldsOnlyWithTheirData) {
  ScopedSequenceFile sequence(0);
  CElavonTran tran;
  tran.m_TranCode = kCodeBatchSummary;
  ASSERT_TRUE(tran.BuildElavonRequest(StandardSettings(), sequence.File(), GetLogger()));
  // With no EMV data, lane or encryption, a batch summary has no closing fields.
  EXPECT_TRUE(SameBytes(tran.m_HostRequest, Framed(StandardHeader("998", 'M'))));

  // F16, then F06, then FE1.
  tran.m_EMVData = "9F27:80";
  tran.m_LaneNumber = "12";
  // m_Encrypted with a key yields the E1 field, E3 followed by the key.
  tran.m_Encrypted = true;
  tran.m_EncryptedKey = "KEY";
  ASSERT_TRUE(tran.BuildElavonRequest(StandardSettings(), sequence.File(), GetLogger()));
  // The expected FID 16 is mostly zero fill; the 80 from the EMV data appears after the first
  // sixteen zeros.
  const std::string f16 = GS "16" "0000000000000000" "80" + std::string(8 + 4 + 10 + 2 + 4 + 6 + 6 + 6 + 3 + 12 + 12 + 2, '0') +
                          "  " "000000" FS "00" "00000000" FS "000" FS FS;
  EXPECT_TRUE(SameBytes(tran.m_HostRequest,
                        Framed(StandardHeader("998", 'M') + f16 + GS "06" "12" GS "E1" "E3" "KEY")));
}

TEST(ElavonRequestTest, ReversalCodeSendsTheReversalAlreadyBuilt) {
  ScopedSequenceFile sequence(42);
  const CParamSettings settings = StandardSettings();

  // Built by the client session before it queued the record: sent as it is.
  CElavonTran queued = RichRecord(kCodeCreditSale);
  ASSERT_TRUE(queued.BuildElavonRequest(settings, sequence.File(), GetLogger()));
  // BuildReversalRequest puts the reversal into m_HostRequest, which the test then saves.
  ASSERT_TRUE(queued.BuildReversalRequest(settings, GetLogger()));
  queued.m_TranCode = kCodeReversal;
  const std::string reversal = queued.m_HostRequest;
  // With the reversal already in m_HostRequest, the build returns at its early check and sends it
  // unchanged.
  EXPECT_TRUE(queued.BuildElavonRequest(settings, sequence.File(), GetLogger()));
  EXPECT_TRUE(SameBytes(queued.m_HostRequest, reversal));
  // The family set by the earlier reversal build stays.
  EXPECT_EQ(queued.m_Family, kTranFamilyReversal);

  // Not built yet: built now.
  CElavonTran late = RichRecord(kCodeCreditSale);
  ASSERT_TRUE(late.BuildElavonRequest(settings, sequence.File(), GetLogger()));
  late.m_TranCode = kCodeReversal;
  // Built at this point, the reversal is expected to match the queued one byte for byte.
  EXPECT_TRUE(late.BuildElavonRequest(settings, sequence.File(), GetLogger()));
  EXPECT_TRUE(SameBytes(late.m_HostRequest, reversal));

  // Cannot be built: nothing to send, the reversed transaction stays as it was.
  CElavonTran batch = RichRecord(kCodeBatchSummary);
  batch.m_Family = kTranFamilyAdmin;
  ASSERT_TRUE(batch.BuildElavonRequest(settings, sequence.File(), GetLogger()));
  const std::string original = batch.m_HostRequest;
  batch.m_TranCode = kCodeReversal;
  // A batch summary cannot be reversed, so the build fails and the record keeps its message and
  // family.
  EXPECT_FALSE(batch.BuildElavonRequest(settings, sequence.File(), GetLogger()));
  EXPECT_EQ(batch.m_HostRequest, original);
  EXPECT_EQ(batch.m_Family, kTranFamilyAdmin);
}

TEST(ElavonRequestTest, FamilyNames) {
  // Families 0 to 4 and 8 have names. -1, 5 to 7 and 9 to 12 must give an empty string.
  const std::map<int, std::string> names = {
      {0, "Credit"}, {1, "Debit"}, {2, "Echo"}, {3, "Check"}, {4, "EBT"}, {8, "ECheck"},
  };
  for (int family = -1; family <= 12; ++family) {
    CElavonTran tran;
    tran.m_Family = family;
    auto it = names.find(family);
    EXPECT_EQ(tran.GetTranFamilyName(), it == names.end() ? std::string() : it->second) << family;
  }
}

}  // namespace
