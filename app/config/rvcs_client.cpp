/*
 * Downloads the merchant parameters from the configuration service over the TLS socket base and
 * replaces the parameter store's settings with them. DownloadParameters connects to the primary
 * endpoint or else the secondary, runs ExchangeParameters, sends a final status message and
 * disconnects. ExchangeParameters alternates ReceiveMessage, which collects decrypted records in
 * m_ReceivedMessage until IsMessageComplete holds, with requests built and framed into
 * m_OutgoingMessage and sent by SendPending. Fail records a reason as the last error text, and the
 * store is written only after the echo and parsing checks pass.
 */
#include "app/config/rvcs_client.h"

#include <cctype>
#include <cstdlib>

#include "app/config/date_time.h"
#include "app/config/param_parser.h"
#include "app/config/rvcs_identity.h"
#include "core/crypto/crypto_engine.h"
#include "core/log/log_text.h"
#include "core/log/logger.h"
#include "core/params/param_store.h"
#include "core/vocab/control_chars.h"
#include "core/vocab/text_helpers.h"
#include "core/vocab/version_tag.h"
#include "host/ip/http_response.h"
#include "platform/sync/tick.h"
#include "platform/text/format.h"

namespace {

// The maker's configuration-service endpoints.
constexpr char kDefaultPrimaryHost[] = "rvcs-primary.corvane.com";
constexpr char kDefaultSecondaryHost[] = "rvcs-secondary.corvane.com";
constexpr int kDefaultPort = 443;

constexpr char kPartNumber[] = "5307.42";
// Room for "Content-Length: n\r\n\r\n" in a record of the final message.
constexpr size_t kFrameHeaderRoom = 32;

// A text of four characters or fewer comes back whole; otherwise only its last four, so a tag
// "X5.18" gives "5.18".
std::string LastFour(const std::string& text) { return text.size() <= 4 ? text : text.substr(text.size() - 4); }

}  // namespace

// ---- CRvcsResponse ----

void CRvcsResponse::Reset() {
  m_StatusCode = 0;
  m_Body.clear();
}

// The service's answers are split with the gateway's HTTP splitter, so headers and body are
// separated the same way for both.
int CRvcsResponse::SplitLines(const std::string& raw, std::vector<std::string>* lines, std::string* body) {
  // The service frames its answers as the gateway's HTTP answers are framed.
  return CHttpResponse::SplitLines(raw, lines, body);
}

bool CRvcsResponse::Parse(const std::string& raw) {
  std::vector<std::string> lines;
  std::string body;
  // A message with no header line or with an empty body is refused. Status 200 is set without
  // reading any status line, so it only marks that a message was parsed.
  if (SplitLines(raw, &lines, &body) == 0 || body.empty()) return false;
  m_StatusCode = 200;
  m_Body = body;
  return true;
}

// Only ASCII letters and digits pass unchanged: the b < 0x80 test keeps out high bytes that a
// locale may count as alphanumeric. For example, "\r\n500=X" becomes "%0d%0a500%3dX".
std::string EscapeForLog(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b) && b < 0x80) {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      // "%%" gives a literal '%', and "%02x" gives two lower-case digits, so '|' becomes "%7c".
      out += platform::Format("%%%02x", b);
    }
  }
  return out;
}

CRvcsEndpoint RvcsEndpointFromEnvironment(const char* variable, const std::string& fallbackHost) {
  CRvcsEndpoint endpoint{fallbackHost, kDefaultPort};
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0') return endpoint;
  const std::string text(value);
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    endpoint.host = text;
    return endpoint;
  }
  endpoint.host = text.substr(0, colon);
  const std::string port = text.substr(colon + 1);
  // The five-digit cap keeps the text short before AtoiClamped. The range test below still refuses
  // 65536 to 99999.
  const bool digits = !port.empty() && port.size() <= 5 &&
                      port.find_first_not_of("0123456789") == std::string::npos;
  const int number = digits ? AtoiClamped(port) : 0;
  endpoint.port = number >= 1 && number <= 65535 ? number : kDefaultPort;
  return endpoint;
}

// ---- CRvcsClient ----

