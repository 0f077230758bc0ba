/*
 * Checks the reversal and echo builders byte for byte against whole expected messages. Most cases
 * start from a transaction that the fixture's Sent builds and then fills with an approval's answer
 * fields. Some turn it into an echo first and then build the reversal, so the code of the message
 * being reversed decides whether FID 59 is sent. Refusal cases set m_HostRequest by hand and check
 * that a refused build leaves the message, family and capability unchanged and logs exactly one
 * line, to the logger passed in.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log/logger.h"
#include "core/log/recording_logger.h"
#include "core/params/param_settings.h"
#include "core/tran/elavon_tran.h"
#include "core/tran/tran_codes.h"
#include "host/message/elavon_request.h"
#include "host/message/message_test_support.h"

namespace {

using message_test::Framed;
using message_test::SameBytes;
using message_test::ScopedSequenceFile;
using message_test::StandardHeader;
using message_test::StandardSettings;

#define GS "\x1D"
#define FS "\x1C"
// Track 2 with its expiry as YYMM "2512"; the reversal sends it as "4111111111111111=1225", with
// the expiry turned to MMYY and the trailing service digits dropped.
#define CARD "4111111111111111=25121010"

// A transaction as it stands after its request (sequence number 42) was built and
// approved.
class ReversalEchoTest : public testing::Test {
 protected:
  // BuildElavonRequest must run before the answer fields are set, because the builders read the
  // message it leaves in m_HostRequest.
  CElavonTran Sent(int code, int family) {
    CElavonTran tran;
    tran.m_TranCode = code;
    tran.m_Family = family;
    tran.m_HostCardData = CARD;
    tran.m_Track2Given = true;
    tran.m_Authorize = "1500";
    tran.m_InvoiceNo = "INV1";
    tran.m_LaneNumber = "0007";
    tran.m_AccountType = "1";
    // An ECheck carries MICR text rather than a track, so the reversal must copy it unchanged into
    // FID 01.
    if (family == kTranFamilyECheck) {
      tran.m_Track2Given = false;
      tran.m_HostCardData = "T011000015T12345678O1001";
      tran.m_PhoneNo = "5551234567";
      tran.m_DriversLicense = "D1234";
      tran.m_StateCode = "GA";
    }
    EXPECT_TRUE(tran.BuildElavonRequest(m_Settings, m_Sequence.File(), GetLogger()));
    tran.m_HostAuthCode = "APP123";
    // "123456" and "789" are the second and third '|' items (counting from one) that FID 59
    // appends after the auth code. EchoRef1 and EchoRef2 are longer than six characters, which
    // shows the echo cuts each to six.
    tran.m_HostAcqRefData = "X|123456|789|03|000|AA|S|0042";
    tran.m_EchoRef1 = "ABCDEFGH";
    tran.m_EchoRef2 = "123456789";
    tran.m_HostRefNo = "0042";
    return tran;
  }

  const CParamSettings m_Settings = StandardSettings();
  // Fixed at 42, so FID 01 of every reversal carries "0042" as the sequence number.
  ScopedSequenceFile m_Sequence{42};
};

struct ReversalRow {
  const char* m_Name;
  int m_Code;
  int m_Family;
  bool m_EchoFirst;  // the echo of the approval is the message reversed
  std::string m_Expected;
};

TEST_F(ReversalEchoTest, ReversalOfEachFamily) {
  // Capability "03" then entry mode "03", the MMYY track, amount, sequence, and the tail
  // "1","00","00", record flag '0', '0','0'. Credit, debit and EBT share it; a 399 ECheck reversal
  // has no tail.
  const std::string creditF01 =
      GS "01" "0303" "0" "4111111111111111=1225" FS "1500" FS "0042" FS FS "10000000";
  const std::vector<ReversalRow> rows = {
      {"credit sale", kCodeCreditSale, kTranFamilyCredit, false,
       Framed(StandardHeader("099") + creditF01 + GS "04" "000" "  " GS "06" "0007"
              GS "59" "APP123" "123456" "789")},
      {"debit sale", kCodeDebitSale, kTranFamilyDebit, false,
       Framed(StandardHeader("199") + creditF01 + GS "04" "100" "  " GS "06" "0007"
              GS "59" "APP123" "123456" "789")},
      {"EBT sale", kCodeEBTFoodstampSale, kTranFamilyEBT, false,
       Framed(StandardHeader("199") + creditF01 + GS "04" "120" "  " GS "06" "0007"
              GS "59" "APP123" "123456" "789")},
      {"failed debit echo", kCodeDebitSale, kTranFamilyDebit, true,
       Framed(StandardHeader("199") + creditF01 + GS "04" "100" "  " GS "06" "0007")},
      {"failed EBT echo", kCodeEBTCashSale, kTranFamilyEBT, true,
       Framed(StandardHeader("199") + creditF01 + GS "04" "140" "  " GS "06" "0007")},
      {"ECheck sale", kCodeECheckSale, kTranFamilyECheck, false,
       Framed(StandardHeader("399") + GS "01" "1011" "0" "T011000015T12345678O1001" FS "1500" FS
              "0042" GS "04" "300" "  " GS "06" "0007" GS "59" "APP123" "123456" "789")},
      {"failed ECheck echo", kCodeECheckSale, kTranFamilyECheck, true,
       Framed(StandardHeader("399") + GS "01" "1011" "0" "T011000015T12345678O1001" FS "1500" FS
              "0042" GS "04" "300" "  " GS "06" "0007")},
  };
  for (const ReversalRow& row : rows) {
    SCOPED_TRACE(row.m_Name);
    CElavonTran tran = Sent(row.m_Code, row.m_Family);
    const std::string elavonCode = tran.m_ElavonCode;
    // After the echo, the previous code is 197 or 397, so no FID 59 is expected; debit and EBT
    // still reverse with 199, ECheck with 399.
    if (row.m_EchoFirst) {
      ASSERT_FALSE(tran.BuildEchoRequest().empty());
    }
    ASSERT_TRUE(tran.BuildReversalRequest(m_Settings, GetLogger()));
    EXPECT_TRUE(SameBytes(tran.m_HostRequest, row.m_Expected));
    EXPECT_EQ(tran.m_Family, kTranFamilyReversal);
    // The reversal leaves m_ElavonCode alone; FID 04 reports the reversed transaction's code, as
    // in "100" for a debit sale.
    EXPECT_EQ(tran.m_ElavonCode, elavonCode);
  }
}

TEST_F(ReversalEchoTest, ReversalRefreshesTheEntryModeAndSendsEncryptedData) {
  CElavonTran tran = Sent(kCodeCreditSale, kTranFamilyCredit);
  tran.m_Encrypted = true;
  tran.m_EncryptedKey = "KEY";
  tran.m_RecordNoGiven = true;
  // FID 01 starts with this "04", but the entry-mode lookup resets m_TerminalCapability to "03",
  // as checked after the build.
  tran.m_TerminalCapability = "04";  // as the request sent it
  ASSERT_TRUE(tran.BuildReversalRequest(m_Settings, GetLogger()));
  // The card part is reordered whether encrypted or not; the capability sent is the
  // request's, the one kept afterwards the one computed now.
  EXPECT_TRUE(SameBytes(
      tran.m_HostRequest,
      Framed(StandardHeader("099") + GS "01" "0403" "0" "4111111111111111=1225" FS "1500" FS
             "0042" FS FS "10000100" GS "04" "000" "  " GS "06" "0007" GS "59" "APP123" "123456"
             "789" GS "E1" "E3" "KEY")));
  // The refreshed value stays for handling the answer, although the sent message kept "04".
  EXPECT_EQ(tran.m_TerminalCapability, "03");
}

// Each refusal is logged to the logger the builder is handed, and only there.
TEST_F(ReversalEchoTest, UnusableMessagesAreNotReversed) {
  CRecordingLogger refusals;
  struct Row {
    const char* m_Name;
    int m_Family;
    std::string m_Message;
  };
  const std::string header = StandardHeader("000");
  // f01 ends in seven tail digits rather than eight; the refusals must not depend on its content.
  const std::string f01 = GS "01" "0303" "0" CARD FS "1500" FS "0042" FS FS "1000000";
  const std::vector<Row> rows = {
      {"batch close", kTranFamilyAdmin,
       Framed(StandardHeader("900") + GS "90" "0057" FS "-1250" FS "0" GS "06" "0007")},
      {"earlier reversal", kTranFamilyReversal,
       Framed(StandardHeader("099") + f01 + GS "04" "000" "  " GS "06" "0007")},
      {"no family", kTranFamilyNone, Framed(header + f01 + GS "12" "INV1" FS)},
      {"EMV download", kTranFamilyEmvKeyDownload, Framed(StandardHeader("803", 'M') + GS "77" "1" GS "06" "0007")},
      {"no field", kTranFamilyCredit, Framed(header)},
      {"empty", kTranFamilyCredit, ""},
      {"no end after the first field", kTranFamilyCredit, header + f01},
      {"first field followed only by the ETX", kTranFamilyCredit, Framed(header + f01)},
      {"lane of four characters after the first field", kTranFamilyCredit,
       Framed(header + f01 + GS "06" "1234")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.m_Name);
    CElavonTran tran;
    tran.m_TranCode = kCodeCreditSale;
    tran.m_Family = row.m_Family;
    tran.m_HostRequest = row.m_Message;
    tran.m_TerminalCapability = "03";
    tran.m_ClientAddress = "127.0.0.1:0042";
    // A copy is taken first so a refused build can be shown to leave m_HostRequest and m_Family
    // untouched.
    const CElavonTran before = tran;
    refusals.Clear();
    EXPECT_FALSE(tran.BuildReversalRequest(m_Settings, refusals));
    EXPECT_EQ(tran.m_HostRequest, before.m_HostRequest);
    EXPECT_EQ(tran.m_Family, before.m_Family);
    // Still "03" because every refusal comes before the entry-mode lookup that would rewrite the
    // capability.
    EXPECT_EQ(tran.m_TerminalCapability, "03");
    const std::vector<std::string> lines = refusals.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Reversal Request not built for 127.0.0.1:0042 (family ", 0), 0u) << lines[0];
  }
}

// From the GS before "06", the GS, "06" and a five-digit lane are eight bytes, and the frame's
// closing bytes make the ten needed. A four-digit lane falls one byte short.
TEST_F(ReversalEchoTest, ReversalLengthLimitIsTenBytesFromTheSecondField) {
  const std::string header = StandardHeader("000");
  const std::string f01 = GS "01" "0303" "0" CARD FS "1500" FS "0042" FS FS "1000000";
  for (const auto& [lane, reversed] :
       std::vector<std::pair<std::string, bool>>{{"1234", false}, {"12345", true}}) {
    CElavonTran tran;
    tran.m_Family = kTranFamilyCredit;
    tran.m_HostRequest = Framed(header + f01 + GS "06" + lane);
    EXPECT_EQ(tran.BuildReversalRequest(m_Settings, GetLogger()), reversed) << lane;
  }
}

TEST_F(ReversalEchoTest, EchoOfAnApproval) {
  struct Row {
    const char* m_Name;
    int m_Code;
    int m_Family;
    const char* m_EchoCode;
  };
  for (const Row& row : std::vector<Row>{{"debit sale", kCodeDebitSale, kTranFamilyDebit, "197"},
                                         {"EBT sale", kCodeEBTFoodstampSale, kTranFamilyEBT, "197"},
                                         {"ECheck sale", kCodeECheckSale, kTranFamilyECheck, "397"}}) {
    SCOPED_TRACE(row.m_Name);
    CElavonTran tran = Sent(row.m_Code, row.m_Family);
    const std::string elavonCode = tran.m_ElavonCode;
    // Sent with the alternate marker: the echo goes with '*' all the same.
    tran.m_HostRequest[kElavonMarkerPos] = kElavonMarkerAlternate;
    ReplaceElavonChecksum(tran.m_HostRequest);

    // The echo is built from the header only, up to the first GS. Its code becomes 197, or 397 for
    // ECheck, and FID 52 holds six bytes of each echo reference, the host RefNo, an FS and the
    // amount.
    const std::string echo = tran.BuildEchoRequest();
    const std::string expected =
        Framed(StandardHeader(row.m_EchoCode) + GS "52" "ABCDEF" "123456" "0042" FS "1500");
    EXPECT_TRUE(SameBytes(echo, expected));
    EXPECT_TRUE(SameBytes(tran.m_HostRequest, expected));
    EXPECT_EQ(tran.m_Family, kTranFamilyEcho);
    EXPECT_EQ(tran.m_ElavonCode, elavonCode);
  }
}

TEST_F(ReversalEchoTest, EchoNeedsAWholeHeaderBeforeTheFirstField) {
  for (const std::string& message :
       std::vector<std::string>{"", StandardHeader("100"), "\x02*00E40" GS "01", "\x02*00E4029A1" GS "01",
                                "\x02*00E4029A10" GS "0103"}) {
    SCOPED_TRACE(message_test::Visible(message));
    CElavonTran tran;
    tran.m_Family = kTranFamilyDebit;
    tran.m_HostRequest = message;
    EXPECT_EQ(tran.BuildEchoRequest(), "");
    EXPECT_EQ(tran.m_HostRequest, message);
    EXPECT_EQ(tran.m_Family, kTranFamilyDebit);
  }
  // Three characters of code before the first GS are enough.
  CElavonTran tran;
  tran.m_Family = kTranFamilyDebit;
  // The GS sits right after the code, the least the header allows. The '#' marker becomes '*', and
  // empty echo references and amount leave FID 52 with only "52" and an FS.
  tran.m_HostRequest = "\x02#00E4029A100" GS "01";
  EXPECT_TRUE(SameBytes(tran.BuildEchoRequest(), Framed("\x02*00E4029A197" GS "52" FS)));
}

}  // namespace
