// The encrypted replies end to end: a request built by the point-of-sale test peer,
// taken apart by the record, answered, and opened again by the peer with its own
// session key.
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/crypto/crypto_engine.h"
#include "core/tran/client_reply.h"
#include "core/tran/elavon_tran.h"
#include "core/tran/reply_test_support.h"
#include "core/tran/reply_test_text.h"
#include "core/tran/tran_reply.h"
#include "platform/capi/capi.h"
#include "platform/fs/files.h"
#include "tests/support/temp_folder.h"
#include "tools/pos-client/reply_frame.h"
#include "tools/pos-client/request_envelope.h"

namespace {

const char kTStream[] = "TStream=Transaction\x1CTranType=Credit\x1CTranCode=Sale\x1CPurchase=1.00";

// A started engine on a key container of the suite's own, in a working folder of its
// own (the engine logs there); the previous working folder comes back at the end.
class EncryptedReplyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    s_PreviousFolder = new std::string(cwd);
    std::string pattern = kvr_test::TempPath("kvr_reply_crypto_XXXXXX");
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    s_Home = new std::string(pattern);
    ASSERT_EQ(chdir(pattern.c_str()), 0);
    platform::fs::CreateFolder("QUILLON_LOGS");
    platform::capi::SetContainerRootForTesting(*s_Home + "/keys");
    ASSERT_TRUE(g_CryptoEngine.Start());
    const std::string text = g_CryptoEngine.GetPublicKeyText();
    s_Server = new pos_client::ServerPublicKey;
    ASSERT_EQ(pos_client::ServerPublicKey::FromHex(text.substr(1, text.size() - 2), s_Server),
              pos_client::Status::kOk);
  }
  static void TearDownTestSuite() {
    g_CryptoEngine.Stop();
    platform::capi::SetContainerRootForTesting("");
    if (s_PreviousFolder != nullptr && chdir(s_PreviousFolder->c_str()) != 0) ADD_FAILURE();
    if (s_Home != nullptr) std::system(("rm -rf '" + *s_Home + "'").c_str());
    delete s_PreviousFolder;
    delete s_Home;
    delete s_Server;
  }

  EncryptedReplyTest() {
    m_Context.m_Settings = &m_Settings;
    m_Context.m_Logger = &m_Logger;
  }

  // A request of the peer taken in by the record (kind 0 with the request's key
  // block), then answered by the host as an approved sale.
  static CElavonTran AnsweredRequest(pos_client::Cipher cipher, pos_client::Request* request) {
    pos_client::RequestOptions options;
    options.user_trace_data = "Lane 5";
    options.cipher = cipher;
    EXPECT_EQ(pos_client::BuildRequest(*s_Server, kTStream, options, request),
              pos_client::Status::kOk);
    CElavonTran tran;
    tran.m_Request = request->envelope;
    tran.DecodeRequestEnvelope();
    EXPECT_EQ(tran.m_RequestKind, kRequestKindEncrypted);
    tran.m_TStreamType = "Transaction";
    tran.m_TranCode = 1;
    tran.m_TranCodeName = "Sale";
    tran.m_Family = kTranFamilyCredit;
    tran.m_Approved = true;
    tran.m_Captured = true;
    tran.m_TextResponse = "APPROVAL";
    tran.m_AcctNo = "4111111111111111";
    tran.m_Purchase = "100";
    tran.m_HostAuthCode = "654321";
    tran.m_EMVResult = "9F2701";
    tran.m_ClientAddress = "127.0.0.1:0007";
    return tran;
  }

  static std::string* s_PreviousFolder;
  static std::string* s_Home;
  static pos_client::ServerPublicKey* s_Server;

  CParamSettings m_Settings = ReplySettings("4445551234");
  CRecordingLogger m_Logger;
  CReplyContext m_Context;
};
std::string* EncryptedReplyTest::s_PreviousFolder = nullptr;
std::string* EncryptedReplyTest::s_Home = nullptr;
pos_client::ServerPublicKey* EncryptedReplyTest::s_Server = nullptr;

