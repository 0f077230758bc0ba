#include "host/ip/elavon_ssl_client.h"

#include <atomic>

#include "core/log/logger.h"
#include "core/params/param_settings.h"
#include "core/tran/elavon_tran.h"
#include "platform/sync/tick.h"
#include "platform/text/format.h"

namespace tls = platform::tls;
using platform::Format;
using tls::SECURITY_STATUS;

namespace {

std::atomic<uint32_t> g_AnswerTimeoutMs{kElavonAnswerTimeoutMs};

// The error text of an answer whose body is shorter than its Content-Length.
constexpr char kAnswerCutShortText[] = "-Answer cut short";

// The gateway's texts and codes for the shared TLS channel.
const CTlsChannelTexts kElavonTexts = {
    {kTlsInitializeFailed, "InitializeSecurityContext Failed (A) - Status = %d"},
    {kTlsHandshakeIoFailed, "Socket Error %d sending to server (A)"},
    {kTlsSocketErrorCode, "Socket Error %d receiving from server"},
    {kTlsHandshakeIoFailed, "Server disconnected unexpectedly."},
    {kTlsHandshakeIoFailed, "Socket Error %d sending to Server(B)"},
    {kTlsOutOfMemory, "Out of memory in SSL Handshake."},
    {kTlsInitializeFailed, "InitializeSecurityContext Failed(B) - Status = %d"},
    {kTlsQueryFailed, "QueryContextAttributes return Error - %d(SetContextSizes)"},
    {kTlsOutOfMemory, "Out of Memory(SetContextSizes)"},
    {kTlsDataReceiveFailed, "Socket Error %d reading data from Host"},
    {kTlsDataReceiveFailed, "Host unexpectedly disconnected.(ReceiveAndDecrypt)"},
    {kTlsReceiveTimedOut, "Timeout Waiting for Verifiable Packet from Host (ReceiveAndDecrypt)"},
    {kTlsOutOfMemory, "Out of memory (ReceiveAndDecrypt)"},
    {kTlsKeepCode, "Host Signaled End of Session. (ReceiveAndDecrypt)"},
    {kTlsKeepCode, "Error 0x%x returned by DecryptMessage."},
    {kTlsKeepCode, "Error occured during Renegotiate attempt requested by Host."},
    kMaxReceivedBytes,
    {kTlsDataReceiveFailed, "Host sent more than %u bytes.(ReceiveAndDecrypt)"},
};

}  // namespace

bool VerifySslCertificateWanted(const CParamSettings& settings) {
  return settings.GetParams().GetParamValue(kParmVerifySslCertificate) == "Y";
}

uint32_t ElavonAnswerTimeoutMs() { return g_AnswerTimeoutMs.load(); }

ScopedElavonAnswerTimeout::ScopedElavonAnswerTimeout(uint32_t ms) : m_Previous(g_AnswerTimeoutMs.exchange(ms)) {}

ScopedElavonAnswerTimeout::~ScopedElavonAnswerTimeout() { g_AnswerTimeoutMs.store(m_Previous); }

CElavonSslClient::CElavonSslClient(tls::PSecurityFunctionTableA functionTable, tls::CredHandle* credentials,
                                   bool verifyCertificate)
    : m_VerifyCertificate(verifyCertificate), m_Channel(this, functionTable, credentials, kElavonTexts) {}

CElavonSslClient::~CElavonSslClient() { Disconnect(); }

// ---- Connect and close ----

bool CElavonSslClient::Connect(const std::string& host, int port, int timeoutMs) {
  m_SessionResumed = false;
  if (!ConnectToServerByHostName(host, port, timeoutMs > 0 ? static_cast<unsigned>(timeoutMs) : 0)) {
    GetLogger().LogLine("ConnectToServerByHostName - Failed - [%d]%s ", GetLastErrorCode(),
                        GetLastErrorText().c_str());
    GetLogger().LogCause("The Elavon gateway cannot be reached at %s", GetConnectFailureCause().c_str());
    return false;
  }
  m_Host = host;
  // A session is resumed only with the host name and port it was made with, and
  // only when it was accepted under the same setting of the certificate check.
  const bool verify = m_VerifyCertificate;
  m_SessionPeer = Format("%d%s", port, verify ? " checked" : "");
  if (!PerformClientHandshake()) {
    Disconnect();
    GetLogger().LogLine("PerformClientHandshake - Failed - [%d]%s ", GetLastErrorCode(), GetLastErrorText().c_str());
    return false;
  }
  if (!SetContextSizes()) {
    KeepingLastError(*this, [this] { ShutdownTls(); });
    Disconnect();
    GetLogger().LogLine("SetContextSizes - Failed - [%d]%s ", GetLastErrorCode(), GetLastErrorText().c_str());
    return false;
  }
  m_Channel.MarkTlsUp();
  // A resumed session is one whose certificate passed this check when it was made.
  m_SessionResumed = m_Channel.IsSessionResumed();
  if (verify && !m_SessionResumed && !VerifyServerCertificate()) {
    // The reason stays in the last error for the caller; the session is not kept.
    KeepingLastError(*this, [this] {
      m_Channel.SetSessionReuse(false);
      ShutdownTls();
    });
    Disconnect();
    return false;
  }
  m_Channel.SetSessionReuse(true);
  return true;
}

