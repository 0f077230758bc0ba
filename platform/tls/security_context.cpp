/*
 * Runs a TLS client over two memory BIOs and exposes SSPI-style calls on caller buffers:
 * Handshake, Decrypt and Encrypt each take or produce whole records, sized with ScanRecord, with
 * OpenSSL's output drained through TakeOutput. A state field moves from handshaking to
 * established, may go to renegotiating when the server asks, and goes to peer-closed or closed at
 * shutdown. Any failure is sticky and is returned by every later call. One mutex guards all public
 * calls. The credentials' session cache is consulted at creation, cleared after a full handshake,
 * and filled on request by SetReconnects.
 */
#include "platform/tls/security_context.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <cstring>

#include "platform/tls/client_credentials.h"
#include "platform/tls/record_framer.h"

namespace platform::tls {
namespace {

// An IP literal must not be sent as SNI; the 16-byte buffer fits an IPv6 address.
bool IsIpAddress(const std::string& name) {
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

// The SSPI status for a failed OpenSSL call, from OpenSSL's error queue.
SECURITY_STATUS MapFailure(int ssl_error) {
  if (ssl_error == SSL_ERROR_ZERO_RETURN) return SEC_E_CONTEXT_EXPIRED;
  const unsigned long err = ERR_peek_last_error();
  if (ERR_GET_LIB(err) == ERR_LIB_SSL) {
    switch (ERR_GET_REASON(err)) {
      case SSL_R_UNSUPPORTED_PROTOCOL:
      case SSL_R_WRONG_VERSION_NUMBER:
      case SSL_R_NO_PROTOCOLS_AVAILABLE:
        return SEC_E_UNSUPPORTED_FUNCTION;
      case SSL_R_WRONG_CIPHER_RETURNED:
      case SSL_R_NO_CIPHERS_AVAILABLE:
      case SSL_R_NO_SHARED_CIPHER:
        return SEC_E_ALGORITHM_MISMATCH;
      case SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC:
        return SEC_E_DECRYPT_FAILURE;
      default:
        break;
    }
  }
  // An allocation failure is recognised whichever library reported it.
  if (ERR_GET_REASON(err) == ERR_R_MALLOC_FAILURE) return SEC_E_INSUFFICIENT_MEMORY;
  // Alerts from the server and malformed or unexpected messages.
  return SEC_E_ILLEGAL_MESSAGE;
}

}  // namespace

// Derives the record layout from the negotiated suite. AES-GCM: header plus 8, trailer 16, block
// 16. ChaCha20-Poly1305: plain header, trailer 16, block 1. AES-CBC with SHA-1: a 16-byte explicit
// IV, trailer 20 + 16 = 36 for MAC and worst-case padding. A stream cipher has only the MAC as
// trailer. Fails before a suite is negotiated or when OpenSSL does not know the suite's cipher or
// digest.
bool ComputeStreamSizes(const SSL* ssl, SecPkgContext_StreamSizes* sizes) {
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
  if (cipher == nullptr) return false;
  size_t explicit_iv = 0;
  size_t trailer = 0;
  size_t block = 1;
  const int cipher_nid = SSL_CIPHER_get_cipher_nid(cipher);
  if (SSL_CIPHER_is_aead(cipher)) {
    if (cipher_nid == NID_chacha20_poly1305) {
      trailer = 16;  // the tag; the nonce is implicit
    } else {
      // GCM and CCM records carry an 8-byte explicit nonce before the cipher text.
      explicit_iv = 8;
      const char* name = SSL_CIPHER_get_name(cipher);
      // The tag length is read from the suite name: CCM8 suites have an 8-byte tag, other GCM and
      // CCM suites 16.
      trailer = (name != nullptr && std::strstr(name, "CCM8") != nullptr) ? 8 : 16;
      block = 16;
    }
  } else {
    const EVP_CIPHER* evp = EVP_get_cipherbynid(cipher_nid);
    const EVP_MD* md = EVP_get_digestbynid(SSL_CIPHER_get_digest_nid(cipher));
    if (evp == nullptr || md == nullptr) return false;
    block = static_cast<size_t>(EVP_CIPHER_get_block_size(evp));
    const size_t mac = static_cast<size_t>(EVP_MD_get_size(md));
    if (block > 1) {
      // CBC: an explicit IV of one block; MAC plus 1..block bytes of padding.
      explicit_iv = block;
      trailer = mac + block;
    } else {
      trailer = mac;
    }
  }
  sizes->cbHeader = static_cast<ULONG>(kRecordHeaderSize + explicit_iv);
  sizes->cbTrailer = static_cast<ULONG>(trailer);
  sizes->cbMaximumMessage = static_cast<ULONG>(kMaxPlainPerRecord);
  // The four buffers of an SSPI stream message: header, data, trailer and a spare.
  sizes->cBuffers = 4;
  sizes->cbBlockSize = static_cast<ULONG>(block);
  return true;
}

// Returns null on any failure, freeing what was made so far; up to SSL_set_bio the BIOs are freed
// by hand, after it by SSL_free alone.
std::unique_ptr<SecurityContext> SecurityContext::Create(std::shared_ptr<ClientCredentials> credentials,
                                                         const std::string& target, const std::string& peer) {
  if (!credentials) return nullptr;
  SSL* ssl = SSL_new(credentials->ssl_ctx());
  if (ssl == nullptr) return nullptr;
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  if (in == nullptr || out == nullptr) {
    BIO_free(in);
    BIO_free(out);
    SSL_free(ssl);
    return nullptr;
  }
  // An empty input BIO means "wait for more", never end of stream.
  BIO_set_mem_eof_return(in, -1);
  BIO_set_mem_eof_return(out, -1);
  SSL_set_bio(ssl, in, out);
  SSL_set_connect_state(ssl);
  // SNI is set only for a non-empty name that is not an address.
  if (!target.empty() && !IsIpAddress(target) && SSL_set_tlsext_host_name(ssl, target.c_str()) != 1) {
    SSL_free(ssl);
    return nullptr;
  }
  // Without a peer key, sessions are neither looked up nor, in SetReconnects, stored.
  if (!peer.empty()) {
    if (SSL_SESSION* stored = credentials->session_cache().Find(target, peer); stored != nullptr) {
      // A session OpenSSL will not offer leaves a full handshake, which then
      // removes it from the cache.
      SSL_set_session(ssl, stored);
      // SSL_set_session keeps its own reference, so the one handed back by Find is released here.
      SSL_SESSION_free(stored);
    }
  }
  return std::unique_ptr<SecurityContext>(new SecurityContext(std::move(credentials), ssl, in, out, target, peer));
}

// plain_ holds one record's largest plaintext; Decrypt reads into it and then copies back into the
// caller's record.
SecurityContext::SecurityContext(std::shared_ptr<ClientCredentials> credentials, SSL* ssl, BIO* in, BIO* out,
                                 std::string target, std::string peer)
    : credentials_(std::move(credentials)),
      target_(std::move(target)),
      peer_(std::move(peer)),
      ssl_(ssl),
      in_(in),
      out_(out),
      plain_(kMaxPlainPerRecord) {}

// The BIOs attached in Create are freed along with the SSL.
SecurityContext::~SecurityContext() { SSL_free(ssl_); }

// Returns and removes everything OpenSSL has queued to send; a failed read yields an empty string
// rather than garbage.
std::string SecurityContext::TakeOutput() {
  std::string bytes;
  const size_t pending = BIO_ctrl_pending(out_);
  if (pending == 0) return bytes;
  bytes.resize(pending);
  const int n = BIO_read(out_, bytes.data(), static_cast<int>(pending));
  bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return bytes;
}

// Once failed, every entry point returns failure_ without touching OpenSSL again.
void SecurityContext::Fail(SECURITY_STATUS status) {
  state_ = State::kFailed;
  failure_ = status;
}

// Only sets a flag; the close_notify is produced by the next Handshake call, which returns it as
// output.
void SecurityContext::RequestShutdown() {
  platform::MutexLock lock(mu_);
  shutdown_requested_ = true;
}

// Runs under mu_, held by Handshake. The flag is cleared first, so a second request is needed for
// another attempt.
SecurityContext::HandshakeStep SecurityContext::ShutdownStep() {
  HandshakeStep step;
  shutdown_requested_ = false;
  // A connection that is broken, already closed by us, or still negotiating has no
  // close_notify to send.
  if (state_ == State::kEstablished || state_ == State::kPeerClosed) {
    ERR_clear_error();
    SSL_shutdown(ssl_);
    step.output = TakeOutput();
    state_ = State::kClosed;
  }
  ERR_clear_error();
  return step;
}

// The first call, with started_ false, drives OpenSSL once with no input so that the ClientHello
// appears in the output. After that, input is fed one complete record at a time, so consumed
// always ends on a record boundary. Bytes after the final handshake record stay with the caller.
// Example: a full ServerHello record followed by half a record consumes the first, makes progress,
// and returns continue-needed with missing cleared; only a call that consumes nothing and sends
// nothing returns incomplete-message with the missing count.
SecurityContext::HandshakeStep SecurityContext::Handshake(const uint8_t* input, size_t length) {
  platform::MutexLock lock(mu_);
  if (shutdown_requested_) return ShutdownStep();
  HandshakeStep step;
  switch (state_) {
    case State::kEstablished:
      return step;  // nothing to negotiate; the input stays the caller's
    case State::kClosed:
    case State::kPeerClosed:
      step.status = SEC_E_CONTEXT_EXPIRED;
      return step;
    case State::kFailed:
      step.status = failure_;
      return step;
    case State::kHandshaking:
    case State::kRenegotiating:
      break;
  }
  if (input == nullptr) length = 0;
  ERR_clear_error();
  bool progressed = false;
  bool done = false;
  if (!started_) {
    started_ = true;
    progressed = true;
    const int r = SSL_do_handshake(ssl_);
    const int e = SSL_get_error(ssl_, r);
    // Waiting for the server is the expected outcome here; anything else ends the context, though
    // an alert may still be sent.
    if (r != 1 && e != SSL_ERROR_WANT_READ) {
      Fail(MapFailure(e));
      step.status = failure_;
      step.output = TakeOutput();
      ERR_clear_error();
      return step;
    }
  }
  size_t pos = 0;
  while (!done) {
    // pos never passes length, because pos only advances by a size that ScanRecord found complete.
    const RecordScan scan = ScanRecord(input + pos, length - pos);
    if (scan.kind == RecordScan::Kind::kIncomplete) {
      step.missing = scan.missing;
      break;
    }
    if (scan.kind == RecordScan::Kind::kMalformed) {
      Fail(SEC_E_ILLEGAL_MESSAGE);
      step.status = failure_;
      step.consumed = pos;
      step.output = TakeOutput();
      return step;
    }
    if (BIO_write(in_, input + pos, static_cast<int>(scan.size)) != static_cast<int>(scan.size)) {
      Fail(SEC_E_INSUFFICIENT_MEMORY);
      step.status = failure_;
      return step;
    }
    pos += scan.size;
    progressed = true;
    const int r = SSL_do_handshake(ssl_);
    if (r == 1) {
      // Leaving the loop at once keeps any records after the finishing one unconsumed.
      done = true;
      break;
    }
    const int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ) continue;
    Fail(MapFailure(e));
    step.status = failure_;
    step.consumed = pos;
    step.output = TakeOutput();  // the alert OpenSSL made for the server, if any
    ERR_clear_error();
    return step;
  }
  step.consumed = pos;
  step.output = TakeOutput();
  if (done) {
    // The sizes are recomputed after each handshake, since a renegotiation may change the suite.
    if (!ComputeStreamSizes(ssl_, &sizes_)) {
      Fail(SEC_E_ALGORITHM_MISMATCH);
      step.status = failure_;
      return step;
    }
    // Resumption is judged only on the first handshake; a full handshake there removes the offered
    // session from the cache.
    if (state_ == State::kHandshaking) {
      resumed_ = SSL_session_reused(ssl_) == 1;
      if (!resumed_ && !peer_.empty()) credentials_->session_cache().Remove(target_, peer_);
    }
    state_ = State::kEstablished;
    step.status = SEC_E_OK;
    step.missing = 0;
  } else if (progressed || !step.output.empty()) {
    step.status = SEC_I_CONTINUE_NEEDED;
    step.missing = 0;
  } else {
    step.status = SEC_E_INCOMPLETE_MESSAGE;
  }
  return step;
}

// Takes one record from the front of data and decrypts it in place; record_size tells the caller
// how far to advance. Before the sizes are known, or after the peer closed, nothing is read.
SecurityContext::DecryptStep SecurityContext::Decrypt(uint8_t* data, size_t length) {
  platform::MutexLock lock(mu_);
  DecryptStep step;
  switch (state_) {
    case State::kEstablished:
    case State::kClosed:  // the server may still send after our close_notify
      break;
    case State::kHandshaking:
    case State::kRenegotiating:
      step.status = SEC_E_INVALID_HANDLE;
      return step;
    case State::kPeerClosed:
      step.status = SEC_E_CONTEXT_EXPIRED;
      return step;
    case State::kFailed:
      step.status = failure_;
      return step;
  }
  // A null buffer counts as empty, so it reports incomplete rather than failing.
  if (data == nullptr) length = 0;
  const RecordScan scan = ScanRecord(data, length);
  if (scan.kind == RecordScan::Kind::kIncomplete) {
    step.status = SEC_E_INCOMPLETE_MESSAGE;
    step.missing = scan.missing;
    return step;
  }
  if (scan.kind == RecordScan::Kind::kMalformed) {
    Fail(SEC_E_ILLEGAL_MESSAGE);
    step.status = failure_;
    return step;
  }
  ERR_clear_error();
  if (BIO_write(in_, data, static_cast<int>(scan.size)) != static_cast<int>(scan.size)) {
    Fail(SEC_E_INSUFFICIENT_MEMORY);
    step.status = failure_;
    return step;
  }
  step.record_size = scan.size;
  size_t got = 0;
  const int n = SSL_read(ssl_, plain_.data(), static_cast<int>(plain_.size()));
  if (n > 0) {
    got = static_cast<size_t>(n);
    step.status = SEC_E_OK;
  } else {
    const int e = SSL_get_error(ssl_, n);
    if (e == SSL_ERROR_WANT_READ) {
      // A record with no application data: an empty record, a warning alert, or a
      // HelloRequest that OpenSSL has answered with a ClientHello (now waiting in
      // the output for the next Handshake call).
      if (SSL_in_init(ssl_)) {
        // Decrypt stops here until Handshake has finished the renegotiation and set the state back
        // to established.
        state_ = State::kRenegotiating;
        step.status = SEC_I_RENEGOTIATE;
      } else {
        step.status = SEC_E_OK;
      }
    } else if (e == SSL_ERROR_ZERO_RETURN) {
      // The server's close_notify: reported once as context-expired information, and later Decrypt
      // calls refuse.
      state_ = State::kPeerClosed;
      step.status = SEC_I_CONTEXT_EXPIRED;
    } else {
      Fail(MapFailure(e));
      step.status = failure_;
      ERR_clear_error();
      return step;
    }
  }
  ERR_clear_error();
  // The plain text goes where the cipher text began, after the header part; it is
  // never longer than the record body, so it always fits inside the record.
  const size_t offset = sizes_.cbHeader + got <= scan.size ? sizes_.cbHeader : kRecordHeaderSize;
  if (offset + got > scan.size) {
    Fail(SEC_E_INTERNAL_ERROR);
    step.status = failure_;
    return step;
  }
  std::memcpy(data + offset, plain_.data(), got);
  step.plain_offset = offset;
  step.plain_size = got;
  return step;
}

// Turns one plaintext message into exactly one record. It refuses while handshake bytes are
// waiting, because SSL_write would append to them and the record output would carry both.
SECURITY_STATUS SecurityContext::Encrypt(const uint8_t* plain, size_t length, std::string* record) {
  platform::MutexLock lock(mu_);
  switch (state_) {
    case State::kEstablished:
      break;
    case State::kHandshaking:
    case State::kRenegotiating:
      return SEC_E_INVALID_HANDLE;
    case State::kClosed:
    case State::kPeerClosed:
      return SEC_E_CONTEXT_EXPIRED;
    case State::kFailed:
      return failure_;
  }
  // Empty messages and ones over a record's maximum are refused, so each call maps to a single
  // record.
  if (plain == nullptr || length == 0 || length > sizes_.cbMaximumMessage) return SEC_E_INVALID_PARAMETER;
  if (BIO_ctrl_pending(out_) != 0) return SEC_E_INTERNAL_ERROR;  // unsent handshake bytes
  ERR_clear_error();
  const int n = SSL_write(ssl_, plain, static_cast<int>(length));
  if (n != static_cast<int>(length)) {
    Fail(MapFailure(SSL_get_error(ssl_, n)));
    ERR_clear_error();
    // Whatever OpenSSL queued, such as an alert, is discarded with the failed context.
    TakeOutput();
    return failure_;
  }
  *record = TakeOutput();
  // Exactly one record whose parts fit the sizes reported to the caller.
  const RecordScan scan =
      ScanRecord(reinterpret_cast<const uint8_t*>(record->data()), record->size());
  // The result must be one complete record whose overhead fits the reported sizes. Example with
  // GCM: header + 8 + length + 16 passes, since the leftover after header and message is the
  // 16-byte tag.
  if (scan.kind != RecordScan::Kind::kComplete || scan.size != record->size() ||
      record->size() < sizes_.cbHeader + length ||
      record->size() - sizes_.cbHeader - length > sizes_.cbTrailer) {
    Fail(SEC_E_INTERNAL_ERROR);
    record->clear();
    return failure_;
  }
  return SEC_E_OK;
}

SECURITY_STATUS SecurityContext::StreamSizes(SecPkgContext_StreamSizes* sizes) {
  platform::MutexLock lock(mu_);
  if (!HandshakeDoneOnce()) return SEC_E_INVALID_HANDLE;
  *sizes = sizes_;
  return SEC_E_OK;
}

SECURITY_STATUS SecurityContext::SessionInfo(SecPkgContext_SessionInfo* info) {
  platform::MutexLock lock(mu_);
  if (!HandshakeDoneOnce()) return SEC_E_INVALID_HANDLE;
  *info = SecPkgContext_SessionInfo{};
  // Set only when the first handshake resumed a cached session.
  info->dwFlags = resumed_ ? SSL_SESSION_RECONNECT : 0;
  if (const SSL_SESSION* session = SSL_get_session(ssl_); session != nullptr) {
    unsigned int length = 0;
    const unsigned char* id = SSL_SESSION_get_id(session, &length);
    // A longer id is cut to the field's size, and cbSessionId reports the copied length.
    if (length > sizeof info->rgbSessionId) length = sizeof info->rgbSessionId;
    std::memcpy(info->rgbSessionId, id, length);
    info->cbSessionId = length;
  }
  return SEC_E_OK;
}

// Stores the current session for the target and peer when enabling on an established or
// self-closed connection that has a session; every other case, including disabling, removes the
// entry.
SECURITY_STATUS SecurityContext::SetReconnects(bool enable) {
  platform::MutexLock lock(mu_);
  if (!HandshakeDoneOnce()) return SEC_E_INVALID_HANDLE;
  if (peer_.empty()) return SEC_E_UNSUPPORTED_FUNCTION;
  SSL_SESSION* session = SSL_get_session(ssl_);
  if (enable && (state_ == State::kEstablished || state_ == State::kClosed) && session != nullptr) {
    credentials_->session_cache().Put(target_, peer_, session);
  } else {
    credentials_->session_cache().Remove(target_, peer_);
  }
  return SEC_E_OK;
}

// Appends the leaf and then the other sent certificates, each with its own reference that the
// caller must release. A server that sent no certificate gives no-credentials.
SECURITY_STATUS SecurityContext::PeerCertificates(std::vector<X509*>* chain) {
  platform::MutexLock lock(mu_);
  if (!HandshakeDoneOnce()) return SEC_E_INVALID_HANDLE;
  X509* leaf = SSL_get1_peer_certificate(ssl_);
  if (leaf == nullptr) return SEC_E_NO_CREDENTIALS;
  chain->push_back(leaf);
  // On a client the chain as sent starts with the leaf itself.
  STACK_OF(X509)* sent = SSL_get_peer_cert_chain(ssl_);
  for (int i = 0; sent != nullptr && i < sk_X509_num(sent); ++i) {
    X509* cert = sk_X509_value(sent, i);
    // The leaf appears in the sent chain too, so it is skipped to avoid a duplicate entry.
    if (X509_cmp(cert, leaf) == 0) continue;
    X509_up_ref(cert);
    chain->push_back(cert);
  }
  return SEC_E_OK;
}

}  // namespace platform::tls
