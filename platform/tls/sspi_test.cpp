/*
 * Tests the SSPI-style TLS client layer against an in-process test server, through its function
 * table and its direct exports. The areas covered are credential checks, handshake framing, record
 * encryption and decryption, renegotiation, close, session resumption and credentials shared
 * across threads. Small helpers make the raw calls the way a handshake loop makes them and expose
 * the buffers the layer rewrites: Start for the first InitializeSecurityContextA, Continue for
 * later ones, Decrypt for DecryptMessage. TlsClient, TestServer and Link drive whole connections.
 * Records splits server output into TLS records, so tests can feed whole, partial or combined
 * records.
 */
#include "platform/tls/sspi.h"

#include <cctype>
#include <cstring>
#include <atomic>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include "platform/tls/record_framer.h"
#include "platform/tls/test_peer.h"

namespace platform::tls {
namespace {

using testing::ClientCred;
using testing::kContextRequirements;
using testing::Link;
using testing::TestPki;
using testing::TestServer;
using testing::TlsClient;

// Splits a byte stream into its TLS records.
std::vector<std::string> Records(const std::string& bytes) {
  // Collects whole records in order; `pos` advances by each record's size, so the loop ends at the
  // end of `bytes` when it holds only complete records.
  std::vector<std::string> records;
  size_t pos = 0;
  while (pos < bytes.size()) {
    // scan.size is the length of the record starting at `pos`, header included, as the substr
    // below takes it.
    const RecordScan scan = ScanRecord(reinterpret_cast<const uint8_t*>(bytes.data()) + pos, bytes.size() - pos);
    EXPECT_EQ(scan.kind, RecordScan::Kind::kComplete);
    // A truncated or unreadable tail fails the calling test and is dropped; the records before it
    // are still returned.
    if (scan.kind != RecordScan::Kind::kComplete) break;
    records.push_back(bytes.substr(pos, scan.size));
    pos += scan.size;
  }
  return records;
}

// One InitializeSecurityContextA call on an existing context over `input`, the
// way the handshake loop makes it.
struct IscResult {
  SECURITY_STATUS status;
  SecBuffer second;  // the input buffer that reports EXTRA / MISSING
  // Copy of the output token, empty when the call produced none; the layer's buffer is already
  // freed by then.
  std::string token;
  // Context attributes the call reports back as ISC_RET_ flags.
  ULONG attributes;
};
// `input` must be mutable and stay alive while the result is read, since the second buffer the
// call returns may point into it, as the EXTRA checks below show.
IscResult Continue(PSecurityFunctionTableA t, CredHandle* cred, CtxtHandle* ctx, std::string& input) {
  // The first buffer carries the peer's bytes; the second starts EMPTY so the call can turn it
  // into EXTRA (unconsumed tail) or MISSING (bytes still needed).
  SecBuffer in[2] = {{static_cast<ULONG>(input.size()), SECBUFFER_TOKEN, input.data()}, {0, SECBUFFER_EMPTY, nullptr}};
  SecBufferDesc in_desc{SECBUFFER_VERSION, 2, in};
  // Output left null: the layer allocates the token itself, which is why it is released with
  // FreeContextBuffer.
  SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
  SecBufferDesc out_desc{SECBUFFER_VERSION, 1, &out};
  IscResult r{};
  // The existing context goes in as the second argument, with no target name and no new-context
  // pointer, as for every call after the first.
  r.status = t->InitializeSecurityContextA(cred, ctx, nullptr, kContextRequirements, 0, SECURITY_NATIVE_DREP,
                                           &in_desc, 0, nullptr, &out_desc, &r.attributes, nullptr);
  // Copied after the call because the layer rewrites in[1] in place.
  r.second = in[1];
  // The token is copied before its buffer is freed on the next line; a null pvBuffer leaves
  // `token` empty.
  if (out.pvBuffer != nullptr) r.token.assign(static_cast<char*>(out.pvBuffer), out.cbBuffer);
  t->FreeContextBuffer(out.pvBuffer);
  return r;
}

// The first call: a new context and its ClientHello.
IscResult Start(PSecurityFunctionTableA t, CredHandle* cred, CtxtHandle* ctx,
                ULONG requirements = kContextRequirements) {
  // Same layer-allocated output as Continue; there is no input descriptor, since nothing has
  // arrived from the server yet.
  SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
  SecBufferDesc out_desc{SECBUFFER_VERSION, 1, &out};
  IscResult r{};
  // A null context plus a target name starts a new context written to `ctx`; the `requirements`
  // parameter lets a test drop a flag, as the ISC_REQ_ALLOCATE_MEMORY check does.
  r.status = t->InitializeSecurityContextA(cred, nullptr, "gateway.test", requirements, 0, SECURITY_NATIVE_DREP,
                                           nullptr, 0, ctx, &out_desc, &r.attributes, nullptr);
  if (out.pvBuffer != nullptr) r.token.assign(static_cast<char*>(out.pvBuffer), out.cbBuffer);
  t->FreeContextBuffer(out.pvBuffer);
  return r;
}

// DecryptMessage's four buffers as the call left them; tests read header, data, trailer and EXTRA
// or MISSING from them.
struct DecryptResult {
  SECURITY_STATUS status;
  SecBuffer b[4];
};
DecryptResult Decrypt(PSecurityFunctionTableA t, CtxtHandle* ctx, std::string& input) {
  // Value-initialisation zeroes every buffer, so b[1] to b[3] start as SECBUFFER_EMPTY with no
  // memory.
  DecryptResult r{};
  // All input goes in one DATA buffer; decryption works in place, so returned buffers point into
  // `input`, which must outlive any use of them.
  r.b[0] = {static_cast<ULONG>(input.size()), SECBUFFER_DATA, input.data()};
  SecBufferDesc desc{SECBUFFER_VERSION, 4, r.b};
  r.status = t->DecryptMessage(ctx, &desc, 0, nullptr);
  return r;
}

// Views a returned buffer as bytes; valid only while the memory it points into, such as Decrypt's
// `input`, is alive.
std::string Bytes(const SecBuffer& b) { return std::string(static_cast<const char*>(b.pvBuffer), b.cbBuffer); }

// The interface the layer chooses must return the same table as InitSecurityInterfaceA, each
// checked entry equal to the function of the same name exported here.
TEST(SspiTable, TheChoiceAnswersTheBuiltInTable) {
  const INIT_SECURITY_INTERFACE_A init = ChooseSecurityInterface();
  ASSERT_NE(init, nullptr);
  const PSecurityFunctionTableA t = init();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t, InitSecurityInterfaceA());
  EXPECT_EQ(t->AcquireCredentialsHandleA, &AcquireCredentialsHandleA);
  EXPECT_EQ(t->FreeCredentialsHandle, &FreeCredentialsHandle);
  EXPECT_EQ(t->InitializeSecurityContextA, &InitializeSecurityContextA);
  EXPECT_EQ(t->DeleteSecurityContext, &DeleteSecurityContext);
  EXPECT_EQ(t->ApplyControlToken, &ApplyControlToken);
  EXPECT_EQ(t->QueryContextAttributesA, &QueryContextAttributesA);
  EXPECT_EQ(t->FreeContextBuffer, &FreeContextBuffer);
  EXPECT_EQ(t->EncryptMessage, &EncryptMessage);
  EXPECT_EQ(t->DecryptMessage, &DecryptMessage);
}

TEST(SspiCredentials, AcceptOnlyAnOutboundTls12ClientThatValidatesByHand) {
  // Each case starts from ClientCred() and changes one thing: the package name, the credential
  // use, a field through `edit`, or the auth data left out.
  struct Case {
    const char* name;
    const char* package;
    ULONG use;
    void (*edit)(SCHANNEL_CRED*);
    bool no_auth_data;
    SECURITY_STATUS expected;
  };
  // Only the first three cases succeed; the others fix which status each rejected setting yields.
  const Case cases[] = {
      {"as the system asks", UNISP_NAME_A, SECPKG_CRED_OUTBOUND, nullptr, false, SEC_E_OK},
      {"short package name", "Schannel", SECPKG_CRED_OUTBOUND, nullptr, false, SEC_E_OK},
      {"protocols left to the default", UNISP_NAME_A, SECPKG_CRED_OUTBOUND,
       [](SCHANNEL_CRED* c) { c->grbitEnabledProtocols = 0; }, false, SEC_E_OK},
      {"another package", "Kerberos", SECPKG_CRED_OUTBOUND, nullptr, false, SEC_E_SECPKG_NOT_FOUND},
      {"no package", nullptr, SECPKG_CRED_OUTBOUND, nullptr, false, SEC_E_SECPKG_NOT_FOUND},
      {"inbound", UNISP_NAME_A, SECPKG_CRED_INBOUND, nullptr, false, SEC_E_NO_CREDENTIALS},
      {"no authentication data", UNISP_NAME_A, SECPKG_CRED_OUTBOUND, nullptr, true, SEC_E_UNKNOWN_CREDENTIALS},
      {"old structure version", UNISP_NAME_A, SECPKG_CRED_OUTBOUND,
       [](SCHANNEL_CRED* c) { c->dwVersion = 3; }, false, SEC_E_UNKNOWN_CREDENTIALS},
      {"automatic validation", UNISP_NAME_A, SECPKG_CRED_OUTBOUND,
       [](SCHANNEL_CRED* c) { c->dwFlags = SCH_CRED_NO_DEFAULT_CREDS; }, false, SEC_E_UNKNOWN_CREDENTIALS},
      {"a client certificate", UNISP_NAME_A, SECPKG_CRED_OUTBOUND, [](SCHANNEL_CRED* c) { c->cCreds = 1; }, false,
       SEC_E_UNKNOWN_CREDENTIALS},
      {"TLS 1.0 only", UNISP_NAME_A, SECPKG_CRED_OUTBOUND,
       [](SCHANNEL_CRED* c) { c->grbitEnabledProtocols = 0x80; }, false, SEC_E_ALGORITHM_MISMATCH},
  };
  for (const Case& c : cases) {
    // Names the failing case in the output, since all cases share one loop.
    SCOPED_TRACE(c.name);
    SCHANNEL_CRED cred = ClientCred();
    if (c.edit) c.edit(&cred);
    CredHandle handle{};
    TimeStamp expiry{};
    // `no_auth_data` passes a null auth-data pointer instead of the structure.
    EXPECT_EQ(AcquireCredentialsHandleA(nullptr, c.package, c.use, nullptr, c.no_auth_data ? nullptr : &cred, nullptr,
                                        nullptr, &handle, &expiry),
              c.expected);
    // Only a successful acquire yields a handle worth freeing.
    if (c.expected == SEC_E_OK) {
      EXPECT_EQ(FreeCredentialsHandle(&handle), SEC_E_OK);
      // A second free of the same handle must be refused, so a freed handle is not live any more.
      EXPECT_EQ(FreeCredentialsHandle(&handle), SEC_E_INVALID_HANDLE);
    }
  }
}

// Handshake and exchange for each kind of record protection, with the server's
// bytes arriving whole or in small pieces.
class SspiExchange : public ::testing::TestWithParam<std::tuple<const char*, size_t>> {};

// Stream sizes the layer must report per cipher suite after the handshake; test parameters are
// matched to rows by cipher name.
struct CipherSizes {
  const char* cipher;
  ULONG header;
  ULONG trailer;
};
// Row order matters: the instantiation below takes its cipher names from indexes 0 to 5.
const CipherSizes kCiphers[] = {
    {"ECDHE-ECDSA-AES128-GCM-SHA256", 13, 16}, {"ECDHE-ECDSA-AES256-GCM-SHA384", 13, 16},
    {"ECDHE-ECDSA-CHACHA20-POLY1305", 5, 16},  {"ECDHE-ECDSA-AES128-SHA256", 21, 48},
    {"ECDHE-ECDSA-AES256-SHA384", 21, 64},     {"ECDHE-ECDSA-AES128-SHA", 21, 36},
};

TEST_P(SspiExchange, HandshakeSizesAndDataBothWays) {
  // `chunk` is the piece size in which the Link delivers server bytes: 0x10000 for whole reads, 7
  // or 1 for fragments.
  const auto [cipher, chunk] = GetParam();
  const CipherSizes* expected = nullptr;
  for (const auto& c : kCiphers) {
    // Finds the row whose name matches; a parameter with no row fails at the assert below.
    if (std::strcmp(c.cipher, cipher) == 0) expected = &c;
  }
  ASSERT_NE(expected, nullptr);
  TestPki pki;
  TestServer::Options options;
  options.ciphers = cipher;
  // The server is given only `cipher`, and the checks on its SSL object confirm that suite, TLS
  // 1.2 and the SNI name were agreed.
  TestServer server(pki.server.get(), pki.server_key.get(), {}, options);
  Link link(&server, chunk);
  TlsClient client(&link, "gateway.test");
  // On failure the layer's last status is printed in hex.
  ASSERT_TRUE(client.Handshake()) << std::hex << client.last_status();
  ASSERT_TRUE(server.handshake_done());
  EXPECT_STREQ(SSL_get_cipher_name(server.ssl()), cipher);
  EXPECT_STREQ(SSL_get_version(server.ssl()), "TLSv1.2");
  EXPECT_STREQ(SSL_get_servername(server.ssl(), TLSEXT_NAMETYPE_host_name), "gateway.test");

  const SecPkgContext_StreamSizes& sizes = client.sizes();
  EXPECT_EQ(sizes.cbHeader, expected->header);
  EXPECT_EQ(sizes.cbTrailer, expected->trailer);
  // The largest plaintext one record may carry; `largest` below is exactly this long.
  EXPECT_EQ(sizes.cbMaximumMessage, 16384u);
  EXPECT_EQ(sizes.cBuffers, 4u);

  // Client to server: a short message, then one of the largest size.
  const std::string request = "POST /gateway HTTP/1.1\r\nContent-Length: 0\r\n\r\n";
  std::string largest(sizes.cbMaximumMessage, '\0');
  // Byte i holds i % 251, so the pattern repeats every 251 bytes: byte 251 is 0, byte 252 is 1.
  for (size_t i = 0; i < largest.size(); ++i) largest[i] = static_cast<char>(i % 251);
  ASSERT_TRUE(client.EncryptAndSend(request));
  ASSERT_TRUE(client.EncryptAndSend(largest));
  EXPECT_FALSE(server.failed());
  // Both messages must arrive in order, unchanged and back to back.
  EXPECT_TRUE(server.received() == request + largest);

  // Server to client: three records sent at once.
  const std::string reply = "HTTP/1.1 200 OK\r\n\r\n";
  // Three writes queue three records at once: a short one, a full-size one and a three-byte one.
  server.Write(reply);
  server.Write(largest);
  server.Write("end");
  const std::string all = reply + largest + "end";
  std::string got;
  // The test expects 0 from each call that yields data, and 3 once nothing is left (see below).
  int result = client.ReceiveAndDecrypt(&got);
  EXPECT_EQ(result, 0);
  // Only with whole reads must one call see all three records; with 7- or 1-byte pieces a read can
  // end on a record boundary and the call returns early.
  if (chunk >= 0x10000) {
    EXPECT_TRUE(got == all) << "one call takes every record of one read";
  }
  // Pieces can end exactly on a record boundary: then a call returns early.
  for (int i = 0; i < 20000 && result == 0 && got.size() < all.size(); ++i) result = client.ReceiveAndDecrypt(&got);
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(got == all) << got.size() << " of " << all.size();
  EXPECT_EQ(client.ReceiveAndDecrypt(&got), 3) << "nothing more to receive";
}

// Crosses six ciphers with three piece sizes, giving 18 tests.
INSTANTIATE_TEST_SUITE_P(Ciphers, SspiExchange,
                         ::testing::Combine(::testing::Values(kCiphers[0].cipher, kCiphers[1].cipher,
                                                              kCiphers[2].cipher, kCiphers[3].cipher,
                                                              kCiphers[4].cipher, kCiphers[5].cipher),
                                            ::testing::Values(size_t{0x10000}, size_t{7}, size_t{1})),
                         [](const ::testing::TestParamInfo<SspiExchange::ParamType>& info) {
                           // Names keep only the letters and digits of the cipher and append the
                           // piece size: ECDHE-ECDSA-AES128-SHA with 7 becomes
                           // ECDHEECDSAAES128SHA_by7, and with 0x10000 it becomes
                           // ECDHEECDSAAES128SHA_by65536.
                           std::string name;
                           for (const char* p = std::get<0>(info.param); *p; ++p) {
                             // Cast to unsigned char because isalnum on a negative char value is
                             // undefined.
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                           }
                           return name + "_by" + std::to_string(std::get<1>(info.param));
                         });

// A client context whose ClientHello the server has answered; `flight` holds the
// server's answer as records.
class SspiFraming : public ::testing::Test {
 protected:
  // Builds a context that has sent its ClientHello. The server's answer is kept in flight_ and not
  // yet fed back, so each test feeds it in its own pieces.
  void SetUp() override {
    t_ = InitSecurityInterfaceA();
    SCHANNEL_CRED cred = ClientCred();
    ASSERT_EQ(t_->AcquireCredentialsHandleA(nullptr, UNISP_NAME_A, SECPKG_CRED_OUTBOUND, nullptr, &cred, nullptr,
                                            nullptr, &cred_, nullptr),
              SEC_E_OK);
    const IscResult hello = Start(t_, &cred_, &ctx_);
    ASSERT_EQ(hello.status, SEC_I_CONTINUE_NEEDED);
    ASSERT_FALSE(hello.token.empty());
    server_.Receive(hello.token.data(), hello.token.size());
    // What the server produced for the hello, split into single records.
    flight_ = Records(server_.TakeOutput());
    // Tests index flight_[0] to flight_[2] directly, so fewer records would read past the vector.
    ASSERT_GE(flight_.size(), 3u) << "ServerHello, Certificate, ... in records of their own";
  }
  // Runs after every test, including one whose SetUp stopped early; the returned statuses are
  // ignored.
  void TearDown() override {
    DeleteSecurityContext(&ctx_);
    FreeCredentialsHandle(&cred_);
  }