CRvcsClient::CRvcsClient(platform::tls::PSecurityFunctionTableA functionTable,
                         platform::tls::PCredHandle credentials, CParamStore* store)
    : CRvcsSslSocket(functionTable, credentials),
      m_Primary(RvcsEndpointFromEnvironment("KVR_RVCS_PRIMARY", kDefaultPrimaryHost)),
      m_Secondary(RvcsEndpointFromEnvironment("KVR_RVCS_SECONDARY", kDefaultSecondaryHost)),
      m_Store(store ? store : &g_ParamStore) {}

CRvcsClient::~CRvcsClient() = default;

void CRvcsClient::SetTimeoutsForTesting(uint32_t connectMs, uint32_t answerBudgetMs) {
  m_ConnectTimeoutMs = connectMs;
  m_AnswerBudgetMs = answerBudgetMs;
}

CRvcsEndpoint CRvcsClient::GetEndpoint(Endpoint which) const {
  return which == Endpoint::kSecondary ? m_Secondary : m_Primary;
}

bool CRvcsClient::ConnectHost(Endpoint which, uint32_t timeoutMs) {
  // The endpoint is cleared first, so a failed connect reports kNone even after an earlier
  // success.
  m_ConnectedEndpoint = Endpoint::kNone;
  const CRvcsEndpoint endpoint = GetEndpoint(which);
  // The parameters in force decide, never those this download may bring.
  SetVerifyCertificate(VerifyServiceCertificateWanted(m_Store->GetSettings()));
  if (!Connect(endpoint.host, endpoint.port, static_cast<int>(timeoutMs))) {
    // A certificate refusal is logged with host and port. Other failures are logged only when the
    // base reports a cause. Either way the result is false, so ConnectAny goes on to the
    // secondary.
    if (IsCertificateRefused()) {
      GetLogger().LogCause("The configuration service at %s:%d is refused: %s", endpoint.host.c_str(), endpoint.port,
                           GetLastErrorText().c_str());
    } else if (!GetConnectFailureCause().empty()) {
      GetLogger().LogCause("The configuration service cannot be reached at %s", GetConnectFailureCause().c_str());
    }
    return false;
  }
  m_ConnectedEndpoint = which;
  return true;
}

bool CRvcsClient::ConnectAny(uint32_t timeoutMs) {
  // The secondary is tried only when the primary fails. After both fail, the last error is the
  // secondary's.
  return ConnectHost(Endpoint::kPrimary, timeoutMs) || ConnectHost(Endpoint::kSecondary, timeoutMs);
}

bool CRvcsClient::DownloadParameters() {
  if (!ConnectAny(m_ConnectTimeoutMs)) {
    GetLogger().LogCause("Parameter download failed: %s", EscapeLineBreaks(GetLastErrorText()).c_str());
    return false;
  }
  const bool exchanged = ExchangeParameters();
  SendFinalMessage(exchanged ? std::string("OK") : GetLastErrorText());
  // The code and text are taken before Disconnect and put back after it, so the download's reason
  // outlives the final send and the disconnect.
  const int code = GetLastErrorCode();
  const std::string text = GetLastErrorText();
  Disconnect();
  SetLastFailure(code, text);
  // The text may hold the service's own (its error, a record's value): escaped as
  // every text from outside is, so that it cannot start a line of the log.
  if (!exchanged) GetLogger().LogCause("Parameter download failed: %s", EscapeLineBreaks(text).c_str());
  return exchanged;
}

// For a text "X" and code 9999 this gives "X 9999".
std::string CRvcsClient::ErrorWithCode() const {
  return platform::Format("%s %d", GetLastErrorText().c_str(), GetLastErrorCode());
}

bool CRvcsClient::Fail(const std::string& text) {
  SetLastErrorText(text);
  return false;
}

// The last error is saved and restored around the send, so a send failure does not replace the
// reason being reported.
void CRvcsClient::SendFinalMessage(const std::string& text) {
  const int code = GetLastErrorCode();
  const std::string reason = GetLastErrorText();
  std::string body = text;
  // The room is the record maximum less the header allowance, or 0 when the maximum is smaller.
  // With a 16384-byte maximum, a body is cut to 16352 bytes. A body cut below 2 characters is
  // refused by FrameMessage and nothing is sent.
  const size_t room = GetMaximumMessage() > kFrameHeaderRoom ? GetMaximumMessage() - kFrameHeaderRoom : 0;
  if (body.size() > room) body.resize(room);
  SendFramed(body);
  SetLastFailure(code, reason);
}

