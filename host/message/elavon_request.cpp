// The Elavon request: frame, header, the Elavon code of each internal code and the
// fields each Elavon code carries.
#include "host/message/elavon_request.h"

#include <string_view>
#include <vector>

#include "core/log/logger.h"
#include "core/params/param_settings.h"
#include "core/params/param_store.h"
#include "core/tran/client_error_codes.h"
#include "core/tran/elavon_tran.h"
#include "core/tran/tran_codes.h"
#include "core/tran/tran_params.h"
#include "core/vocab/text_helpers.h"
#include "core/vocab/vocabulary.h"
#include "host/seq/sequence_file.h"

namespace {

// One step of a message body.
enum class Field {
  // Each enumerator names one Append step of the switch in BuildElavonRequest. The three FID 01
  // forms call the same AppendFid01 with its void and reversal flags set differently.
  k01,          // FID 01, transaction form
  k01Void,      // FID 01, void form
  k01Reversal,  // FID 01, reversal form
  k04,
  k10,
  k11,
  k12,
  k17Fsa,  // FID 17, only for the FSA sales
  k19,
  k40,
  k50Credit,
  k50Debit,
  k51,
  k52,
  k55,
  k59,
  k77,
  k8D,
  k90,
};

// Ties one or more Elavon codes to a single ordered field list, so codes that share a body share a
// row.
struct FieldPlan {
  std::vector<std::string_view> m_Codes;
  std::vector<Field> m_Fields;
};

using F = Field;

// The fields after the header, in order, by Elavon code. A code not listed gets F01.
const std::vector<Field>& FieldsOf(const std::string& elavonCode) {
  // Searched from the top, and the first match wins. Each code appears in one row only, so row
  // order does not change the result, but the order inside a row is the order the fields are
  // written. Code 998 has an empty list, so its body is only the closing fields. 398 and 399 put
  // FID 59 before FID 04, unlike 098 and 099.
  static const std::vector<FieldPlan> kPlans = {
      {{kElavonCode000}, {F::k01, F::k10, F::k11, F::k12, F::k17Fsa, F::k50Credit, F::k51}},
      {{kElavonCode005}, {F::k01, F::k11, F::k12, F::k50Credit, F::k51}},
      {{kElavonCode098, kElavonCode198}, {F::k01Void, F::k04, F::k50Credit, F::k51}},
      {{kElavonCode099}, {F::k01Reversal, F::k04, F::k19, F::k50Credit, F::k51}},
      {{kElavonCode199}, {F::k01Reversal, F::k04, F::k50Credit, F::k51, F::k59}},
      {{kElavonCode006}, {F::k01, F::k11, F::k12, F::k19, F::k50Credit, F::k51}},
      {{kElavonCode001, kElavonCode002}, {F::k01, F::k10, F::k11, F::k50Credit, F::k51}},
      {{kElavonCode004}, {F::k01, F::k51}},
      {{kElavonCode100, kElavonCode120, kElavonCode124, kElavonCode140, kElavonCode141},
       {F::k01, F::k50Debit, F::k51}},
      {{kElavonCode102, kElavonCode122}, {F::k01, F::k50Debit, F::k51, F::k52}},
      {{kElavonCode121, kElavonCode123}, {F::k01, F::k55}},
      {{kElavonCode300, kElavonCode301, kElavonCode302}, {F::k01, F::k40}},
      {{kElavonCode398}, {F::k01Void, F::k59, F::k04}},
      {{kElavonCode399}, {F::k01Reversal, F::k59, F::k04}},
      {{kElavonCode900}, {F::k90}},
      {{kElavonCode998}, {}},
      {{kElavonCode810}, {F::k01, F::k8D}},
      {{kElavonCode803}, {F::k77}},
  };
  // Static, so the returned reference stays valid after the call, as the rows of kPlans do.
  static const std::vector<Field> kDefault = {F::k01};
  for (const FieldPlan& plan : kPlans) {
    for (std::string_view code : plan.m_Codes) {
      // The string_view entries are compared with the std::string by content. An exact
      // three-character match is needed, so any other text falls through to kDefault.
      if (code == elavonCode) return plan.m_Fields;
    }
  }
  return kDefault;
}

// Recognises a stored request whose header already carries one of the three reversal codes, so
// that it can be sent as it is.
bool IsReversalCode(const std::string& code) {
  return code == kElavonCode099 || code == kElavonCode199 || code == kElavonCode399;
}

}  // namespace

