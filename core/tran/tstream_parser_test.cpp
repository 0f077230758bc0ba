/*
 * Builds TStream texts from lists of "key=value" items, feeds them to CTStreamItems, to the free
 * text conversions and to CElavonTran's parsers, and compares what comes out with expected values.
 * Requests are built in layers: each family builder starts from a base list, With applies a row's
 * changes (a later item replaces an earlier one with the same key, and "-key" removes one), and
 * Join turns the final list into FS-separated text. The table kCases pairs each request with three
 * merchant parameters from Settings, and ExpectCase parses it and checks the error code, the tran
 * code, its name, the family and any members named through kMembers. Further tests check that each
 * listed error code is reached by a rejected row, that every prefix of several full requests
 * parses to a consistent outcome, and how ParseRequest treats each request kind.
 */
#include "core/tran/tstream_parser.h"

#include <climits>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/params/param_settings.h"
#include "core/tran/elavon_tran.h"

namespace {

using Items = std::vector<std::string>;  // "key=value" items; "-key" drops key

// ---- Items and text conversions ----

// The TStream text of items; "-key" entries are left out.
std::string Join(const Items& items) {
  // The text is built by appending; for an empty list, or one holding only "-key" entries, it
  // stays "" and the loop adds nothing.
  std::string text;
  bool first = true;
  for (const std::string& item : items) {
    // A "-key" entry is only an instruction for With and must never become an item, so it is
    // skipped here and also never moves the separator logic: {"A=1", "-B", "C=2"} gives "A=1" FS
    // "C=2".
    if (!item.empty() && item[0] == '-') continue;
    // The separator goes before every item but the first, so the text has no leading or trailing
    // FS; a test that wants a trailing empty item, as SplitRules does, appends the FS itself.
    if (!first) text += kTStreamItemSeparator;
    text += item;
    first = false;
  }
  return text;
}

// One text exercises every split rule at once, and the FS appended after the joined items gives an
// empty last item, which has no '=' and so adds nothing.
TEST(TStreamItemsTest, SplitRules) {
  // The value of A holds a GS byte: the split looks only at FS and at '=', so other control bytes
  // stay inside values and are left for the parsers to judge.
  const CTStreamItems items(Join({"Memo", "Name=a=b", "Zip=1", "Zip=2", "Tax=", "=x", "A=\x1D"}) +
                            kTStreamItemSeparator);
  EXPECT_FALSE(items.Has("Memo"));  // no '='
  // The item splits at its first '=' only, so the rest of the value keeps its own '='.
  EXPECT_EQ(items.Get("Name"), "a=b");
  EXPECT_EQ(items.Get("Zip"), "2");  // the later item wins
  EXPECT_TRUE(items.Has("Tax"));
  // A key present with an empty value counts as present, unlike an absent key, for which Get also
  // gives "".
  EXPECT_EQ(items.Get("Tax"), "");
  // "=x" splits into the empty key and "x", so the empty key is stored and read like any other.
  EXPECT_EQ(items.Get(""), "x");
  // Find, unlike Get, tells an absent key from an empty value by returning nullptr.
  EXPECT_EQ(items.Find("Absent"), nullptr);
  // Five keys remain: Name, Zip, Tax, the empty key and A; "Memo" and the trailing empty item have
  // no '=', and the two Zip items share one entry.
  EXPECT_EQ(items.Count(), 5);
  // The empty text is a single empty item without '=', so nothing is stored.
  EXPECT_EQ(CTStreamItems("").Count(), 0);
}

TEST(TStreamTextTest, Conversions) {
  EXPECT_EQ(AmountToDigits("12.34"), "1234");
  // Only the signs and the point are removed; digits are never dropped, so the leading zero stays
  // and "-0.50" gives "050".
  EXPECT_EQ(AmountToDigits("-0.50"), "050");
  EXPECT_EQ(AmountToDigits("+1.00"), "100");
  // The empty amount gives "00" and the empty quantity "000", one zero more than AmountToDigits.
  EXPECT_EQ(AmountToDigits(""), "00");
  EXPECT_EQ(QuantityToDigits("1.000"), "1000");
  EXPECT_EQ(QuantityToDigits(""), "000");
  EXPECT_EQ(UnderscoresToSpaces("A_B__C"), "A B  C");
  EXPECT_EQ(SpacesToUnderscores("A B  C"), "A_B__C");
  // The reading stops at the first character that is not a digit, so the "3" after the letters
  // does not count.
  EXPECT_EQ(LeadingDigitsToInt("12ab3"), 12);
  EXPECT_EQ(LeadingDigitsToInt("ab"), 0);
  EXPECT_EQ(LeadingDigitsToInt(""), 0);
  // A '-' is not a digit, so "-5" starts with no digits and reads as 0, never as a negative
  // number.
  EXPECT_EQ(LeadingDigitsToInt("-5"), 0);
  // The 23 nines exceed the int range, so the reading stops at INT_MAX.
  EXPECT_EQ(LeadingDigitsToInt("99999999999999999999999"), INT_MAX);
}

// Each row states whether the text is a TStream amount and whether it is a TStream quantity; no
// row is both, since two digits after the point make an amount and three a quantity, and "1.0" is
// neither.
TEST(TStreamTextTest, AmountsTakeAMinusOnlyFirst) {
  const struct {
    const char* text;
    bool amount;
    bool quantity;
  } cases[] = {
      {"0.00", true, false},     {"-1.00", true, false},    {"1-2.00", false, false},
      {"--1.00", false, false},  {"1-.00", false, false},   {"123456.78", true, false},
      {"-1234.56", true, false}, {"-12345.67", false, false}, {"1.0", false, false},
      {"", false, false},        {"1.000", false, true},    {"-1.000", false, true},
      {"1-1.000", false, false}, {"1.00-", false, false},
  };
  // One test loops over all rows, so a failing check goes on to the next row.
  for (const auto& c : cases) {
    // Streaming c.text into the failure names the row that broke, which the shared line number
    // alone would not.
    EXPECT_EQ(IsTStreamAmount(c.text), c.amount) << c.text;
    EXPECT_EQ(IsTStreamQuantity(c.text), c.quantity) << c.text;
  }
}

// ---- The parser table ----

// The three merchant parameters the parsers read; "absent" removes one.
struct Params {
  // MERCHANT CATEGORY "1" lets PreAuth and PreAuthCaptureByRecordNo through, while "0" or "absent"
  // makes them fail with 4029 before the card is checked.
  std::string merchantCategory = "1";
  // With ECHECK "0" a check needs no DriversLicense, StateCode or PhoneNo, though each is still
  // checked when given; with "2" the rows show each of the three becoming required.
  std::string eCheck = "0";
  // EMV SUPPORT "1" admits the EMV TranTypes; "0", "" and "absent" all refuse them with 4301, as
  // the three EMV rows show.
  std::string emvSupport = "1";
};

// Writes one parameter's raw text while keeping the format and name that the defaults gave the
// entry, so only the value differs from a default store.
void SetRaw(CParamMap& params, int number, const std::string& value) {
  // "absent" is a marker, not a value: the entry is removed so that the parser meets a parameter
  // with no entry at all, which the rows tell apart from an empty value.
  if (value == "absent") {
    params.RemoveKey(number);
    return;
  }
  CParamEntry entry;
  // The number must already exist in the default map; ASSERT_TRUE ends only this helper on
  // failure, and the row then runs with that parameter left at its default.
  ASSERT_TRUE(params.Lookup(number, &entry));
  params.SetAt(number, CParamEntry(entry.GetFormat(), entry.GetName(), value));
}

// Builds the settings a row parses with: every parameter at its default but the three that Params
// carries.
CParamSettings Settings(const Params& p) {
  CParamSettings settings;
  // Resetting first fills the map, which SetRaw needs because it looks each number up before
  // writing it.
  settings.ResetToDefaults();
  // GetParams is assigned to a local map, so the edits below change only this copy until SetParams
  // writes it back.
  CParamMap params = settings.GetParams();
  SetRaw(params, kParmMerchantCategory, p.merchantCategory);
  SetRaw(params, kParmECheck, p.eCheck);
  SetRaw(params, kParmEmvSupport, p.emvSupport);
  // Writing the edited map back is what makes the three values visible to ParseTStream; without it
  // the settings would keep the defaults.
  settings.SetParams(params);
  return settings;
}

// base without the items that changes drop ("-key"), followed by the changes; the
// "-key" entries stay, so that they also drop the items of an outer base.
Items With(const Items& base, const Items& changes) {
  // The result is built fresh, so the base lists such as kTransaction are never changed and each
  // row starts from the same items.
  Items items;
  for (const std::string& item : base) {
    bool dropped = false;
    for (const std::string& change : changes) {
      // rfind(key + "=", 0) == 0 asks whether the item begins with "key=", so "-Zip" drops
      // "Zip=12345" but leaves "ZipCode=1", and an item without '=' is never dropped.
      if (!change.empty() && change[0] == '-' && item.rfind(change.substr(1) + "=", 0) == 0) {
        dropped = true;
      }
    }
    // Every change is checked against each base item, so a base holding the key twice loses both
    // copies.
    if (!dropped) items.push_back(item);
  }
  // Changes go after the base, so a change with a key the base already has wins by the later-item
  // rule of CTStreamItems: Credit({"Purchase=1-2.00"}) keeps "Purchase=10.00" and appends the new
  // value, and the parse sees "1-2.00". The "-key" entries are appended too, so an outer With
  // drops the key from its own base.
  items.insert(items.end(), changes.begin(), changes.end());
  return items;
}

// The common items every transaction request starts with; rows remove or replace them to reach the
// common faults, as "-ClientID" gives 4201.
const Items kTransaction = {"TStream=Transaction", "ClientID=0005", "MerchantID=1234",
                            "InvoiceNo=INV1", "RefNo=REF1"};
// Admin requests carry no InvoiceNo, RefNo or TranType; the BatchSummary row shows that these are
// not required for them.
const Items kAdmin = {"TStream=Admin", "TranCode=BatchSummary", "MerchantID=1234",
                      "ClientID=0005"};
// The table reads AcctNo as the digits before '=' and ExpDate from the next four digits with their
// pairs swapped: "2512" becomes "1225", and "=2512" alone still yields no ExpDate in the "track
// without expiry" row.
const char kTrack[] = "Track2=4111111111111111=2512101";
const char kPin[] = "PINBlock=1234567890ABCDEF";
// The debit row expects m_DervdKey "9876543210ABCDEF", the text without its leading 'F's.
const char kDervdKey[] = "DervdKey=FFFF9876543210ABCDEF";  // 16 characters after the 'F's

// Each family builder applies a row's changes after its own, so a row can replace or drop any item
// of the family base.
Items Tran(const Items& changes) { return With(kTransaction, changes); }
// A track-read credit Sale of 10.00; the table expects Purchase and Authorize "1000" and CardType
// "VISA" from it.
Items Credit(const Items& changes) {
  return With(Tran({"TranType=Credit", "TranCode=Sale", kTrack, "Purchase=10.00"}), changes);
}
// Its "-Track2" is passed on through Credit, where With drops kTrack from the Tran list; a row's
// "-ExpDate" drops the inner ExpDate the same way.
Items Keyed(const Items& changes) {
  return Credit(With({"-Track2", "AcctNo=4111111111111111", "ExpDate=1225"}, changes));
}
// Debit carries the PIN block and derived key that the debit rows show to be required, unlike
// credit, where they are optional together.
Items Debit(const Items& changes) {
  return With(Tran({"TranType=Debit", "TranCode=Sale", kTrack, "Purchase=10.00", kPin, kDervdKey}),
              changes);
}
// The EMV items are appended after the credit base, so TranType=EMVCredit and TranCode=EMVSale
// replace the credit values while the track and Purchase stay.
Items EmvCredit(const Items& changes) {
  return Credit(With({"TranType=EMVCredit", "TranCode=EMVSale", "EMVEntrySource=ChipRead"}, changes));
}
Items EmvDebit(const Items& changes) {
  // Dropping the PIN items gives the EMV debit sale that the table accepts without PIN; a row can
  // add a PINBlock back, which is then checked.
  return Debit(With({"TranType=EMVDebit", "TranCode=EMVSale", "EMVEntrySource=ChipRead", "-PINBlock",
                     "-DervdKey"},
                    changes));
}
// A food stamp EBT sale with track and PIN; the rows show CardType=Cash allowing cash back and
// Voucher needing no PIN.
Items Ebt(const Items& changes) {
  return With(Tran({"TranType=EBT", "CardType=Foodstamp", "TranCode=Sale", kTrack,
                    "Purchase=10.00", kPin, kDervdKey}),
              changes);
}
// A keyed check: the table expects MICR=Keyed to build the card data from RoutingNo, AcctNo and
// SequenceNo as "T011000015T12345678O1001".
Items Check(const Items& changes) {
  return With(Tran({"TranType=ECheck", "TranCode=Sale", "MICR=Keyed", "RoutingNo=011000015",
                    "AcctNo=12345678", "SequenceNo=1001", "Purchase=25.00"}),
              changes);
}
// Admin rows mostly change only the TranCode and the batch items.
Items Admin(const Items& changes) { return With(kAdmin, changes); }

// Members a row may name, as text ("1"/"0" for flags).
using Reader = std::function<std::string(const CElavonTran&)>;
// Each macro makes one kMembers entry: the key is the member name without "m_", and the reader
// returns the member as text, so rows can name any member and compare it as a string.
#define TEXT(member) {#member, [](const CElavonTran& t) { return std::string(t.m_##member); }}
// A flag reads "1" or "0", so rows compare booleans with the same string equality as texts.
#define FLAG(member) {#member, [](const CElavonTran& t) { return std::string(t.m_##member ? "1" : "0"); }}
// Integer members pass through std::to_string, so OrigTranCode 70 is compared as "70".
#define INT(member) {#member, [](const CElavonTran& t) { return std::to_string(t.m_##member); }}
// The lookup happens at run time, so a row naming a member not listed here compiles and is
// reported by ExpectCase as having no reader.
const std::map<std::string, Reader> kMembers = {
    TEXT(AcctNo), TEXT(ExpDate), TEXT(HostCardData), TEXT(CardType), TEXT(Authorize),
    TEXT(Purchase), TEXT(Gratuity), TEXT(CashBack), TEXT(Tax), TEXT(RequestedAuthorize),
    TEXT(ClientID), TEXT(LaneNumber), TEXT(MerchantID), TEXT(Memo), TEXT(Name), TEXT(InvoiceNo),
    TEXT(RefNo), TEXT(AuthCode), TEXT(PINBlock), TEXT(DervdKey), TEXT(AccountType), TEXT(CVVData),
    TEXT(RecordNo), TEXT(SignedBatchTotal), TEXT(NetBatchTotal), TEXT(BatchNo), TEXT(EMVKeyIndex),
    TEXT(TStreamType), TEXT(VoucherNo), TEXT(RawTOAD), TEXT(EMVEntrySource), TEXT(EMVData),
    TEXT(PinPadSerialNo), TEXT(AcqRefData), TEXT(Zip), TEXT(Address), TEXT(CustomerCode),
    TEXT(OperatorID), TEXT(EncryptedKey), TEXT(FSAVision), TEXT(StateCode), TEXT(FallBackReason),
    INT(OrigTranCode), INT(CheckKeyed), FLAG(Track2Given), FLAG(CVVValid), FLAG(PartialAuth),
    FLAG(RecordNoGiven), FLAG(RecordNoRequested), FLAG(Encrypted), FLAG(ZipGiven), FLAG(TaxGiven),
    FLAG(Contactless), FLAG(Keyed), FLAG(DuplicateOverride),
};
#undef TEXT
#undef FLAG
#undef INT

// One row of the parser table: a request, the parameters to parse it with, and the outcome
// expected.
struct ParseCase {
  const char* label;
  Items items;
  Params params;
  int error;          // m_ErrorCode: 1003 for an accepted request
  int code;           // m_TranCode: 0 for a rejected one
  // The expected m_TranCodeName, "INVALID" on every rejected row; it follows the tran code, as
  // EveryPrefixParsesConsistently checks through GetTranCodeName.
  const char* name;
  // The expected m_Family; rejected transaction rows expect kNone, while rejected admin rows with
  // a known TStream but a bad TranCode or batch item still expect 5.
  int family;
  // Only the members listed are checked, so a row names just what its label is about and leaves
  // the others unchecked.
  std::map<std::string, std::string> members;
};

// The same value as kParseErrInvalidCommandFormat, which the header says a successful parse also
// leaves; the control-byte rows expect 1003 with code 0, so only the code tells acceptance from
// that refusal.
constexpr int kOk = 1003;
constexpr int kNone = 10;  // TranFamily of a record no parser accepted

// Each row gives a label, the items, the parameters, the expected m_ErrorCode, m_TranCode, name
// and family, and some members as text. Labels saying "before" pin the order of checks: the
// request holds two faults and the row expects the earlier one, as "InvoiceNo missing before
// EncryptedFormat" expects 4022 though EncryptedFormat=X is also bad. Amounts come out as digits:
// Purchase=10.00 gives "1000", and "gratuity added" expects Authorize "1150", 10.00 plus Gratuity
// 1.50.
const ParseCase kCases[] = {
    // Common items, in the order they are checked.
    {"no ClientID is the first fault", {"TStream=Bogus", "PartialAuth=Allow"}, {}, 4201, 0, "INVALID", kNone,
     {{"ClientID", ""}, {"LaneNumber", ""}, {"PartialAuth", "1"}}},
    {"bad LaneID before TStream", {"ClientID=5", "LaneID=123456789"}, {}, 100227, 0, "INVALID", kNone, {}},
    {"LaneID not digits", Credit({"LaneID=12a"}), {}, 100227, 0, "INVALID", kNone, {}},
    {"TStream missing before MerchantID", {"ClientID=5"}, {}, 4019, 0, "INVALID", kNone, {}},
    {"TStream unknown", Credit({"TStream=transaction"}), {}, 100221, 0, "INVALID", kNone, {}},
    {"MerchantID missing", Credit({"-MerchantID"}), {}, 4018, 0, "INVALID", kNone, {}},
    {"MerchantID of 17", Credit({"MerchantID=12345678901234567"}), {}, 100220, 0, "INVALID", kNone, {}},
    {"TranType missing before RecordNo", Credit({"-TranType", "RecordNo=tok"}), {}, 100201, 0,
     "INVALID", kNone, {}},
    {"TranType unknown", Credit({"TranType=CheckAuth"}), {}, 100201, 0, "INVALID", kNone, {}},
    {"RecordNo without Frequency", Credit({"RecordNo=tok"}), {}, 100257, 0, "INVALID", kNone, {}},
    {"Frequency without RecordNo", Credit({"Frequency=OneTime"}), {}, 100256, 0, "INVALID", kNone, {}},
    {"Frequency unknown", Credit({"RecordNo=tok", "Frequency=Daily"}), {}, 100256, 0, "INVALID", kNone, {}},
    {"admin RecordNo without Frequency", Admin({"RecordNo=tok"}), {}, 100257, 0, "INVALID", kNone, {}},
    {"InvoiceNo missing before EncryptedFormat", Credit({"-InvoiceNo", "EncryptedFormat=X"}), {}, 4022,
     0, "INVALID", kNone, {}},
    {"RefNo missing", Credit({"-RefNo"}), {}, 4023, 0, "INVALID", kNone, {}},
    {"EncryptedFormat unknown", Credit({"EncryptedFormat=DES"}), {}, 100252, 0, "INVALID", kNone, {}},
    {"EncryptedBlock missing", Credit({"EncryptedFormat=Elavon3DES", "EncryptedKey=K"}), {}, 100254, 0,
     "INVALID", kNone, {}},
    {"EncryptedKey missing", Credit({"EncryptedFormat=Elavon3DES", "EncryptedBlock=B"}), {}, 100255, 0,
     "INVALID", kNone, {}},
    {"EMV while EMV SUPPORT is 0", EmvCredit({}), {.emvSupport = "0"}, 4301, 0, "INVALID", kNone, {}},
    {"EMV while EMV SUPPORT is empty", EmvDebit({}), {.emvSupport = ""}, 4301, 0, "INVALID", kNone, {}},
    {"EMV while EMV SUPPORT is absent", EmvCredit({}), {.emvSupport = "absent"}, 4301, 0, "INVALID",
     kNone, {}},
    {"EMVEntrySource missing", EmvCredit({"-EMVEntrySource"}), {}, 100258, 0, "INVALID", kNone, {}},
    // What lanes send: accented letters (Latin-1 or UTF-8) in any item, white space
    // that a reader or keyboard leaves around the card text of credit, control bytes
    // in texts that never reach the host message. Each gets the answer of its items.
    {"accented letter in Memo and Name", Credit({"Memo=Caf\xE9", "Name=Jos\xC3\xA9"}), {}, kOk, 1, "Sale", 0,
     {{"Memo", "Caf\xE9"}}},
    {"accented CustomerCode (Latin-1)", Credit({"Tax=1.00", "CustomerCode=PO-M\xFCller-7"}), {}, kOk, 1, "Sale", 0,
     {{"CustomerCode", "PO-M\xFCller-7"}, {"TaxGiven", "1"}}},
    {"accented CustomerCode (UTF-8)", Credit({"Tax=1.00", "CustomerCode=Bon-\xC3\xA9t\xC3\xA9-42"}), {}, kOk, 1,
     "Sale", 0, {{"CustomerCode", "Bon-\xC3\xA9t\xC3\xA9-42"}}},
    {"CustomerCode keeps its last 17 bytes", Credit({"Tax=1.00", "CustomerCode=Bon de commande \xC3\xA9"}), {},
     kOk, 1, "Sale", 0, {{"CustomerCode", "on de commande \xC3\xA9"}}},
    {"accented InvoiceNo and RefNo", Credit({"InvoiceNo=Fa\xE7" "ade-12", "RefNo=R\xC3\xA9" "f_7"}), {}, kOk, 1,
     "Sale", 0, {{"InvoiceNo", "Fa\xE7" "ade-12"}, {"RefNo", "R\xC3\xA9" "f 7"}}},
    {"accented DriversLicense", Check({"DriversLicense=\xC9" "1234567", "StateCode=QC", "PhoneNo=5551234567"}),
     {.eCheck = "2"}, kOk, 44, "Sale", 8, {}},
    {"reader's CR after the track", Credit({"Track2=4111111111111111=2512101\r"}), {}, kOk, 1, "Sale", 0,
     {{"AcctNo", "4111111111111111"}, {"ExpDate", "1225"}, {"HostCardData", "4111111111111111=2512101"}}},
    {"reader's CR LF after the track, a blank before it", Credit({"Track2= 4111111111111111=2512101\r\n"}), {},
     kOk, 1, "Sale", 0, {{"HostCardData", "4111111111111111=2512101"}}},
    {"tab before and CR after a keyed account", Keyed({"AcctNo=\t4111111111111111\r"}), {}, kOk, 1, "Sale", 0,
     {{"AcctNo", "4111111111111111"}, {"HostCardData", "4111111111111111=1225"}}},
    {"tab in a Memo", Credit({"Memo=Table 4\tLunch"}), {}, kOk, 1, "Sale", 0, {{"Memo", "Table 4\tLunch"}}},
    {"control bytes in texts the host message never carries",
     Credit({"Memo=a\x02" "b", "Name=\x1B[1m", "OperatorID=op\x7F", "TerminalName=T\x1D" "1",
             "TerminalID=\x03", "Address=1 Main\x1DSt", "CustomerCode=\x03"}),
     {}, kOk, 1, "Sale", 0, {{"Memo", "a\x02" "b"}, {"Address", ""}, {"CustomerCode", ""}}},
    {"control byte in a key: an unknown item", Credit({"Acct\x05No=4111111111111111"}), {}, kOk, 1, "Sale", 0, {}},
    {"junk item without '=' holding a control byte", Credit({"\x02junk"}), {}, kOk, 1, "Sale", 0, {}},
    {"high byte in a card value fails its check digit", Keyed({"AcctNo=41111111\xB1" "1111111"}), {}, 4017, 0,
     "INVALID", kNone, {}},

    // A control byte that the host message would carry (its separators FS, GS and ETX
    // among them) refuses the request with 1003; the faults of the items come first.
    {"DEL at the end of a track", Credit({"Track2=4111111111111111=2512\x7F"}), {}, 1003, 0, "INVALID", kNone, {}},
    {"GS within a track", Credit({"Track2=4111111111111111=25\x1D" "12101"}), {}, 1003, 0, "INVALID", kNone, {}},
    {"CR after a debit track, which is not trimmed", Debit({"Track2=4111111111111111=2512101\r"}), {}, 1003, 0,
     "INVALID", kNone, {}},
    {"ETX in a keyed ExpDate", Keyed({"ExpDate=12\x03" "5"}), {}, 1003, 0, "INVALID", kNone, {}},
    {"ETX in InvoiceNo", Credit({"InvoiceNo=INV\x03" "1"}), {}, 1003, 0, "INVALID", kNone, {}},
    {"GS in RefNo", Credit({"RefNo=R\x1D" "1"}), {}, 1003, 0, "INVALID", kNone, {}},
    {"tab in CustomerCode with Tax", Credit({"Tax=1.00", "CustomerCode=PO\t1"}), {}, 1003, 0, "INVALID", kNone, {}},
    {"GS in Address with Zip", Credit({"Zip=12345", "Address=1 Main\x1DSt"}), {}, 1003, 0, "INVALID", kNone, {}},
    {"ETX in Zip", Credit({"Zip=123\x03" "45"}), {}, 1003, 0, "INVALID", kNone, {}},
    {"ETX in AcqRefData", Credit({"AcqRefData=1|A\x03"}), {}, 1003, 0, "INVALID", kNone, {}},
    {"ETX in a void's AuthCode", Credit({"TranCode=VoidSale", "AuthCode=12\x03" "456"}), {}, 1003, 0, "INVALID",
     kNone, {}},
    {"GS in EMVData", EmvCredit({"EMVData=9F02:\x1D"}), {}, 1003, 0, "INVALID", kNone, {}},
    {"ETX in EncryptedKey", Credit({"EncryptedFormat=Elavon3DES", "EncryptedBlock=BLK", "EncryptedKey=K\x03"}), {},
     1003, 0, "INVALID", kNone, {}},
    {"ETX in EncryptedBlock", Credit({"EncryptedFormat=Elavon3DES", "EncryptedBlock=B\x03K", "EncryptedKey=K"}), {},
     1003, 0, "INVALID", kNone, {}},
    {"ETX in a PINBlock", Debit({"PINBlock=1234567890ABCDE\x03"}), {}, 1003, 0, "INVALID", kNone, {}},
    {"ETX in a DervdKey", Debit({"DervdKey=9876543210ABCDE\x03"}), {}, 1003, 0, "INVALID", kNone, {}},
    {"ETX in an EBT VoucherNo", Ebt({"TranCode=Voucher", "-PINBlock", "AuthCode=123456", "VoucherNo=V\x03"}), {},
     1003, 0, "INVALID", kNone, {}},
    {"ETX in an EBT keyed account", Ebt({"-Track2", "AcctNo=41111111\x03"}), {}, 1003, 0, "INVALID", kNone, {}},
    {"ETX in a stored RecordNo", Credit({"TranCode=SaleByRecordNo", "-Track2", "RecordNo=tok\x03|1225",
                                         "Frequency=OneTime"}),
     {}, 1003, 0, "INVALID", kNone, {}},
    {"ETX in a check's RawTOAD", Check({"MICR=Reader", "RawTOAD=T011\x03"}), {}, 1003, 0, "INVALID", kNone, {}},
    {"ETX in a check's RoutingNo", Check({"RoutingNo=0110\x03"}), {}, 1003, 0, "INVALID", kNone, {}},
    {"ETX in DriversLicense", Check({"DriversLicense=D\x03", "StateCode=NY", "PhoneNo=5551234567"}), {}, 1003, 0,
     "INVALID", kNone, {}},
    {"ETX in PhoneNo", Check({"PhoneNo=555\x03"}), {}, 1003, 0, "INVALID", kNone, {}},
    {"ETX in StateCode", Check({"StateCode=N\x03"}), {}, 1003, 0, "INVALID", kNone, {}},
    {"ETX in BatchNo", Admin({"TranCode=BatchClose", "BatchNo=1\x03", "BatchItemCount=3"}), {}, 1003, 0,
     "INVALID", kNone, {}},
    {"the check digit before a control byte", Keyed({"AcctNo=4111111111111112", "InvoiceNo=\x03"}), {}, 4017, 0,
     "INVALID", kNone, {}},
    {"a missing ClientID before a control byte", Credit({"-ClientID", "InvoiceNo=\x03"}), {}, 4201, 0, "INVALID",
     kNone, {}},

    // Common items of accepted requests.
    {"ClientID A12", Credit({"ClientID=A12"}), {}, kOk, 1, "Sale", 0, {{"ClientID", "1"}, {"LaneNumber", "1"}}},
    {"ClientID 123456", Credit({"ClientID=123456"}), {}, kOk, 1, "Sale", 0,
     {{"ClientID", "123456"}, {"LaneNumber", "3456"}}},
    {"empty ClientID", Credit({"ClientID="}), {}, kOk, 1, "Sale", 0, {{"ClientID", ""}, {"LaneNumber", ""}}},
    {"LaneID of 8", Credit({"LaneID=00000007"}), {}, kOk, 1, "Sale", 0, {{"LaneNumber", "00000007"}}},
    {"texts cut and kept",
     Credit({"MerchantID=1234567890123456", "Memo=a=b", "InvoiceNo=123456789012345678901234567890",
             "RefNo=AB_12", "Name=123456789012345678901234567890XYZ", "OperatorID=123456789012345678901",
             "AcqRefData=x_y", "FallBackReason=chip", "Duplicate=Override", "AccountSource=Keyed",
             "PartialAuth=Allow", "TStream=Transaction"}),
     {}, kOk, 1, "Sale", 0,
     {{"MerchantID", "1234567890123456"}, {"Memo", "a=b"},
      {"InvoiceNo", "6789012345678901234567890"}, {"RefNo", "AB 12"},
      {"Name", "123456789012345678901234567890"}, {"OperatorID", "12345678901234567890"},
      {"AcqRefData", "x y"}, {"FallBackReason", "chip"}, {"DuplicateOverride", "1"}, {"Keyed", "1"},
      {"Contactless", "0"}, {"PartialAuth", "1"}, {"TStreamType", "Transaction"}}},
    {"RefNo keeps its last 16", Credit({"RefNo=12345678901234567890"}), {}, kOk, 1, "Sale", 0,
     {{"RefNo", "5678901234567890"}}},
    {"second Memo wins; Memo without '=' ignored", Credit({"Memo=first", "Memo", "Memo=second"}), {}, kOk, 1,
     "Sale", 0, {{"Memo", "second"}}},
    {"contactless", Credit({"AccountSource=Contactless"}), {}, kOk, 1, "Sale", 0,
     {{"Contactless", "1"}, {"Keyed", "0"}}},
    {"encrypted card data", Credit({"EncryptedFormat=Elavon3DES", "EncryptedBlock=BLK", "EncryptedKey=KEY"}),
     {}, kOk, 1, "Sale", 0, {{"Encrypted", "1"}, {"HostCardData", "BLK"}, {"EncryptedKey", "KEY"}}},

    // Admin and batch.
    {"BatchSummary needs no InvoiceNo, RefNo or TranType", Admin({}), {}, kOk, 18, "BatchSummary", 5,
     {{"TStreamType", "Admin"}, {"ClientID", "0005"}, {"LaneNumber", "0005"}}},
    {"ServerVersion", Admin({"TranCode=ServerVersion"}), {}, kOk, 900, "ServerVersion", 5, {}},
    {"GetCorvaneParms", Admin({"TranCode=GetCorvaneParms"}), {}, kOk, 901, "GetCorvaneParms", 5, {}},
    {"EMVParamDownload", Admin({"TranCode=EMVParamDownload"}), {}, kOk, 63, "EMVParamDownload", 11,
     {{"EMVKeyIndex", "0"}}},
    {"BatchClose with a signed total",
     Admin({"TranCode=BatchClose", "BatchNo=12", "BatchItemCount=3", "NetBatchTotal=-12.34"}), {}, kOk,
     20, "BatchClose", 5,
     {{"BatchNo", "12"}, {"NetBatchTotal", "-12.34"}, {"SignedBatchTotal", "-1234"}}},
    {"BatchClose without a total", Admin({"TranCode=BatchClose", "BatchNo=12", "BatchItemCount=3"}), {},
     kOk, 20, "BatchClose", 5, {{"SignedBatchTotal", ""}}},
    {"admin TranCode missing", Admin({"-TranCode"}), {}, 100219, 0, "INVALID", kNone, {}},
    {"admin TranCode unknown", Admin({"TranCode=Sale"}), {}, 100219, 0, "INVALID", 5, {}},
    {"BatchClose without BatchNo", Admin({"TranCode=BatchClose", "BatchItemCount=3"}), {}, 100222, 0,
     "INVALID", 5, {}},
    {"BatchClose with empty BatchNo", Admin({"TranCode=BatchClose", "BatchNo=", "BatchItemCount=3"}), {},
     100222, 0, "INVALID", 5, {}},
    {"BatchClose without BatchItemCount", Admin({"TranCode=BatchClose", "BatchNo=12"}), {}, 100223, 0,
     "INVALID", 5, {}},

    // Credit.
    {"credit Sale from a track", Credit({}), {}, kOk, 1, "Sale", 0,
     {{"AcctNo", "4111111111111111"}, {"ExpDate", "1225"}, {"CardType", "VISA"}, {"Authorize", "1000"},
      {"Purchase", "1000"}, {"HostCardData", "4111111111111111=2512101"}, {"Track2Given", "1"}}},
    {"keyed credit Sale", Keyed({"AcctNo= 4111111111111111 "}), {}, kOk, 1, "Sale", 0,
     {{"AcctNo", "4111111111111111"}, {"ExpDate", "1225"}, {"Track2Given", "0"},
      {"HostCardData", "4111111111111111=1225"}}},
    {"track without expiry", Credit({"Track2=4111111111111111=2512"}), {}, kOk, 1, "Sale", 0,
     {{"ExpDate", ""}, {"AcctNo", "4111111111111111"}}},
    {"credit TranCode missing", Credit({"-TranCode"}), {}, 100219, 0, "INVALID", kNone, {}},
    {"credit TranCode unknown before card faults", Credit({"TranCode=Voucher", "-Track2"}), {}, 100219, 0,
     "INVALID", kNone, {}},
    {"PreAuth while MERCHANT CATEGORY is 0, before the card", Credit({"TranCode=PreAuth", "-Track2"}),
     {.merchantCategory = "0"}, 4029, 0, "INVALID", kNone, {}},
    {"PreAuthCaptureByRecordNo while MERCHANT CATEGORY is absent",
     Credit({"TranCode=PreAuthCaptureByRecordNo"}), {.merchantCategory = "absent"}, 4029, 0, "INVALID",
     kNone, {}},
    {"PreAuth", Credit({"TranCode=PreAuth", "Authorize=12.00", "Gratuity=1.00"}), {}, kOk, 6, "PreAuth", 0,
     {{"Authorize", "1200"}, {"Purchase", "1000"}, {"Gratuity", "100"}, {"RequestedAuthorize", "1200"}}},
    {"AuthOnly without Authorize", Credit({"TranCode=AuthOnly"}), {}, 100208, 0, "INVALID", kNone, {}},
    {"AuthOnly without Purchase", Credit({"TranCode=AuthOnly", "Authorize=1.00", "-Purchase"}), {}, 100211,
     0, "INVALID", kNone, {}},
    {"PreAuth with bad Gratuity", Credit({"TranCode=PreAuth", "Authorize=1.00", "Gratuity=1"}), {}, 100210,
     0, "INVALID", kNone, {}},
    {"PreAuth with zero Authorize", Credit({"TranCode=PreAuth", "Authorize=0.00"}), {}, 100208, 0,
     "INVALID", kNone, {}},
    {"ZeroAuth needs no amounts", Credit({"TranCode=ZeroAuth", "-Purchase", "Gratuity=bad"}), {}, kOk, 8,
     "ZeroAuth", 0, {{"Authorize", "0"}, {"Purchase", "0"}, {"Gratuity", ""}}},
    {"Balance takes a Purchase of any form", Credit({"TranCode=Balance", "Purchase=abc"}), {}, kOk, 12,
     "Balance", 0, {{"Authorize", "0"}, {"Purchase", "0"}}},
    {"Balance without Purchase", Credit({"TranCode=Balance", "-Purchase"}), {}, 100211, 0, "INVALID", kNone,
     {}},
    {"Balance with bad Gratuity", Credit({"TranCode=Balance", "Gratuity=x"}), {}, 100210, 0, "INVALID",
     kNone, {}},
    {"EMVTimeoutReversal", EmvCredit({"TranCode=EMVTimeoutReversal", "OriginalTranCode=EMVVoiceAuth"}), {},
     kOk, 75, "EMVTimeoutReversal", 0, {{"OrigTranCode", "70"}}},
    {"EMVTimeoutReversal of a ZeroAuth", EmvCredit({"TranCode=EMVTimeoutReversal",
                                                    "OriginalTranCode=EMVZeroAuth"}),
     {}, 100259, 0, "INVALID", kNone, {}},
    {"EMVTimeoutReversal without original", EmvCredit({"TranCode=EMVTimeoutReversal"}), {}, 100259, 0,
     "INVALID", kNone, {}},
    {"credit PINBlock of 15", Credit({"PINBlock=123456789012345", kDervdKey}), {}, 100213, 0, "INVALID",
     kNone, {}},
    {"credit DervdKey missing", Credit({kPin}), {}, 100214, 0, "INVALID", kNone, {}},
    {"DervdKey of 15 after the F's", Credit({kPin, "DervdKey=FF123456789012345"}), {}, 100214, 0,
     "INVALID", kNone, {}},
    {"DervdKey of 21", Credit({kPin, "DervdKey=123456789012345678901"}), {}, 100214, 0, "INVALID", kNone,
     {}},
    {"credit with PIN", Credit({kPin, "DervdKey=12345678901234567890"}), {}, kOk, 1, "Sale", 0,
     {{"PINBlock", "1234567890ABCDEF"}, {"DervdKey", "12345678901234567890"}}},
    {"SaleByRecordNo", Credit({"TranCode=SaleByRecordNo", "-Track2", "RecordNo=tok|1225",
                               "Frequency=OneTime"}),
     {}, kOk, 51, "SaleByRecordNo", 0,
     {{"RecordNo", "tok=1225"}, {"ExpDate", "1225"}, {"HostCardData", "tok=1225"}, {"CardType", "OTHER"},
      {"AcctNo", ""}, {"RecordNoGiven", "1"}}},
    {"record number without '='", Credit({"TranCode=ReturnByRecordNo", "-Track2", "RecordNo=123456789",
                                         "Frequency=Recurring"}),
     {}, kOk, 52, "ReturnByRecordNo", 0, {{"ExpDate", "1234"}, {"RecordNo", "123456789"}}},
    {"SaleByRecordNo with a Track2", Credit({"TranCode=SaleByRecordNo", "RecordNo=tok|1225",
                                             "Frequency=OneTime"}),
     {}, 100212, 0, "INVALID", kNone, {}},
    {"SaleByRecordNo with an AcctNo", Keyed({"TranCode=SaleByRecordNo", "-ExpDate", "RecordNo=tok",
                                             "Frequency=OneTime"}),
     {}, 100204, 0, "INVALID", kNone, {}},
    {"SaleByRecordNo with an ExpDate", Credit({"TranCode=SaleByRecordNo", "-Track2", "ExpDate=1225",
                                               "RecordNo=tok", "Frequency=OneTime"}),
     {}, 100205, 0, "INVALID", kNone, {}},
    {"SaleByRecordNo asking for a record number", Credit({"TranCode=SaleByRecordNo", "-Track2",
                                                          "RecordNo=RecordNumberRequested",
                                                          "Frequency=OneTime"}),
     {}, 100256, 0, "INVALID", kNone, {{"RecordNoRequested", "1"}}},
    {"Sale asking for a record number", Credit({"RecordNo=RecordNumberRequested", "Frequency=Recurring"}),
     {}, kOk, 1, "Sale", 0, {{"RecordNoRequested", "1"}, {"RecordNoGiven", "0"}}},
    {"Track2 of 38", Credit({"Track2=4111111111111111=251210123456789012345"}), {}, 100212, 0, "INVALID",
     kNone, {}},
    {"no card", Credit({"-Track2"}), {}, 100204, 0, "INVALID", kNone, {}},
    {"keyed without ExpDate before the short card", Keyed({"-ExpDate", "AcctNo=4111"}), {}, 100205, 0,
     "INVALID", kNone, {}},
    {"ExpDate of 3", Keyed({"ExpDate=122"}), {}, 100205, 0, "INVALID", kNone, {}},
    {"bad FSA amount before the short card", Keyed({"AcctNo=4111", "FSAPrescription=1"}), {}, 100248, 0,
     "INVALID", kNone, {}},
    {"FSAVision", Credit({"FSAVision=1"}), {}, 100249, 0, "INVALID", kNone, {}},
    {"FSADental", Credit({"FSADental=1-2.00"}), {}, 100250, 0, "INVALID", kNone, {}},
    {"FSAClinical", Credit({"FSAClinical="}), {}, 100251, 0, "INVALID", kNone, {}},
    {"FSASale", Credit({"TranCode=FSASale", "FSAVision=2.50"}), {}, kOk, 10, "FSASale", 0,
     {{"FSAVision", "250"}}},
    {"short card", Keyed({"AcctNo=4111111"}), {}, 100204, 0, "INVALID", kNone, {}},
    {"bad Tax", Credit({"Tax=1-.00"}), {}, 100230, 0, "INVALID", kNone, {}},
    {"Tax and customer code", Credit({"Tax=1.00", "CustomerCode=123456789012345678901"}), {}, kOk, 1, "Sale",
     0, {{"Tax", "100"}, {"TaxGiven", "1"}, {"CustomerCode", "56789012345678901"}}},
    {"customer code needs Tax", Credit({"CustomerCode=C1"}), {}, kOk, 1, "Sale", 0,
     {{"CustomerCode", ""}, {"TaxGiven", "0"}}},
    {"Zip and Address", Credit({"Zip=1234567890", "Address=123456789012345678901234"}), {}, kOk, 1, "Sale",
     0, {{"Zip", "123456789"}, {"ZipGiven", "1"}, {"Address", "12345678901234567890"}}},
    {"Address needs Zip", Credit({"Address=Main"}), {}, kOk, 1, "Sale", 0,
     {{"Address", ""}, {"ZipGiven", "0"}}},
    {"cash back on credit before the Purchase", Credit({"CashBack=5.00", "-Purchase"}), {}, 4041, 0,
     "INVALID", kNone, {}},
    {"bad cash back on credit", Credit({"CashBack=5"}), {}, 100209, 0, "INVALID", kNone, {}},
    {"Sale without Purchase", Credit({"-Purchase"}), {}, 100211, 0, "INVALID", kNone, {}},
    {"Sale with a '-' inside the Purchase", Credit({"Purchase=1-2.00"}), {}, 100211, 0, "INVALID", kNone, {}},
    {"bad Gratuity", Credit({"Gratuity=5-.00"}), {}, 100210, 0, "INVALID", kNone, {}},
    {"Sale of 0.00", Credit({"Purchase=0.00"}), {}, 100208, 0, "INVALID", kNone, {}},
    {"gratuity added, bad Authorize ignored, a leading '-' dropped",
     Credit({"Gratuity=1.50", "Authorize=x", "Purchase=-10.00"}), {}, kOk, 1, "Sale", 0,
     {{"Authorize", "1150"}, {"RequestedAuthorize", ""}}},
    {"check digit before the missing AuthCode", Credit({"TranCode=VoidSale", "Track2=4111111111111112"}), {},
     4017, 0, "INVALID", kNone, {}},
    {"card not accepted", Keyed({"AcctNo=7111111111111111"}), {}, 4040, 0, "INVALID", kNone, {}},
    {"VoidSale without AuthCode", Credit({"TranCode=VoidSale"}), {}, 100206, 0, "INVALID", kNone, {}},
    {"VoidSale with empty RefNo", Credit({"TranCode=VoidSale", "AuthCode=12345678", "RefNo="}), {}, 100207,
     0, "INVALID", kNone, {}},
    {"VoidSale", Credit({"TranCode=VoidSale", "AuthCode=12345678"}), {}, kOk, 3, "VoidSale", 0,
     {{"AuthCode", "123456"}}},
    {"VoidReturn with empty RefNo", Credit({"TranCode=VoidReturn", "RefNo="}), {}, 100207, 0, "INVALID",
     kNone, {}},
    {"Return needs no AuthCode and keeps none", Credit({"TranCode=Return", "AuthCode=999"}), {}, kOk, 2,
     "Return", 0, {{"AuthCode", ""}}},
    {"AMEX with a CVV of 3", Keyed({"AcctNo=378282246310005", "CVVData=123"}), {}, kOk, 1, "Sale", 0,
     {{"CardType", "AMEX"}, {"CVVValid", "0"}, {"CVVData", ""}}},
    {"AMEX with a CVV of 4", Keyed({"AcctNo=378282246310005", "CVVData=1234"}), {}, kOk, 1, "Sale", 0,
     {{"CVVValid", "1"}, {"CVVData", "1234"}}},
    {"VISA with CVV 12a", Credit({"CVVData=12a"}), {}, kOk, 1, "Sale", 0,
     {{"CVVValid", "0"}, {"CVVData", ""}}},
    {"CVV Bypass", Credit({"CVVData=Bypass"}), {}, kOk, 1, "Sale", 0, {{"CVVValid", "1"}, {"CVVData", "Bypass"}}},
    {"Credit TranType carrying EMVSale", Credit({"TranCode=EMVSale"}), {}, kOk, 66, "EMVSale", 0, {}},
    {"EMV credit sale", EmvCredit({"EMVData=9F02", "EMVAppID=A0000000031010", "PinPadSerialNo=PP1"}), {},
     kOk, 66, "EMVSale", 0,
     {{"EMVEntrySource", "ChipRead"}, {"EMVData", "9F02"}, {"PinPadSerialNo", "PP1"}}},
    {"EMV credit chip override needs AuthCode", EmvCredit({"TranCode=EMVChipOverrideSale"}), {}, 100206, 0,
     "INVALID", kNone, {}},
    {"EMV credit offline decline", EmvCredit({"TranCode=EMVOfflineDeclinedSale"}), {}, kOk, 72,
     "EMVOfflineDeclinedSale", 0, {}},

    // Debit.
    {"debit Sale", Debit({}), {}, kOk, 14, "Sale", 1,
     {{"CardType", "DEBIT"}, {"AcctNo", "4111111111111111"}, {"HostCardData", "4111111111111111=2512101"},
      {"PINBlock", "1234567890ABCDEF"}, {"DervdKey", "9876543210ABCDEF"}, {"AccountType", "0"},
      {"Authorize", "1000"}, {"Track2Given", "1"}}},
    {"debit Savings with cash back and gratuity",
     Debit({"Selection=Savings", "CashBack=5.00", "Gratuity=0.50", "PartialAuth=Allow"}), {}, kOk, 14,
     "Sale", 1, {{"AccountType", "2"}, {"Authorize", "1550"}, {"CashBack", "500"}, {"PartialAuth", "1"}}},
    {"debit Checking", Debit({"Selection=Checking"}), {}, kOk, 14, "Sale", 1, {{"AccountType", "1"}}},
    {"debit track without '='", Debit({"Track2=4111111111111111"}), {}, kOk, 14, "Sale", 1,
     {{"AcctNo", ""}, {"HostCardData", "4111111111111111"}}},
    {"debit Return is never partial", Debit({"TranCode=Return", "PartialAuth=Allow"}), {}, kOk, 15,
     "Return", 1, {{"PartialAuth", "0"}}},
    {"debit TranCode missing", Debit({"-TranCode"}), {}, 100219, 0, "INVALID", kNone, {}},
    {"debit PreAuth", Debit({"TranCode=PreAuth"}), {}, 4029, 0, "INVALID", kNone, {}},
    {"debit VoidSale", Debit({"TranCode=VoidSale"}), {}, 100219, 0, "INVALID", kNone, {}},
    {"debit without track", Debit({"-Track2"}), {}, 100212, 0, "INVALID", kNone, {}},
    {"debit track of 7", Debit({"Track2=4111111"}), {}, 100212, 0, "INVALID", kNone, {}},
    {"debit bad Purchase before the missing PIN", Debit({"Purchase=10", "-PINBlock"}), {}, 100211, 0,
     "INVALID", kNone, {}},
    {"debit bad Gratuity", Debit({"Gratuity=1"}), {}, 100210, 0, "INVALID", kNone, {}},
    {"debit bad CashBack", Debit({"CashBack=1"}), {}, 100209, 0, "INVALID", kNone, {}},
    {"debit of 0.00", Debit({"Purchase=0.00"}), {}, 100208, 0, "INVALID", kNone, {}},
    {"debit without PIN", Debit({"-PINBlock"}), {}, 100213, 0, "INVALID", kNone, {}},
    {"debit with bad DervdKey", Debit({"DervdKey=FFFF"}), {}, 100214, 0, "INVALID", kNone, {}},
    {"EMV debit without PIN", EmvDebit({}), {}, kOk, 78, "EMVSale", 1, {{"PINBlock", ""}, {"DervdKey", ""}}},
    {"EMV debit with a bad PIN", EmvDebit({"PINBlock=1"}), {}, 100213, 0, "INVALID", kNone, {}},
    {"EMV debit chip override", EmvDebit({"TranCode=EMVChipOverrideSale", "AuthCode=A1"}), {}, kOk, 74,
     "EMVChipOverrideSale", 1, {{"AuthCode", "A1"}}},
    {"EMV debit chip override without AuthCode", EmvDebit({"TranCode=EMVChipOverrideSale"}), {}, 100206, 0,
     "INVALID", kNone, {}},
    {"EMV debit offline decline", EmvDebit({"TranCode=EMVOfflineDeclinedSale"}), {}, kOk, 72,
     "EMVOfflineDeclinedSale", 1, {}},
    {"EMV debit time-out reversal", EmvDebit({"TranCode=EMVTimeoutReversal",
                                             "OriginalTranCode=EMVChipOverrideSale"}),
     {}, kOk, 76, "EMVTimeoutReversal", 1, {{"OrigTranCode", "74"}}},
    {"EMV debit time-out reversal of a void", EmvDebit({"TranCode=EMVTimeoutReversal",
                                                       "OriginalTranCode=EMVVoidSale"}),
     {}, 100259, 0, "INVALID", kNone, {}},
    {"encrypted debit", Debit({"EncryptedFormat=Elavon3DES", "EncryptedBlock=BLK", "EncryptedKey=KEY"}), {},
     kOk, 14, "Sale", 1, {{"HostCardData", "BLK"}}},

    // EBT.
    {"EBT food stamp sale", Ebt({"PartialAuth=Allow"}), {}, kOk, 30, "Sale", 4,
     {{"AccountType", "3"}, {"CardType", "Foodstamp"}, {"ExpDate", "1225"}, {"AcctNo", "4111111111111111"},
      {"HostCardData", "4111111111111111=2512101"}, {"PartialAuth", "0"}, {"DervdKey", "9876543210ABCDEF"}}},
    {"EBT cash sale with cash back", Ebt({"CardType=Cash", "CashBack=5.00"}), {}, kOk, 32, "Sale", 4,
     {{"AccountType", "4"}, {"Authorize", "1500"}}},
    {"EBT food stamp cash back", Ebt({"CashBack=5.00"}), {}, 100209, 0, "INVALID", kNone, {}},
    {"EBT cash bad cash back", Ebt({"CardType=Cash", "CashBack=5"}), {}, 100209, 0, "INVALID", kNone, {}},
    {"EBT keyed", Ebt({"-Track2", "AcctNo=12345678", "ExpDate=0126"}), {}, kOk, 30, "Sale", 4,
     {{"HostCardData", "12345678=0126"}, {"ExpDate", "0126"}, {"Track2Given", "0"}}},
    {"EBT balance needs no Purchase", Ebt({"TranCode=Balance", "CardType=Cash", "-Purchase"}), {}, kOk, 37,
     "Balance", 4, {{"Authorize", ""}}},
    {"EBT food stamp balance", Ebt({"TranCode=Balance", "-Purchase"}), {}, kOk, 36, "Balance", 4, {}},
    {"EBT return", Ebt({"TranCode=Return"}), {}, kOk, 31, "Return", 4, {}},
    {"EBT voucher needs no PIN", Ebt({"TranCode=Voucher", "-PINBlock", "AuthCode=1234567", "VoucherNo=V9"}),
     {}, kOk, 34, "Voucher", 4, {{"AuthCode", "123456"}, {"VoucherNo", "V9"}, {"PINBlock", ""}}},
    {"EBT voucher without AuthCode", Ebt({"TranCode=Voucher", "VoucherNo=V9"}), {}, 100206, 0, "INVALID",
     kNone, {}},
    {"EBT voucher without VoucherNo", Ebt({"TranCode=Voucher", "AuthCode=1"}), {}, 100229, 0, "INVALID",
     kNone, {}},
    {"EBT TranCode missing before CardType", Ebt({"-TranCode", "-CardType"}), {}, 100219, 0, "INVALID", kNone,
     {}},
    {"EBT without CardType", Ebt({"-CardType"}), {}, 100228, 0, "INVALID", kNone, {}},
    {"EBT CardType unknown", Ebt({"CardType=Debit"}), {}, 100228, 0, "INVALID", kNone, {}},
    {"EBT cash voucher", Ebt({"CardType=Cash", "TranCode=Voucher"}), {}, 100219, 0, "INVALID", kNone, {}},
    {"EBT Track2 of 38", Ebt({"Track2=4111111111111111=251210123456789012345"}), {}, 100212, 0, "INVALID",
     kNone, {}},
    {"EBT without card", Ebt({"-Track2"}), {}, 100204, 0, "INVALID", kNone, {}},
    {"EBT ExpDate of 5", Ebt({"-Track2", "AcctNo=12345678", "ExpDate=01266"}), {}, 100205, 0, "INVALID",
     kNone, {}},
    {"EBT short card", Ebt({"Track2=1234567"}), {}, 100204, 0, "INVALID", kNone, {}},
    {"EBT without Purchase", Ebt({"-Purchase"}), {}, 100211, 0, "INVALID", kNone, {}},
    {"EBT of 0.00", Ebt({"Purchase=0.00"}), {}, 100208, 0, "INVALID", kNone, {}},
    {"EBT without PIN", Ebt({"-PINBlock"}), {}, 100213, 0, "INVALID", kNone, {}},
    {"EBT without DervdKey", Ebt({"-DervdKey"}), {}, 100214, 0, "INVALID", kNone, {}},

    // Electronic checks.
    {"keyed check", Check({"RefNo=AB_12345678901234567"}), {}, kOk, 44, "Sale", 8,
     {{"HostCardData", "T011000015T12345678O1001"}, {"CardType", "PersonalCheck"}, {"CheckKeyed", "1"},
      {"Authorize", "2500"}, {"RefNo", "AB 1234567890123"}, {"Track2Given", "0"}}},
    {"check read by a reader", Check({"MICR=Reader", "RawTOAD=T1T2O3", "StateCode=NY"}), {}, kOk, 44,
     "Sale", 8,
     {{"HostCardData", "T1T2O3"}, {"RawTOAD", "T1T2O3"}, {"CheckKeyed", "0"}, {"Track2Given", "1"},
      {"StateCode", "NY"}}},
    {"check void", Check({"TranCode=VoidSale", "AuthCode=AUTH123"}), {}, kOk, 45, "VoidSale", 8,
     {{"AuthCode", "AUTH12"}}},
    {"check void without AuthCode", Check({"TranCode=VoidSale"}), {}, 100206, 0, "INVALID", kNone, {}},
    {"check TranCode unknown", Check({"TranCode=Return"}), {}, 100219, 0, "INVALID", kNone, {}},
    {"check TranCode missing", Check({"-TranCode"}), {}, 100219, 0, "INVALID", kNone, {}},
    {"check CardType unknown", Check({"CardType=CompanyCheck"}), {}, 100228, 0, "INVALID", kNone, {}},
    {"check without MICR", Check({"-MICR"}), {}, 4028, 0, "INVALID", kNone, {}},
    {"check MICR unknown", Check({"MICR=Scanned"}), {}, 100224, 0, "INVALID", kNone, {}},
    {"check RawTOAD missing", Check({"MICR=Reader"}), {}, 100246, 0, "INVALID", kNone, {}},
    {"check RawTOAD of 81", Check({"MICR=Reader", "RawTOAD=" + std::string(81, 'T')}), {}, 100246, 0,
     "INVALID", kNone, {}},
    {"check RoutingNo missing", Check({"-RoutingNo"}), {}, 100218, 0, "INVALID", kNone, {}},
    {"check AcctNo missing", Check({"-AcctNo"}), {}, 100204, 0, "INVALID", kNone, {}},
    {"check SequenceNo missing", Check({"-SequenceNo"}), {}, 100226, 0, "INVALID", kNone, {}},
    {"ECHECK 2 without DriversLicense", Check({"StateCode=NY", "PhoneNo=5551234"}), {.eCheck = "2"}, 100225,
     0, "INVALID", kNone, {}},
    {"ECHECK 2 without StateCode", Check({"DriversLicense=D1", "PhoneNo=5551234"}), {.eCheck = "2"}, 100215,
     0, "INVALID", kNone, {}},
    {"ECHECK 2 without PhoneNo", Check({"DriversLicense=D1", "StateCode=NY"}), {.eCheck = "2"}, 100245, 0,
     "INVALID", kNone, {}},
    {"ECHECK 2 with identity", Check({"DriversLicense=D1", "StateCode=NY", "PhoneNo=5551234567"}),
     {.eCheck = "2"}, kOk, 44, "Sale", 8, {{"StateCode", "NY"}}},
    {"StateCode of 3", Check({"StateCode=NYC"}), {}, 100215, 0, "INVALID", kNone, {}},
    {"DriversLicense of 17", Check({"DriversLicense=12345678901234567"}), {}, 100225, 0, "INVALID", kNone, {}},
    {"PhoneNo of 11", Check({"PhoneNo=12345678901"}), {}, 100245, 0, "INVALID", kNone, {}},
    {"check without Purchase", Check({"-Purchase"}), {}, 100211, 0, "INVALID", kNone, {}},
    {"check of 0.00", Check({"Purchase=0.00"}), {}, 100208, 0, "INVALID", kNone, {}},
};

// Parses one row's request with a fresh CElavonTran and checks every expected field, so no state
// passes from one row to the next.
void ExpectCase(const ParseCase& c) {
  // All rows run inside one TEST, so the trace adds the row's label to each failure below.
  SCOPED_TRACE(c.label);
  CElavonTran tran;
  // The text is set directly and ParseTStream is called on it, so the request-kind handling of
  // ParseRequest does not take part here.
  tran.m_Request = Join(c.items);
  // The settings are built for each row from its own Params, so an override such as emvSupport "0"
  // reaches that row only.
  const bool accepted = tran.ParseTStream(Settings(c.params));
  // A row's code doubles as the expected outcome: any nonzero code means the parse must return
  // true, and code 0 means it must return false.
  EXPECT_EQ(accepted, c.code != 0);
  EXPECT_EQ(tran.m_ErrorCode, c.error);
  EXPECT_EQ(tran.m_TranCode, c.code);
  EXPECT_EQ(tran.m_TranCodeName, c.name);
  EXPECT_EQ(tran.m_Family, c.family);
  // Only the members a row lists are read, each through its kMembers reader.
  for (const auto& [member, expected] : c.members) {
    const auto reader = kMembers.find(member);
    // An unknown member name is reported and skipped, so the other members of the row are still
    // compared.
    if (reader == kMembers.end()) {
      ADD_FAILURE() << "no reader for member " << member;
      continue;
    }
    // The member name in the message tells which of several listed members differed.
    EXPECT_EQ(reader->second(tran), expected) << "member " << member;
  }
}

TEST(TStreamParserTest, ParserTable) {
  // EXPECT failures do not stop the loop, so one bad row leaves the rest of the table checked.
  for (const ParseCase& c : kCases) ExpectCase(c);
}

// Every error code a parse can leave occurs in the table at least once.
TEST(TStreamParserTest, TableCoversEveryErrorCode) {
  // The list holds 1003 and the codes a row can expect; each must appear as the error of at least
  // one rejected row.
  const int codes[] = {
      1003,   4017,   4018,   4019,   4022,   4023,   4028,   4029,   4040,   4041,   4201,
      4301,   100201, 100204, 100205, 100206, 100207, 100208, 100209, 100210, 100211, 100212,
      100213, 100214, 100215, 100218, 100219, 100220, 100221, 100222, 100223, 100224, 100225,
      100226, 100227, 100228, 100229, 100230, 100245, 100246, 100248, 100249, 100250, 100251,
      100252, 100254, 100255, 100256, 100257, 100258, 100259};
  for (int code : codes) {
    bool found = false;
    // Only rows with code 0 count, so 1003 is found through the control-byte rows, which reject
    // with it, not through the accepted rows that also leave it.
    for (const ParseCase& c : kCases) found = found || (c.code == 0 && c.error == code);
    EXPECT_TRUE(found) << "no rejected row with " << code;
  }
}

// Every prefix of requests of each family parses to a consistent outcome (and, under
// the sanitizers, without reading past any text's end).
TEST(TStreamParserTest, EveryPrefixParsesConsistently) {
  // ECHECK 2 makes the check request need DriversLicense, StateCode and PhoneNo, which it carries,
  // so the full text is one the parse can accept.
  const CParamSettings settings = Settings({.eCheck = "2"});
  // One full request per family, each with the optional items that add extra checks, so that the
  // cuts fall inside as many different items as possible.
  const std::string requests[] = {
      Join(Credit({"Zip=12345", "Address=1 Main", "Tax=1.00", "CustomerCode=C", "CVVData=123"})),
      Join(Credit({"TranCode=SaleByRecordNo", "-Track2", "RecordNo=tok|1225", "Frequency=OneTime"})),
      Join(Debit({"CashBack=1.00"})), Join(EmvDebit({"TranCode=EMVTimeoutReversal",
                                                    "OriginalTranCode=EMVSale"})),
      Join(Ebt({})), Join(Check({"DriversLicense=D", "StateCode=NY", "PhoneNo=1"})),
      Join(Admin({"TranCode=BatchClose", "BatchNo=1", "BatchItemCount=2", "NetBatchTotal=-1.00"})),
  };
  for (const std::string& request : requests) {
    // The length runs from 0 to the full size, so the empty text and the whole request are both
    // parsed, and the cuts fall inside keys, values and separators alike.
    for (std::size_t length = 0; length <= request.size(); ++length) {
      CElavonTran tran;
      // A fresh object for every prefix keeps the result of one cut from affecting the next.
      tran.m_Request = request.substr(0, length);
      const bool accepted = tran.ParseTStream(settings);
      // Whatever the text, acceptance and a nonzero tran code must go together.
      EXPECT_EQ(accepted, tran.m_TranCode != 0) << tran.m_Request;
      // The stored name must always match the name of the stored code, including that of code 0
      // for a refused prefix.
      EXPECT_EQ(tran.m_TranCodeName, CElavonTran::GetTranCodeName(tran.m_TranCode)) << tran.m_Request;
      // Only accepted prefixes are tied to an error code, since a refused one may stop at any of
      // its faults.
      if (accepted) {
        EXPECT_EQ(tran.m_ErrorCode, 1003) << tran.m_Request;
      }
    }
  }
}

// The rows show only the encrypted kind reaching the TStream parse: an accepted one keeps its kind
// with 1003, a refused one turns clear with its fault's code, and cancel and clear keep their kind
// with 1000 although their texts would parse.
TEST(TStreamParserTest, ParseRequestByKind) {
  const CParamSettings settings = Settings({});
  const struct {
    int kind;
    std::string request;
    int kindAfter;
    int error;
  } cases[] = {
      {kRequestKindEncrypted, Join(Credit({})), kRequestKindEncrypted, 1003},
      {kRequestKindEncrypted, Join(Credit({"-ClientID"})), kRequestKindClear, 4201},
      {kRequestKindCancel, Join(Credit({})), kRequestKindCancel, 1000},  // not parsed
      {kRequestKindClear, Join(Credit({})), kRequestKindClear, 1000},
  };
  for (const auto& c : cases) {
    CElavonTran tran;
    // The kind is set before the call because ParseRequest branches on it and may change it.
    tran.m_RequestKind = c.kind;
    tran.m_Request = c.request;
    // The settings are passed explicitly here; the next test calls the overload without them.
    tran.ParseRequest(settings);
    EXPECT_EQ(tran.m_RequestKind, c.kindAfter) << "kind " << c.kind;
    EXPECT_EQ(tran.m_ErrorCode, c.error) << "kind " << c.kind;
  }
}

// Without settings the parse reads the process's store, which holds no parameters
// until they are loaded: EMV SUPPORT then reads 0.
TEST(TStreamParserTest, ParseWithoutSettingsReadsTheStore) {
  // The request is an EMV credit sale, which parses only while EMV SUPPORT reads 1.
  CElavonTran tran;
  tran.m_RequestKind = kRequestKindEncrypted;
  tran.m_Request = Join(EmvCredit({}));
  // No settings are passed, so the parse reads the process's store instead of a built
  // CParamSettings.
  tran.ParseRequest();
  // 4301 shows EMV SUPPORT read as 0, as the comment above the test says of a store with no
  // parameters loaded.
  EXPECT_EQ(tran.m_ErrorCode, 4301);
  // The refused encrypted request turns clear, as in the second row of ParseRequestByKind.
  EXPECT_EQ(tran.m_RequestKind, kRequestKindClear);
}

}  // namespace