bool CRvcsClient::ExchangeParameters() {
  // Message 1: the service's challenge.
  if (ReceiveMessage() <= 0) {
    // The text is set before SendFinalMessage, because that method restores whatever last error it
    // finds. The service thus hears the reason in place of a request.
    const std::string text = "Wait Message 1 Failed - " + ErrorWithCode();
    SetLastErrorText(text);
    SendFinalMessage(text);
    return false;
  }
  CRvcsResponse response;
  if (!response.Parse(m_ReceivedMessage)) return Fail("Unable to Parse 1 - " + EscapeForLog(m_ReceivedMessage));
  const std::string challenge = response.GetBody();
  // The cap of 512 hex characters bounds the 256-byte buffer below, so the conversion never writes
  // past it.
  if (challenge.size() > kMaxChallengeChars) {
    return Fail(platform::Format("Unable to Parse 1 - Challenge of %zu characters is too long", challenge.size()));
  }

  // Our answer to it: its bytes under session key 3; none for an odd length.
  std::string clientResponse;
  // An odd-length challenge leaves clientResponse empty, and the request carries "CR=" with no
  // value.
  if (challenge.size() % 2 == 0) {
    uint8_t bytes[kMaxChallengeChars / 2];
    const uint32_t count = static_cast<uint32_t>(challenge.size() / 2);
    // Each pair of hex digits becomes one byte, so "0A1B" becomes 0x0A and 0x1B.
    for (uint32_t i = 0; i < count; ++i) bytes[i] = CRequest::HexPairToByte(challenge[2 * i], challenge[2 * i + 1]);
    uint32_t length = count;
    // The bytes are encrypted in place. The length goes in as count and comes back as the
    // encrypted length, within the buffer's capacity.
    if (!g_CryptoEngine.EncryptRc4B(bytes, &length, sizeof bytes)) {
      return Fail("Unable to Encrypt the Challenge Response!");
    }
    clientResponse = CRequest::BytesToHex(bytes, length);
  }

  // Our own challenge, and the echo the service must send back for it.
  uint8_t random[kClientChallengeBytes];
  if (!g_CryptoEngine.GenerateRandom(sizeof random, random)) return Fail("Unable to Generate the Client Challenge!");
  // The hex form of the client challenge is taken before the encryption below overwrites random in
  // place. Taking it after would send the echo as the challenge.
  const std::string clientChallenge = CRequest::BytesToHex(random, sizeof random);
  uint32_t echoLength = sizeof random;
  if (!g_CryptoEngine.EncryptRc4B(random, &echoLength, sizeof random)) {
    return Fail("Unable to Encrypt the Client Challenge!");
  }
  const std::string expectedEcho = CRequest::BytesToHex(random, echoLength);

  if (!BuildParametersRequest(clientChallenge, clientResponse)) return Fail("Unable to Build the Request!");
  if (!SendPending()) return Fail("Send Message 1 Failed - " + ErrorWithCode());

  // Message 2: the parameters.
  if (ReceiveMessage() <= 0) return Fail("Wait Message 2 Failed - " + ErrorWithCode());
  // The response object is reused, so it is cleared before the second message is parsed.
  response.Reset();
  if (!response.Parse(m_ReceivedMessage)) return Fail("Unable to Parse 2 - " + EscapeForLog(m_ReceivedMessage));

  CParamParser parser;
  CParamMap params;
  const bool parsed = parser.Parse(response.GetBody(), m_Store->GetSettings().GetParams(), params);
  // The echo is checked first and compared exactly, so a lower-case echo fails. An answer that
  // fails the echo is refused before its service error or parse result is reported.
  if (parser.GetChallengeEcho() != expectedEcho) return Fail("Parms: Challenge Verification Failed!");
  if (!parser.GetServiceError().empty()) return Fail("Error(RVCS): " + parser.GetServiceError());
  if (!parsed) return Fail("Parameter Parsing Error: " + parser.GetLastError());

  // The new settings hold only the downloaded parameters. Replace is the one write to the store.
  CParamSettings settings;
  settings.SetParams(params);
  if (!m_Store->Replace(settings)) return Fail("Unable to Store Param Settings!");
  return true;
}

