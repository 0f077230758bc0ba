/*
 * Checks envelope decoding against envelopes built by the pos-client request builder, which
 * encrypts them for a crypto engine started once for the whole suite. The suite moves into a
 * temporary folder with a key container of its own, so the engine's keys are made there, and the
 * folder is deleted at the end. Check decodes a text without parsing it and compares five fields
 * of the record. The tables cover texts that are not encrypted requests, encrypted requests with
 * the key block in several places, faulty payloads, replies encrypted back, and a key gate.
 */
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/crypto/crypto_engine.h"
#include "core/log/logger.h"
#include "core/crypto/client_session_key.h"
#include "core/tran/elavon_tran.h"
#include "core/crypto/request_key_gate.h"
#include "platform/capi/capi.h"
#include "platform/fs/files.h"
#include "tests/support/temp_folder.h"
#include "tools/pos-client/request_envelope.h"

namespace {

const char kTStream[] = "TStream=Transaction\x1CTranType=Credit\x1CTranCode=Sale\x1CPurchase=1.00";

// A started engine on a key container of the test's own.
class EnvelopeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The starting folder is kept so that TearDownTestSuite can return to it before deleting its
    // own folder.
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    previous_ = new std::string(cwd);
    std::string tmpl = kvr_test::TempPath("kvr_envelope_XXXXXX");
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    home_ = new std::string(tmpl);
    // From here on relative paths, such as the logs folder created next, land in the temporary
    // folder.
    ASSERT_EQ(chdir(tmpl.c_str()), 0);
    platform::fs::CreateFolder("QUILLON_LOGS");
    // Keys go under the temporary folder, so Start works on a container that belongs to this test.
    platform::capi::SetContainerRootForTesting(*home_ + "/keys");
    ASSERT_TRUE(g_CryptoEngine.Start());
    const std::string text = g_CryptoEngine.GetPublicKeyText();
    server_ = new pos_client::ServerPublicKey;
    // The first and last characters of the key text are dropped, and FromHex reads the hex between
    // them.
    ASSERT_EQ(pos_client::ServerPublicKey::FromHex(text.substr(1, text.size() - 2), server_), pos_client::Status::kOk);
  }
  // The working folder the suite found comes back before its own folder goes.
  static void TearDownTestSuite() {
    // The engine is stopped and the container root reset before the folder that holds the keys is
    // removed.
    g_CryptoEngine.Stop();
    platform::capi::SetContainerRootForTesting("");
    GetLogger().Flush(5000);
    if (previous_ != nullptr && chdir(previous_->c_str()) != 0) ADD_FAILURE() << "back to " << *previous_;
    if (home_ != nullptr) std::system(("rm -rf '" + *home_ + "'").c_str());
    delete previous_;
    delete home_;
    delete server_;
    previous_ = home_ = nullptr;
    server_ = nullptr;
  }

  static std::string Envelope(pos_client::RequestOptions options, const std::string& tstream = kTStream) {
    pos_client::Request request;
    // Each call builds a new envelope for the suite's engine; options choose its mode, cipher, key
    // block place, trace and faults.
    EXPECT_EQ(pos_client::BuildRequest(*server_, tstream, options, &request), pos_client::Status::kOk);
    return request.envelope;
  }

  static std::string* previous_;
  static std::string* home_;
  static pos_client::ServerPublicKey* server_;
};
std::string* EnvelopeTest::previous_ = nullptr;
std::string* EnvelopeTest::home_ = nullptr;
pos_client::ServerPublicKey* EnvelopeTest::server_ = nullptr;

// What Check compares after decoding. Kind and error are the raw numbers the record holds.
struct Expect {
  int kind;
  int error;
  std::string trace;
  std::string request;  // m_Request afterwards
  std::string log_tag;
};

void Check(const std::string& name, const std::string& text, const Expect& e) {
  CElavonTran tran;
  tran.m_Request = text;
  // Only the envelope is decoded, with the global engine and no gate. Nothing is parsed, so the
  // error code is the one decoding leaves.
  tran.DecodeRequestEnvelope();
  EXPECT_EQ(tran.m_RequestKind, e.kind) << name;
  EXPECT_EQ(tran.m_ErrorCode, e.error) << name;
  EXPECT_EQ(tran.m_UserTraceData, e.trace) << name;
  EXPECT_EQ(tran.m_Request, e.request) << name;
  EXPECT_EQ(tran.m_LogTag, e.log_tag) << name;
}

