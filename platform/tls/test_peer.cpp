/*
 * Builds certificates, keys and CRLs with OpenSSL for tests, runs an OpenSSL TLS server over
 * memory BIOs, and drives an SSPI client against it. Bytes flow from TlsClient through Link::Send
 * into TestServer::Receive, which runs Pump at once. Whatever the server produced is gathered into
 * the Link's waiting_ string, and Link::Receive hands it back to the client in chunks.
 * TrustAnchors swaps the SSL_CERT_FILE and SSL_CERT_DIR variables through file-scope statics and
 * puts them back in its destructor. A TlsClient call needs Handshake to succeed first, because the
 * record sizes and the context come from it.
 */
#include "platform/tls/test_peer.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

namespace platform::tls::testing {
namespace {

// The extension is built from OpenSSL config text such as "critical,CA:TRUE" through ctx.
// ASSERT_NE returns from this void helper on failure, so the certificate then simply lacks the
// extension. X509_add_ext adds a copy, which is why the local extension is freed.
void AddExtension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  ASSERT_NE(ext, nullptr) << OBJ_nid2sn(nid) << " = " << value;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Takes ownership of the memory BIO and frees it. The memory data is not NUL-terminated, so the
// returned size decides the length.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<size_t>(size));
  BIO_free(bio);
  return text;
}

}  // namespace

PkeyPtr MakeKey() { return PkeyPtr(EVP_EC_gen("P-256")); }

X509Ptr MakeCert(const CertSpec& spec, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key) {
  X509Ptr cert(X509_new());
  // The version is zero-based, so 2 means X.509 v3, which extensions need.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), spec.serial);
  // Both times are in seconds from now. With the defaults, validity runs from -3600 (an hour ago)
  // to 2592000 (thirty days ahead).
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), spec.valid_from_s);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), spec.valid_until_s);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1, -1, 0);
  // A self-signed certificate (no issuer) names its own subject as its issuer.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The ctx must be set before any extension is added. The issuer in ctx supplies the authority
  // key identifier, and the subject key identifier "hash" comes from the public key set above.
  X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  AddExtension(cert.get(), &ctx, NID_basic_constraints, spec.is_ca ? "critical,CA:TRUE" : "CA:FALSE");
  AddExtension(cert.get(), &ctx, NID_key_usage,
               spec.is_ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  AddExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
  // Self-signed certificates get no authority key identifier.
  if (issuer) AddExtension(cert.get(), &ctx, NID_authority_key_identifier, "keyid");
  if (!spec.alt_names.empty()) {
    std::string names;
    // Entries are joined with commas: {"DNS:a", "DNS:b"} becomes "DNS:a,DNS:b".
    for (const auto& n : spec.alt_names) names += (names.empty() ? "" : ",") + n;
    AddExtension(cert.get(), &ctx, NID_subject_alt_name, names);
  }
  if (!spec.usage.empty()) AddExtension(cert.get(), &ctx, NID_ext_key_usage, spec.usage);
  // Signing comes last because any later change would not be covered. The issuer's key signs, or
  // the certificate's own key when issuer_key is null.
  EXPECT_GT(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()), 0);
  return cert;
}

std::string Der(X509* cert) {
  unsigned char* der = nullptr;
  // With *der null, i2d_X509 allocates the buffer itself, which is freed with OPENSSL_free after
  // copying.
  const int size = i2d_X509(cert, &der);
  std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(size));
  OPENSSL_free(der);
  return bytes;
}

std::string Pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  return BioText(bio);
}