// The XOR is folded in an unsigned char, so each byte is combined by its bit pattern whatever the
// signedness of char. The loop starts at the marker, so the STX never counts. With one byte or
// none the loop does not run and the result is 0. For example, STX, '*', ETX gives '*' XOR 0x03.
char ElavonChecksum(std::string_view messageThroughEtx) {
  unsigned char sum = 0;
  for (std::size_t i = kElavonMarkerPos; i < messageThroughEtx.size(); ++i) {
    sum ^= static_cast<unsigned char>(messageThroughEtx[i]);
  }
  return static_cast<char>(sum);
}

void AppendElavonTrailer(std::string& message) {
  // ETX goes on first because the checksum covers it. The checksum is then computed over the whole
  // string, which now ends with the ETX.
  message += kETX;
  message += ElavonChecksum(message);
}

void ReplaceElavonChecksum(std::string& message) {
  // Needs at least a checksum byte and one other. The pop_back removes the old checksum, so the
  // new one is computed over the marker through the ETX and the length stays the same.
  if (message.size() < 2) return;
  message.pop_back();
  message += ElavonChecksum(message);
}

std::string TerminalIdentifier(bool withSuffix, const CParamMap& params) {
  std::string id = "JX4807";
  // ParamTextToInt decides the letter. As the header tests show, 03 still selects M, while an
  // empty or non-numeric value falls to G.
  switch (ParamTextToInt(params.GetParamValue(kParmMerchantCategory))) {
    case 3:
      id += 'M';
      break;
    case 4:
      id += 'I';
      break;
    default:
      id += 'G';
      break;
  }
  // The request header always passes true, which puts a C in the eighth place.
  id += withSuffix ? 'C' : ' ';
  return id;
}

std::string RightAligned(const std::string& value, std::size_t width, char fill) {
  // A longer value keeps its rightmost width characters: a BIN of 12345678 at width 6 becomes
  // 345678, while 1234 becomes 001234.
  if (value.size() >= width) return value.substr(value.size() - width);
  return std::string(width - value.size(), fill) + value;
}

std::string LeftAligned(const std::string& value, std::size_t width, char fill) {
  // A longer value keeps its leftmost width characters. AB12 at width 6 with a blank fill becomes
  // AB12 followed by two blanks.
  if (value.size() >= width) return value.substr(0, width);
  return value + std::string(width - value.size(), fill);
}