TEST_F(EncryptedReplyTest, ReplyDecryptsToTheDocument) {
  for (const pos_client::Cipher cipher : {pos_client::Cipher::kRc4, pos_client::Cipher::kTripleDes}) {
    SCOPED_TRACE(cipher == pos_client::Cipher::kRc4 ? "RC4" : "3DES");
    pos_client::Request request;
    CElavonTran tran = AnsweredRequest(cipher, &request);
    CElavonTran copy = tran;
    const std::string document = copy.BuildRStream(m_Context);

    const std::string reply = tran.BuildResponse("not used", m_Context);
    EXPECT_EQ(reply, tran.m_Reply);
    EXPECT_EQ(reply.substr(0, 5), "\x1C" "200\x02");
    EXPECT_EQ(tran.m_RequestKind, kRequestKindEncrypted);
    std::string opened;
    bool encrypted = false;
    ASSERT_EQ(pos_client::OpenReply(reply, request.session, &opened, &encrypted),
              pos_client::Status::kOk);
    EXPECT_TRUE(encrypted);
    EXPECT_SAME_BYTES(opened, document);
    EXPECT_NE(opened.find("<UserTraceData>Lane 5</UserTraceData>"), std::string::npos);
  }
}

// A duplicate is encrypted the same way and carries no EMV result.
TEST_F(EncryptedReplyTest, DuplicateReplyDecryptsWithoutEmvResult) {
  pos_client::Request request;
  CElavonTran tran = AnsweredRequest(pos_client::Cipher::kRc4, &request);
  ASSERT_TRUE(tran.BuildDuplicateResponse(m_Context));
  std::string opened;
  ASSERT_EQ(pos_client::OpenReply(tran.m_Reply, request.session, &opened), pos_client::Status::kOk);
  EXPECT_EQ(opened.find("EMVResult"), std::string::npos);
  EXPECT_NE(opened.find("<AuthCode>654321</AuthCode>"), std::string::npos);
}

