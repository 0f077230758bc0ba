/*
 * Turns the text of a request into the fields of a CElavonTran. CTStreamItems splits the text into
 * name/value items, and ParseTStreamItems reads the common items in a fixed order, then hands off
 * to the credit, debit, check, EBT or EMV parser chosen by TranType. Each refusal stores a parse
 * error code in m_ErrorCode and returns false. Fields read before the failing step stay set on the
 * record. ParseTStream then refuses an accepted request whose host-bound texts hold a control
 * byte, and ParseRequest turns any request left without a tran code into a clear one.
 */
#include "core/tran/tstream_parser.h"

#include <climits>

#include "core/params/param_settings.h"
#include "core/params/param_store.h"
#include "core/tran/elavon_tran.h"
#include "core/tran/tran_codes.h"
#include "core/tran/tran_params.h"
#include "core/tran/tstream_text.h"
#include "core/vocab/text_helpers.h"
#include "core/vocab/vocabulary.h"

using tstream_text::FirstChars;
using tstream_text::IsAllDigits;
using tstream_text::LastChars;

namespace {

// The one item name of the request that the shared vocabulary does not hold.
constexpr std::string_view kItemFallBackReason = "FallBackReason";

// Most text limits below truncate the item. LaneID and MerchantID are refused when they are too
// long.
constexpr std::size_t kMaxLaneIdLength = 8;
constexpr std::size_t kLaneNumberLength = 4;
constexpr std::size_t kMaxMerchantIdLength = 16;
constexpr std::size_t kNameLength = 30;
constexpr std::size_t kOperatorTextLength = 20;  // OperatorID, ShiftID, TerminalName
constexpr std::size_t kMemoLength = 40;
constexpr std::size_t kInvoiceNoLength = 25;
constexpr std::size_t kRefNoLength = 16;
constexpr std::size_t kRecordExpDateLength = 4;

// Builds a copy of text without any character found in drop, keeping the order. For example,
// "-1.25" with ".-+" gives "125".
std::string WithoutChars(const std::string& text, std::string_view drop) {
  std::string kept;
  kept.reserve(text.size());
  for (char c : text) {
    if (drop.find(c) == std::string_view::npos) kept += c;
  }
  return kept;
}

std::string Replaced(std::string text, char from, char to) {
  for (char& c : text) {
    if (c == from) c = to;
  }
  return text;
}

// The '-' of an amount or quantity, when it has one, is its first character.
bool MinusOnlyFirst(const std::string& text) { return text.find('-', 1) == std::string::npos; }

}  // namespace

// ---- CTStreamItems ----

CTStreamItems::CTStreamItems(const std::string& text) {
  // Items are separated by kTStreamItemSeparator, and each is cut at its first '=', so a value may
  // itself hold '='. Items with no '=' are dropped. A name that appears again replaces the value
  // stored earlier in the map's iteration order.
  FieldMap fields;
  SplitToMap(kTStreamItemSeparator, text, fields);
  for (const auto& [number, item] : fields) {
    const std::size_t eq = item.find('=');
    if (eq == std::string::npos) continue;
    m_Items.insert_or_assign(item.substr(0, eq), item.substr(eq + 1));
  }
}

// A missing item and an empty one both read as the empty text. Use Find to tell them apart.
std::string CTStreamItems::Get(std::string_view key) const {
  const std::string* value = Find(key);
  return value != nullptr ? *value : std::string();
}

// The pointer points into m_Items and is valid only while this object lives.
const std::string* CTStreamItems::Find(std::string_view key) const {
  const auto it = m_Items.find(key);
  return it != m_Items.end() ? &it->second : nullptr;
}

namespace {

bool HoldsControlByte(const std::string& text) {
  for (char c : text) {
    // The cast keeps bytes of 0x80 and above from counting as control bytes when char is signed.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return true;
  }
  return false;
}

}  // namespace