bool CRvcsClient::BuildParametersRequest(const std::string& challenge, const std::string& response) {
  std::string body;
  auto add = [&body](const std::string& field) {
    body += field;
    body += kFS;
  };
  // The fields go out in a fixed order, each followed by kFS, so the body also ends with kFS.
  add("REQ=CORV_PARAMETERS");
  add("AVER=" + LastFour(kVersionTag));
  add("CC=" + challenge);
  add("CR=" + response);
  add("DEVID=" + GetDeviceId());
  add(std::string("PART_NO=") + kPartNumber);
  add("MACHINE_ID=" + GetMachineId());
  add("PVER=1");
  add("PHVER=1");
  add("SDT=" + CDateTime().FormatCompact());
  GetLogger().LogText(body);
  return FrameMessage(body);
}

bool CRvcsClient::FrameMessage(const std::string& body) {
  if (body.size() < 2) return false;
  // For example, "OK" becomes "Content-Length: 2\r\n\r\nOK".
  m_OutgoingMessage = platform::Format("Content-Length: %zu\r\n\r\n", body.size()) + body;
  return true;
}

// SendPending runs only after framing succeeds, so a refused body never resends the previous
// outgoing message.
bool CRvcsClient::SendFramed(const std::string& body) { return FrameMessage(body) && SendPending(); }

bool CRvcsClient::SendPending() { return EncryptAndSend(m_OutgoingMessage); }

int CRvcsClient::ReceiveMessage() {
  m_ReceivedMessage.clear();
  // One budget covers every read of this message, and each read gets only what is left of it.
  uint32_t budget = m_AnswerBudgetMs;
  uint32_t mark = platform::TickCount();
  while (budget > 0) {
    int count = 0;
    const int result = ReceiveAndDecrypt(&count, m_ReceivedMessage, static_cast<int>(budget));
    if (result == kReceiveTimedOut) return 0;
    if (result == kReceivePeerClosed) {
      // Only a message that is whole counts, also when the service ends the session.
      return count > 0 && IsMessageComplete() ? static_cast<int>(m_ReceivedMessage.size()) : 0;
    }
    if (result != kReceiveOk) return -1;
    // The size is checked after each read, so an endless message stops at the limit long before
    // the budget runs out.
    if (m_ReceivedMessage.size() > kMaxMessageBytes) {
      SetLastErrorText(platform::Format("Message from server too large (more than %zu bytes)", kMaxMessageBytes));
      return -1;
    }
    const bool complete = IsMessageComplete();
    const uint32_t now = platform::TickCount();
    // TickDiff gives the elapsed time across a wrap of the tick count. With a budget of 400 and a
    // read of 150 ms, 250 remains; a read of 500 ms leaves 0 and ends the loop.
    const uint32_t elapsed = platform::TickDiff(now, mark);
    mark = now;
    budget = elapsed >= budget ? 0 : budget - elapsed;
    // Completeness is tested after the budget update, so the last read's time is charged even when
    // the message is whole.
    if (complete) return static_cast<int>(m_ReceivedMessage.size());
  }
  // The budget ran out in the middle of a message: a part is never taken for it.
  SetLastErrorText("Timeout Waiting for the Complete Message from server");
  return 0;
}

bool CRvcsClient::IsMessageComplete(const std::string& text) {
  int expected = 0;
  std::string line;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r') continue;
    if (c != '\n') {
      line += c;
      continue;
    }
    if (line.empty()) {
      const size_t rest = text.size() - (i + 1);
      // A blank line with no length header before it makes the message complete at once.
      if (expected == 0) return true;
      // For "Content-Length: 2\r\n\r\nOK", 2 bytes follow the blank line's LF, so the message is
      // complete.
      if (expected > 0 && rest == static_cast<size_t>(expected)) return true;
      // Otherwise the scan goes on, and a later blank line in the body is tested the same way.
      continue;
    }
    // 15 is the length of "CONTENT-LENGTH:", compared without regard to case.
    if ((line[0] == 'c' || line[0] == 'C') && line.size() >= 15) {
      bool same = true;
      static constexpr char kName[] = "CONTENT-LENGTH:";
      for (size_t k = 0; k < 15 && same; ++k) {
        same = std::toupper(static_cast<unsigned char>(line[k])) == kName[k];
      }
      // substr(16) skips the name and the one character after its colon, so "Content-Length: 42"
      // gives 42.
      if (same) expected = AtoiClamped(line.size() > 16 ? line.substr(16) : std::string());
    }
    line.clear();
  }
  return false;
}