TEST_F(EnvelopeTest, TextsThatAreNotEncryptedRequests) {
  const std::string fs = "\x1C", stx = "\x02";
  // Every row keeps its text in m_Request, and every row but the cancel keeps kind 2; the cancel
  // gets kind 1. Without an FS or STX the whole text is the trace. A mode too close to the end
  // stops before the log tag is set. '0', '1' and 'E' set their own codes, and an unknown mode
  // keeps 4010. A missing, unclosed, empty, odd or pre-STX key block gives 4011.
  struct Row {
    const char* name;
    std::string text;
    Expect expect;
  } rows[] = {
      {"no FS", "trace only", {2, 4010, "trace only", "trace only", ""}},
      {"FS without STX", "trace" + fs + "2ABC", {2, 4010, "trace" + fs + "2ABC", "trace" + fs + "2ABC", ""}},
      {"mode is the last character", stx + "ab" + fs + "2", {2, 4010, stx + "ab", stx + "ab" + fs + "2", ""}},
      {"cancel", "trace" + fs + "A00" + stx + "0011", {1, 4010, "trace", "trace" + fs + "A00" + stx + "0011", "Request ->"}},
      {"mode 0", "t" + fs + "000" + stx + "AB", {2, 4005, "t", "t" + fs + "000" + stx + "AB", "Request ->"}},
      {"mode 1", "t" + fs + "100" + stx + "AB", {2, 4006, "t", "t" + fs + "100" + stx + "AB", "Request ->"}},
      {"mode E", "t" + fs + "E00" + stx + "AB", {2, 4004, "t", "t" + fs + "E00" + stx + "AB", "Request ->"}},
      {"mode X", "t" + fs + "X00" + stx + "AB", {2, 4010, "t", "t" + fs + "X00" + stx + "AB", "Request ->"}},
      {"no key block", "t" + fs + "200" + stx + "ABCD", {2, 4011, "t", "t" + fs + "200" + stx + "ABCD", "Request ->"}},
      {"DC1 without DC2", "t" + fs + "200" + stx + "AB\x11" "CD", {2, 4011, "t", "t" + fs + "200" + stx + "AB\x11" "CD", "Request ->"}},
      {"empty key block", "t" + fs + "200" + stx + "AB\x11\x12", {2, 4011, "t", "t" + fs + "200" + stx + "AB\x11\x12", "Request ->"}},
      {"odd key block", "t" + fs + "200" + stx + "AB\x11" "ABC\x12", {2, 4011, "t", "t" + fs + "200" + stx + "AB\x11" "ABC\x12", "Request ->"}},
      {"block before the STX only", "t" + fs + "2\x11" "AB\x12" + stx + "ABCD",
       {2, 4011, "t", "t" + fs + "2\x11" "AB\x12" + stx + "ABCD", "Request ->"}},
  };
  for (const Row& row : rows) Check(row.name, row.text, row.expect);
}

TEST_F(EnvelopeTest, EncryptedRequestsDecryptWhereverTheBlockStands) {
  using pos_client::Cipher;
  using pos_client::KeyBlockPlace;
  // Each row puts the key block before, within or after the payload. Decoding must give kind 0,
  // the trace as sent and the TStream back, with 4010 left for the parser; only mode 'Z' changes
  // the log tag.
  struct Row {
    const char* name;
    char mode;
    Cipher cipher;
    KeyBlockPlace place;
    std::string trace;
    std::string log_tag;
  } rows[] = {
      {"RC4, block after", '2', Cipher::kRc4, KeyBlockPlace::kAfterPayload, "lane 1", "Request ->"},
      {"3DES, block after", '2', Cipher::kTripleDes, KeyBlockPlace::kAfterPayload, "lane 1", "Request ->"},
      {"block first", 'M', Cipher::kRc4, KeyBlockPlace::kBeforePayload, "x", "Request ->"},
      {"block within", '2', Cipher::kTripleDes, KeyBlockPlace::kWithinPayload, "x", "Request ->"},
      {"mode Z", 'Z', Cipher::kRc4, KeyBlockPlace::kAfterPayload, "", "Request +>"},
      // A DC1..DC2 in the client's own trace text is not the key block.
      {"trace with DC1 DC2", '2', Cipher::kRc4, KeyBlockPlace::kAfterPayload, "a\x11" "BEEF\x12z", "Request ->"},
  };
  for (const Row& row : rows) {
    pos_client::RequestOptions options;
    options.mode = row.mode;
    options.cipher = row.cipher;
    options.key_block_place = row.place;
    options.user_trace_data = row.trace;
    Check(row.name, Envelope(options), {0, 4010, row.trace, kTStream, row.log_tag});
  }
}