bool HostMessageTextHoldsControlByte(const CElavonTran& tran) {
  for (const std::string* text :
       {&tran.m_HostCardData, &tran.m_AcctNo, &tran.m_InvoiceNo, &tran.m_RefNo, &tran.m_CustomerCode, &tran.m_Zip,
        &tran.m_Address, &tran.m_AcqRefData, &tran.m_AuthCode, &tran.m_VoucherNo, &tran.m_DriversLicense,
        &tran.m_PhoneNo, &tran.m_StateCode, &tran.m_PINBlock, &tran.m_DervdKey, &tran.m_EMVData,
        &tran.m_EncryptedKey, &tran.m_BatchNo, &tran.m_LaneNumber}) {
    if (HoldsControlByte(*text)) return true;
  }
  return false;
}

// ---- Text conversions ----

std::string AmountToDigits(const std::string& text) {
  // The sign and decimal point are dropped, so "-1.25" becomes "125". An empty amount becomes "00"
  // and an empty quantity "000".
  return text.empty() ? std::string("00") : WithoutChars(text, ".-+");
}

std::string QuantityToDigits(const std::string& text) {
  return text.empty() ? std::string("000") : WithoutChars(text, ".-+");
}

std::string UnderscoresToSpaces(const std::string& text) { return Replaced(text, '_', ' '); }

std::string SpacesToUnderscores(const std::string& text) { return Replaced(text, ' ', '_'); }

