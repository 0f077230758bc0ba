// The replies to the server's own commands: ServerVersion, GetCorvaneParms and the EMV
// offline-declined sale.
#include <string>

#include "app/server/client_session.h"
#include "core/params/param_store.h"
#include "core/tran/client_error_codes.h"
#include "core/tran/client_reply.h"
#include "core/tran/emv_params.h"
#include "core/tran/tran_params.h"
#include "core/tran/tran_reply.h"
#include "core/vocab/text_helpers.h"
#include "core/vocab/version_tag.h"

namespace {

// Every reply here is one document: this head, the CmdResponse block, the command's own block,
// then the tail.
constexpr char kDocumentHead[] = "<?xml version=\"1.0\"?>\r\n<RStream>\r\n";
constexpr char kDocumentTail[] = "</RStream>\r\n";
// ServerVersion and OfflineDecline both answer with kServerReplyCode, and only GetCorvaneParams
// uses kParamsReplyCode; the tests read them back as "500000" and "500001" in KVRXReturnCode.
constexpr int kServerReplyCode = 500000;
constexpr int kParamsReplyCode = 500001;
// OfflineDecline takes this many leading characters of the request's EMV application ID as the
// RID, so "A0000000031010" gives "A000000003".
constexpr size_t kRidLength = 10;

// Joins head, a CmdResponse with status "S", the given code and text and the request's user trace
// data, then block and tail; the tests see that status come out as CmdStatus Success.
std::string Document(const CElavonTran& tran, int code, const std::string& text, const std::string& block) {
  CCmdResponse response;  // ResponseOrigin "Server"
  return kDocumentHead + response.FormatCmdResponse(code, "S", text, tran.m_UserTraceData) + block +
         kDocumentTail;
}

// The document encrypted with the request's key block and framed; 4020 in clear (and
// request kind 2) when that fails.
std::string EncryptedReply(CElavonTran& tran, const std::string& document, CCryptoEngine& crypto) {
  // The frame is marked encrypted only on this path; on failure the request kind is set to clear
  // first, so the record shows a clear reply, and the error stream carries status "E" with the
  // same trace data and no command block.
  std::string hex;
  if (tran.EncryptResponse(&hex, document, crypto)) return ClientReplyFrame(hex, true);
  tran.m_RequestKind = kRequestKindClear;
  CCmdResponse response;
  return ClientReplyFrame(
      response.FormatRStream(kErrorCannotEncrypt, "E",
                             "Internal Server Error! Could Not Encrypt Response CALL PROVIDER.",
                             tran.m_UserTraceData, ""),
      false);
}

}  // namespace

std::string CClientSession::ServerVersion(CElavonTran& tran, CCryptoEngine& crypto) {
  const std::string tag = kVersionTag;
  // Keeps the last seven characters, so a ten-character tag yields its last seven, while a tag of
  // seven or fewer is used whole.
  const std::string version = tag.size() > 7 ? tag.substr(tag.size() - 7) : tag;
  const std::string block =
      "\t<ServerVersion>\r\n"
      "\t\t<ProductName>Corvane</ProductName>\r\n"
      "\t\t<ProductClass>Host Based</ProductClass>\r\n"
      "\t\t<Provider>Elavon</Provider>\r\n"
      "\t\t<ProductVersion>" +
      version +
      "</ProductVersion>\r\n"
      "\t</ServerVersion>\r\n";
  // The TextResponse carries the whole tag, whereas ProductVersion carries only its shortened
  // form.
  return EncryptedReply(tran, Document(tran, kServerReplyCode, kVersionTag, block), crypto);
}

std::string CClientSession::GetCorvaneParams(CElavonTran& tran, const CParamSettings& settings,
                                             CCryptoEngine& crypto) {
  // Contactless is always MSDONLY; the payment types follow the EMV support parameter: 1 gives
  // Credit, 2 gives Credit,Debit, and any other value (0, 3 or empty in the tests) gives None.
  std::string block = "\t<GetCorvaneParams>\r\n\t<Contactless>MSDONLY</Contactless>\r\n";
  switch (ReadIntParam(settings, kParmEmvSupport)) {
    case 1:
      block += "\t<PaymentTypes>Credit</PaymentTypes>\r\n";
      break;
    case 2:
      block += "\t<PaymentTypes>Credit,Debit</PaymentTypes>\r\n";
      break;
    default:
      block += "\t<PaymentTypes>None</PaymentTypes>\r\n";
      break;
  }
  block += "\t</GetCorvaneParams>\r\n";
  return EncryptedReply(tran, Document(tran, kParamsReplyCode, "Success", block), crypto);
}

std::string CClientSession::OfflineDecline(CElavonTran& tran, const CParamSettings& settings,
                                           CCryptoEngine& crypto) {
  CEmvAidEntry entry;
  CElavonTran::LoadEMVDefaults(entry, SafeMid(tran.m_EMVAppID, 0, static_cast<int>(kRidLength)),
                               CEmvOptions::FromSettings(settings));
  // Element names paired with pointers into entry, which outlives the loop below; this array's
  // order is the order of the elements in the reply.
  const std::pair<const char*, const std::string*> fields[] = {
      {"EMVParamsRid1", &entry.m_RID},
      {"AidList1", &entry.m_AidList},
      {"FloorLimit1", &entry.m_FloorLimit},
      {"RSThreshold1", &entry.m_RSThreshold},
      {"TargetRSPercent1", &entry.m_TargetRSPercent},
      {"MaxTargetRSPercent1", &entry.m_MaxTargetRSPercent},
      {"FallBackIndicator1", &entry.m_FallBackIndicator},
      {"TACDefault1", &entry.m_TACDefault},
      {"TACDenial1", &entry.m_TACDenial},
      {"TACOnline1", &entry.m_TACOnline},
      {"DefaultDDOL1", &entry.m_DefaultDDOL},
      {"DefaultTDOL1", &entry.m_DefaultTDOL},
      {"TerminalCapabilities1", &entry.m_TerminalCapabilities},
      {"AdditionalCapabilities1", &entry.m_AdditionalCapabilities},
      {"CtlsAidList1", &entry.m_CtlsAidList},
      {"CtlsFloorLimit1", &entry.m_CtlsFloorLimit},
      {"CtlsTranLimit1", &entry.m_CtlsTranLimit},
      {"CtlsCVMLimit1", &entry.m_CtlsCVMLimit},
      {"CtlsTACDefault1", &entry.m_CtlsTACDefault},
      {"CtlsTACDenial1", &entry.m_CtlsTACDenial},
      {"CtlsTACOnline1", &entry.m_CtlsTACOnline},
      {"CtlsTerminalCapabilities1", &entry.m_CtlsTerminalCapabilities},
      {"CtlsAdditionalCapabilities1", &entry.m_CtlsAdditionalCapabilities},
  };
  std::string block = "\t<OfflineDecline>\r\n";
  // The tests show each element preceded by one tab with no line break between elements, so the
  // whole list sits on one line; an RID with no defaults leaves the block with no elements at all.
  for (const auto& [name, value] : fields) block += XmlElement(name, *value, 1, false);
  block += "\t</OfflineDecline>\r\n";
  // Same reply code and version-tag text as ServerVersion.
  return EncryptedReply(tran, Document(tran, kServerReplyCode, kVersionTag, block), crypto);
}
