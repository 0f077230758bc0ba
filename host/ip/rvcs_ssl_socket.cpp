/*
 * Wraps a TLS channel around the configuration service's socket connection. Connect runs the fixed
 * order: TCP connect, handshake, context sizes, then the optional certificate check, and tears
 * everything down on any failure. Bytes that arrive with the last handshake message are kept in
 * m_PendingInput and handed to the first ReceiveAndDecrypt. All TLS work is delegated to
 * m_Channel, which reports failures using the texts of kRvcsTexts.
 */
#include "host/ip/rvcs_ssl_socket.h"

#include <algorithm>

#include "core/params/param_settings.h"

using namespace platform::tls;

namespace {

// The configuration service's texts for the shared TLS channel: only sending,
// encrypting and closing set codes (the channel's own).
const CTlsChannelTexts kRvcsTexts = {
    {kTlsKeepCode, "InitializeSecurityContext Failed - Status = %d"},
    {kTlsKeepCode, "Socket Error %d sending to server"},
    {kTlsKeepCode, "Socket Error %d receiving from server"},
    {kTlsKeepCode, "Server disconnected unexpectedly."},
    {kTlsKeepCode, "Socket Error %d sending to server(2)"},
    {kTlsKeepCode, "Out of memory in SSL Handshake."},
    {kTlsKeepCode, "InitializeSecurityContext Failed(2) - Status = %d"},
    {kTlsKeepCode, "QueryContextAttributes return Error - %d(SetContextSizes)"},
    {kTlsKeepCode, "Out of Memory(SetContextSizes)"},
    {kTlsKeepCode, "Socket Error %d reading data from server"},
    {kTlsKeepCode, "Server unexpectedly disconnected.(ReceiveAndDecrypt)"},
    {kTlsKeepCode, "Timeout Waiting for Verifiable Packet from server  (ReceiveAndDecrypt)"},
    {kTlsKeepCode, "Out of memory (ReceiveAndDecrypt)"},
    {kTlsKeepCode, "Server Signaled End of Session. (ReceiveAndDecrypt)"},
    {kTlsKeepCode, "Error 0x%x returned by DecryptMessage."},
    {kTlsKeepCode, "Error occured during Renegotiate attempt requested by server."},
    kRvcsMaxMessageBytes,
    {kTlsKeepCode, "Message from server too large (more than %u bytes)"},
};

}  // namespace

bool VerifyServiceCertificateWanted(const CParamSettings& settings) {
  // Only the exact value "N" turns the check off; empty, "n" or any other value leaves it on.
  return settings.GetParams().GetParamValue(kParmVerifySslCertificate) != "N";
}

CRvcsSslSocket::CRvcsSslSocket(PSecurityFunctionTableA functionTable, PCredHandle credentials,
                               bool verifyCertificate)
    : m_VerifyCertificate(verifyCertificate), m_Channel(this, functionTable, credentials, kRvcsTexts) {}

CRvcsSslSocket::~CRvcsSslSocket() { Disconnect(); }

bool CRvcsSslSocket::Connect(const std::string& host, int port, int timeoutMs) {
  // The flag is cleared at the start so that it reports only this attempt.
  m_CertificateRefused = false;
  // A channel left from an earlier connection, or a half-made context, is torn down before
  // reconnecting.
  if (m_Channel.IsTlsUp() || m_Channel.HasContext()) Disconnect();
  // A negative timeout becomes 0 before the conversion to unsigned.
  if (!ConnectToServerByHostName(host, port, static_cast<unsigned>(std::max(timeoutMs, 0)))) return false;
  // The host is recorded before the handshake, because both the handshake and the certificate
  // check use m_Host.
  m_Host = host;
  if (!PerformClientHandshake()) {
    Disconnect();
    return false;
  }
  if (!SetContextSizes()) {
    // ShutdownTls runs under KeepingLastError so that its own errors do not replace the reason
    // already recorded.
    KeepingLastError(*this, [this] { ShutdownTls(); });
    Disconnect();
    return false;
  }
  m_Channel.MarkTlsUp();
  if (m_VerifyCertificate && !VerifyServerCertificate()) {
    // Nothing goes to a service that is not the one it claims to be; the reason
    // stays in the last error.
    KeepingLastError(*this, [this] { ShutdownTls(); });
    Disconnect();
    // This is set after Disconnect, so the caller can tell a refused certificate apart from other
    // failures.
    m_CertificateRefused = true;
    return false;
  }
  return true;
}

bool CRvcsSslSocket::Disconnect() {
  // Pending input is dropped so that bytes from this connection are never read on the next one.
  m_Channel.End();
  m_PendingInput.clear();
  KeepingLastError(*this, [this] { Close(); });
  // This always returns true; a failure from Close does not change the last error.
  return true;
}

bool CRvcsSslSocket::PerformClientHandshake() {
  m_PendingInput.clear();
  std::string extra;
  if (!m_Channel.PerformClientHandshake(m_Host, &extra)) return false;
  // Bytes received past the end of the handshake are kept for the first ReceiveAndDecrypt.
  m_PendingInput = std::move(extra);
  return true;
}

SECURITY_STATUS CRvcsSslSocket::HandshakeLoop(std::string* extra, bool readFirst) {
  // The loop starts with no input of its own and uses the fixed handshake read timeout.
  return m_Channel.HandshakeLoop(extra, readFirst, std::string(), kHandshakeReadTimeoutMs);
}

bool CRvcsSslSocket::SetContextSizes() { return m_Channel.SetContextSizes(); }

bool CRvcsSslSocket::VerifyServerCertificate() { return m_Channel.VerifyServerCertificate(m_Host); }

bool CRvcsSslSocket::ShutdownTls() { return m_Channel.ShutdownTls(); }

bool CRvcsSslSocket::EncryptAndSend(const char* data, int length) {
  // A negative length is sent as 0 bytes.
  return m_Channel.EncryptAndSend(data, static_cast<size_t>(std::max(length, 0)));
}

int CRvcsSslSocket::ReceiveAndDecrypt(int* count, std::string& text, int timeoutMs) {
  // What came with the last handshake message goes first, once.
  const std::string pending = std::move(m_PendingInput);
  // A moved-from string is valid but unspecified, so clearing it ensures the pending bytes are
  // delivered at most once.
  m_PendingInput.clear();
  // A negative timeout becomes 0.
  return m_Channel.ReceiveAndDecrypt(count, &text, static_cast<uint32_t>(std::max(timeoutMs, 0)), pending);
}
