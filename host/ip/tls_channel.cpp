/*
 * Runs the TLS record layer over a CClientSocket through an SSPI function table: the client
 * handshake, stream sizing, an optional check of the server's certificate, one encrypted record
 * per send, and a decrypt loop on receive that also follows a renegotiation the server asks for.
 * PerformClientHandshake creates the context and hands off to HandshakeLoop. The application bytes
 * that loop leaves over are what the caller passes back as ReceiveAndDecrypt's initial input.
 * EncryptAndSend takes data only after SetContextSizes has sized the shared record buffer and
 * m_TlsUp is set. Failures write their text, and a code when the failure entry asks for one, into
 * the socket's last error.
 */
#include "host/ip/tls_channel.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "platform/net/socket.h"
#include "platform/sync/tick.h"
#include "platform/text/format.h"

namespace tls = platform::tls;
namespace net = platform::net;
using platform::Format;
using tls::SECURITY_STATUS;
using tls::SecBuffer;
using tls::SecBufferDesc;

namespace {

// SEQUENCE_DETECT, REPLAY_DETECT, CONFIDENTIALITY, ALLOCATE_MEMORY, EXTENDED_ERROR, STREAM.
constexpr tls::ULONG kContextRequirements = tls::ISC_REQ_SEQUENCE_DETECT | tls::ISC_REQ_REPLAY_DETECT |
                                            tls::ISC_REQ_CONFIDENTIALITY | tls::ISC_REQ_ALLOCATE_MEMORY |
                                            tls::ISC_REQ_EXTENDED_ERROR | tls::ISC_REQ_STREAM;
// Pins the combined request flags, so a change to any flag constant shows at compile time; the
// same value is passed to every InitializeSecurityContextA call, including the close.
static_assert(kContextRequirements == 0xC11C);

// The input buffers of the handshake loop and of the receive operation.
constexpr size_t kIoBufferSize = 0x10000;

// An output token that the security layer allocates; freed when the holder goes,
// whatever path the caller takes.
class OutputToken {
 public:
  // The table must stay valid for the holder's lifetime, because the destructor frees through it.
  explicit OutputToken(tls::PSecurityFunctionTableA table) : m_Table(table) {}
  OutputToken(const OutputToken&) = delete;
  OutputToken& operator=(const OutputToken&) = delete;
  ~OutputToken() {
    // ISC_REQ_ALLOCATE_MEMORY makes the security layer allocate the token, so it must go back
    // through FreeContextBuffer and not through delete.
    if (m_Buffer.pvBuffer != nullptr) m_Table->FreeContextBuffer(m_Buffer.pvBuffer);
  }
  SecBufferDesc* Desc() { return &m_Desc; }
  // A call can leave either field zero without producing a token; both cases count as nothing to
  // send.
  bool Empty() const { return m_Buffer.cbBuffer == 0 || m_Buffer.pvBuffer == nullptr; }
  const char* Data() const { return static_cast<const char*>(m_Buffer.pvBuffer); }
  int Size() const { return static_cast<int>(m_Buffer.cbBuffer); }

 private:
  tls::PSecurityFunctionTableA const m_Table;
  // One SECBUFFER_TOKEN slot, initially empty, which the security layer fills in.
  SecBuffer m_Buffer{0, tls::SECBUFFER_TOKEN, nullptr};
  SecBufferDesc m_Desc{tls::SECBUFFER_VERSION, 1, &m_Buffer};
};

// A receive buffer, or null when there is no memory for one.
std::unique_ptr<uint8_t[]> NewIoBuffer() { return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[kIoBufferSize]); }

// Milliseconds left of timeoutMs since start (0 once used up; never wraps).
uint32_t Remaining(uint32_t start, uint32_t timeoutMs) {
  // Example: start 1000, now 1480, timeoutMs 500 gives 20 ms left; at now 1600, elapsed 600 is at
  // least 500, so the result is 0.
  const uint32_t elapsed = platform::TickDiff(platform::TickCount(), start);
  return elapsed >= timeoutMs ? 0 : timeoutMs - elapsed;
}

}  // namespace

// m_Socket binds to *socket, so that socket must outlive the channel; the texts decide the wording
// and codes of every failure reported.
CTlsChannel::CTlsChannel(CClientSocket* socket, tls::PSecurityFunctionTableA functionTable,
                         tls::CredHandle* credentials, const CTlsChannelTexts& texts)
    : m_Socket(*socket), m_Texts(texts), m_FunctionTable(functionTable), m_CredentialsHandle(credentials) {}