// Blobs that the engine cannot import: the reply is error 4020 in clear and the
// record becomes kind 2.
TEST_F(EncryptedReplyTest, CorruptKeyBlobGivesErrorInClear) {
  pos_client::Request request;
  const CElavonTran answered = AnsweredRequest(pos_client::Cipher::kRc4, &request);
  const std::string block = answered.m_KeyBlock;
  ASSERT_GT(block.size(), 24u);
  const struct {
    const char* what;
    std::string block;
  } rows[] = {
      {"cut short", block.substr(0, block.size() - 2)},
      {"unknown algorithm", block.substr(0, 8) + "FFFF0000" + block.substr(16)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    CElavonTran tran = answered;
    tran.m_KeyBlock = r.block;
    const std::string reply = tran.BuildResponse("", m_Context);
    pos_client::ReplyFrame frame;
    ASSERT_EQ(pos_client::ParseReplyFrame(reply, &frame), pos_client::Status::kOk);
    EXPECT_FALSE(frame.encrypted);
    EXPECT_NE(frame.payload.find("<KVRXReturnCode>004020</KVRXReturnCode>"), std::string::npos);
    EXPECT_NE(frame.payload.find("<ResponseOrigin>Server</ResponseOrigin>"), std::string::npos);
    EXPECT_NE(frame.payload.find("<UserTraceData>Lane 5</UserTraceData>"), std::string::npos);
    EXPECT_EQ(tran.m_RequestKind, kRequestKindClear);
  }
}

// A block whose RSA part is not sound is imported with a substitute key, as one with
// a wrong key would be: the reply goes out encrypted, and the request's own session
// key does not open it.
TEST_F(EncryptedReplyTest, UnsoundKeyPartEncryptsWithASubstituteKey) {
  pos_client::Request request;
  CElavonTran tran = AnsweredRequest(pos_client::Cipher::kRc4, &request);
  const std::string block = tran.m_KeyBlock;
  tran.m_KeyBlock = block.substr(0, 24) + std::string(block.size() - 24, '0');
  const std::string reply = tran.BuildResponse("", m_Context);
  pos_client::ReplyFrame frame;
  ASSERT_EQ(pos_client::ParseReplyFrame(reply, &frame), pos_client::Status::kOk);
  EXPECT_TRUE(frame.encrypted);
  EXPECT_EQ(tran.m_RequestKind, kRequestKindEncrypted);
  std::string opened;
  pos_client::OpenReply(reply, request.session, &opened);
  EXPECT_EQ(opened.find("<UserTraceData>Lane 5</UserTraceData>"), std::string::npos);
}

// The key block of an envelope replaced by another text.
std::string WithKeyBlock(const std::string& envelope, const std::string& block) {
  const size_t dc1 = envelope.find(pos_client::kDc1);
  const size_t dc2 = envelope.find(pos_client::kDc2, dc1);
  return envelope.substr(0, dc1 + 1) + block + envelope.substr(dc2);
}

std::string KeyBlockOf(const std::string& envelope) {
  const size_t dc1 = envelope.find(pos_client::kDc1);
  const size_t dc2 = envelope.find(pos_client::kDc2, dc1);
  return envelope.substr(dc1 + 1, dc2 - dc1 - 1);
}

// The block with a 'G' put over a character of its RSA part that reads as a nibble
// other than 0: the block is no longer hex, and the blob it reads as is no longer the
// one the client made (a non-hex character reads as 0, so one put over a '0' would
// leave the blob as it was and the client would open the reply).
std::string WithNonHexCharacter(const std::string& block) {
  std::string edited = block;
  for (size_t i = 40; i < edited.size(); ++i) {
    if (edited[i] != '0') {
      edited[i] = 'G';
      return edited;
    }
  }
  ADD_FAILURE() << "the block's RSA part reads as zeros only";
  return edited;
}

// The reply bytes as the engine gives them for a second import of the block (the
// record's reply path before it kept the key); false when the block has no blob.
bool ReplyByASecondImport(const std::string& block, const std::string& document, std::string* hex) {
  if (block.empty() || block.size() % 2 != 0) return false;
  std::vector<uint8_t> blob(block.size() / 2);
  for (size_t i = 0; i < block.size(); i += 2) blob[i / 2] = CRequest::HexPairToByte(block[i], block[i + 1]);
  return g_CryptoEngine.EncryptWithKeyBlobToHex(blob.data(), blob.size(), hex, document);
}

// Each kind of key block the intake tells apart: the reply is encrypted to the byte
// as a second import of the block encrypts it (the substitute key of an unsound block
// included, and whether or not the payload decrypted), with one RSA operation for the
// whole request; a copy of the record (the queue's, the worker's) needs none either.
// The client opens the replies to the blocks that carry its key.
TEST_F(EncryptedReplyTest, ReplyBytesAreThoseOfASecondImportWithOneRsaOperation) {
  auto build = [](pos_client::Cipher cipher, const pos_client::RequestFaults& faults, pos_client::Request* request) {
    pos_client::RequestOptions options;
    options.user_trace_data = "Lane 5";
    options.cipher = cipher;
    options.faults = faults;
    return pos_client::BuildRequest(*s_Server, kTStream, options, request) == pos_client::Status::kOk;
  };
  pos_client::RequestFaults none;
  pos_client::RequestFaults lower_block;
  lower_block.lower_case_key_block = true;
  pos_client::RequestFaults lower_payload;
  lower_payload.lower_case_payload = true;
  pos_client::RequestFaults odd_payload;
  odd_payload.odd_length_payload = true;
  pos_client::RequestFaults empty_block;
  empty_block.empty_key_block = true;

  enum class Edit { kNone, kZeroRsaPart, kCut, kUnknownAlgorithm, kOddLength, kNonHex };
  const struct Row {
    const char* what;
    pos_client::Cipher cipher;
    pos_client::RequestFaults faults;
    Edit edit;
    bool client_opens;  // the reply is encrypted with the client's own key
    bool imports;       // the blob imports: one RSA operation
  } rows[] = {
      {"RC4 block that decrypts", pos_client::Cipher::kRc4, none, Edit::kNone, true, true},
      {"3DES block that decrypts", pos_client::Cipher::kTripleDes, none, Edit::kNone, true, true},
      {"RC4 block whose RSA part fails (substitute key)", pos_client::Cipher::kRc4, none, Edit::kZeroRsaPart, false,
       true},
      {"3DES block whose RSA part fails (substitute key)", pos_client::Cipher::kTripleDes, none, Edit::kZeroRsaPart,
       false, true},
      {"lower-case block (its header reads wrong)", pos_client::Cipher::kRc4, lower_block, Edit::kNone, false, false},
      {"block with a non-hex character", pos_client::Cipher::kRc4, none, Edit::kNonHex, false, true},
      {"payload in lower case (does not decrypt)", pos_client::Cipher::kRc4, lower_payload, Edit::kNone, true, true},
      {"payload of odd length (does not decrypt)", pos_client::Cipher::kTripleDes, odd_payload, Edit::kNone, true,
       true},
      {"block cut short", pos_client::Cipher::kRc4, none, Edit::kCut, false, false},
      {"unknown algorithm", pos_client::Cipher::kRc4, none, Edit::kUnknownAlgorithm, false, false},
      {"block of odd length", pos_client::Cipher::kRc4, none, Edit::kOddLength, false, false},
      {"empty block", pos_client::Cipher::kRc4, empty_block, Edit::kNone, false, false},
  };
  pos_client::Request answered_request;
  CElavonTran answered = AnsweredRequest(pos_client::Cipher::kRc4, &answered_request);
  const std::string document = answered.BuildRStream(m_Context);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    pos_client::Request request;
    ASSERT_TRUE(build(r.cipher, r.faults, &request));
    std::string envelope = request.envelope;
    const std::string block = KeyBlockOf(envelope);
    switch (r.edit) {
      case Edit::kNone: break;
      case Edit::kZeroRsaPart: envelope = WithKeyBlock(envelope, block.substr(0, 24) + std::string(block.size() - 24, '0')); break;
      case Edit::kCut: envelope = WithKeyBlock(envelope, block.substr(0, block.size() - 2)); break;
      case Edit::kUnknownAlgorithm: envelope = WithKeyBlock(envelope, block.substr(0, 8) + "02660000" + block.substr(16)); break;
      case Edit::kOddLength: envelope = WithKeyBlock(envelope, block.substr(0, block.size() - 1)); break;
      case Edit::kNonHex: envelope = WithKeyBlock(envelope, WithNonHexCharacter(block)); break;
    }

    const size_t start = platform::capi::RsaPrivateOperationCountForTesting();
    CElavonTran tran;
    tran.m_Request = envelope;
    tran.DecodeRequestEnvelope();
    EXPECT_EQ(platform::capi::RsaPrivateOperationCountForTesting() - start, r.imports ? 1u : 0u);

    std::string expected;
    const bool expected_ok = ReplyByASecondImport(tran.m_KeyBlock, document, &expected);
    EXPECT_EQ(expected_ok, r.imports);
    const size_t mark = platform::capi::RsaPrivateOperationCountForTesting();
    std::string hex;
    EXPECT_EQ(tran.EncryptResponse(&hex, document), expected_ok);
    EXPECT_EQ(hex, expected);
    CElavonTran copy = tran;
    std::string copy_hex;
    EXPECT_EQ(copy.EncryptResponse(&copy_hex, document), expected_ok);
    EXPECT_EQ(copy_hex, expected);
    EXPECT_EQ(platform::capi::RsaPrivateOperationCountForTesting(), mark);

    if (!expected_ok) continue;
    std::string opened;
    const pos_client::Status status =
        pos_client::OpenReply(ClientReplyFrame(hex, true), request.session, &opened);
    if (r.client_opens) {
      ASSERT_EQ(status, pos_client::Status::kOk);
      EXPECT_SAME_BYTES(opened, document);
    } else {
      EXPECT_TRUE(status != pos_client::Status::kOk || opened != document);
    }
  }
}