int LeadingDigitsToInt(const std::string& text) {
  const int64_t value = tstream_text::DigitsValue(text);
  // Values above INT_MAX are clamped to INT_MAX instead of wrapping.
  return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

// MinusOnlyFirst searches from index 1, so "-1.00" passes and "1-00" fails. An empty text also
// passes that test.
bool IsTStreamAmount(const std::string& text) { return IsAmountText(text) && MinusOnlyFirst(text); }

bool IsTStreamQuantity(const std::string& text) {
  return IsQuantityText(text) && MinusOnlyFirst(text);
}

// ---- CElavonTran: the request and its common items ----

void CElavonTran::ParseRequest() { ParseRequest(g_ParamStore.GetSettings()); }

void CElavonTran::ParseRequest(const CParamSettings& settings) {
  // Only requests of the encrypted kind are parsed. The switch to the clear kind depends on
  // m_TranCode, not on ParseTStream's result, so a failure that leaves a tran code set keeps the
  // encrypted kind.
  if (m_RequestKind != kRequestKindEncrypted) return;
  ParseTStream(settings);
  if (m_TranCode == kCodeNone) m_RequestKind = kRequestKindClear;
}

bool CElavonTran::ParseTStream() { return ParseTStream(g_ParamStore.GetSettings()); }

bool CElavonTran::ParseTStream(const CParamSettings& settings) {
  // 1. The items.
  m_ErrorCode = kParseErrInvalidCommandFormat;
  // The error code is preset so that a failure path that sets no code of its own still reports
  // invalid format.
  const CTStreamItems items(m_Request);
  if (!ParseTStreamItems(items, settings)) return false;

  // An accepted request whose host message would carry a control byte of its own is
  // refused as one of invalid format.
  if (HostMessageTextHoldsControlByte(*this)) {
    // Resetting the tran code to kCodeNone is what makes ParseRequest switch the record to the
    // clear kind.
    m_TranCode = kCodeNone;
    m_TranCodeName = GetTranCodeName(kCodeNone);
    m_Family = kTranFamilyNone;
    m_ErrorCode = kParseErrInvalidCommandFormat;
    return false;
  }
  return true;
}

bool CElavonTran::ParseTStreamItems(const CTStreamItems& items, const CParamSettings& settings) {
  // stop stores the code and returns false, so every refusal below is a single return.
  const auto stop = [this](int code) {
    m_ErrorCode = code;
    return false;
  };

  // 2. Partial authorisation.
  m_PartialAuth = items.Get(kItemPartialAuth) == kPartialAuthAllow;

  // 3. ClientID and the lane it implies.
  const std::string* clientId = items.Find(kItemClientID);
  // A missing ClientID also clears both fields, so no lane from an earlier parse is kept.
  if (clientId == nullptr) {
    m_LaneNumber.clear();
    m_ClientID.clear();
    return stop(kParseErrClientIdMissing);
  }
  // An all-digit ClientID gives the lane as its last four characters: "12345678" gives lane
  // "5678". Any other ClientID sets both fields to "1".
  if (IsAllDigits(*clientId)) {
    m_ClientID = *clientId;
    m_LaneNumber = LastChars(*clientId, kLaneNumberLength);
  } else {
    m_ClientID = "1";
    m_LaneNumber = "1";
  }

  // 4. LaneID.
  if (const std::string* laneId = items.Find(kItemLaneID)) {
    // LaneID overrides the lane taken from ClientID, but only when it is all digits and at most 8
    // long.
    if (!IsAllDigits(*laneId) || laneId->size() > kMaxLaneIdLength) {
      return stop(kParseErrLaneId);
    }
    m_LaneNumber = *laneId;
  }

  // 5. Fall-back reason and acquirer data.
  if (const std::string* reason = items.Find(kItemFallBackReason)) m_FallBackReason = *reason;
  // Underscores in AcqRefData become spaces here. The reply turns blanks back into underscores.
  if (const std::string* acq = items.Find(kItemAcqRefData)) m_AcqRefData = UnderscoresToSpaces(*acq);

  // 6. TStream type.
  const std::string* streamType = items.Find(kItemTStream);
  if (streamType == nullptr) return stop(kParseErrTStreamMissing);
  // The match is exact, so any other spelling or case of Transaction or Admin is refused.
  if (*streamType != kTStreamTransaction && *streamType != kTStreamAdmin) {
    return stop(kParseErrTStreamType);
  }
  m_TStreamType = *streamType;
  const bool admin = m_TStreamType == kTStreamAdmin;

  // 7. Terminal and card-holder name.
  if (const std::string* terminal = items.Find(kItemTerminalID)) m_TerminalID = *terminal;
  // Name is cut to its first 30 characters rather than refused.
  if (const std::string* name = items.Find(kItemName)) m_Name = FirstChars(*name, kNameLength);

  // 8. MerchantID.
  const std::string* merchant = items.Find(kItemMerchantID);
  if (merchant == nullptr) return stop(kParseErrMerchantIdMissing);
  if (merchant->size() > kMaxMerchantIdLength) return stop(kParseErrMerchantId);
  m_MerchantID = *merchant;

  // 9. Operator texts.
  if (const std::string* v = items.Find(kItemOperatorID)) m_OperatorID = FirstChars(*v, kOperatorTextLength);
  if (const std::string* v = items.Find(kItemShiftID)) m_ShiftID = FirstChars(*v, kOperatorTextLength);
  if (const std::string* v = items.Find(kItemTerminalName)) m_TerminalName = FirstChars(*v, kOperatorTextLength);
  if (const std::string* v = items.Find(kItemMemo)) m_Memo = FirstChars(*v, kMemoLength);

  // 10. Duplicate override and account source.
  m_DuplicateOverride = items.Get(kItemDuplicate) == kDuplicateOverride;
  // m_Contactless is reset on every parse. m_Keyed is only ever set here, so it keeps a true value
  // it already had.
  m_Contactless = false;
  const std::string source = items.Get(kItemAccountSource);
  if (source == kAccountSourceContactless) m_Contactless = true;
  if (source == kAccountSourceKeyed) m_Keyed = true;

  // 11. A transaction names its TranType.
  const std::string* tranType = items.Find(kItemTranType);
  // This check guarantees tranType is non-null for every non-admin path that reaches the family
  // dispatch below.
  if (!admin && tranType == nullptr) return stop(kParseErrTranType);

  // 12. Stored records.
  const std::string* recordNo = items.Find(kItemRecordNo);
  const std::string* frequency = items.Find(kItemFrequency);
  // RecordNo and Frequency must come together. A missing partner gives the error named after the
  // missing item.
  if (recordNo != nullptr && frequency == nullptr) return stop(kParseErrFrequency);
  if (frequency != nullptr && recordNo == nullptr) return stop(kParseErrRecordNo);
  if (recordNo != nullptr) {
    if (*frequency != kFrequencyOneTime && *frequency != kFrequencyRecurring) {
      return stop(kParseErrRecordNo);
    }
    if (*recordNo == kItemRecordNumberRequested) {
      m_RecordNoRequested = true;
    } else {
      m_RecordNoGiven = true;
      // The record's '|' becomes '=', and the expiry date is the first four characters after the
      // first '='. "ABC|1225" stores m_RecordNo "ABC=1225" and m_ExpDate "1225". Without a
      // separator, the expiry is the first four characters of the record.
      const std::string record = Replaced(*recordNo, '|', '=');
      const std::size_t eq = record.find('=');
      m_ExpDate = eq == std::string::npos ? FirstChars(record, kRecordExpDateLength)
                                          : FirstChars(record.substr(eq + 1), kRecordExpDateLength);
      m_RecordNo = record;
    }
  }

  // 13. Admin requests need nothing more.
  if (admin) return ParseAdminRequest(items);

  // 14. Invoice and reference numbers.
  const std::string* invoice = items.Find(kItemInvoiceNo);
  if (invoice == nullptr) return stop(kParseErrInvoiceNoMissing);
  // The last 25 characters are kept, so a 30-character invoice loses its first five.
  m_InvoiceNo = LastChars(*invoice, kInvoiceNoLength);
  const std::string* refNo = items.Find(kItemRefNo);
  if (refNo == nullptr) return stop(kParseErrRefNoMissing);
  // The reference is cut to its last 16 characters before underscores become spaces.
  m_RefNo = UnderscoresToSpaces(LastChars(*refNo, kRefNoLength));

  // 15. Encrypted card data.
  if (const std::string* format = items.Find(kItemEncryptedFormat)) {
    // When a format is named, it must be the Elavon 3DES one, and both the block and the key must
    // be present.
    if (*format != kEncryptedFormatElavon3DES) return stop(kParseErrEncryptedFormat);
    const std::string* block = items.Find(kItemEncryptedBlock);
    if (block == nullptr) return stop(kParseErrEncryptedBlock);
    const std::string* key = items.Find(kItemEncryptedKey);
    if (key == nullptr) return stop(kParseErrEncryptedKey);
    m_EncryptedBlock = *block;
    m_EncryptedKey = *key;
    m_Encrypted = true;
  }

  // 16. The family.
  if (*tranType == kTranTypeCredit) return ParseCreditRequest(items, settings);
  if (*tranType == kTranTypeDebit) return ParseDebitRequest(items);
  if (*tranType == kTranTypeECheck) return ParseCheckRequest(items, settings);
  if (*tranType == kTranTypeEBT) return ParseEBTRequest(items);
  // EMV credit and EMV debit are the only other accepted TranType values.
  if (*tranType != kTranTypeEMVCredit && *tranType != kTranTypeEMVDebit) {
    return stop(kParseErrTranType);
  }

  // 17. EMV, when the merchant supports it.
  if (ReadIntParam(settings, kParmEmvSupport) == 0) return stop(kParseErrEmvNotEnabled);
  if (!ParseEMVFields(items)) return false;
  if (*tranType == kTranTypeEMVCredit) return ParseCreditRequest(items, settings);
  return ParseDebitRequest(items);
}

std::string CElavonTran::GetTranCodeName(int code) { return ::GetTranCodeName(code); }

bool CElavonTran::ReadAmountField(const CTStreamItems& items, std::string_view key,
                                  std::string& output, int errorCode, bool quantity) {
  // A missing item reads as empty, and whether empty is valid is decided by IsAmountText or
  // IsQuantityText. On failure, output is left unchanged.
  const std::string value = items.Get(key);
  const bool valid = quantity ? IsTStreamQuantity(value) : IsTStreamAmount(value);
  if (!valid) {
    m_ErrorCode = errorCode;
    return false;
  }
  output = quantity ? QuantityToDigits(value) : AmountToDigits(value);
  return true;
}