CTlsChannel::~CTlsChannel() {
  // Deletes a context that End did not already clear, so a channel destroyed mid-connection does
  // not leak its context.
  if (m_ContextCreated && m_FunctionTable != nullptr) m_FunctionTable->DeleteSecurityContext(&m_Context);
}

// ---- Failures ----

void CTlsChannel::SetCode(const CTlsFailure& failure, int socketError) {
  // kTlsKeepCode entries set only the text; this is how handshake and receive failures leave the
  // earlier code in place.
  if (failure.m_Code == kTlsKeepCode) return;
  // kTlsSocketErrorCode entries take the code from the caller, for example WSAGetLastError() after
  // a failed read.
  m_Socket.SetLastErrorCode(failure.m_Code == kTlsSocketErrorCode ? socketError : failure.m_Code);
}

void CTlsChannel::Fail(const CTlsFailure& failure) {
  // No value is given, so a kTlsSocketErrorCode entry stores 0 as the code.
  SetCode(failure, 0);
  m_Socket.SetLastErrorText(failure.m_Text);
}

void CTlsChannel::Fail(const CTlsFailure& failure, int value) {
  SetCode(failure, value);
  // The same value both picks the code for socket-error entries and fills the entry's format, for
  // example a status or a socket error number.
  m_Socket.SetLastErrorText(Format(failure.m_Text, value));
}

void CTlsChannel::FailUnsigned(const CTlsFailure& failure, unsigned value) {
  // For statuses that are printed as unsigned, such as the decrypt failure's hex status.
  SetCode(failure, static_cast<int>(value));
  m_Socket.SetLastErrorText(Format(failure.m_Text, value));
}

// ---- Close ----

bool CTlsChannel::ShutdownTls() {
  // Cleared before any step can fail, so End never sends a second close_notify after a
  // half-finished close.
  m_TlsUp = false;  // whatever happens below, no second close_notify
  if (!m_ContextCreated || m_FunctionTable == nullptr) return false;
  tls::DWORD type = tls::SCHANNEL_SHUTDOWN;
  SecBuffer control{sizeof type, tls::SECBUFFER_TOKEN, &type};
  SecBufferDesc control_desc{tls::SECBUFFER_VERSION, 1, &control};
  // Marks the context as shutting down; the next InitializeSecurityContextA call then produces the
  // close_notify token instead of a handshake token.
  if (tls::FAILED(m_FunctionTable->ApplyControlToken(&m_Context, &control_desc))) {
    m_Socket.SetLastErrorCode(kTlsControlTokenFailed);
    return false;
  }
  OutputToken token(m_FunctionTable);
  tls::ULONG attributes = 0;
  const SECURITY_STATUS status =
      m_FunctionTable->InitializeSecurityContextA(m_CredentialsHandle, &m_Context, nullptr, kContextRequirements, 0,
                                                  tls::SECURITY_NATIVE_DREP, nullptr, 0, nullptr, token.Desc(),
                                                  &attributes, nullptr);
  if (tls::FAILED(status)) {
    m_Socket.SetLastErrorCode(kTlsInitializeFailed);
    return false;
  }
  // No token to send counts as a successful close; otherwise success means the socket accepted at
  // least one byte of it.
  return token.Empty() || m_Socket.Send(token.Data(), token.Size()) > 0;
}

void CTlsChannel::End() {
  // The close is best effort: any code or text set by ShutdownTls is discarded, so the caller
  // still sees the failure that led to the disconnect.
  KeepingLastError(m_Socket, [this] {
    if (m_TlsUp) ShutdownTls();
    if (m_ContextCreated) {
      m_FunctionTable->DeleteSecurityContext(&m_Context);
      // Resets the handle so that neither the destructor nor a later End deletes the same context
      // twice; a later connect starts from a fresh handle.
      m_Context = tls::CtxtHandle{};
      m_ContextCreated = false;
    }
  });
}

// ---- Handshake ----