// The key is used only with the block it came from: a record whose key block is
// changed after the intake encrypts with the new block's key (imported), and a
// record that never decrypted imports its block.
TEST_F(EncryptedReplyTest, AKeptKeyServesOnlyItsOwnBlock) {
  pos_client::Request first;
  pos_client::Request second;
  CElavonTran tran = AnsweredRequest(pos_client::Cipher::kRc4, &first);
  AnsweredRequest(pos_client::Cipher::kTripleDes, &second);
  const std::string document = "<RStream>reply</RStream>";
  tran.m_KeyBlock = KeyBlockOf(second.envelope);
  const size_t mark = platform::capi::RsaPrivateOperationCountForTesting();
  std::string hex;
  ASSERT_TRUE(tran.EncryptResponse(&hex, document));
  EXPECT_EQ(platform::capi::RsaPrivateOperationCountForTesting(), mark + 1);
  std::string opened;
  ASSERT_EQ(pos_client::OpenReply(ClientReplyFrame(hex, true), second.session, &opened), pos_client::Status::kOk);
  EXPECT_EQ(opened, document);

  CElavonTran fresh;
  fresh.SetKeyBlock(KeyBlockOf(first.envelope));
  ASSERT_TRUE(fresh.EncryptResponse(&hex, document));
  EXPECT_EQ(platform::capi::RsaPrivateOperationCountForTesting(), mark + 2);
  ASSERT_EQ(pos_client::OpenReply(ClientReplyFrame(hex, true), first.session, &opened), pos_client::Status::kOk);
  EXPECT_EQ(opened, document);
}

}  // namespace
