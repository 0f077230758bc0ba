/*
 * Builds the human-readable EMV parameter report and writes it to disk. FormatEmvParamReport
 * assembles the text from CenterText, SpaceHexPairs and the section writers in the anonymous
 * namespace. It walks kAssociations in order and, for each one, pulls the matching CA keys and
 * then the matching AID records by exact RID match. CElavonTran::WriteEMVParamReport takes the
 * folder from the reply context, names the file through EmvReportFileName and formats the text
 * with platform::Now(). It then creates the folder and replaces the file whole, logging each
 * failure and returning false. No state is kept between calls.
 */
#include "core/tran/emv_report.h"

#include <exception>
#include <string_view>

#include "core/log/logger.h"
#include "core/tran/elavon_tran.h"
#include "core/tran/emv_params.h"
#include "core/tran/tran_reply.h"
#include "core/vocab/text_helpers.h"
#include "platform/fs/files.h"
#include "platform/sync/tick.h"
#include "platform/text/format.h"

namespace {

// Permission bits passed to ReplaceFile, in octal: read and write for the owner, none for group or
// others; the tests check they survive a rewrite.
constexpr unsigned kEmvReportMode = 0600;

// The width that every centred heading line is padded or cut to.
constexpr int kReportWidth = 40;
// Ends every report line; the text-mode write stores each one as CR CR LF, which the tests expect
// byte for byte.
constexpr char kLineEnd[] = "\r\n";

struct CardAssociation {
  std::string_view title;
  std::string_view rid;
};

// The order here is the order of sections in the report. A key or AID record is listed only when
// its RID string equals one of these rid values exactly, so records of any other RID never appear.
constexpr CardAssociation kAssociations[] = {
    {"CARD ASSOCIATION: VISA", RID_VISA},
    {"CARD ASSOCIATION: MASTERCARD", RID_MASTERCARD},
    {"CARD ASSOCIATION: AMERICAN EXPRESS", RID_AMEX},
    {"CARD ASSOCIATION: DISCOVER", RID_DISCOVER},
    {"CARD ASSOCIATION: JCB", RID_JCB},
};

// Appends the text and one line end; AddLine(out, "") gives the blank separator lines.
void AddLine(std::string& out, const std::string& text) {
  out += text;
  out += kLineEnd;
}

// The first 32 and the last 16 hex characters of the modulus, not the whole key.
void AddKeySection(std::string& out, const CEmvCaKey& key) {
  // SpaceHexPairs is called with lineEnd true, so each of these appends ends its own line.
  out += "RID: " + SpaceHexPairs(key.m_RID, true);
  out += "KEY INDEX: " + SpaceHexPairs(key.m_Index, true);
  AddLine(out, "KEY MODULUS");
  // Two 16-character slices print the first 32 characters as two lines of eight pairs; for a
  // shorter modulus the tests show the second line coming out empty.
  out += SpaceHexPairs(SafeMid(key.m_Modulus, 0, 16), true);
  out += SpaceHexPairs(SafeMid(key.m_Modulus, 16, 16), true);
  AddLine(out, "---");
  const int size = static_cast<int>(key.m_Modulus.size());
  // The start falls back to 0 for a modulus of 16 characters or fewer, so such a modulus is
  // printed whole here again; 64 characters give characters 48 to 63.
  out += SpaceHexPairs(SafeMid(key.m_Modulus, size > 16 ? size - 16 : 0), true);
  out += "KEY EXPONENT: " + SpaceHexPairs(key.m_Exponent, true);
  out += "HASH VALUE: " + SpaceHexPairs(key.m_Check, true);
  AddLine(out, "");
}

// Writes one "label: value" line per AID field in a fixed order, passing the amount fields through
// NormalizeAmountText and copying the others as stored; a blank line closes the section.
void AddParameterSection(std::string& out, const CEmvAidEntry& aid) {
  AddLine(out, "Terminal Capabilities: " + aid.m_TerminalCapabilities);
  AddLine(out, "Additional Capabilities: " + aid.m_AdditionalCapabilities);
  AddLine(out, "Threshold Value RS: " + NormalizeAmountText(aid.m_RSThreshold));
  AddLine(out, "Target Percent RS: " + aid.m_TargetRSPercent);
  AddLine(out, "Maximum Target Percent RS: " + aid.m_MaxTargetRSPercent);
  AddLine(out, "Default DDOL: " + aid.m_DefaultDDOL);
  AddLine(out, "Default TDOL: " + aid.m_DefaultTDOL);
  AddLine(out, "Application ID: " + aid.m_AidList);
  AddLine(out, "Chip Offline Floor Limit: " + NormalizeAmountText(aid.m_FloorLimit));
  AddLine(out, "Fallback Indicator: " + aid.m_FallBackIndicator);
  AddLine(out, "TAC Denial: " + aid.m_TACDenial);
  AddLine(out, "TAC Online: " + aid.m_TACOnline);
  AddLine(out, "TAC Default: " + aid.m_TACDefault);
  AddLine(out, "Ctls Terminal Capabilities: " + aid.m_CtlsTerminalCapabilities);
  AddLine(out, "Ctls Additional Capabilities: " + aid.m_CtlsAdditionalCapabilities);
  AddLine(out, "Ctls Application ID: " + aid.m_CtlsAidList);
  AddLine(out, "Ctls Chip Offline Floor Limit: " + NormalizeAmountText(aid.m_CtlsFloorLimit));
  AddLine(out, "CtlsTranLimit: " + NormalizeAmountText(aid.m_CtlsTranLimit));
  AddLine(out, "CtlsCVMLimit: " + NormalizeAmountText(aid.m_CtlsCVMLimit));
  AddLine(out, "Ctls TAC Denial: " + aid.m_CtlsTACDenial);
  AddLine(out, "Ctls TAC Online: " + aid.m_CtlsTACOnline);
  AddLine(out, "Ctls TAC Default: " + aid.m_CtlsTACDefault);
  AddLine(out, "");
}

// Formats now in local time. If strftime writes nothing (the result would not fit in 32 bytes, or
// is empty), the text is empty rather than undefined.
std::string LocalTimeText(time_t now, const char* format) {
  const struct tm local = platform::LocalTime(now);
  char text[32];
  if (strftime(text, sizeof text, format, &local) == 0) text[0] = '\0';
  return text;
}

// Plain ASCII ranges, so no locale is consulted and every byte of 0x80 or above is rejected.
bool IsFileIdChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

std::string CenterText(const std::string& text, int width, bool lineEnd) {
  const int size = static_cast<int>(text.size());
  // Half the free space, rounded up, goes before the text: width 40 and a 21-character title give
  // 10 blanks before and 9 after. A text at least as wide gets no padding and is cut by the
  // resize.
  const int pad = size < width ? (width - size + 1) / 2 : 0;
  std::string out;
  // A zero or negative width yields only the line end, if one is asked for.
  if (width > 0) {
    out.assign(static_cast<size_t>(pad), ' ');
    out += text;
    out.resize(static_cast<size_t>(width), ' ');
  }
  if (lineEnd) out += kLineEnd;
  return out;
}

std::string SpaceHexPairs(const std::string& text, bool lineEnd) {
  std::string out;
  out.reserve(text.size() + text.size() / 2 + 2);
  for (size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    // A blank follows each odd index, that is, every second character.
    if (i % 2 == 1) out += ' ';
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  if (lineEnd) out += kLineEnd;
  return out;
}

std::string EmvReportFileId(const std::string& id) {
  // Cuts first and then replaces byte by byte, so a multi-byte character becomes several
  // underscores and "../x" becomes "___x".
  std::string out = id.substr(0, kEmvReportIdMaxLength);
  for (char& c : out) {
    if (!IsFileIdChar(static_cast<unsigned char>(c))) c = '_';
  }
  return out;
}

bool IsEmvReportFileName(std::string_view name) {
  constexpr std::string_view kPrefix = "EMVParam_";
  constexpr std::string_view kSuffix = ".log";
  // The name must be strictly longer than prefix plus suffix, so "EMVParam_.log" is rejected; the
  // comparison is case-sensitive.
  return name.size() > kPrefix.size() + kSuffix.size() && name.substr(0, kPrefix.size()) == kPrefix &&
         name.substr(name.size() - kSuffix.size()) == kSuffix;
}

std::string EmvReportFileName(const std::string& merchantId, const std::string& terminalId) {
  return "EMVParam_" + EmvReportFileId(merchantId) + "_" + EmvReportFileId(terminalId) + ".log";
}

std::string FormatEmvParamReport(const std::string& merchantId, const std::string& terminalId,
                                 const CEmvParamTables& tables, time_t now) {
  std::string out = CenterText("EMV PARAMETERS", kReportWidth, true);
  AddLine(out, "");
  AddLine(out, "MERCHANT ID: " + merchantId);
  // The merchant line is always written, the terminal line only for a non-empty id; both ids
  // appear as given, not sanitised.
  if (!terminalId.empty()) AddLine(out, "TERM ID: " + terminalId);
  AddLine(out, "DATE: " + LocalTimeText(now, "%m/%d/%Y") + "  TIME: " +
                   LocalTimeText(now, "%H:%M:%S"));
  // Within an association, all of its keys come before all of its AID records, each in table
  // order.
  for (const CardAssociation& association : kAssociations) {
    AddLine(out, "");
    out += CenterText(std::string(association.title), kReportWidth, true);
    AddLine(out, "");
    for (const CEmvCaKey& key : tables.m_CaKeys) {
      if (key.m_RID == association.rid) AddKeySection(out, key);
    }
    for (const CEmvAidEntry& aid : tables.m_AidEntries) {
      if (aid.m_RID == association.rid) AddParameterSection(out, aid);
    }
  }
  return out;
}

// Uses a default-constructed CReplyContext for its folder and logger.
bool CElavonTran::WriteEMVParamReport() { return WriteEMVParamReport(CReplyContext()); }

bool CElavonTran::WriteEMVParamReport(const CReplyContext& context) {
  // An empty report folder in the context leaves the path relative, PARAM_LOADS alone.
  const std::string folder = context.m_ReportFolder.empty()
                                 ? std::string(kEmvReportFolder)
                                 : context.m_ReportFolder + "/" + kEmvReportFolder;
  // Declared outside the try so the catch can log it; it is still empty if building it threw.
  std::string path;
  try {
    path = folder + "/" + EmvReportFileName(m_MerchantID, m_TerminalID);
    // The text is formatted before the folder is touched, so an exception while formatting leaves
    // the disk as it was.
    const std::string text =
        FormatEmvParamReport(m_MerchantID, m_TerminalID, m_EMVParamTables, platform::Now());
    if (!platform::fs::CreateFolder(folder)) {
      // The message names the folder constant, not the full folder path.
      context.Logger().LogLine("error at CreateVirureday: %d(%s)\n",
                               static_cast<int>(platform::GetLastError()), kEmvReportFolder);
      return false;
    }
    // Opening, writing and closing are one step here; a failure of any of them is
    // logged, and the previous report, if any, stays whole.
    // The report is the merchant's configuration: readable by the owner only.
    if (!platform::fs::ReplaceFile(path, platform::fs::ToTextMode(text), kEmvReportMode)) {
      context.Logger().LogLine("Exception Writing File %d(%s)",
                               static_cast<int>(platform::GetLastError()), path.c_str());
      return false;
    }
  } catch (const std::exception&) {
    context.Logger().LogLine("Exception Writing (%s) File - Unknown", path.c_str());
    return false;
  }
  return true;
}
