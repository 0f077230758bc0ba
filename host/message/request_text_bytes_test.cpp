// What a request's texts may carry into the Elavon host message: a control byte put
// into any item of an accepted request of each family either has the request refused
// (1003) or never reaches the message, while letters of 0x80 and above reach it as
// they came.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log/logger.h"
#include "core/params/param_settings.h"
#include "core/tran/elavon_tran.h"
#include "core/tran/tran_params.h"
#include "core/tran/tstream_parser.h"
#include "host/message/message_test_support.h"

namespace {

using message_test::ScopedSequenceFile;
using message_test::Settings;
using message_test::Visible;

constexpr char kMarker = '\x01';  // a control byte that no host message holds of its own

// Requests of each family, each item "name=value", that the parser accepts and for
// which a host message is built; between them every item a host message carries.
const std::vector<std::vector<std::string>> kRequests = {
    {"TStream=Transaction", "ClientID=0005", "MerchantID=1234", "InvoiceNo=INV1", "RefNo=REF1",
     "TranType=Credit", "TranCode=Sale", "Track2=4111111111111111=2512101", "Purchase=10.00", "Zip=12345",
     "Address=1 Main St", "Tax=1.00", "CustomerCode=PO1", "CVVData=123", "PINBlock=1234567890ABCDEF",
     "DervdKey=FFFF9876543210ABCDEF", "Memo=m", "Name=n", "OperatorID=o", "TerminalID=t", "LaneID=7"},
    {"TStream=Transaction", "ClientID=0005", "MerchantID=1234", "InvoiceNo=INV1", "RefNo=REF1",
     "TranType=Credit", "TranCode=Sale", "AcctNo=4111111111111111", "ExpDate=1225", "Purchase=10.00"},
    {"TStream=Transaction", "ClientID=0005", "MerchantID=1234", "InvoiceNo=INV1", "RefNo=REF1",
     "TranType=Credit", "TranCode=VoidSale", "Track2=4111111111111111=2512101", "Purchase=10.00",
     "AuthCode=AB12", "AcqRefData=RESP|123456789|XYZ|05|000|AA|SUB5|0321"},
    {"TStream=Transaction", "ClientID=0005", "MerchantID=1234", "InvoiceNo=INV1", "RefNo=REF1",
     "TranType=Credit", "TranCode=FSASale", "Track2=4111111111111111=2512101", "Purchase=10.00",
     "FSAVision=1.00", "EncryptedFormat=Elavon3DES", "EncryptedBlock=BLOCK", "EncryptedKey=KEY"},
    {"TStream=Transaction", "ClientID=0005", "MerchantID=1234", "InvoiceNo=INV1", "RefNo=REF1",
     "TranType=Credit", "TranCode=SaleByRecordNo", "RecordNo=tok|1225", "Frequency=OneTime", "Purchase=10.00"},
    {"TStream=Transaction", "ClientID=0005", "MerchantID=1234", "InvoiceNo=INV1", "RefNo=REF1",
     "TranType=EMVCredit", "TranCode=EMVSale", "EMVEntrySource=ChipRead", "EMVData=9F02:000000001000|9F10:0110",
     "Track2=4111111111111111=2512101", "Purchase=10.00"},
    {"TStream=Transaction", "ClientID=0005", "MerchantID=1234", "InvoiceNo=INV1", "RefNo=REF1",
     "TranType=Debit", "TranCode=Sale", "Track2=4111111111111111=2512101", "Purchase=10.00", "CashBack=5.00",
     "PINBlock=1234567890ABCDEF", "DervdKey=FFFF9876543210ABCDEF", "Selection=Savings"},
    {"TStream=Transaction", "ClientID=0005", "MerchantID=1234", "InvoiceNo=INV1", "RefNo=REF1", "TranType=EBT",
     "CardType=Foodstamp", "TranCode=Voucher", "AcctNo=4111111111111111", "ExpDate=1225", "Purchase=10.00",
     "AuthCode=123456", "VoucherNo=V9"},
    {"TStream=Transaction", "ClientID=0005", "MerchantID=1234", "InvoiceNo=INV1", "RefNo=REF1",
     "TranType=ECheck", "TranCode=Sale", "MICR=Keyed", "RoutingNo=011000015", "AcctNo=12345678",
     "SequenceNo=1001", "Purchase=25.00", "DriversLicense=D1234", "StateCode=GA", "PhoneNo=5551234567"},
    {"TStream=Transaction", "ClientID=0005", "MerchantID=1234", "InvoiceNo=INV1", "RefNo=REF1",
     "TranType=ECheck", "TranCode=Sale", "MICR=Reader", "RawTOAD=T011000015T12345678O1001", "Purchase=25.00",
     "DriversLicense=D1", "StateCode=NY", "PhoneNo=5550000000"},
    {"TStream=Admin", "TranCode=BatchClose", "MerchantID=1234", "ClientID=0005", "BatchNo=12", "BatchItemCount=3",
     "NetBatchTotal=-12.34"},
};

CParamSettings TestSettings() {
  return Settings({{kParmAssignedBin, "1234"}, {kParmMerchantTerminalId, "5678"}, {kParmMerchantCategory, "0"},
                   {kParmEmvSupport, "1"}, {kParmECheck, "2"}});
}

std::string Join(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : "\x1C") + item;
  return text;
}