  // Finishes the handshake from where the flight left off and returns its last
  // status; application data the server sends at once lands in `after`.
  SECURITY_STATUS Finish(std::string rest) {
    // `rest` is taken by value because Continue needs mutable input that may be pointed into.
    IscResult r = Continue(t_, &cred_, &ctx_, rest);
    // Any other status, success or error, is final and returned as is.
    if (r.status != SEC_I_CONTINUE_NEEDED) return r.status;
    // The client's token goes to the server, and the server's whole reply is fed back in one call;
    // whatever that call returns is passed on unchanged.
    server_.Receive(r.token.data(), r.token.size());
    std::string answer = server_.TakeOutput();
    r = Continue(t_, &cred_, &ctx_, answer);
    return r.status;
  }

  TestPki pki_;
  TestServer server_{pki_.server.get(), pki_.server_key.get()};
  PSecurityFunctionTableA t_ = nullptr;
  CredHandle cred_{};
  CtxtHandle ctx_{};
  // The server's answer to the ClientHello, one TLS record per element, in the order sent.
  std::vector<std::string> flight_;
};

TEST_F(SspiFraming, HandshakeInputIsTakenInWholeRecordsOnly) {
  const std::string& first = flight_[0];
  // A record header is five bytes; giving three leaves 2 missing.
  std::string input = first.substr(0, 3);
  IscResult r = Continue(t_, &cred_, &ctx_, input);
  EXPECT_EQ(r.status, SEC_E_INCOMPLETE_MESSAGE) << "incomplete header";
  EXPECT_EQ(r.second.BufferType, SECBUFFER_MISSING);
  EXPECT_EQ(r.second.cbBuffer, 2u);
  EXPECT_TRUE(r.token.empty());

  // All but the last byte: the header gives the body length, so exactly 1 byte is missing.
  input = first.substr(0, first.size() - 1);
  r = Continue(t_, &cred_, &ctx_, input);
  EXPECT_EQ(r.status, SEC_E_INCOMPLETE_MESSAGE) << "incomplete body";
  EXPECT_EQ(r.second.BufferType, SECBUFFER_MISSING);
  EXPECT_EQ(r.second.cbBuffer, 1u);

  // Nothing was consumed: the whole record is still wanted, and taken whole.
  input = first;
  // The same record, now complete, must be accepted after the two partial attempts before it.
  r = Continue(t_, &cred_, &ctx_, input);
  EXPECT_EQ(r.status, SEC_I_CONTINUE_NEEDED) << "exactly one record";
  EXPECT_EQ(r.second.BufferType, SECBUFFER_EMPTY);
  // No token yet: the server's flight is not finished, so the client has nothing to send.
  EXPECT_TRUE(r.token.empty());

  const std::string& third = flight_[2];
  // Record two plus half of record three: record two is consumed and the half is reported as
  // EXTRA.
  input = flight_[1] + third.substr(0, third.size() / 2);
  r = Continue(t_, &cred_, &ctx_, input);
  EXPECT_EQ(r.status, SEC_I_CONTINUE_NEEDED) << "one and a half records";
  ASSERT_EQ(r.second.BufferType, SECBUFFER_EXTRA);
  ASSERT_EQ(r.second.cbBuffer, third.size() / 2);
  // EXTRA points into the caller's input right after the consumed record, so the caller can move
  // that tail to the front of its next input.
  EXPECT_EQ(r.second.pvBuffer, input.data() + flight_[1].size());

  // The half record, kept by the caller, is completed by the rest of the flight.
  std::string rest = third;
  for (size_t i = 3; i < flight_.size(); ++i) rest += flight_[i];
  EXPECT_EQ(Finish(rest), SEC_E_OK);
  // The server must also consider the handshake complete, not only the client.
  EXPECT_TRUE(server_.handshake_done());
}

TEST_F(SspiFraming, DecryptTakesOneRecordAtATime) {
  std::string rest;
  for (size_t i = 0; i < flight_.size(); ++i) rest += flight_[i];
  // The whole flight goes in as one input; Finish must reach SEC_E_OK within its two calls.
  ASSERT_EQ(Finish(rest), SEC_E_OK);
  server_.Write("alpha");
  server_.Write("beta-gamma");
  // Two writes, two records; each is then fed in pieces.
  const std::vector<std::string> records = Records(server_.TakeOutput());
  ASSERT_EQ(records.size(), 2u);
  const std::string& first = records[0];
  const std::string& second = records[1];

  std::string input = first.substr(0, 3);
  DecryptResult r = Decrypt(t_, &ctx_, input);
  EXPECT_EQ(r.status, SEC_E_INCOMPLETE_MESSAGE) << "incomplete header";
  EXPECT_EQ(r.b[1].BufferType, SECBUFFER_MISSING);
  // Five-byte header, three bytes given: 2 missing, reported in b[1].
  EXPECT_EQ(r.b[1].cbBuffer, 2u);

  input = first.substr(0, first.size() - 4);
  r = Decrypt(t_, &ctx_, input);
  EXPECT_EQ(r.status, SEC_E_INCOMPLETE_MESSAGE) << "incomplete body";
  // Four bytes cut from the end leave exactly 4 missing.
  EXPECT_EQ(r.b[1].cbBuffer, 4u);

  // Whole first record plus half the second: the first decrypts and the half comes back as EXTRA.
  input = first + second.substr(0, second.size() / 2);
  r = Decrypt(t_, &ctx_, input);
  ASSERT_EQ(r.status, SEC_E_OK) << "one and a half records";
  EXPECT_EQ(r.b[0].BufferType, SECBUFFER_STREAM_HEADER);
  EXPECT_EQ(r.b[1].BufferType, SECBUFFER_DATA);
  EXPECT_EQ(Bytes(r.b[1]), "alpha");
  EXPECT_EQ(r.b[2].BufferType, SECBUFFER_STREAM_TRAILER);
  // Header, data and trailer together cover the first record exactly; the plaintext sits in place
  // inside the caller's buffer.
  EXPECT_EQ(r.b[0].cbBuffer + r.b[1].cbBuffer + r.b[2].cbBuffer, first.size());
  ASSERT_EQ(r.b[3].BufferType, SECBUFFER_EXTRA);
  EXPECT_EQ(r.b[3].cbBuffer, second.size() / 2);
  // EXTRA starts right after the first record inside `input`.
  EXPECT_EQ(r.b[3].pvBuffer, input.data() + first.size());

  input = second.substr(0, second.size() / 2);
  r = Decrypt(t_, &ctx_, input);
  // The kept half alone is still too short, and the failed attempt must not stop the full record
  // from decrypting next.
  EXPECT_EQ(r.status, SEC_E_INCOMPLETE_MESSAGE) << "the half kept by the caller";

  input = second;
  r = Decrypt(t_, &ctx_, input);
  ASSERT_EQ(r.status, SEC_E_OK) << "exactly one record";
  EXPECT_EQ(Bytes(r.b[1]), "beta-gamma");
  // An exact record leaves no EXTRA, so b[3] stays EMPTY.
  EXPECT_EQ(r.b[3].BufferType, SECBUFFER_EMPTY);
}

// Plain HTTP in place of a TLS record is refused, and the failure sticks: the real first record
// afterwards is refused too.
TEST_F(SspiFraming, MalformedInputFailsTheHandshake) {
  std::string input = "HTTP/1.1 400 Bad Request\r\n\r\n";
  IscResult r = Continue(t_, &cred_, &ctx_, input);
  EXPECT_EQ(r.status, SEC_E_ILLEGAL_MESSAGE);
  std::string rest = flight_[0];
  r = Continue(t_, &cred_, &ctx_, rest);
  EXPECT_EQ(r.status, SEC_E_ILLEGAL_MESSAGE) << "the context stays failed";
}

// The server sends a greeting right after its last handshake message, in the same read, so those
// bytes must be kept for the first decrypt.
TEST(SspiHandshake, ApplicationDataWithTheLastHandshakeMessageComesBackAsExtra) {
  TestPki pki;
  TestServer::Options options;
  options.greeting = "welcome";
  TestServer server(pki.server.get(), pki.server_key.get(), {}, options);
  Link link(&server, 0x10000);
  TlsClient client(&link, "gateway.test");
  ASSERT_TRUE(client.Handshake()) << std::hex << client.last_status();
  // A non-zero count shows the handshake left bytes unconsumed for decryption.
  EXPECT_GT(client.handshake_extra(), 0u);
  std::string got;
  EXPECT_EQ(client.ReceiveAndDecrypt(&got), 0);
  EXPECT_EQ(got, "welcome");
}

TEST(SspiHandshake, AnAlertFromTheServerFailsTheHandshake) {
  TestPki pki;
  TestServer::Options options;
  options.min_version = options.max_version = TLS1_3_VERSION;  // no TLS 1.2 to agree on
  TestServer server(pki.server.get(), pki.server_key.get(), {}, options);
  Link link(&server, 0x10000);
  TlsClient client(&link, "gateway.test");
  // With no TLS 1.2 on the server, only an alert can come back, and Handshake must report failure.
  EXPECT_FALSE(client.Handshake());
  EXPECT_TRUE(FAILED(client.last_status())) << std::hex << client.last_status();
  EXPECT_NE(client.last_status(), SEC_E_INTERNAL_ERROR) << "the alert arrived and was understood";
}

// Data and a HelloRequest arrive together; ReceiveAndDecrypt must deliver the data, run a new
// handshake and carry on.
TEST(SspiRenegotiation, TheServersRequestIsAnsweredByTheHandshakeLoop) {
  TestPki pki;
  TestServer server(pki.server.get(), pki.server_key.get());
  Link link(&server, 0x10000);
  TlsClient client(&link, "gateway.test");
  ASSERT_TRUE(client.Handshake());
  // Client random of the first handshake; a different value later shows a second ClientHello was
  // sent.
  const std::string first_hello = server.client_random();

  // Application data, then the HelloRequest, in one read.
  server.Write("before");
  server.RequestRenegotiation();
  std::string got;
  EXPECT_EQ(client.ReceiveAndDecrypt(&got), 3) << "renegotiated, then nothing more to read";
  EXPECT_EQ(got, "before");
  EXPECT_NE(server.client_random(), first_hello) << "a new handshake took place";
  EXPECT_TRUE(server.handshake_done());
  EXPECT_FALSE(server.failed());

  // The new keys carry data both ways.
  ASSERT_TRUE(client.EncryptAndSend("after"));
  EXPECT_EQ(server.received(), "after");
  server.Write("reply");
  got.clear();
  EXPECT_EQ(client.ReceiveAndDecrypt(&got), 0);
  EXPECT_EQ(got, "reply");
}

// Drives renegotiation by hand: DecryptMessage reports the request, and the caller must run the
// handshake loop before decrypting again.
TEST(SspiRenegotiation, DecryptReportsTheRequest) {
  TestPki pki;
  TestServer server(pki.server.get(), pki.server_key.get());
  Link link(&server, 0x10000);
  TlsClient client(&link, "gateway.test");
  ASSERT_TRUE(client.Handshake());
  const std::string first_hello = server.client_random();
  server.RequestRenegotiation();
  // Takes the server's queued bytes off the link and clears them, so the HelloRequest reaches this
  // Decrypt call directly.
  link.Collect();
  std::string input = link.waiting();
  link.waiting().clear();
  const DecryptResult r = Decrypt(client.table(), &client.context(), input);
  EXPECT_EQ(r.status, SEC_I_RENEGOTIATE);
  EXPECT_EQ(r.b[1].BufferType, SECBUFFER_DATA);
  // The request carries no application data, so the DATA buffer is empty.
  EXPECT_EQ(r.b[1].cbBuffer, 0u);
  // Until the new handshake is done the context carries no data.
  std::string more = "x";
  EXPECT_EQ(Decrypt(client.table(), &client.context(), more).status, SEC_E_INVALID_HANDLE);
  std::string extra;
  // The handshake loop completes the new handshake on the same context; `extra` stays empty
  // because the server sent nothing after it.
  EXPECT_EQ(client.HandshakeLoop(false, &extra), SEC_E_OK);
  EXPECT_NE(server.client_random(), first_hello);
  EXPECT_TRUE(extra.empty());
}

// Data and close_notify in one read: the data is delivered, then the call returns 4 with
// SEC_I_CONTEXT_EXPIRED.
TEST(SspiClose, CloseNotifyFromTheServerExpiresTheContext) {
  TestPki pki;
  TestServer server(pki.server.get(), pki.server_key.get());
  Link link(&server, 0x10000);
  TlsClient client(&link, "gateway.test");
  ASSERT_TRUE(client.Handshake());
  server.Write("last words");
  server.SendCloseNotify();
  std::string got;
  EXPECT_EQ(client.ReceiveAndDecrypt(&got), 4);
  EXPECT_EQ(client.last_status(), SEC_I_CONTEXT_EXPIRED);
  EXPECT_EQ(got, "last words");

  std::string more = "x";
  // Once expired, the context refuses both decryption and encryption with SEC_E_CONTEXT_EXPIRED.
  EXPECT_EQ(Decrypt(client.table(), &client.context(), more).status, SEC_E_CONTEXT_EXPIRED);
  EXPECT_FALSE(client.EncryptAndSend("too late"));
  EXPECT_EQ(client.last_status(), SEC_E_CONTEXT_EXPIRED);
  // Our own close_notify still answers the server's.
  EXPECT_TRUE(client.Shutdown());
  EXPECT_TRUE(server.got_close_notify());
}

// The server gets both the message and a close_notify, and afterwards the client's context refuses
// further sends.
TEST(SspiClose, ShutdownSendsACloseNotify) {
  TestPki pki;
  TestServer server(pki.server.get(), pki.server_key.get());
  Link link(&server, 0x10000);
  TlsClient client(&link, "gateway.test");
  ASSERT_TRUE(client.Handshake());
  ASSERT_TRUE(client.EncryptAndSend("request"));
  ASSERT_TRUE(client.Shutdown());
  EXPECT_EQ(client.last_status(), SEC_E_OK);
  EXPECT_TRUE(server.got_close_notify());
  EXPECT_EQ(server.received(), "request");
  EXPECT_FALSE(client.EncryptAndSend("after close"));
  EXPECT_EQ(client.last_status(), SEC_E_CONTEXT_EXPIRED);
}

// Calls that a client could get wrong, on a context that is up.
class SspiCalls : public ::testing::Test {
 protected:
  // Every test starts after a finished handshake. Members are built in declaration order, pki_
  // first and client_ last, because each initialiser uses the member before it.
  void SetUp() override { ASSERT_TRUE(client_.Handshake()); }
  TestPki pki_;
  TestServer server_{pki_.server.get(), pki_.server_key.get()};
  Link link_{&server_, 0x10000};
  TlsClient client_{&link_, "gateway.test"};
};

// Each call below has exactly one wrong buffer: every step restores the previous fault before
// making the next, ending with a valid set.
TEST_F(SspiCalls, EncryptMessageChecksItsBuffers) {
  const SecPkgContext_StreamSizes s = client_.sizes();
  std::vector<char> header(s.cbHeader), trailer(s.cbTrailer);
  // One byte longer than cbMaximumMessage.
  std::string data(s.cbMaximumMessage + 1, 'd');
  SecBuffer b[4] = {{s.cbHeader, SECBUFFER_STREAM_HEADER, header.data()},
                    {static_cast<ULONG>(data.size()), SECBUFFER_DATA, data.data()},
                    {s.cbTrailer, SECBUFFER_STREAM_TRAILER, trailer.data()},
                    {0, SECBUFFER_EMPTY, nullptr}};
  SecBufferDesc desc{SECBUFFER_VERSION, 4, b};
  EXPECT_EQ(EncryptMessage(&client_.context(), 0, &desc, 0), SEC_E_INVALID_PARAMETER) << "longer than one record";
  b[1].cbBuffer = 0;
  EXPECT_EQ(EncryptMessage(&client_.context(), 0, &desc, 0), SEC_E_INVALID_PARAMETER) << "empty";
  b[1].cbBuffer = 10;
  // Data shrunk to 10 bytes, trailer one byte short.
  b[2].cbBuffer = s.cbTrailer - 1;
  EXPECT_EQ(EncryptMessage(&client_.context(), 0, &desc, 0), SEC_E_BUFFER_TOO_SMALL) << "short trailer";
  b[2].cbBuffer = s.cbTrailer;
  b[0].cbBuffer = s.cbHeader - 1;
  EXPECT_EQ(EncryptMessage(&client_.context(), 0, &desc, 0), SEC_E_BUFFER_TOO_SMALL) << "short header";
  b[0].cbBuffer = s.cbHeader;
  b[2].BufferType = SECBUFFER_EMPTY;
  // The trailer buffer is typed EMPTY, so no trailer is found and the call is refused.
  EXPECT_EQ(EncryptMessage(&client_.context(), 0, &desc, 0), SEC_E_INVALID_TOKEN) << "no trailer";
  b[2].BufferType = SECBUFFER_STREAM_TRAILER;
  ASSERT_EQ(EncryptMessage(&client_.context(), 0, &desc, 0), SEC_E_OK);
  // The header is filled completely, but the trailer may come back shorter than reserved, so a
  // sender must use b[2].cbBuffer, not cbTrailer.
  EXPECT_EQ(b[0].cbBuffer, s.cbHeader);
  EXPECT_LE(b[2].cbBuffer, s.cbTrailer);
  // The wire record is the header, the 10 data bytes encrypted in place, and the used part of the
  // trailer.
  const std::string record = std::string(header.data(), b[0].cbBuffer) + std::string(data.data(), 10) +
                             std::string(trailer.data(), b[2].cbBuffer);
  server_.Receive(record.data(), record.size());
  EXPECT_EQ(server_.received(), std::string(10, 'd'));
}

// A handle the layer never issued, unsupported attribute and control values, and bad starts must
// each be refused with their own status.
TEST_F(SspiCalls, UnknownHandlesAttributesAndTokensAreRefused) {
  CtxtHandle stale = client_.context();
  // Shifting dwLower gives a handle the layer did not hand out.
  stale.dwLower += 1000;
  std::string input = "x";
  EXPECT_EQ(Decrypt(client_.table(), &stale, input).status, SEC_E_INVALID_HANDLE);
  SecPkgContext_StreamSizes sizes;
  EXPECT_EQ(QueryContextAttributesA(&stale, SECPKG_ATTR_STREAM_SIZES, &sizes), SEC_E_INVALID_HANDLE);
  // An attribute the layer does not support, asked on a valid handle.
  EXPECT_EQ(QueryContextAttributesA(&client_.context(), 0x1234, &sizes), SEC_E_UNSUPPORTED_FUNCTION);
  EXPECT_EQ(DeleteSecurityContext(&stale), SEC_E_INVALID_HANDLE);

  DWORD other = 2;
  SecBuffer token{sizeof other, SECBUFFER_TOKEN, &other};
  SecBufferDesc token_desc{SECBUFFER_VERSION, 1, &token};
  // A full DWORD whose value the layer does not handle is refused as unsupported.
  EXPECT_EQ(ApplyControlToken(&client_.context(), &token_desc), SEC_E_UNSUPPORTED_FUNCTION);
  token.cbBuffer = 2;
  // Two bytes cannot hold the DWORD, so the token is malformed.
  EXPECT_EQ(ApplyControlToken(&client_.context(), &token_desc), SEC_E_INVALID_TOKEN);

  // A new context needs memory allocated by the layer.
  CtxtHandle fresh{};
  // Without ISC_REQ_ALLOCATE_MEMORY the caller would supply output buffers, which this layer does
  // not accept.
  EXPECT_EQ(Start(client_.table(), &client_.credentials(), &fresh, kContextRequirements & ~ISC_REQ_ALLOCATE_MEMORY)
                .status,
            SEC_E_UNSUPPORTED_FUNCTION);
  CredHandle no_credentials{};
  // Zeroed credentials are not a handle the layer issued.
  EXPECT_EQ(Start(client_.table(), &no_credentials, &fresh).status, SEC_E_INVALID_HANDLE);
}

// Four threads share one credential handle, each with its own server, link and client, for three
// request and reply rounds; the count reaches 4 only if every thread finishes.
TEST(SspiContext, OneSetOfCredentialsServesConnectionsOnSeveralThreads) {
  TestPki pki;
  SCHANNEL_CRED cred = ClientCred();
  CredHandle shared{};
  ASSERT_EQ(AcquireCredentialsHandleA(nullptr, UNISP_NAME_A, SECPKG_CRED_OUTBOUND, nullptr, &cred, nullptr, nullptr,
                                      &shared, nullptr),
            SEC_E_OK);
  constexpr int kThreads = 4;
  std::atomic<int> exchanged{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // `i` is captured by value so each thread has its own; the rest are shared by reference and
    // outlive the threads, which are joined below.
    threads.emplace_back([&pki, &shared, &exchanged, i] {
      TestServer server(pki.server.get(), pki.server_key.get());
      // Piece sizes 64 to 67 differ per thread.
      Link link(&server, 64 + static_cast<size_t>(i));
      TlsClient client(&link, "gateway.test", &shared);
      for (int round = 0; round < 3; ++round) {
        // Any failure returns early without counting, which the final EXPECT then reports.
        if (round == 0 && !client.Handshake()) return;
        const std::string message = "thread " + std::to_string(i) + " round " + std::to_string(round);
        if (!client.EncryptAndSend(message)) return;
        server.Write(message);
        std::string got;
        // Loops until the whole message is in or a call stops returning 0; a short `got` then
        // fails the comparison.
        while (got.size() < message.size() && client.ReceiveAndDecrypt(&got) == 0) {
        }
        if (got != message) return;
      }
      if (server.received().size() > 0) ++exchanged;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(exchanged.load(), kThreads);
  // The shared handle is freed only after every thread has joined.
  EXPECT_EQ(FreeCredentialsHandle(&shared), SEC_E_OK);
}

// Session resumption: a session is stored once the caller enables reconnects, and
// offered only to a later context of the same credentials with the same target name
// and the same peer bytes. Each connection goes to a server of its own; servers made
// with the same ticket keys resume each other's sessions, as the connections of one
// gateway do.
class SspiResumption : public ::testing::Test {
 protected:
  // Each fixture instance draws new ticket keys, so servers in one test share keys_ while no other
  // test's sessions can resume here.
  SspiResumption() : keys_(RandomKeys()) {
    SCHANNEL_CRED cred = ClientCred();
    EXPECT_EQ(AcquireCredentialsHandleA(nullptr, UNISP_NAME_A, SECPKG_CRED_OUTBOUND, nullptr, &cred, nullptr,
                                        nullptr, &shared_, nullptr),
              SEC_E_OK);
  }
  ~SspiResumption() override { FreeCredentialsHandle(&shared_); }

  static std::string RandomKeys() {
    std::string keys(80, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(keys.data()), 80);
    return keys;
  }

  // All false by default, so a failed handshake reports no resumption.
  struct Outcome {
    bool handshake = false;
    bool client_resumed = false;
    bool server_resumed = false;
  };
  // One connection: handshake, then reconnects enabled or disabled (flags 0: left
  // alone), a record each way, and the close.
  Outcome Connect(const std::string& host, const std::string& peer, DWORD reconnects,
                  const std::string* keys = nullptr) {
    TestServer::Options options;
    // Without `keys`, this server uses the fixture's keys and can resume sessions from earlier
    // connections.
    options.ticket_keys = keys != nullptr ? *keys : keys_;
    TestServer server(pki_.server.get(), pki_.server_key.get(), {}, options);
    Link link(&server, 0x10000);
    TlsClient client(&link, host, &shared_, peer);
    Outcome outcome;
    outcome.handshake = client.Handshake();
    if (!outcome.handshake) return outcome;
    // Resumption is read right after the handshake, before SetReconnects changes what is stored.
    outcome.client_resumed = client.Resumed();
    outcome.server_resumed = server.resumed();
    // Reconnect flags go after the handshake and before the close; 0 sends no control.
    if (reconnects != 0) {
      EXPECT_EQ(client.SetReconnects(reconnects), SEC_E_OK);
    }
    EXPECT_TRUE(client.EncryptAndSend("request"));
    server.Write("answer");
    std::string got;
    EXPECT_EQ(client.ReceiveAndDecrypt(&got), 0);
    EXPECT_EQ(got, "answer");
    EXPECT_TRUE(client.Shutdown());
    return outcome;
  }

  TestPki pki_;
  const std::string keys_;
  CredHandle shared_{};
};

TEST_F(SspiResumption, ASessionIsResumedOnlyOnceReconnectsAreEnabled) {
  // A connection that leaves reconnects alone stores nothing for later ones.
  const Outcome first = Connect("gateway.test", "443 checked", 0);
  ASSERT_TRUE(first.handshake);
  EXPECT_FALSE(first.client_resumed);
  // This connection enables reconnects, so later connections find its session.
  const Outcome second = Connect("gateway.test", "443 checked", SSL_SESSION_ENABLE_RECONNECTS);
  EXPECT_FALSE(second.client_resumed) << "nothing was stored by the first";
  EXPECT_FALSE(second.server_resumed);
  // Two rounds: a stored session resumes more than once, and each resumed connection enables
  // reconnects again.
  for (int round = 0; round < 2; ++round) {
    const Outcome resumed = Connect("gateway.test", "443 checked", SSL_SESSION_ENABLE_RECONNECTS);
    ASSERT_TRUE(resumed.handshake);
    EXPECT_TRUE(resumed.client_resumed) << round;
    EXPECT_TRUE(resumed.server_resumed) << round;
  }
}

TEST_F(SspiResumption, ASessionServesOnlyItsOwnTargetNameAndPeer) {
  // Stores a session for gateway.test with peer bytes 443.
  ASSERT_TRUE(Connect("gateway.test", "443", SSL_SESSION_ENABLE_RECONNECTS).handshake);
  const struct {
    const char* what;
    const char* host;
    const char* peer;
  } others[] = {
      {"another host name", "other.test", "443"},
      {"another port", "gateway.test", "444"},
      {"another check", "gateway.test", "443 checked"},
      {"the name in another case", "Gateway.test", "443"},
      {"no peer bytes", "gateway.test", ""},
  };
  // Each differing connection passes 0, so it stores nothing of its own that could hide a wrong
  // match.
  for (const auto& o : others) {
    const Outcome outcome = Connect(o.host, o.peer, 0);
    ASSERT_TRUE(outcome.handshake) << o.what;
    EXPECT_FALSE(outcome.client_resumed) << o.what;
    EXPECT_FALSE(outcome.server_resumed) << o.what;
  }
  // None of them disturbed the session of its own target and peer.
  EXPECT_TRUE(Connect("gateway.test", "443", 0).client_resumed);
}

// Disabling reconnects removes the session; so does a first handshake that did not
// resume (a server that refused the session), and a context without peer bytes
// never stores one.
TEST_F(SspiResumption, DisablingOrARefusedSessionForgetsIt) {
  // Store a session, resume it while disabling reconnects, then find nothing left for the third
  // connection.
  ASSERT_TRUE(Connect("gateway.test", "443", SSL_SESSION_ENABLE_RECONNECTS).handshake);
  EXPECT_TRUE(Connect("gateway.test", "443", SSL_SESSION_DISABLE_RECONNECTS).client_resumed);
  EXPECT_FALSE(Connect("gateway.test", "443", 0).client_resumed);

  ASSERT_TRUE(Connect("gateway.test", "443", SSL_SESSION_ENABLE_RECONNECTS).handshake);
  // A server with other ticket keys cannot resume the offered session and runs a full handshake.
  const std::string other_keys = RandomKeys();
  const Outcome refused = Connect("gateway.test", "443", 0, &other_keys);
  ASSERT_TRUE(refused.handshake);
  EXPECT_FALSE(refused.client_resumed);
  const Outcome after = Connect("gateway.test", "443", 0);
  EXPECT_FALSE(after.client_resumed) << "the refused session is not offered again";

  // Built with the fixture's keys, so only the client's missing peer bytes stand in the way of
  // resumption.
  TestServer server(pki_.server.get(), pki_.server_key.get(), {}, TestServer::Options{"", TLS1_2_VERSION,
                                                                                       TLS1_2_VERSION, "", keys_});
  Link link(&server, 0x10000);
  TlsClient unnamed(&link, "gateway.test", &shared_);
  ASSERT_TRUE(unnamed.Handshake());
  // Without peer bytes there is no session to store, so enabling reconnects is refused.
  EXPECT_EQ(unnamed.SetReconnects(SSL_SESSION_ENABLE_RECONNECTS), SEC_E_UNSUPPORTED_FUNCTION);
  EXPECT_FALSE(unnamed.Resumed());
}

// The controls and the attribute check their arguments and the context's state; a
// resumed context still shows the server's certificate of the first handshake.
TEST_F(SspiResumption, ControlsAndAttributeCheckTheirArguments) {
  // Stores the session that the client below resumes.
  ASSERT_TRUE(Connect("gateway.test", "443", SSL_SESSION_ENABLE_RECONNECTS).handshake);
  TestServer::Options options;
  options.ticket_keys = keys_;
  TestServer server(pki_.server.get(), pki_.server_key.get(), {}, options);
  Link link(&server, 0x10000);
  TlsClient client(&link, "gateway.test", &shared_, "443");
  ASSERT_TRUE(client.Handshake());
  ASSERT_TRUE(client.Resumed());
  PCCERT_CONTEXT cert = nullptr;
  ASSERT_EQ(QueryContextAttributesA(&client.context(), SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert), SEC_E_OK);
  // The resumed context still reports the server certificate of the earlier full handshake, byte
  // for byte.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded),
            testing::Der(pki_.server.get()));
  // The certificate context returned by the query is the caller's to free.
  CertFreeCertificateContext(cert);
  SecPkgContext_SessionInfo info{};
  // Session info of a resumed context must carry an id of 1 to 32 bytes.
  ASSERT_EQ(QueryContextAttributesA(&client.context(), SECPKG_ATTR_SESSION_INFO, &info), SEC_E_OK);
  EXPECT_GT(info.cbSessionId, 0u);
  EXPECT_LE(info.cbSessionId, 32u);

  // A reconnect flag value the layer does not accept is refused as unsupported.
  EXPECT_EQ(client.SetReconnects(3), SEC_E_UNSUPPORTED_FUNCTION);
  SCHANNEL_SESSION_TOKEN token{SCHANNEL_SESSION, SSL_SESSION_ENABLE_RECONNECTS};
  // The buffer claims one DWORD, less than the whole SCHANNEL_SESSION_TOKEN, so the token is
  // malformed.
  SecBuffer buffer{sizeof(DWORD), SECBUFFER_TOKEN, &token};
  SecBufferDesc desc{SECBUFFER_VERSION, 1, &buffer};
  EXPECT_EQ(ApplyControlToken(&client.context(), &desc), SEC_E_INVALID_TOKEN);

  // Before its handshake is done a context has no session to store or describe.
  CtxtHandle fresh{};
  ASSERT_EQ(Start(client.table(), &shared_, &fresh).status, SEC_I_CONTINUE_NEEDED);
  // Now the full token size, so only the unfinished context can be the reason for refusal.
  buffer.cbBuffer = sizeof token;
  EXPECT_EQ(ApplyControlToken(&fresh, &desc), SEC_E_INVALID_HANDLE);
  EXPECT_EQ(QueryContextAttributesA(&fresh, SECPKG_ATTR_SESSION_INFO, &info), SEC_E_INVALID_HANDLE);
  // A context whose handshake never finished can still be deleted.
  EXPECT_EQ(DeleteSecurityContext(&fresh), SEC_E_OK);
}

// Before its handshake finishes, a context answers only handshake calls, and it keeps working
// after its credentials are freed.
TEST(SspiContext, NothingButTheHandshakeBeforeItIsDone) {
  PSecurityFunctionTableA t = InitSecurityInterfaceA();
  SCHANNEL_CRED cred = ClientCred();
  CredHandle creds{};
  ASSERT_EQ(AcquireCredentialsHandleA(nullptr, UNISP_NAME_A, SECPKG_CRED_OUTBOUND, nullptr, &cred, nullptr, nullptr,
                                      &creds, nullptr),
            SEC_E_OK);
  CtxtHandle ctx{};
  const IscResult hello = Start(t, &creds, &ctx);
  ASSERT_EQ(hello.status, SEC_I_CONTINUE_NEEDED);
  // The first call must report that it allocated the token and that it gives extended errors.
  EXPECT_EQ(hello.attributes & ISC_RET_ALLOCATED_MEMORY, ISC_RET_ALLOCATED_MEMORY);
  EXPECT_EQ(hello.attributes & ISC_RET_EXTENDED_ERROR, ISC_RET_EXTENDED_ERROR);
  SecPkgContext_StreamSizes sizes;
  EXPECT_EQ(QueryContextAttributesA(&ctx, SECPKG_ATTR_STREAM_SIZES, &sizes), SEC_E_INVALID_HANDLE);
  std::string input = "x";
  EXPECT_EQ(Decrypt(t, &ctx, input).status, SEC_E_INVALID_HANDLE);
  // Credentials freed while the context lives: the context keeps working.
  EXPECT_EQ(FreeCredentialsHandle(&creds), SEC_E_OK);
  std::string empty;
  // Empty input on a live context is an ordinary incomplete read, not a bad handle, even with
  // `creds` already freed.
  EXPECT_EQ(Continue(t, &creds, &ctx, empty).status, SEC_E_INCOMPLETE_MESSAGE);
  EXPECT_EQ(DeleteSecurityContext(&ctx), SEC_E_OK);
  // A second delete of the same context must be refused.
  EXPECT_EQ(DeleteSecurityContext(&ctx), SEC_E_INVALID_HANDLE);
}

}  // namespace
}  // namespace platform::tls