std::string CrlPem(X509* issuer, EVP_PKEY* issuer_key, const std::vector<long>& revoked_serials) {
  X509_CRL* crl = X509_CRL_new();
  // A value of 1 means a v2 CRL.
  X509_CRL_set_version(crl, 1);
  X509_CRL_set_issuer_name(crl, X509_get_subject_name(issuer));
  // lastUpdate is a minute back and nextUpdate a day (86400 s) ahead, so the CRL counts as current
  // throughout a test.
  ASN1_TIME* now = X509_gmtime_adj(nullptr, -60);
  ASN1_TIME* next = X509_gmtime_adj(nullptr, 86400);
  X509_CRL_set1_lastUpdate(crl, now);
  X509_CRL_set1_nextUpdate(crl, next);
  for (long serial : revoked_serials) {
    X509_REVOKED* entry = X509_REVOKED_new();
    ASN1_INTEGER* number = ASN1_INTEGER_new();
    ASN1_INTEGER_set(number, serial);
    // The serial number is copied into the entry, so the local integer is freed below. add0 hands
    // the entry itself to the CRL.
    X509_REVOKED_set_serialNumber(entry, number);
    X509_REVOKED_set_revocationDate(entry, now);
    X509_CRL_add0_revoked(crl, entry);
    ASN1_INTEGER_free(number);
  }
  // Entries are sorted by serial before signing, so the signed encoding holds them in order.
  X509_CRL_sort(crl);
  EXPECT_GT(X509_CRL_sign(crl, issuer_key, EVP_sha256()), 0);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509_CRL(bio, crl);
  // The times are freed only now, because each revoked entry also took its date from now.
  ASN1_TIME_free(now);
  ASN1_TIME_free(next);
  X509_CRL_free(crl);
  return BioText(bio);
}

namespace {
// These are shared by every TrustAnchors object: a destructor restores whatever the latest
// constructor saved.
std::optional<std::string> saved_file, saved_dir;
// nullopt means unset, kept apart from a variable set to an empty value.
std::optional<std::string> Get(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}
// A variable that was absent before is removed again rather than set to an empty value.
void Restore(const char* name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}
}  // namespace

TrustAnchors::TrustAnchors(const std::vector<std::string>& pems) {
  saved_file = Get("SSL_CERT_FILE");
  saved_dir = Get("SSL_CERT_DIR");
  // Test cases of one binary may run at once in the same folder, and the anchors
  // are reloaded when the file's name changes: a new file every time.
  static int counter = 0;
  // The name looks like trust-anchors-4242-1.pem, a relative path in the working directory.
  const std::string file =
      "trust-anchors-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + ".pem";
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  for (const auto& pem : pems) out << pem;
  out.close();
  // mkdir fails harmlessly when the folder already exists. Its emptiness means no directory
  // anchors are found.
  mkdir("no-anchors", 0700);
  setenv("SSL_CERT_FILE", file.c_str(), 1);
  setenv("SSL_CERT_DIR", "no-anchors", 1);
}

TrustAnchors::~TrustAnchors() {
  Restore("SSL_CERT_FILE", saved_file);
  Restore("SSL_CERT_DIR", saved_dir);
}

TestPki::TestPki() : ca_key(MakeKey()), server_key(MakeKey()) {
  CertSpec ca_spec;
  ca_spec.common_name = "Test Root CA";
  // The CA gets no subjectAltName and no extendedKeyUsage, unlike the defaults.
  ca_spec.alt_names.clear();
  ca_spec.is_ca = true;
  ca_spec.usage.clear();
  // Serial 100 keeps the CA apart from the server's default serial 1, so a CRL can revoke one
  // without the other.
  ca_spec.serial = 100;
  ca = MakeCert(ca_spec, ca_key.get(), nullptr, nullptr);
  // The server certificate uses CertSpec defaults and must be made after ca, which signs it.
  server = MakeCert(CertSpec(), server_key.get(), ca.get(), ca_key.get());
}