bool CTlsChannel::PerformClientHandshake(const std::string& targetName, std::string* extra,
                                         const std::string& sessionPeer) {
  // Cleared first, so a failed handshake never leaves an earlier connection's data behind for the
  // next receive.
  extra->clear();
  if (m_FunctionTable == nullptr || m_CredentialsHandle == nullptr) {
    Fail(m_Texts.m_FirstCallFailed, tls::SEC_E_INVALID_HANDLE);
    return false;
  }
  OutputToken token(m_FunctionTable);
  tls::ULONG attributes = 0;
  tls::TimeStamp expiry{};
  std::string peer = sessionPeer;
  // A non-empty session peer is passed as a SECBUFFER_SESSION_PEER input. It points into the local
  // copy, because the buffer takes a non-const pointer.
  SecBuffer named{static_cast<tls::ULONG>(peer.size()), tls::SECBUFFER_SESSION_PEER, peer.data()};
  SecBufferDesc named_desc{tls::SECBUFFER_VERSION, 1, &named};
  const SECURITY_STATUS status = m_FunctionTable->InitializeSecurityContextA(
      m_CredentialsHandle, nullptr, targetName.c_str(), kContextRequirements, 0, tls::SECURITY_NATIVE_DREP,
      peer.empty() ? nullptr : &named_desc, 0, &m_Context, token.Desc(), &attributes, &expiry);
  // A first call that does not ask to continue, SEC_E_OK included, fails with its status in the
  // text, and no context is recorded.
  if (status != tls::SEC_I_CONTINUE_NEEDED) {
    Fail(m_Texts.m_FirstCallFailed, status);
    return false;
  }
  // The context exists from here on, whether the first token goes out or not.
  m_ContextCreated = true;
  // An empty first token goes nowhere, and the loop starts by reading the server's reply.
  if (!token.Empty() && m_Socket.Send(token.Data(), token.Size()) <= 0) {
    Fail(m_Texts.m_FirstTokenNotSent, net::WSAGetLastError());
    return false;
  }
  // readFirst is true because the server must answer the ClientHello before there is anything to
  // process.
  return HandshakeLoop(extra, true, std::string(), kHandshakeReadTimeoutMs) == tls::SEC_E_OK;
}

bool CTlsChannel::IsSessionResumed() {
  if (!m_ContextCreated || m_FunctionTable == nullptr) return false;
  tls::SecPkgContext_SessionInfo info{};
  // True only when the security layer reports that the current session was resumed; false without
  // a context or when the query fails.
  return m_FunctionTable->QueryContextAttributesA(&m_Context, tls::SECPKG_ATTR_SESSION_INFO, &info) == tls::SEC_E_OK &&
         (info.dwFlags & tls::SSL_SESSION_RECONNECT) != 0;
}

bool CTlsChannel::SetSessionReuse(bool enable) {
  if (!m_ContextCreated || m_FunctionTable == nullptr) return false;
  // Turns session reconnects on or off for this context through a control token; without a context
  // nothing is applied and the result is false.
  tls::SCHANNEL_SESSION_TOKEN session{tls::SCHANNEL_SESSION,
                                      enable ? tls::SSL_SESSION_ENABLE_RECONNECTS : tls::SSL_SESSION_DISABLE_RECONNECTS};
  SecBuffer control{sizeof session, tls::SECBUFFER_TOKEN, &session};
  SecBufferDesc control_desc{tls::SECBUFFER_VERSION, 1, &control};
  return m_FunctionTable->ApplyControlToken(&m_Context, &control_desc) == tls::SEC_E_OK;
}