TEST_F(EnvelopeTest, PayloadsThatCannotBeDecryptedGive4011) {
  struct Row {
    const char* name;
    pos_client::RequestFaults faults;
  };
  // Another exchange key: made in memory, never this container's.
  namespace capi = platform::capi;
  // A throwaway RSA exchange key made in a verify-only context, so no container is touched. Its
  // public blob lets the builder wrap a session key whose private half the engine does not hold.
  capi::HCRYPTPROV prov = 0;
  capi::HCRYPTKEY key = 0;
  ASSERT_TRUE(capi::CryptAcquireContext(&prov, nullptr, nullptr, capi::PROV_RSA_AES, capi::CRYPT_VERIFYCONTEXT));
  ASSERT_TRUE(capi::CryptGenKey(prov, capi::AT_KEYEXCHANGE, 0, &key));
  capi::DWORD len = 0;
  // The first call, with a null buffer, gets the blob length; the second call fills the buffer.
  ASSERT_TRUE(capi::CryptExportKey(key, 0, capi::PUBLICKEYBLOB, 0, nullptr, &len));
  std::string blob(len, '\0');
  ASSERT_TRUE(capi::CryptExportKey(key, 0, capi::PUBLICKEYBLOB, 0, reinterpret_cast<capi::BYTE*>(blob.data()), &len));
  capi::CryptDestroyKey(key);
  capi::CryptReleaseContext(prov, 0);
  pos_client::ServerPublicKey other;
  ASSERT_EQ(pos_client::ServerPublicKey::FromBlob(blob, &other), pos_client::Status::kOk);

  // Each row spoils one thing: the wrapped key, the case or length of the payload hex, or the case
  // of the key block.
  std::vector<Row> rows;
  pos_client::RequestFaults foreign;
  foreign.wrap_for_other_key = other;
  rows.push_back({"blob for another key", foreign});
  pos_client::RequestFaults lower;
  lower.lower_case_payload = true;
  rows.push_back({"lower-case payload", lower});
  pos_client::RequestFaults odd;
  odd.odd_length_payload = true;
  rows.push_back({"odd payload", odd});
  pos_client::RequestFaults lower_block;
  lower_block.lower_case_key_block = true;
  rows.push_back({"lower-case key block", lower_block});
  for (const Row& row : rows) {
    pos_client::RequestOptions options;
    options.cipher = pos_client::Cipher::kTripleDes;
    options.faults = row.faults;
    const std::string text = Envelope(options);
    // Every fault ends at kind 2 and 4011 with the envelope left in m_Request. The trace is empty
    // because none was given.
    Check(row.name, text, {2, 4011, "", text, "Request ->"});
  }
}

TEST_F(EnvelopeTest, SetRequestParsesTheDecryptedTStream) {
  pos_client::RequestOptions options;
  CElavonTran tran;
  // SetRequest decodes with the global engine and then parses the plain text.
  tran.SetRequest(Envelope(options));
  // Decrypted, then parsed: the TStream lacks its ClientID, which the parser reports.
  EXPECT_EQ(tran.GetRequestText(), kTStream);
  EXPECT_EQ(tran.m_ErrorCode, 4201);
  EXPECT_EQ(tran.m_RequestKind, 2);
}