// A lookup from internal transaction code to three-character Elavon code. An internal code with no
// case returns an empty string, which BuildElavonRequest treats as a refusal. Only the eCheck sale
// also reads a parameter.
std::string CElavonTran::GetElavonTranCode(int code, const CParamMap& params) {
  std::string_view elavon;
  switch (code) {
    case kCodeCreditSale:
    case kCodeCreditFSASale:
    case kCodeSaleByRecordNo:
    case kCodeFSASaleByRecordNo:
    case kCodeEMVCreditSale:
      elavon = kElavonCode000;
      break;
    case kCodeCreditReturn:
    case kCodeReturnByRecordNo:
    case kCodeEMVCreditReturn:
      elavon = kElavonCode005;
      break;
    case kCodeCreditVoidSale:
    case kCodeCreditVoidReturn:
    case kCodeVoidSaleByRecordNo:
    case kCodeVoidReturnByRecordNo:
    case kCodeEMVCreditVoidSale:
    case kCodeEMVCreditVoidReturn:
    case kCodeEMVCreditChipOverrideSale:
      elavon = kElavonCode098;
      break;
    case kCodeCreditVoiceAuth:
    case kCodeCreditPreAuthCapture:
    case kCodeVoiceAuthByRecordNo:
    case kCodePreAuthCaptureByRecordNo:
    case kCodeEMVCreditVoiceAuth:
      elavon = kElavonCode006;
      break;
    case kCodeCreditPreAuth:
    case kCodeCreditAuthOnly:
    case kCodePreAuthByRecordNo:
    case kCodeAuthOnlyByRecordNo:
      elavon = kElavonCode001;
      break;
    case kCodeCreditZeroAuth:
    case kCodeEMVCreditZeroAuth:
      elavon = kElavonCode002;
      break;
    case kCodeCreditReverseFSASale:
    case kCodeReverseFSASaleByRecordNo:
    case kCodeEMVCreditTimeoutReversal:
      elavon = kElavonCode099;
      break;
    case kCodeCreditBalance:
    case kCodeBalanceByRecordNo:
      elavon = kElavonCode004;
      break;
    case kCodeDebitSale:
    case kCodeEMVDebitSale:
      elavon = kElavonCode100;
      break;
    case kCodeDebitReturn:
    case kCodeEMVDebitReturn:
      elavon = kElavonCode102;
      break;
    case kCodeBatchSummary:
      elavon = kElavonCode998;
      break;
    case kCodeBatchClose:
      elavon = kElavonCode900;
      break;
    case kCodeEBTFoodstampSale:
      elavon = kElavonCode120;
      break;
    case kCodeEBTFoodstampReturn:
      elavon = kElavonCode122;
      break;
    case kCodeEBTCashSale:
      elavon = kElavonCode140;
      break;
    case kCodeEBTVoucher:
      elavon = kElavonCode121;
      break;
    case kCodeEBTVoucherReturn:
      elavon = kElavonCode123;
      break;
    case kCodeEBTFoodstampBalance:
      elavon = kElavonCode124;
      break;
    case kCodeEBTCashBalance:
      elavon = kElavonCode141;
      break;
    case kCodeECheckSale:
      // ECHECK 0, 1 or 2 picks 300, 301 or 302. Any other number leaves elavon empty, so the sale
      // is refused. The tests expect an empty or absent value to give 300.
      switch (ParamTextToInt(params.GetParamValue(kParmECheck))) {
        case 0:
          elavon = kElavonCode300;
          break;
        case 1:
          elavon = kElavonCode301;
          break;
        case 2:
          elavon = kElavonCode302;
          break;
        default:
          break;
      }
      break;
    case kCodeECheckVoidSale:
      elavon = kElavonCode398;
      break;
    case kCodeTokenOnly:
      elavon = kElavonCode810;
      break;
    case kCodeEMVParamDownload:
    case kCodeEMVKeyDownloadNext:
    case 77:  // a further step of the key download, as the host tables list it
      elavon = kElavonCode803;
      break;
    case kCodeEMVDebitChipOverrideSale:
      elavon = kElavonCode198;
      break;
    case kCodeEMVDebitTimeoutReversal:
      elavon = kElavonCode199;
      break;
    default:
      break;
  }
  // A default-constructed string_view becomes an empty string, the no-code result.
  return std::string(elavon);
}

void CElavonTran::GetSequenceAndTerminal(const CParamMap& params, std::string& terminal,
                                         int& sequence, CSequenceFile& sequenceFile, CLogger& logger) {
  // The terminal text is taken as stored; BuildElavonRequest pads or cuts it to 16 characters.
  terminal = params.GetParamValue(kParmMerchantTerminalId);
  std::string messages;
  // Read returns the sequence number to send and fills messages with any text to be logged.
  sequence = sequenceFile.Read(&messages);
  // Logged once the file's lock is released.
  if (!messages.empty()) logger.LogText(messages);
}

std::string CElavonTran::GetTranFamilyName() const {
  // Any family value without a case yields an empty name.
  switch (m_Family) {
    case kTranFamilyCredit:
      return "Credit";
    case kTranFamilyDebit:
      return "Debit";
    case kTranFamilyEcho:
      return "Echo";
    case kTranFamilyCheck:
      return "Check";
    case kTranFamilyEBT:
      return "EBT";
    case kTranFamilyECheck:
      return "ECheck";
    default:
      return std::string();
  }
}

bool CElavonTran::BuildElavonRequest() {
  // Binds the process-wide parameter store, sequence file and logger. The three-argument overload
  // lets the tests supply their own.
  return BuildElavonRequest(g_ParamStore.GetSettings(), g_SequenceFile, GetLogger());
}