bool CElavonSslClient::Disconnect() {
  m_Channel.End();
  KeepingLastError(*this, [this] { Close(); });
  return true;
}

bool CElavonSslClient::ShutdownTls() { return m_Channel.ShutdownTls(); }

// ---- Handshake ----

bool CElavonSslClient::PerformClientHandshake() {
  std::string extra;
  if (!m_Channel.PerformClientHandshake(m_Host, &extra, m_SessionPeer)) return false;
  if (extra.empty()) return true;
  // Application data that came with the last handshake message answers nothing we
  // asked: its plain text is dropped. Its records are still decrypted (and a record
  // cut short read to its end), because every later record counts on their sequence.
  int count = 0;
  const int drained = m_Channel.ReceiveAndDecrypt(&count, &m_ReceivedText, kHandshakeReadTimeoutMs, extra);
  m_ReceivedText.clear();
  if (drained != kReceiveOk) {
    SetLastErrorCode(kTlsHandshakeIoFailed);
    return false;
  }
  return true;
}

SECURITY_STATUS CElavonSslClient::HandshakeLoop(std::string* extra, bool readFirst, const std::string& initial,
                                                uint32_t readTimeoutMs) {
  return m_Channel.HandshakeLoop(extra, readFirst, initial, readTimeoutMs);
}

bool CElavonSslClient::SetContextSizes() { return m_Channel.SetContextSizes(); }

// ---- Certificate check ----

bool CElavonSslClient::VerifyServerCertificate() { return m_Channel.VerifyServerCertificate(m_Host); }

void CElavonSslClient::GetCertErrorText(tls::DWORD error, std::string* text) { *text = CertErrorText(error); }

// ---- Records ----

bool CElavonSslClient::EncryptAndSend(const char* data, size_t length) { return m_Channel.EncryptAndSend(data, length); }

int CElavonSslClient::ReceiveAndDecrypt(int* count, int timeoutMs) {
  return m_Channel.ReceiveAndDecrypt(count, &m_ReceivedText, timeoutMs > 0 ? static_cast<uint32_t>(timeoutMs) : 0,
                                     std::string());
}

// ---- The HTTP exchange ----

bool CElavonSslClient::BuildHttpRequest(const CElavonTran& tran) {
  if (tran.m_HostRequest.size() < 2) {
    m_RequestText.clear();
    SetLastFailure(kTlsNoRequest, "No Elavon message to send.");
    return false;
  }
  m_RequestText = BuildElavonHttpRequest(tran.m_HostRequest);
  return true;
}

bool CElavonSslClient::Transact(int /*unused*/) { return SendAndReceive(); }

bool CElavonSslClient::SendAndReceive() {
  if (m_RequestText.empty()) {
    SetLastFailure(kTlsNoRequest, "No Elavon message to send.");
    return false;
  }
  if (!EncryptAndSend(m_RequestText)) return false;
  // The request is at the host now: its answer is waited for even while the
  // interface stops, so that it is delivered or reversed rather than dropped.
  platform::Event* const watched = GetAbortEvent();
  SetAbortEvent(nullptr);
  const int received = ReceiveResponse(static_cast<int>(ElavonAnswerTimeoutMs()));
  SetAbortEvent(watched);
  if (received <= 0) return false;
  m_Response.Reset();
  const bool parsed = m_Response.Parse(m_ReceivedText);
  const bool cut_short = parsed && m_Response.IsBodyCutShort();
  if (parsed && m_Response.GetStatusCode() == 200 && !m_Response.GetBody().empty() && !cut_short) return true;
  if (cut_short) {
    // Part of an answer is no answer: the host's decision may be in the part that
    // never came.
    GetLogger().LogLine("%s", ("Answer Cut Short:" + EscapeResponseForLog(m_ReceivedText)).c_str());
    SetLastErrorText(kAnswerCutShortText);
    return false;
  }
  if (!parsed) {
    GetLogger().LogLine("%s", ("Unable to Parse Response:" + EscapeResponseForLog(m_ReceivedText)).c_str());
  } else if (m_Response.GetStatusCode() == 200) {
    GetLogger().LogLine("%s", ("200 Without Payload:" + EscapeResponseForLog(m_ReceivedText)).c_str());
  } else if (m_Response.GetStatusCode() != 500) {
    GetLogger().LogLine("%s", ("Not 200 or 500 Response:" + EscapeResponseForLog(m_ReceivedText)).c_str());
  }
  SetLastErrorText("-" + m_Response.GetReasonText());
  return false;
}

int CElavonSslClient::ReceiveResponse(int timeoutMs) {
  m_ReceivedText.clear();
  long long remaining = timeoutMs;
  uint32_t mark = platform::TickCount();
  while (remaining > 0) {
    int count = 0;
    const int result = ReceiveAndDecrypt(&count, static_cast<int>(remaining));
    if (result == kReceiveTimedOut) return 0;
    if (result == kReceivePeerClosed) return count > 0 ? static_cast<int>(m_ReceivedText.size()) : 0;
    if (result != kReceiveOk) return -1;
    const bool complete = IsResponseComplete();
    const uint32_t now = platform::TickCount();
    remaining -= platform::TickDiff(now, mark);
    mark = now;
    if (complete) return static_cast<int>(m_ReceivedText.size());
  }
  return static_cast<int>(m_ReceivedText.size());
}