TestServer::TestServer(X509* cert, EVP_PKEY* key, const std::vector<X509*>& chain, const Options& options)
    : greeting_(options.greeting) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx_, options.min_version);
  SSL_CTX_set_max_proto_version(ctx_, options.max_version);
  EXPECT_EQ(SSL_CTX_use_certificate(ctx_, cert), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx_, key), 1);
  for (X509* c : chain) {
    // add1 takes its own reference, so the caller keeps ownership of each chain certificate.
    EXPECT_EQ(SSL_CTX_add1_chain_cert(ctx_, c), 1);
  }
  if (!options.ciphers.empty()) {
    EXPECT_EQ(SSL_CTX_set_cipher_list(ctx_, options.ciphers.c_str()), 1);
  }
  static const unsigned char kContext[] = "test peer";
  // sizeof counts the terminator, so 1 is subtracted to leave 9 bytes.
  SSL_CTX_set_session_id_context(ctx_, kContext, sizeof kContext - 1);
  // Exactly 80 bytes set shared ticket keys. Any other length, empty included, turns the server
  // session cache off.
  if (options.ticket_keys.size() == 80) {
    EXPECT_EQ(SSL_CTX_set_tlsext_ticket_keys(ctx_, const_cast<char*>(options.ticket_keys.data()), 80), 1);
  } else {
    SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
  }
  ssl_ = SSL_new(ctx_);
  in_ = BIO_new(BIO_s_mem());
  out_ = BIO_new(BIO_s_mem());
  // A return of -1 makes an empty BIO read as "retry" (SSL_ERROR_WANT_READ) rather than end of
  // file, so Pump waits for more client bytes.
  BIO_set_mem_eof_return(in_, -1);
  BIO_set_mem_eof_return(out_, -1);
  // The SSL object owns both BIOs from here and frees them in SSL_free, which is why the
  // destructor frees only ssl_ and ctx_.
  SSL_set_bio(ssl_, in_, out_);
  SSL_set_accept_state(ssl_);
  // The app data lets the static OnInfo find this object.
  SSL_set_app_data(ssl_, this);
  SSL_set_info_callback(ssl_, &TestServer::OnInfo);
}

void TestServer::OnInfo(const SSL* ssl, int where, int /*ret*/) {
  // This counts every completed handshake, renegotiations included. Pump uses the count to send
  // the greeting once.
  if (where & SSL_CB_HANDSHAKE_DONE) ++static_cast<TestServer*>(SSL_get_app_data(ssl))->handshakes_;
}

TestServer::~TestServer() {
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
}

std::string TestServer::client_random() const {
  unsigned char random[SSL3_RANDOM_SIZE];
  // SSL3_RANDOM_SIZE is 32, and n is the number of bytes actually copied.
  const size_t n = SSL_get_client_random(ssl_, random, sizeof random);
  return std::string(reinterpret_cast<char*>(random), n);
}

void TestServer::Receive(const void* data, size_t length) {
  BIO_write(in_, data, static_cast<int>(length));
  Pump();
}

// Drains the input BIO: it drives the handshake until it finishes, then reads records into
// received_ until more input is needed. WANT_READ is the normal stop. Any other error sets
// failed_, and a zero return means close_notify.
void TestServer::Pump() {
  for (;;) {
    // The error queue is cleared before each call because SSL_get_error consults it.
    ERR_clear_error();
    if (!SSL_is_init_finished(ssl_)) {
      const int r = SSL_do_handshake(ssl_);
      // Once the handshake finishes, the loop goes on to read application data that arrived in the
      // same bytes.
      if (r == 1) continue;
      if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ) failed_ = true;
      break;
    }
    // 16384 bytes is the largest plaintext of one TLS record.
    char buf[16384];
    const int r = SSL_read(ssl_, buf, sizeof buf);
    if (r > 0) {
      received_.append(buf, static_cast<size_t>(r));
      continue;
    }
    const int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_ZERO_RETURN) {
      got_close_notify_ = true;
    } else if (e != SSL_ERROR_WANT_READ) {
      failed_ = true;
    }
    break;
  }
  ERR_clear_error();
  // The greeting goes out once, after the first handshake, and is then cleared.
  if (handshakes_ > 0 && !greeting_.empty()) {
    Write(greeting_);
    greeting_.clear();
  }
}

std::string TestServer::TakeOutput() {
  // Takes every pending byte of the output BIO, or an empty string when none are pending.
  std::string bytes(BIO_ctrl_pending(out_), '\0');
  if (!bytes.empty()) BIO_read(out_, bytes.data(), static_cast<int>(bytes.size()));
  return bytes;
}

void TestServer::Write(const std::string& plain) {
  // The full length is expected: with a memory BIO a write either completes or fails.
  EXPECT_EQ(SSL_write(ssl_, plain.data(), static_cast<int>(plain.size())), static_cast<int>(plain.size()));
}