TEST_F(EnvelopeTest, RepliesEncryptWithTheRequestsOwnKey) {
  pos_client::RequestOptions options;
  options.cipher = pos_client::Cipher::kTripleDes;
  pos_client::Request request;
  ASSERT_EQ(pos_client::BuildRequest(*server_, kTStream, options, &request), pos_client::Status::kOk);
  CElavonTran tran;
  // Decoded only, because EncryptResponse needs the key block and session key that decoding leaves
  // on the record.
  tran.m_Request = request.envelope;
  tran.DecodeRequestEnvelope();
  std::string hex;
  ASSERT_TRUE(tran.EncryptResponse(&hex, "<RStream>reply</RStream>"));
  std::string plain;
  std::string bytes;
  // The reply hex is turned back into bytes two digits at a time, for the client's own decrypt
  // with its session.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  ASSERT_EQ(pos_client::Decrypt(request.session, bytes, &plain), pos_client::Status::kOk);
  EXPECT_EQ(plain, "<RStream>reply</RStream>");

  // An empty key block and an odd-length one are both refused before the engine is used.
  tran.SetKeyBlock("");
  EXPECT_FALSE(tran.EncryptResponse(&hex, "x"));
  tran.SetKeyBlock("ABC");
  EXPECT_FALSE(tran.EncryptResponse(&hex, "x"));
}

}  // namespace

namespace {

// A gate that answers as told and keeps the keys it was shown.
class RecordingGate final : public CRequestKeyGate {
 public:
  explicit RecordingGate(bool admits) : m_Admits(admits) {}
  bool AdmitsKey(const CClientSessionKey& key) override {
    // The key blob bytes are kept as a string so that keys from separate decodings can be
    // compared.
    m_Keys.push_back(std::string(reinterpret_cast<const char*>(key.KeyBlob()), key.KeyBlobLength()));
    return m_Admits;
  }
  const bool m_Admits;
  std::vector<std::string> m_Keys;
};

}  // namespace

// With a gate, the key block's session key is shown to it before the payload is
// decrypted: a key it admits decrypts the payload as without a gate (the same key,
// the reply encrypted with it), one it turns away leaves the request 4011 with its
// payload unread; the key of the same block is the same each time, another request's
// another one; a block that gives no key is 4011 without asking the gate.
TEST_F(EnvelopeTest, AGateSeesTheKeyBeforeThePayloadIsRead) {
  for (const auto cipher : {pos_client::Cipher::kRc4, pos_client::Cipher::kTripleDes}) {
    pos_client::RequestOptions options;
    options.cipher = cipher;
    const std::string text = Envelope(options);

    // The same envelope goes through two records, one with each gate, so both gates see the key of
    // a single block.
    RecordingGate admits(true), turns_away(false);
    CElavonTran decrypted, unread;
    decrypted.m_Request = text;
    decrypted.DecodeRequestEnvelope(g_CryptoEngine, &admits);
    EXPECT_EQ(decrypted.m_RequestKind, 0);
    EXPECT_EQ(decrypted.m_Request, kTStream);
    std::string hex;
    EXPECT_TRUE(decrypted.EncryptResponse(&hex, "reply"));
    unread.m_Request = text;
    unread.DecodeRequestEnvelope(g_CryptoEngine, &turns_away);
    EXPECT_EQ(unread.m_RequestKind, 2);
    EXPECT_EQ(unread.m_ErrorCode, 4011);
    EXPECT_EQ(unread.m_Request, text) << "the payload was decrypted";
    ASSERT_EQ(admits.m_Keys.size(), 1u);
    ASSERT_EQ(turns_away.m_Keys.size(), 1u);
    EXPECT_EQ(admits.m_Keys[0], turns_away.m_Keys[0]);

    // A second envelope with the same options, whose key must differ from the first one's.
    CElavonTran other;
    other.m_Request = Envelope(options);
    other.DecodeRequestEnvelope(g_CryptoEngine, &admits);
    ASSERT_EQ(admits.m_Keys.size(), 2u);
    EXPECT_NE(admits.m_Keys[1], admits.m_Keys[0]);

    // There is no key to show: the empty block is refused before the gate, so the admitting gate's
    // count stays at two.
    pos_client::RequestOptions no_block = options;
    no_block.faults.empty_key_block = true;
    CElavonTran keyless;
    keyless.m_Request = Envelope(no_block);
    keyless.DecodeRequestEnvelope(g_CryptoEngine, &admits);
    EXPECT_EQ(keyless.m_ErrorCode, 4011);
    EXPECT_EQ(admits.m_Keys.size(), 2u);
  }
}