// The request parsed and its host message built: the message without its checksum
// byte, or "" when the request was refused (its error code in *error).
std::string HostMessageOf(const std::string& request, int* error) {
  static ScopedSequenceFile sequence(42);
  CElavonTran tran;
  tran.m_Request = request;
  if (!tran.ParseTStream(TestSettings())) {
    *error = tran.m_ErrorCode;
    return std::string();
  }
  *error = 0;
  EXPECT_TRUE(tran.BuildElavonRequest(TestSettings(), sequence.File(), GetLogger())) << Visible(request);
  return tran.m_HostRequest.substr(0, tran.m_HostRequest.size() - 1);
}

TEST(RequestTextBytesTest, AControlByteInAnItemIsRefusedOrNeverReachesTheHostMessage) {
  int refused = 0, kept_out = 0;
  for (const std::vector<std::string>& items : kRequests) {
    int error = -1;
    const std::string plain = HostMessageOf(Join(items), &error);
    ASSERT_EQ(error, 0) << Join(items);
    ASSERT_EQ(plain.find(kMarker), std::string::npos);
    for (size_t i = 0; i < items.size(); ++i) {
      const size_t value = items[i].find('=') + 1;
      // Put at every place of the value, its end included, and in place of each of
      // its bytes (a value of a fixed length keeps it).
      for (size_t at = value; at < 2 * items[i].size() + 1 - value; ++at) {
        std::vector<std::string> changed = items;
        if (at <= items[i].size()) {
          changed[i].insert(at, 1, kMarker);
        } else {
          changed[i][at - items[i].size() - 1 + value] = kMarker;
        }
        SCOPED_TRACE(Visible(changed[i]));
        const std::string message = HostMessageOf(Join(changed), &error);
        if (error != 0) {
          ++refused;
          continue;
        }
        ++kept_out;
        EXPECT_EQ(message.find(kMarker), std::string::npos) << Visible(message);
      }
    }
  }
  // Both outcomes occur: the test reached the host message's texts and the others.
  EXPECT_GT(refused, 1000);
  EXPECT_GT(kept_out, 200);
}

// Accented letters (Latin-1 and UTF-8) in the items a host message carries stand in
// it as the request sent them: a sale's InvoiceNo, CustomerCode and Address, a void's
// RefNo (its last four bytes).
TEST(RequestTextBytesTest, AccentedLettersReachTheHostMessageAsSent) {
  const struct {
    std::vector<std::string> items;
    std::vector<std::string> texts;
  } cases[] = {
      {{"TStream=Transaction", "ClientID=0005", "MerchantID=1234", "InvoiceNo=Fa\xE7" "ade-1", "RefNo=REF1",
        "TranType=Credit", "TranCode=Sale", "Track2=4111111111111111=2512101", "Purchase=10.00", "Tax=1.00",
        "CustomerCode=M\xFCller-\xC3\xA9", "Zip=12345", "Address=Stra\xDF" "e 1"},
       {"Fa\xE7" "ade-1", "M\xFCller-\xC3\xA9", "Stra\xDF" "e 1"}},
      {{"TStream=Transaction", "ClientID=0005", "MerchantID=1234", "InvoiceNo=INV1", "RefNo=R\xC3\xA9" "1",
        "TranType=Credit", "TranCode=VoidSale", "Track2=4111111111111111=2512101", "Purchase=10.00",
        "AuthCode=AB12"},
       {"R\xC3\xA9" "1"}},
  };
  for (const auto& c : cases) {
    int error = -1;
    const std::string message = HostMessageOf(Join(c.items), &error);
    ASSERT_EQ(error, 0) << Join(c.items);
    for (const std::string& text : c.texts) {
      EXPECT_NE(message.find(text), std::string::npos) << Visible(text) << " in " << Visible(message);
    }
  }
}

}  // namespace