SECURITY_STATUS CTlsChannel::HandshakeLoop(std::string* extra, bool readFirst, const std::string& initial,
                                           uint32_t readTimeoutMs) {
  // extra receives only application data that arrives with the final handshake message; every
  // failure path leaves it empty.
  extra->clear();
  std::unique_ptr<uint8_t[]> buffer = NewIoBuffer();
  // Leftover bytes larger than one buffer cannot be taken in, and they are reported like a failed
  // allocation.
  if (!buffer || initial.size() > kIoBufferSize) {
    Fail(m_Texts.m_HandshakeOutOfMemory);
    return tls::SEC_E_INTERNAL_ERROR;
  }
  std::memcpy(buffer.get(), initial.data(), initial.size());
  size_t count = initial.size();
  // With readFirst false, the first call works on the initial bytes alone, even when there are
  // none.
  bool skipRead = !readFirst;  // one call on what is there before the first read
  // The reads share readTimeoutMs: a server that sends its flights a few bytes at a
  // time cannot stretch the handshake beyond it.
  const uint32_t start = platform::TickCount();
  SECURITY_STATUS status = tls::SEC_I_CONTINUE_NEEDED;
  while (status == tls::SEC_I_CONTINUE_NEEDED || status == tls::SEC_E_INCOMPLETE_MESSAGE ||
         status == tls::SEC_I_INCOMPLETE_CREDENTIALS) {
    // A read happens only when nothing is buffered or the last call lacked part of a record; after
    // CONTINUE_NEEDED with leftover bytes, those bytes are processed first.
    if (count == 0 || status == tls::SEC_E_INCOMPLETE_MESSAGE) {
      if (!skipRead) {
        // A full buffer that still holds no whole record cannot become one.
        const uint32_t left = Remaining(start, readTimeoutMs);
        // A full buffer or a used-up time gives 0 without reading, and that is then reported as a
        // disconnect. Example: readTimeoutMs 1 on a silent server ends here after about 1 ms.
        const int got = count < kIoBufferSize && left > 0
                            ? m_Socket.Receive(reinterpret_cast<char*>(buffer.get() + count),
                                               static_cast<int>(kIoBufferSize - count), left)
                            : 0;
        if (got == net::SOCKET_ERROR) {
          Fail(m_Texts.m_HandshakeReadFailed, net::WSAGetLastError());
          return tls::SEC_E_INTERNAL_ERROR;
        }
        if (got == 0) {
          Fail(m_Texts.m_HandshakeDisconnected);
          return tls::SEC_E_INTERNAL_ERROR;
        }
        count += static_cast<size_t>(got);
      }
    }
    skipRead = false;

    // The second buffer comes back as SECBUFFER_EXTRA when the input held more bytes than the
    // current handshake message.
    SecBuffer in[2] = {{static_cast<tls::ULONG>(count), tls::SECBUFFER_TOKEN, buffer.get()},
                       {0, tls::SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc in_desc{tls::SECBUFFER_VERSION, 2, in};
    OutputToken token(m_FunctionTable);
    tls::ULONG attributes = 0;
    tls::TimeStamp expiry{};
    status = m_FunctionTable->InitializeSecurityContextA(m_CredentialsHandle, &m_Context, nullptr,
                                                         kContextRequirements, 0, tls::SECURITY_NATIVE_DREP,
                                                         &in_desc, 0, nullptr, token.Desc(), &attributes, &expiry);
    // Tokens go out on success and on continue. On a failure, a token is sent only when extended
    // errors were granted, so the server can receive an alert.
    const bool sendToken = status == tls::SEC_E_OK || status == tls::SEC_I_CONTINUE_NEEDED ||
                           (tls::FAILED(status) && (attributes & tls::ISC_RET_EXTENDED_ERROR));
    if (sendToken && !token.Empty() && m_Socket.Send(token.Data(), token.Size()) <= 0) {
      Fail(m_Texts.m_HandshakeTokenNotSent, net::WSAGetLastError());
      return tls::SEC_E_INTERNAL_ERROR;
    }

    // Loops back to read more onto the bytes already buffered, with the same accumulated count.
    if (status == tls::SEC_E_INCOMPLETE_MESSAGE) continue;
    if (status == tls::SEC_E_OK) {
      // The extra bytes are the tail of the buffer. Example: count 900 and an EXTRA of 120 means
      // bytes 780 to 899 are application data for the first receive.
      if (in[1].BufferType == tls::SECBUFFER_EXTRA && in[1].cbBuffer <= count) {
        try {
          extra->assign(reinterpret_cast<const char*>(buffer.get()) + (count - in[1].cbBuffer), in[1].cbBuffer);
        } catch (const std::bad_alloc&) {
          Fail(m_Texts.m_HandshakeOutOfMemory);
          return tls::SEC_E_INTERNAL_ERROR;
        }
      }
      return tls::SEC_E_OK;
    }
    if (tls::FAILED(status)) {
      Fail(m_Texts.m_HandshakeCallFailed, status);
      return status;
    }
    // The server asked for a client certificate; the call is repeated on the same bytes, with none
    // offered.
    if (status == tls::SEC_I_INCOMPLETE_CREDENTIALS) {
      // No client credentials are offered: call again without reading.
      skipRead = true;
      status = tls::SEC_I_CONTINUE_NEEDED;
      continue;
    }
    // Keeps the unprocessed tail at the front of the buffer for the next call. Without it, the
    // start of the next handshake message would be lost.
    if (in[1].BufferType == tls::SECBUFFER_EXTRA && in[1].cbBuffer <= count) {
      std::memmove(buffer.get(), buffer.get() + (count - in[1].cbBuffer), in[1].cbBuffer);
      count = in[1].cbBuffer;
    } else {
      count = 0;
    }
  }
  return status;
}

bool CTlsChannel::SetContextSizes() {
  tls::SecPkgContext_StreamSizes sizes{};
  const SECURITY_STATUS status =
      m_FunctionTable->QueryContextAttributesA(&m_Context, tls::SECPKG_ATTR_STREAM_SIZES, &sizes);
  if (status != tls::SEC_E_OK) {
    Fail(m_Texts.m_SizesQueryFailed, status);
    return false;
  }
  // Example: a 5-byte header, a 16384-byte message and a 36-byte trailer need a buffer of 16425
  // bytes for one record.
  const size_t needed = size_t{sizes.cbHeader} + sizes.cbMaximumMessage + sizes.cbTrailer;
  // The buffer only ever grows, so a later connect or a renegotiation with equal or smaller sizes
  // reuses it.
  if (needed > m_MessageBuffer.size()) {
    try {
      m_MessageBuffer.assign(needed, 0);
    } catch (const std::bad_alloc&) {
      Fail(m_Texts.m_SizesOutOfMemory);
      return false;
    }
  }
  // Stored only on success; when allocation fails, the earlier sizes and buffer stay as a pair
  // that fit each other.
  m_StreamSizes = sizes;
  return true;
}

// ---- Certificate check ----

bool CTlsChannel::VerifyServerCertificate(const std::string& hostName) {
  // An empty name cannot be matched against the certificate, so the check fails before anything is
  // queried.
  if (hostName.empty()) {
    m_Socket.SetLastFailure(kCertHostNameBad,
                            "VerifyServerCertificate Failed (A) - The target principal name is incorrect.");
    return false;
  }
  // The first call only measures: the count includes the terminator, because the length -1 makes
  // the conversion include it.
  const int units = tls::MultiByteToWideChar(tls::CP_ACP, 0, hostName.c_str(), -1, nullptr, 0);
  std::vector<tls::WCHAR> serverName;
  if (units > 0) {
    try {
      serverName.resize(static_cast<size_t>(units));
    } catch (const std::bad_alloc&) {
      m_Socket.SetLastFailure(kTlsOutOfMemory, "VerifyServerCertificate Failed (B) - Insufficient Memory.");
      return false;
    }
  }
  // A conversion of a different length than measured fails the same way as a name that cannot be
  // converted.
  if (units <= 0 ||
      tls::MultiByteToWideChar(tls::CP_ACP, 0, hostName.c_str(), -1, serverName.data(), units) != units) {
    m_Socket.SetLastFailure(kCertHostNameBad,
                            "VerifyServerCertificate Failed (C) - The target principal name is incorrect.");
    return false;
  }

  tls::PCCERT_CONTEXT cert = nullptr;
  const SECURITY_STATUS queried =
      m_FunctionTable == nullptr
          ? tls::SEC_E_INVALID_HANDLE
          : m_FunctionTable->QueryContextAttributesA(&m_Context, tls::SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert);
  // The check needs the certificate the server presented; without it the connect is refused with
  // the query status in the text.
  if (queried != tls::SEC_E_OK) {
    m_Socket.SetLastFailure(kTlsQueryFailed, Format("VerifyServerCertificate Failed (C) - Status = %d", queried));
    return false;
  }
  // Frees the certificate and the chain on every path below.
  struct Held {
    tls::PCCERT_CONTEXT cert;
    tls::PCCERT_CHAIN_CONTEXT chain = nullptr;
    ~Held() {
      if (chain != nullptr) tls::CertFreeCertificateChain(chain);
      // The certificate from the query is freed unconditionally; the chain is freed only once
      // CertGetCertificateChain has produced one.
      tls::CertFreeCertificateContext(cert);
    }
  } held{cert};

  const char* usages[] = {tls::szOID_PKIX_KP_SERVER_AUTH, tls::szOID_SERVER_GATED_CRYPTO, tls::szOID_SGC_NETSCAPE};
  tls::CERT_CHAIN_PARA chainPara{};
  chainPara.cbSize = sizeof chainPara;
  // With USAGE_MATCH_TYPE_OR, the chain needs to allow any one of the three server-authentication
  // usages, not all of them.
  chainPara.RequestedUsage.dwType = tls::USAGE_MATCH_TYPE_OR;
  chainPara.RequestedUsage.Usage.cUsageIdentifier = 3;
  chainPara.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  if (!tls::CertGetCertificateChain(nullptr, cert, nullptr, cert->hCertStore, &chainPara, 0, nullptr, &held.chain)) {
    const uint32_t error = platform::GetLastError();
    m_Socket.SetLastFailure(kCertChainFailed,
                            Format("CertGetCertificateChain Failed (D) Errod %d", static_cast<int>(error)));
    return false;
  }

  tls::SSL_EXTRA_CERT_CHAIN_POLICY_PARA sslPara{};
  sslPara.cbSize = sizeof sslPara;
  sslPara.dwAuthType = tls::AUTHTYPE_SERVER;
  // Zero ignores none of the SSL policy checks, so trust, validity and the name match all count.
  sslPara.fdwChecks = 0;
  // The name matched is the host name of this connect, converted above; a certificate made out to
  // another name fails with CERT_E_CN_NO_MATCH.
  sslPara.pwszServerName = serverName.data();
  tls::CERT_CHAIN_POLICY_PARA policyPara{};
  policyPara.cbSize = sizeof policyPara;
  policyPara.pvExtraPolicyPara = &sslPara;
  tls::CERT_CHAIN_POLICY_STATUS policyStatus{};
  policyStatus.cbSize = sizeof policyStatus;
  // A false return means the policy could not be evaluated at all, which is distinct from a policy
  // that ran and found an error.
  if (!tls::CertVerifyCertificateChainPolicy(tls::CERT_CHAIN_POLICY_SSL, held.chain, &policyPara, &policyStatus)) {
    const uint32_t error = platform::GetLastError();
    m_Socket.SetLastFailure(kCertPolicyFailed,
                            Format("VerifyCertificateChain Failed (E) - Status = %d", static_cast<int>(error)));
    return false;
  }
  // The policy ran and rejected the chain; the text carries the number and, after "more: ",
  // CertErrorText's name for it.
  if (policyStatus.dwError != 0) {
    m_Socket.SetLastFailure(kCertPolicyError, Format("VerifyCertificateChain Failed (F) - Error = %d more: ",
                                                     static_cast<int>(policyStatus.dwError)) +
                                                  CertErrorText(policyStatus.dwError));
    return false;
  }
  return true;
}

// Maps chain-policy errors to the texts appended to the (F) failure; any error not listed reads as
// "CERT_E_UNKNOWN".
std::string CertErrorText(tls::DWORD error) {
  switch (error) {
    case tls::CERT_E_EXPIRED: return "SSL Certificate is Expired.";
    case tls::CERT_E_VALIDITYPERIODNESTING: return "CERT_E_VALIDITYPERIODNESTING";
    case tls::CERT_E_ROLE: return "CERT_E_ROLE";
    case tls::CERT_E_PATHLENCONST: return "CERT_E_PATHLENCONST";
    case tls::CERT_E_CRITICAL: return "CERT_E_CRITICAL";
    case tls::CERT_E_PURPOSE: return "CERT_E_PURPOSE";
    case tls::CERT_E_ISSUERCHAINING: return "CERT_E_ISSUERCHAINING";
    case tls::CERT_E_MALFORMED: return "CERT_E_MALFORMED";
    case tls::CERT_E_UNTRUSTEDROOT: return "SSL Certificate - Untrusted Root";
    case tls::CERT_E_CHAINING: return "CERT_E_CHAINING";
    case tls::TRUST_E_FAIL: return "TRUST_E_FAIL";
    case tls::CERT_E_REVOKED: return "SSL Certificate Has Been Revoked.";
    case tls::CERT_E_UNTRUSTEDTESTROOT: return "CERT_E_UNTRUSTEDTESTROOT";
    case tls::CERT_E_REVOCATION_FAILURE: return "CERT_E_REVOCATION_FAILURE";
    case tls::CERT_E_CN_NO_MATCH: return "SSL Certificate Common Name Does Not Match.";
    case tls::CERT_E_WRONG_USAGE: return "CERT_E_WRONG_USAGE";
    default: return "CERT_E_UNKNOWN";
  }
}

// ---- Records ----

bool CTlsChannel::EncryptAndSend(const char* data, size_t length) {
  // Checked first and against the stored sizes: before any sizing cbMaximumMessage is 0, so any
  // data fails with 3107; after a disconnect the earlier sizes still apply.
  if (length > m_StreamSizes.cbMaximumMessage) {
    m_Socket.SetLastFailure(kTlsMessageTooLarge, "Message too large to Send!.");
    return false;
  }
  // Only reached when the size fits. After a disconnect this reports SEC_E_INVALID_HANDLE, as
  // "Error 0x80090301 Encrypting Message.", with code 3012.
  if (!m_TlsUp || m_FunctionTable == nullptr || length == 0) {
    m_Socket.SetLastFailure(kTlsEncryptFailed, Format("Error 0x%x Encrypting Message.",
                                                      static_cast<unsigned>(tls::SEC_E_INVALID_HANDLE)));
    return false;
  }
  const tls::ULONG header = m_StreamSizes.cbHeader;
  const tls::ULONG trailer = m_StreamSizes.cbTrailer;
  uint8_t* record = m_MessageBuffer.data();
  // The record is built in place: header space, then the plain bytes, then trailer space, in the
  // buffer SetContextSizes sized for a full record.
  std::memcpy(record + header, data, length);
  SecBuffer b[4] = {{header, tls::SECBUFFER_STREAM_HEADER, record},
                    {static_cast<tls::ULONG>(length), tls::SECBUFFER_DATA, record + header},
                    {trailer, tls::SECBUFFER_STREAM_TRAILER, record + header + length},
                    {0, tls::SECBUFFER_EMPTY, nullptr}};
  SecBufferDesc desc{tls::SECBUFFER_VERSION, 4, b};
  const SECURITY_STATUS status = m_FunctionTable->EncryptMessage(&m_Context, 0, &desc, 0);
  if (tls::FAILED(status)) {
    m_Socket.SetLastFailure(kTlsEncryptFailed, Format("Error 0x%x Encrypting Message.", static_cast<unsigned>(status)));
    return false;
  }
  // The header and trailer sizes are read back from the buffers after encryption, so the bytes
  // sent are exactly what the security layer produced.
  const size_t total = size_t{b[0].cbBuffer} + b[1].cbBuffer + b[2].cbBuffer;
  if (total > m_MessageBuffer.size() ||
      m_Socket.Send(reinterpret_cast<const char*>(record), static_cast<int>(total)) <= 0) {
    const int error = net::WSAGetLastError();
    m_Socket.SetLastFailure(kSocketSendFailed, Format("Socket Error %d sending to Host", error));
    return false;
  }
  return true;
}

// text is appended to and not cleared, so its existing length counts toward m_MaxReceivedText;
// initial holds bytes received earlier that have not yet been decrypted.
int CTlsChannel::ReceiveAndDecrypt(int* count, std::string* text, uint32_t timeout, const std::string& initial) {
  *count = 0;
  if (m_FunctionTable == nullptr) {
    FailUnsigned(m_Texts.m_DecryptFailed, static_cast<unsigned>(tls::SEC_E_INVALID_HANDLE));
    return kReceiveDecryptFailed;
  }
  std::unique_ptr<uint8_t[]> buffer = NewIoBuffer();
  if (!buffer) {
    Fail(m_Texts.m_ReceiveOutOfMemory);
    return kReceiveLost;
  }
  const uint32_t start = platform::TickCount();
  if (initial.size() > kIoBufferSize) {
    Fail(m_Texts.m_ReceiveDisconnected);
    return kReceiveLost;
  }
  std::memcpy(buffer.get(), initial.data(), initial.size());
  size_t buffered = initial.size();
  SECURITY_STATUS status = tls::SEC_E_OK;
  for (;;) {
    // Reads only when nothing is buffered or a record is incomplete; leftover whole records are
    // decrypted first, without waiting.
    if (buffered == 0 || status == tls::SEC_E_INCOMPLETE_MESSAGE) {
      // Each read waits for what is left of the call's time; a full buffer that
      // still holds no whole record cannot become one.
      const int got = buffered < kIoBufferSize
                          ? m_Socket.Receive(reinterpret_cast<char*>(buffer.get() + buffered),
                                             static_cast<int>(kIoBufferSize - buffered), Remaining(start, timeout))
                          : 0;
      if (got == net::SOCKET_ERROR) {
        Fail(m_Texts.m_ReceiveReadFailed, net::WSAGetLastError());
        return kReceiveLost;
      }
      // Zero means the time ran out, the peer closed, or the buffer was full. With bytes pending
      // this is a record cut short (kReceiveLost); otherwise nothing arrived (kReceiveTimedOut).
      if (got == 0) {
        if (buffered > 0) {
          Fail(m_Texts.m_ReceiveDisconnected);
          return kReceiveLost;
        }
        Fail(m_Texts.m_ReceiveTimedOut);
        return kReceiveTimedOut;
      }
      buffered += static_cast<size_t>(got);
    }

    SecBuffer b[4] = {{static_cast<tls::ULONG>(buffered), tls::SECBUFFER_DATA, buffer.get()},
                      {0, tls::SECBUFFER_EMPTY, nullptr},
                      {0, tls::SECBUFFER_EMPTY, nullptr},
                      {0, tls::SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{tls::SECBUFFER_VERSION, 4, b};
    status = m_FunctionTable->DecryptMessage(&m_Context, &desc, 0, nullptr);
    if (status == tls::SEC_E_INCOMPLETE_MESSAGE) continue;
    // The peer's close_notify.
    if (status == tls::SEC_I_CONTEXT_EXPIRED) {
      Fail(m_Texts.m_PeerEndedSession);
      return kReceivePeerClosed;
    }
    if (status != tls::SEC_E_OK && status != tls::SEC_I_RENEGOTIATE) {
      FailUnsigned(m_Texts.m_DecryptFailed, static_cast<unsigned>(status));
      return kReceiveDecryptFailed;
    }

    const SecBuffer* data = nullptr;
    const SecBuffer* extra = nullptr;
    // Slot 0 holds the record header after decryption; slots 1 to 3 are searched for the first
    // DATA and the first EXTRA rather than relying on fixed positions.
    for (int i = 1; i < 4; ++i) {
      if (data == nullptr && b[i].BufferType == tls::SECBUFFER_DATA) data = &b[i];
      if (extra == nullptr && b[i].BufferType == tls::SECBUFFER_EXTRA) extra = &b[i];
    }
    if (data != nullptr && data->cbBuffer > 0) {
      // A bound of 0 disables the limit. Example with 65536: text 65000 and a 1000-byte record
      // gives 66000, so kReceiveLost is returned and nothing of that record is appended.
      if (m_Texts.m_MaxReceivedText > 0 && text->size() + data->cbBuffer > m_Texts.m_MaxReceivedText) {
        FailUnsigned(m_Texts.m_ReceivedTooMuch, static_cast<unsigned>(m_Texts.m_MaxReceivedText));
        return kReceiveLost;
      }
      text->append(static_cast<const char*>(data->pvBuffer), data->cbBuffer);
      *count += static_cast<int>(data->cbBuffer);
    }
    // The EXTRA bytes are the start of the next record, moved to the front; an out-of-range size
    // is treated as nothing left.
    if (extra != nullptr && extra->cbBuffer <= buffered) {
      std::memmove(buffer.get(), extra->pvBuffer, extra->cbBuffer);
      buffered = extra->cbBuffer;
    } else {
      buffered = 0;
    }

    if (status == tls::SEC_E_OK) {
      // The call ends only when no undecrypted bytes remain, so several records in one read all go
      // into this one call.
      if (buffered == 0) return kReceiveOk;
      continue;  // decrypt what is left without reading
    }

    // The server asked for a new handshake: the bytes left over after its request
    // are the first input of that handshake, and afterwards only what the handshake
    // left over is buffered. Its reads stay within the call's time.
    std::string handshakeExtra;
    // The bytes after the HelloRequest belong to the new handshake and are never decrypted with
    // the old keys.
    const std::string leftover(reinterpret_cast<const char*>(buffer.get()), buffered);
    // The handshake reads share what is left of the call's time, capped by kHandshakeReadTimeoutMs
    // and given at least 1 ms. Example: 2000 ms with 300 used leaves 1700, or the cap if that is
    // smaller.
    const uint32_t readTimeout = std::min(kHandshakeReadTimeoutMs, std::max<uint32_t>(Remaining(start, timeout), 1));
    if (HandshakeLoop(&handshakeExtra, false, leftover, readTimeout) != tls::SEC_E_OK) {
      Fail(m_Texts.m_RenegotiateFailed);
      return kReceiveRenegotiateFailed;
    }
    // The new keys may come with larger records.
    if (!SetContextSizes()) return kReceiveRenegotiateFailed;
    // handshakeExtra came out of a buffer of kIoBufferSize bytes, so it fits here; these bytes are
    // the first records under the new keys.
    std::memcpy(buffer.get(), handshakeExtra.data(), handshakeExtra.size());
    buffered = handshakeExtra.size();
    // Resetting to OK makes the next pass read only when nothing was left over.
    status = tls::SEC_E_OK;
  }
}