void TestServer::RequestRenegotiation() {
  EXPECT_EQ(SSL_renegotiate(ssl_), 1);
  // The return, which waits for the client's reply, is ignored. That reply is handled by Pump on a
  // later Receive.
  SSL_do_handshake(ssl_);  // sends the HelloRequest
  ERR_clear_error();
}

void TestServer::SendCloseNotify() {
  // Sends only this side's close_notify without waiting for the client's, so the leftover error
  // state is cleared.
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

int Link::Send(const void* data, size_t length) {
  // The server processes the bytes synchronously, and its replies are collected at once. The full
  // length is always reported.
  server_->Receive(data, length);
  Collect();
  return static_cast<int>(length);
}

int Link::Receive(void* buffer, size_t size) {
  Collect();
  // With chunk_ 5, 12 bytes waiting and size 100, this returns 5 and leaves 7. When nothing is
  // waiting it returns 0.
  const size_t n = std::min({size, chunk_, waiting_.size()});
  std::memcpy(buffer, waiting_.data(), n);
  waiting_.erase(0, n);
  return static_cast<int>(n);
}

void Link::Collect() { waiting_ += server_->TakeOutput(); }

SCHANNEL_CRED ClientCred() {
  SCHANNEL_CRED cred{};
  cred.dwVersion = SCHANNEL_CRED_VERSION;
  cred.grbitEnabledProtocols = SP_PROT_TLS1_2;
  // Manual validation leaves the server certificate check to the caller, as
  // VerifyServerCertificate does.
  cred.dwFlags = SCH_CRED_NO_DEFAULT_CREDS | SCH_CRED_MANUAL_CRED_VALIDATION;
  return cred;
}

TlsClient::TlsClient(Link* link, std::string host, const CredHandle* shared, std::string peer)
    : link_(link), host_(std::move(host)), peer_(std::move(peer)), table_(ChooseSecurityInterface()()) {
  if (shared != nullptr) {
    // A shared handle is copied and never freed here, since own_credentials_ stays false.
    credentials_ = *shared;
    return;
  }
  own_credentials_ = true;
  SCHANNEL_CRED cred = ClientCred();
  EXPECT_EQ(table_->AcquireCredentialsHandleA(nullptr, UNISP_NAME_A, SECPKG_CRED_OUTBOUND, nullptr, &cred, nullptr,
                                              nullptr, &credentials_, nullptr),
            SEC_E_OK);
}

TlsClient::~TlsClient() {
  // The context is deleted only once Handshake has marked it created.
  if (context_created_) table_->DeleteSecurityContext(&context_);
  if (own_credentials_) table_->FreeCredentialsHandle(&credentials_);
}

bool TlsClient::Handshake() {
  SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
  SecBufferDesc out_desc{SECBUFFER_VERSION, 1, &out};
  ULONG attr = 0;
  TimeStamp expiry;
  SecBuffer named{static_cast<ULONG>(peer_.size()), SECBUFFER_SESSION_PEER, peer_.data()};
  SecBufferDesc named_desc{SECBUFFER_VERSION, 1, &named};
  // The first call has no input and no context. It names host_ as the target and, when peer_ is
  // set, passes the peer buffer. With ISC_REQ_ALLOCATE_MEMORY, SSPI allocates the outgoing token,
  // which is why it is released with FreeContextBuffer.
  last_status_ = table_->InitializeSecurityContextA(&credentials_, nullptr, host_.c_str(), kContextRequirements, 0,
                                                    SECURITY_NATIVE_DREP, peer_.empty() ? nullptr : &named_desc, 0,
                                                    &context_, &out_desc, &attr, &expiry);
  if (last_status_ != SEC_I_CONTINUE_NEEDED) return false;
  if (out.cbBuffer != 0 && out.pvBuffer != nullptr) {
    const int sent = link_->Send(out.pvBuffer, out.cbBuffer);
    table_->FreeContextBuffer(out.pvBuffer);
    if (sent <= 0) return false;
  }
  context_created_ = true;
  std::string extra;
  // true makes the loop read the server's reply before its first call.
  last_status_ = HandshakeLoop(true, &extra);
  if (last_status_ != SEC_E_OK) return false;
  handshake_extra_ = extra.size();
  // Bytes past the final handshake record are application data, such as the greeting. Putting them
  // at the front of waiting_ makes the next Link::Receive return them first.
  link_->waiting().insert(0, extra);  // extra application data is received next
  // The header, trailer and maximum sizes are needed by EncryptAndSend.
  last_status_ = table_->QueryContextAttributesA(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_);
  return last_status_ == SEC_E_OK;
}

bool TlsClient::Resumed() {
  SecPkgContext_SessionInfo info{};
  last_status_ = table_->QueryContextAttributesA(&context_, SECPKG_ATTR_SESSION_INFO, &info);
  return last_status_ == SEC_E_OK && (info.dwFlags & SSL_SESSION_RECONNECT) != 0;
}

SECURITY_STATUS TlsClient::SetReconnects(DWORD flags) {
  SCHANNEL_SESSION_TOKEN token{SCHANNEL_SESSION, flags};
  SecBuffer buffer{sizeof token, SECBUFFER_TOKEN, &token};
  SecBufferDesc desc{SECBUFFER_VERSION, 1, &buffer};
  return table_->ApplyControlToken(&context_, &desc);
}

// Feeds received bytes to InitializeSecurityContextA until it returns SEC_E_OK or an error, and
// sends each token it produces. count is the number of bytes held in buffer. With read_first
// false, the first pass calls with whatever is held, zero bytes included, which starts a
// renegotiation from an empty buffer.
SECURITY_STATUS TlsClient::HandshakeLoop(bool read_first, std::string* extra) {
  std::vector<uint8_t> buffer(0x10000);
  size_t count = 0;
  bool reading = read_first;
  SECURITY_STATUS status = SEC_I_CONTINUE_NEEDED;
  extra->clear();
  while (status == SEC_I_CONTINUE_NEEDED || status == SEC_E_INCOMPLETE_MESSAGE ||
         status == SEC_I_INCOMPLETE_CREDENTIALS) {
    // The loop reads only when nothing is held or the last record was incomplete. Otherwise
    // leftover bytes are fed first.
    if (count == 0 || status == SEC_E_INCOMPLETE_MESSAGE) {
      if (reading) {
        const int n = link_->Receive(buffer.data() + count, buffer.size() - count);
        if (n <= 0) return SEC_E_INTERNAL_ERROR;  // "Server disconnected unexpectedly."
        count += static_cast<size_t>(n);
      } else {
        reading = true;
      }
    }
    // The second buffer receives SECBUFFER_EXTRA, the bytes that were not consumed.
    SecBuffer in[2] = {{static_cast<ULONG>(count), SECBUFFER_TOKEN, buffer.data()}, {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc in_desc{SECBUFFER_VERSION, 2, in};
    SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc out_desc{SECBUFFER_VERSION, 1, &out};
    ULONG attr = 0;
    status = table_->InitializeSecurityContextA(&credentials_, &context_, nullptr, kContextRequirements, 0,
                                               SECURITY_NATIVE_DREP, &in_desc, 0, nullptr, &out_desc, &attr,
                                               nullptr);
    // Tokens are sent on success or continuation, and also on failure with an extended error, when
    // the token carries an alert.
    if (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED || (FAILED(status) && (attr & ISC_RET_EXTENDED_ERROR))) {
      if (out.cbBuffer != 0 && out.pvBuffer != nullptr) {
        const int sent = link_->Send(out.pvBuffer, out.cbBuffer);
        table_->FreeContextBuffer(out.pvBuffer);
        if (sent <= 0) return SEC_E_INTERNAL_ERROR;
        // The pointer is cleared so that the free just below does not release this token twice.
        out.pvBuffer = nullptr;
      }
    }
    table_->FreeContextBuffer(out.pvBuffer);
    if (status == SEC_E_INCOMPLETE_MESSAGE) continue;
    if (status == SEC_E_OK) {
      if (in[1].BufferType == SECBUFFER_EXTRA) {
        // Extra bytes sit at the tail: with count 300 and 40 extra, bytes 260 to 299 are kept.
        extra->assign(reinterpret_cast<char*>(buffer.data()) + (count - in[1].cbBuffer), in[1].cbBuffer);
      }
      return SEC_E_OK;
    }
    if (FAILED(status)) return status;
    if (status == SEC_I_INCOMPLETE_CREDENTIALS) {
      // The call is retried with the bytes already held, without a new read.
      reading = false;
      status = SEC_I_CONTINUE_NEEDED;
      continue;
    }
    if (in[1].BufferType == SECBUFFER_EXTRA) {
      // Leftover bytes move to the front so that the next read appends after them.
      std::memmove(buffer.data(), buffer.data() + (count - in[1].cbBuffer), in[1].cbBuffer);
      count = in[1].cbBuffer;
    } else {
      count = 0;
    }
  }
  return status;
}

bool TlsClient::EncryptAndSend(const std::string& data) {
  // Only one record is sent per call, so data must fit cbMaximumMessage.
  if (data.size() > sizes_.cbMaximumMessage) return false;
  std::vector<uint8_t> message(sizes_.cbHeader + sizes_.cbMaximumMessage + sizes_.cbTrailer);
  uint8_t* p = message.data();
  std::memcpy(p + sizes_.cbHeader, data.data(), data.size());
  const ULONG length = static_cast<ULONG>(data.size());
  SecBuffer b[4] = {{sizes_.cbHeader, SECBUFFER_STREAM_HEADER, p},
                    {length, SECBUFFER_DATA, p + sizes_.cbHeader},
                    {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, p + sizes_.cbHeader + length},
                    {0, SECBUFFER_EMPTY, nullptr}};
  SecBufferDesc desc{SECBUFFER_VERSION, 4, b};
  last_status_ = table_->EncryptMessage(&context_, 0, &desc, 0);
  if (FAILED(last_status_)) return false;
  // The sizes are taken from the buffers after EncryptMessage, which sets the lengths actually
  // used.
  return link_->Send(p, b[0].cbBuffer + b[1].cbBuffer + b[2].cbBuffer) > 0;
}

int TlsClient::ReceiveAndDecrypt(std::string* out, const std::string& pending) {
  std::vector<uint8_t> buffer(0x10000);
  // pending is decrypted before anything is read, capped at the 64 KiB buffer.
  size_t count = std::min(pending.size(), buffer.size());
  std::memcpy(buffer.data(), pending.data(), count);
  SECURITY_STATUS status = SEC_E_OK;
  for (;;) {
    if (count == 0 || status == SEC_E_INCOMPLETE_MESSAGE) {
      const int n = link_->Receive(buffer.data() + count, buffer.size() - count);
      if (n < 0) return 2;
      // An empty read that leaves a partial record counts as a lost connection (2). With nothing
      // held it means nothing was received (3).
      if (n == 0) return count > 0 ? 2 : 3;
      count += static_cast<size_t>(n);
    }
    SecBuffer b[4] = {{static_cast<ULONG>(count), SECBUFFER_DATA, buffer.data()},
                      {0, SECBUFFER_EMPTY, nullptr},
                      {0, SECBUFFER_EMPTY, nullptr},
                      {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, b};
    status = table_->DecryptMessage(&context_, &desc, 0, nullptr);
    last_status_ = status;
    if (status == SEC_E_INCOMPLETE_MESSAGE) continue;
    if (status == SEC_I_CONTEXT_EXPIRED) return 4;
    if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE) return 6;
    SecBuffer* data = nullptr;
    SecBuffer* extra = nullptr;
    // Buffer 0 is the input. The plaintext and any unconsumed record are found among the other
    // three.
    for (int i = 1; i < 4; ++i) {
      if (data == nullptr && b[i].BufferType == SECBUFFER_DATA) data = &b[i];
      if (extra == nullptr && b[i].BufferType == SECBUFFER_EXTRA) extra = &b[i];
    }
    if (data != nullptr) out->append(static_cast<char*>(data->pvBuffer), data->cbBuffer);
    if (extra != nullptr) {
      // The unconsumed record moves to the front to be decrypted in this same call.
      std::memmove(buffer.data(), extra->pvBuffer, extra->cbBuffer);
      count = extra->cbBuffer;
    } else {
      count = 0;
    }
    if (status == SEC_E_OK) {
      // A call returns only when every held record has been decrypted, so several records may be
      // appended to out.
      if (count == 0) return 0;
      continue;
    }
    std::string handshake_extra;
    // On SEC_I_RENEGOTIATE the handshake runs with its own empty buffer and no read first.
    // Application bytes it returns as extra replace what is held, and are decrypted next.
    last_status_ = HandshakeLoop(false, &handshake_extra);
    if (last_status_ != SEC_E_OK) return 5;
    if (!handshake_extra.empty()) {
      std::memcpy(buffer.data(), handshake_extra.data(), handshake_extra.size());
      count = handshake_extra.size();
    }
  }
}

bool TlsClient::Shutdown() {
  DWORD type = SCHANNEL_SHUTDOWN;
  SecBuffer token{sizeof type, SECBUFFER_TOKEN, &type};
  SecBufferDesc token_desc{SECBUFFER_VERSION, 1, &token};
  // SCHANNEL_SHUTDOWN must be applied before the call below can produce the close_notify token.
  last_status_ = table_->ApplyControlToken(&context_, &token_desc);
  if (FAILED(last_status_)) return false;
  SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
  SecBufferDesc out_desc{SECBUFFER_VERSION, 1, &out};
  ULONG attr = 0;
  last_status_ = table_->InitializeSecurityContextA(&credentials_, &context_, nullptr, kContextRequirements, 0,
                                                    SECURITY_NATIVE_DREP, nullptr, 0, nullptr, &out_desc, &attr,
                                                    nullptr);
  if (FAILED(last_status_)) return false;
  bool sent = true;
  if (out.cbBuffer != 0 && out.pvBuffer != nullptr) sent = link_->Send(out.pvBuffer, out.cbBuffer) > 0;
  table_->FreeContextBuffer(out.pvBuffer);
  return sent;
}

DWORD TlsClient::VerifyServerCertificate(const std::string& name) {
  constexpr DWORD kCallFailed = 0xFFFFFFFF;
  // The name is converted with the ANSI code page. A length of -1 makes units include the
  // terminator.
  const int units = MultiByteToWideChar(CP_ACP, 0, name.c_str(), -1, nullptr, 0);
  if (units <= 0) return kCallFailed;
  std::vector<WCHAR> wide(static_cast<size_t>(units));
  if (MultiByteToWideChar(CP_ACP, 0, name.c_str(), -1, wide.data(), units) != units) return kCallFailed;

  PCCERT_CONTEXT cert = nullptr;
  // The remote certificate context is freed on every later path.
  if (table_->QueryContextAttributesA(&context_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert) != SEC_E_OK) {
    return kCallFailed;
  }
  const char* usages[] = {szOID_PKIX_KP_SERVER_AUTH, szOID_SERVER_GATED_CRYPTO, szOID_SGC_NETSCAPE};
  CERT_CHAIN_PARA chain_para{};
  chain_para.cbSize = sizeof chain_para;
  chain_para.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
  // With USAGE_MATCH_TYPE_OR, any one of the three usages satisfies the chain.
  chain_para.RequestedUsage.Usage.cUsageIdentifier = 3;
  chain_para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  // The certificate's own store provides the intermediates the server sent.
  if (!CertGetCertificateChain(nullptr, cert, nullptr, cert->hCertStore, &chain_para, 0, nullptr, &chain)) {
    CertFreeCertificateContext(cert);
    return kCallFailed;
  }
  // fdwChecks 0 leaves every SSL policy check enabled for the wide host name.
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl_para{sizeof ssl_para, AUTHTYPE_SERVER, 0, wide.data()};
  CERT_CHAIN_POLICY_PARA policy_para{sizeof policy_para, 0, &ssl_para};
  CERT_CHAIN_POLICY_STATUS policy_status{};
  policy_status.cbSize = sizeof policy_status;
  const bool ok = CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy_para, &policy_status);
  CertFreeCertificateChain(chain);
  CertFreeCertificateContext(cert);
  // ok means only that the policy call ran. dwError then holds the result, 0 when the chain
  // passes.
  return ok ? policy_status.dwError : kCallFailed;
}

}  // namespace platform::tls::testing