bool CElavonTran::BuildElavonRequest(const CParamSettings& settings, CSequenceFile& sequenceFile,
                                     CLogger& logger) {
  // Returns before touching anything, so the record keeps its request, Elavon code and error code.
  if (m_TranCode == kCodeNone) return false;

  // The client session builds the reversal of an undelivered approval before it
  // queues it, and the journal's reversals come built: that message is the one to
  // send. A code 50 not built yet is built now; a refusal sends nothing.
  if (IsReversal() && !m_HostRequest.empty() && m_HostRequest[0] == kSTX &&
      IsReversalCode(SafeMid(m_HostRequest, static_cast<int>(kElavonCodePos),
                             static_cast<int>(kElavonCodeLength)))) {
    return true;
  }
  // The tests expect a reversal that cannot be built to return false and leave the stored request
  // and family as they were.
  if (m_TranCode == kCodeReversal) return BuildReversalRequest(settings, logger);

  // Held in one local map, so every header and field step reads the same values.
  const CParamMap params = settings.GetParams();
  const std::string elavonCode = GetElavonTranCode(m_TranCode, params);
  // Empty when GetElavonTranCode has no mapping, including an eCheck sale with an unusable ECHECK
  // value.
  if (elavonCode.empty()) {
    // Never sent with a short header: the record fails with its own code.
    m_ErrorCode = kErrorGeneralFailure;
    logger.LogLine("Elavon Request not built for %s: TranCode %d (%s) has no Elavon code",
                   m_ClientAddress.c_str(), m_TranCode, m_TranCodeName.c_str());
    return false;
  }

  std::string terminal;
  int sequence = 0;
  // Reached only once the code is known, so a refused record never reads the sequence file.
  GetSequenceAndTerminal(params, terminal, sequence, sequenceFile, logger);

  std::string message;
  // The header is 49 bytes, kElavonHeaderLength. STX, the marker, 00, E, 4029 and the kind letter
  // take 10 bytes, and the code sits at positions 10 to 12. Then come 8 bytes for the terminal
  // identifier, 6 for the BIN, 16 for the terminal id and 6 for the tail.
  message += kSTX;
  message += kElavonMarkerBuilt;
  message += "00";
  message += "E";
  message += "4029";
  // Only 998 and 803 take M; every other code takes A.
  message += (elavonCode == kElavonCode998 || elavonCode == kElavonCode803) ? 'M' : 'A';
  message += elavonCode;
  // An echo record sends its own code but keeps the Elavon code recorded by an earlier build.
  if (m_Family != kTranFamilyEcho) m_ElavonCode = elavonCode;
  message += TerminalIdentifier(true, params);
  message += RightAligned(params.GetParamValue(kParmAssignedBin), 6, '0');
  message += RightAligned(terminal, 16, '0');
  message += "zovade";

  // The switch has a case for every Field value, so each step of the plan appends its FID in plan
  // order.
  for (Field field : FieldsOf(elavonCode)) {
    switch (field) {
      case F::k01:
        AppendFid01(message, params, sequence, false, false, logger);
        break;
      case F::k01Void:
        AppendFid01(message, params, sequence, true, false, logger);
        break;
      case F::k01Reversal:
        AppendFid01(message, params, sequence, false, true, logger);
        break;
      case F::k04:
        AppendFid04(message);
        break;
      case F::k10:
        AppendFid10(message);
        break;
      case F::k11:
        AppendFid11(message);
        break;
      case F::k12:
        AppendFid12(message);
        break;
      case F::k17Fsa:
        // The 000 plan lists FID 17, but it is written only for the two FSA sale codes. Other
        // sales mapped to 000 skip it.
        if (m_TranCode == kCodeCreditFSASale || m_TranCode == kCodeFSASaleByRecordNo) {
          AppendFid17(message);
        }
        break;
      case F::k19:
        // FID 19 is given the Elavon code because its content depends on it. The tests expect the
        // 006 form to carry one more subfield than the 099 form.
        AppendFid19(message, elavonCode);
        break;
      case F::k40:
        AppendFid40(message);
        break;
      case F::k50Credit:
        AppendFid50(message);
        break;
      case F::k50Debit:
        AppendFid50Debit(message);
        break;
      case F::k51:
        AppendFid51(message);
        break;
      case F::k52:
        AppendFid52(message);
        break;
      case F::k55:
        AppendFid55(message);
        break;
      case F::k59:
        AppendFid59(message);
        break;
      case F::k77:
        AppendFid77(message);
        break;
      case F::k8D:
        AppendFid8D(message);
        break;
      case F::k90:
        AppendFid90(message, params);
        break;
    }
  }
  // The closing fields follow every body in the order 16, 06, E1. The tests expect each one to add
  // nothing when its data is empty, so a bare 998 is only header and trailer.
  AppendFid16(message);
  AppendFid06(message);
  AppendFidE1(message);
  // The trailer goes last, since the checksum must cover every field.
  AppendElavonTrailer(message);
  // The stored request is replaced only here; every earlier false return leaves it as it was.
  m_HostRequest = message;
  return true;
}
