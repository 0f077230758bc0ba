/*
 * Google Test cases for the global g_CryptoEngine, for the hex helpers of CRequest and for
 * CClientSessionKey, each engine result checked against an independent OpenSSL computation. The
 * fixture gives every test a temporary folder, points the key-container root into it and makes it
 * the working folder, so keys and the daily log file belong to that test alone; TearDown stops the
 * engine and puts both settings back. Helpers rebuild the engine's published RSA public key with
 * OpenSSL, wrap session keys into key blobs for it, and run RC4, 3DES or AES on payloads as a
 * client would. NewLogLines reads the log from where it last stopped, so a test calls it once to
 * skip earlier output before the step whose lines it compares.
 */
#include "core/crypto/crypto_engine.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "core/log/logger.h"
#include "platform/capi/capi.h"
#include "platform/fs/files.h"
#include "platform/sync/tick.h"
#include "platform/text/format.h"
#include "tests/support/temp_folder.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reads two characters at a time; a trailing odd character is dropped, so "ABC" gives one byte,
// 0xAB.
Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Little-endian read of four bytes starting at at; the top byte is cast first so shifting it by 24
// stays in unsigned arithmetic.
uint32_t Le32(const Bytes& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// An RC4 of the fixture's own, to check the engine's session keys independently.
Bytes Rc4(const Bytes& key, const Bytes& data) {
  // Key scheduling: s starts as the identity permutation and is shuffled by the key, repeating the
  // key cyclically through i % key.size().
  uint8_t s[256];
  for (int i = 0; i < 256; ++i) s[i] = static_cast<uint8_t>(i);
  for (int i = 0, j = 0; i < 256; ++i) {
    j = (j + s[i] + key[i % key.size()]) & 0xFF;
    std::swap(s[i], s[j]);
  }
  Bytes out(data.size());
  // Both indices and the permutation start fresh on every call, so each call encrypts from the
  // start of the keystream; the same function decrypts.
  for (size_t n = 0, i = 0, j = 0; n < data.size(); ++n) {
    i = (i + 1) & 0xFF;
    j = (j + s[i]) & 0xFF;
    std::swap(s[i], s[j]);
    out[n] = data[n] ^ s[(s[i] + s[j]) & 0xFF];
  }
  return out;
}

// One-shot MD5 of the text's bytes into 16 bytes, used to derive the engine's RC4 keys from their
// material.
Bytes Md5(const std::string& text) {
  Bytes out(16);
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), out.data(), &len, EVP_md5(), nullptr);
  return out;
}

// The server's public key, rebuilt from the greeting's PUBLICKEYBLOB with OpenSSL.
EVP_PKEY* PublicKeyFromText(const std::string& text) {
  // The text is framed by one character at each end; the hex between them is the blob.
  const Bytes blob = FromHex(text.substr(1, text.size() - 2));
  // The blob holds the modulus length in bits at offset 12 and the public exponent at offset 16,
  // and the modulus starts at offset 20; for 2048 bits that is 256 bytes.
  const uint32_t bits = Le32(blob, 12);
  const uint32_t exponent = Le32(blob, 16);
  Bytes modulus(blob.begin() + 20, blob.begin() + 20 + bits / 8);
  // The blob stores the modulus least significant byte first, while BN_bin2bn reads big-endian, so
  // the bytes are reversed first.
  std::reverse(modulus.begin(), modulus.end());
  BIGNUM* n = BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr);
  BIGNUM* e = BN_new();
  BN_set_word(e, exponent);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(n);
  BN_free(e);
  return key;
}

// A SIMPLEBLOB made by the fixture: PKCS #1 v1.5 to the key, byte-reversed.
Bytes SimpleBlob(EVP_PKEY* key, uint32_t alg, const Bytes& session_key) {
  // Encrypts the session key to the public key with PKCS #1 v1.5 padding, so the ciphertext is as
  // long as the modulus: 256 bytes for a 2048-bit key.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_encrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  size_t len = 0;
  // The first call with a null output only reports the needed length; the second writes the
  // ciphertext.
  EVP_PKEY_encrypt(ctx, nullptr, &len, session_key.data(), session_key.size());
  Bytes cipher(len);
  EVP_PKEY_encrypt(ctx, cipher.data(), &len, session_key.data(), session_key.size());
  EVP_PKEY_CTX_free(ctx);
  // The ciphertext is reversed into little-endian order, the order the blob carries, matching the
  // modulus reversal in PublicKeyFromText.
  std::reverse(cipher.begin(), cipher.end());
  // A 12-byte header (four fixed bytes, the algorithm id little-endian, four more fixed bytes),
  // then the reversed ciphertext; tests take everything from offset 12 on as the RSA part.
  Bytes blob = {0x01, 0x02, 0x00, 0x00};
  for (int i = 0; i < 4; ++i) blob.push_back(static_cast<uint8_t>(alg >> (8 * i)));
  for (uint8_t b : {0x00, 0xA4, 0x00, 0x00}) blob.push_back(b);
  blob.insert(blob.end(), cipher.begin(), cipher.end());
  return blob;
}

// CBC with an all-zero IV and OpenSSL's default padding; the same call encrypts or decrypts by the
// flag.
Bytes BlockCipher(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& data, bool encrypt) {
  // Sixteen zero bytes cover AES's block; 3DES reads only the first eight.
  const Bytes iv(16, 0);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0);
  // Room for the padding a final block can add on encryption.
  Bytes out(data.size() + 32);
  int len = 0, tail = 0;
  EVP_CipherUpdate(ctx, out.data(), &len, data.data(), static_cast<int>(data.size()));
  const int ok = EVP_CipherFinal_ex(ctx, out.data() + len, &tail);
  EVP_CIPHER_CTX_free(ctx);
  // When the final step fails, as with bad padding on decryption, the result is empty rather than
  // partial.
  out.resize(ok == 1 ? len + tail : 0);
  return out;
}

// Hex text as the engine itself writes it, so payloads given to it use its own spelling.
std::string HexOf(const Bytes& b) { return CRequest::BytesToHex(b.data(), b.size()); }
Bytes BytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Fixture for tests that use g_CryptoEngine; each test leaves the engine stopped and the process
// settings as it found them.
class CryptoEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so the template string is passed as writable data.
    std::string tmpl = kvr_test::TempPath("kvr_crypto_XXXXXX");
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    // Every container the engine or the platform layer makes lands under this test's folder, so
    // each test starts with no keys.
    platform::capi::SetContainerRootForTesting(home_ + "/keys");
    // Tests run in parallel: each writes its log in a folder of its own.
    previous_folder_ = std::filesystem::current_path();
    ASSERT_EQ(chdir(home_.c_str()), 0);
    platform::fs::CreateFolder("QUILLON_LOGS");
  }
  void TearDown() override {
    // Both keys may still be null when a test never called StartWithTwoKeys; EVP_PKEY_free accepts
    // null.
    EVP_PKEY_free(other_key_);
    EVP_PKEY_free(server_key_);
    g_CryptoEngine.Stop();
    platform::capi::SetContainerRootForTesting("");
    // The error_code overload keeps TearDown from throwing if the folder is gone.
    std::error_code back;  // the working folder the test found comes back first
    std::filesystem::current_path(previous_folder_, back);
    // Removes the whole test folder, keys and log included.
    std::system(("rm -rf '" + home_ + "'").c_str());
  }

  // Starts the engine and takes its public key, with a second key of the same size
  // that is not the engine's (both freed with the test).
  void StartWithTwoKeys() {
    // Assertions here end only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop
    // the test too.
    ASSERT_TRUE(g_CryptoEngine.Start());
    server_key_ = PublicKeyFromText(g_CryptoEngine.GetPublicKeyText());
    ASSERT_NE(server_key_, nullptr);
    // EVP_PKEY_get_size gives the modulus length in bytes, for example 256 for 2048 bits; times 8
    // gives the bit count for the second key.
    key_size_ = static_cast<size_t>(EVP_PKEY_get_size(server_key_));
    other_key_ = EVP_RSA_gen(static_cast<unsigned>(key_size_ * 8));
    ASSERT_NE(other_key_, nullptr);
  }

  // The log lines written since the last call, without stamps and separators.
  std::vector<std::string> NewLogLines() {
    // Waits up to 5000 for the logger to write what is queued, so lines from the call just made
    // are in the file.
    EXPECT_TRUE(GetLogger().Flush(5000));
    const struct tm t = platform::LocalTime(platform::Now());
    std::string bytes;
    // The log file is named by today's month, day and four-digit year; tm_mon counts from 0 and
    // tm_year from 1900.
    platform::fs::ReadFile(platform::Format("QUILLON_LOGS/KVR%02d%02d%04d.log", t.tm_mon + 1, t.tm_mday, t.tm_year + 1900), &bytes);
    const std::string text = platform::fs::FromTextMode(bytes);
    std::vector<std::string> lines;
    // seen_ is a byte offset into the file text; only entries after it are returned.
    size_t pos = seen_;
    while (pos < text.size()) {
      const size_t end = text.find("\n----------\n", pos);
      // An entry whose separator has not been written yet is left for the next call.
      if (end == std::string::npos) break;
      // Each entry starts with a 10-character time stamp, which is skipped.
      lines.push_back(text.substr(pos + 10, end - pos - 10));  // after "[hh:mm:ss]"
      // 12 is the length of the separator, so pos lands at the start of the next entry.
      pos = end + 12;
    }
    seen_ = pos;
    return lines;
  }

  std::string home_;
  size_t seen_ = 0;
  std::filesystem::path previous_folder_;
  EVP_PKEY* server_key_ = nullptr;
  EVP_PKEY* other_key_ = nullptr;
  size_t key_size_ = 0;
};

TEST(CRequestTest, HexTexts) {
  const uint8_t bytes[] = {0x00, 0x9F, 0xA0, 0xFF};
  // Bytes come out as two uppercase hex digits each.
  EXPECT_EQ(CRequest::BytesToHex(bytes, 4), "009FA0FF");
  EXPECT_EQ(CRequest::HexPairToByte('9', 'f'), 0x90);
  EXPECT_EQ(CRequest::HexPairToByte('A', 'F'), 0xAF);
  uint8_t buffer[2] = {};
  size_t count = 99;
  // An odd-length text is refused, and so is one that needs more bytes than the buffer holds; on
  // success count is the number of bytes written.
  EXPECT_FALSE(CRequest::TranslateHexStringToByteArray(&count, buffer, 2, "ABC"));
  EXPECT_TRUE(CRequest::TranslateHexStringToByteArray(&count, buffer, 2, "0A1B"));
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(buffer[0], 0x0A);
  EXPECT_EQ(buffer[1], 0x1B);
  EXPECT_FALSE(CRequest::TranslateHexStringToByteArray(&count, buffer, 2, "0A1B2C"));  // beyond the buffer
  // IsHexText accepts only uppercase digits and an even, non-zero length.
  EXPECT_TRUE(CRequest::IsHexText("09AF"));
  EXPECT_FALSE(CRequest::IsHexText("09af"));
  EXPECT_FALSE(CRequest::IsHexText("0"));
}

TEST_F(CryptoEngineTest, FirstStartCreatesTheContainerAndLaterStartsFindIt) {
  // Skips anything logged before the start.
  NewLogLines();
  ASSERT_TRUE(g_CryptoEngine.Start());
  // On a fresh root, opening the container fails, a new one is made, the key lookup fails, and a
  // key pair is generated.
  const std::vector<std::string> first = {
      "Trying ::CtAcCt('A')",
      "Failed ('A') with [0x80090016] Keyset does not exist\r\n",
      "NTE_BAD_KEYSET and NTE_BAD_KEY_STATE handler",
      "Trying ::CryptAcquireContext('B')",
      "Success on Trying ::CryptAcquireContext('B')",
      "Trying ::CtGtUKy('GA')",
      "Failed ('GA') with [0x8009000d] Key does not exist.\r\n",
      "Failure is NTE_NO_KEY",
      "Trying ::CryptGenKey('GB')",
      "Success on Trying CryptGenKey('GB')",
  };
  EXPECT_EQ(NewLogLines(), first);
  const std::string key_text = g_CryptoEngine.GetPublicKeyText();
  // The public key text is the hex blob framed by one control character at each end.
  ASSERT_GT(key_text.size(), 2u);
  EXPECT_EQ(key_text.front(), '\x11');
  EXPECT_EQ(key_text.back(), '\x12');

  // The PUBLICKEYBLOB, field by field.
  const Bytes blob = FromHex(key_text.substr(1, key_text.size() - 2));
  // 20 header bytes plus a 256-byte modulus, which matches the 2048 bits read at offset 12.
  ASSERT_EQ(blob.size(), 20u + 256u);
  EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 8), (Bytes{0x06, 0x02, 0x00, 0x00, 0x00, 0xA4, 0x00, 0x00}));
  EXPECT_EQ(std::string(blob.begin() + 8, blob.begin() + 12), "RSA1");
  EXPECT_EQ(Le32(blob, 12), 2048u);
  EXPECT_EQ(Le32(blob, 16), 65537u);

  // Stopping clears the published key text; the second start must find the same container and the
  // same key without generating one.
  g_CryptoEngine.Stop();
  EXPECT_EQ(g_CryptoEngine.GetPublicKeyText(), "");
  ASSERT_TRUE(g_CryptoEngine.Start());
  const std::vector<std::string> second = {
      "Trying ::CtAcCt('A')", "Success on Trying ::CtAcCt('A')", "Trying ::CtGtUKy('GA')",
      "Success on Trying CtGtUKy('GA')"};
  EXPECT_EQ(NewLogLines(), second);
  EXPECT_EQ(g_CryptoEngine.GetPublicKeyText(), key_text);
}

TEST_F(CryptoEngineTest, SessionKeysComeFromTheSharedMaterialAndRestartEveryCall) {
  ASSERT_TRUE(g_CryptoEngine.Start());
  // Sixteen distinct bytes, so the RC4 output of each method can be compared byte for byte.
  const Bytes challenge = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  struct Case {
    bool (CCryptoEngine::*encrypt)(uint8_t*, uint32_t*, uint32_t);
    const char* material;
  } cases[] = {
      {&CCryptoEngine::EncryptRc4A, "KVR-CLIENT-LOGIN-A:93b1e5d07c2a4f68"},
      {&CCryptoEngine::EncryptRc4B, "RVCS-CHALLENGE-B:5a7e2c9f01d34b86"},
      {&CCryptoEngine::EncryptRc4C, "KVR-CLIENT-LOGIN-M:c4d8a61f3e9b2075"},
  };
  for (const Case& c : cases) {
    // Two copies encrypted in place by two calls: equal results show that each call restarts the
    // keystream instead of continuing it.
    Bytes once = challenge, twice = challenge;
    uint32_t len = 16;
    ASSERT_TRUE((g_CryptoEngine.*c.encrypt)(once.data(), &len, 16));
    EXPECT_EQ(len, 16u);
    ASSERT_TRUE((g_CryptoEngine.*c.encrypt)(twice.data(), &len, 16));
    EXPECT_EQ(once, twice) << c.material;
    // The expected bytes come from this file's own RC4 with the MD5 of the material as the key.
    EXPECT_EQ(once, Rc4(Md5(c.material), challenge)) << c.material;
  }
  // Session key 1 round-trips through its hex texts.
  std::string hex, back;
  ASSERT_TRUE(g_CryptoEngine.EncryptToHex("hello", &hex));
  // Sixteen hex characters are 8 bytes for a 5-byte text, so session key 1's output is padded up
  // to a block of 8.
  EXPECT_EQ(hex.size(), 16u);
  ASSERT_TRUE(g_CryptoEngine.DecryptFromHex(hex, &back));
  EXPECT_EQ(back, "hello");
  // Odd-length hex is refused.
  EXPECT_FALSE(g_CryptoEngine.DecryptFromHex("ABC", &back));

  uint8_t random[32] = {};
  // Only success is checked; the bytes themselves are random.
  EXPECT_TRUE(g_CryptoEngine.GenerateRandom(sizeof random, random));
}

TEST_F(CryptoEngineTest, KeyBlobsFromTheClientDecryptAndEncrypt) {
  ASSERT_TRUE(g_CryptoEngine.Start());
  EVP_PKEY* server_key = PublicKeyFromText(g_CryptoEngine.GetPublicKeyText());
  ASSERT_NE(server_key, nullptr);
  const std::string request = "TStream=Transaction\x1cTranType=Credit\x1cTranCode=Sale";
  // 32 bytes is two AES blocks, so the padded reply adds a whole extra block.
  const std::string reply16(32, 'R');  // a whole number of AES blocks: the engine must retry

  struct Case {
    const char* name;
    uint32_t alg;
    size_t key_len;
    const EVP_CIPHER* cipher;  // null: RC4
  } cases[] = {
      {"RC4", 0x6801, 16, nullptr},
      {"3DES", 0x6603, 24, EVP_des_ede3_cbc()},
      {"AES-256", 0x6610, 32, EVP_aes_256_cbc()},
  };
  for (const Case& c : cases) {
    Bytes session(c.key_len);
    RAND_bytes(session.data(), static_cast<int>(session.size()));
    const Bytes blob = SimpleBlob(server_key, c.alg, session);
    // A null cipher in the case means RC4, which needs no padding and no IV.
    auto encrypt = [&](const Bytes& plain) { return c.cipher ? BlockCipher(c.cipher, session, plain, true) : Rc4(session, plain); };
    auto decrypt = [&](const Bytes& cipher) { return c.cipher ? BlockCipher(c.cipher, session, cipher, false) : Rc4(session, cipher); };

    std::string plain;
    ASSERT_TRUE(g_CryptoEngine.DecryptHexWithKeyBlob(blob.data(), blob.size(), HexOf(encrypt(BytesOf(request))), &plain)) << c.name;
    EXPECT_EQ(plain, request) << c.name;

    // Each reply is decrypted here with the client's session key, proving the engine used the key
    // inside the blob.
    for (const std::string& text : {std::string("<RStream>ok</RStream>"), reply16}) {
      std::string hex;
      ASSERT_TRUE(g_CryptoEngine.EncryptWithKeyBlobToHex(blob.data(), blob.size(), &hex, text)) << c.name;
      EXPECT_EQ(decrypt(FromHex(hex)), BytesOf(text)) << c.name;
    }

    // Texts that are not a payload.
    std::string hex = HexOf(encrypt(BytesOf(request)));
    std::string lower = hex;
    for (char& ch : lower) ch = static_cast<char>(tolower(ch));
    for (const std::string& bad : {std::string(), hex.substr(1), lower}) {
      EXPECT_FALSE(g_CryptoEngine.DecryptHexWithKeyBlob(blob.data(), blob.size(), bad, &plain)) << c.name << " " << bad;
    }
  }
  EVP_PKEY_free(server_key);
}

// Blobs whose RSA part does not carry a key of the algorithm's length (made for
// another key of the same size, a random number, a short key) open with a substitute
// key, as a blob with a wrong key does: the same for the same blob, in both
// directions, across a restart of the engine, and without a log line. Blobs that fail
// their header checks are refused without one.
TEST_F(CryptoEngineTest, UnsoundBlobsOpenWithASubstituteKeyWithoutALogLine) {
  ASSERT_NO_FATAL_FAILURE(StartWithTwoKeys());
  EVP_PKEY* server_key = server_key_;
  EVP_PKEY* other = other_key_;
  const size_t k = key_size_;
  const Bytes session(16, 0x42);
  // The RSA part is everything after the 12-byte header.
  auto rsa_part = [](const Bytes& blob) { return Bytes(blob.begin() + 12, blob.end()); };
  // A random number of the modulus length put in place of a real ciphertext.
  Bytes random_part(k);
  RAND_bytes(random_part.data(), static_cast<int>(k));
  Bytes random_blob = SimpleBlob(server_key, 0x6801, session);
  std::copy(random_part.begin(), random_part.end(), random_blob.begin() + 12);
  struct Case {
    const char* name;
    Bytes blob;
  } cases[] = {
      {"made for another key", SimpleBlob(other, 0x6801, session)},
      {"random RSA part", random_blob},
      {"RC4 key of 5 bytes", SimpleBlob(server_key, 0x6801, Bytes(5, 0x42))},
      {"3DES key of 16 bytes", SimpleBlob(server_key, 0x6603, Bytes(16, 0x42))},
  };
  const std::string request = "TStream=Transaction";
  for (const Case& c : cases) {
    NewLogLines();
    // Each case's RSA part differs from a sound blob's for the same session, so none opens with
    // the client's key.
    ASSERT_NE(rsa_part(c.blob), rsa_part(SimpleBlob(server_key, 0x6801, session))) << c.name;
    // What the engine encrypts with the blob it decrypts with the blob again.
    std::string reply_hex;
    ASSERT_TRUE(g_CryptoEngine.EncryptWithKeyBlobToHex(c.blob.data(), c.blob.size(), &reply_hex, request)) << c.name;
    std::string back;
    ASSERT_TRUE(g_CryptoEngine.DecryptHexWithKeyBlob(c.blob.data(), c.blob.size(), reply_hex, &back)) << c.name;
    EXPECT_EQ(back, request) << c.name << ": both directions take one key";
    // Not the key the client meant.
    const std::string meant = HexOf(Rc4(session, BytesOf(request)));
    // The substitute key differs from the 16 bytes the sound blob carries, so the reply differs
    // from what that key gives.
    EXPECT_NE(reply_hex, meant) << c.name;
    std::string again;
    ASSERT_TRUE(g_CryptoEngine.EncryptWithKeyBlobToHex(c.blob.data(), c.blob.size(), &again, request)) << c.name;
    EXPECT_EQ(again, reply_hex) << c.name << ": the same blob, the same key";
    // Neither direction logs anything for these blobs.
    EXPECT_TRUE(NewLogLines().empty()) << c.name;

    // The substitute key comes from the blob and not from engine state that a restart would reset.
    g_CryptoEngine.Stop();
    ASSERT_TRUE(g_CryptoEngine.Start());
    NewLogLines();
    ASSERT_TRUE(g_CryptoEngine.EncryptWithKeyBlobToHex(c.blob.data(), c.blob.size(), &again, request)) << c.name;
    EXPECT_EQ(again, reply_hex) << c.name << ": the same key after a restart";
  }

  std::string out;
  // Twelve bytes hold only a header and no RSA part.
  const Bytes junk(12, 0x01);
  // One byte short of the modulus length fails the size check.
  Bytes wrong_size = SimpleBlob(server_key, 0x6801, session);
  wrong_size.pop_back();
  Bytes wrong_alg = SimpleBlob(server_key, 0x6602, session);  // RC2
  for (const Bytes& blob : {junk, wrong_size, wrong_alg}) {
    EXPECT_FALSE(g_CryptoEngine.DecryptHexWithKeyBlob(blob.data(), blob.size(), "00", &out));
    EXPECT_FALSE(g_CryptoEngine.EncryptWithKeyBlobToHex(blob.data(), blob.size(), &out, "reply"));
  }
  EXPECT_TRUE(NewLogLines().empty());
}

// The key that decrypting with a blob recovers encrypts the reply to the byte as a
// second import of the blob does, for sound and unsound blobs alike, and without a
// second RSA operation; it is used only with the blob it came from. A blob that
// imports keeps its key even when the payload then fails to decrypt; one that does
// not import leaves nothing.
TEST_F(CryptoEngineTest, ARecoveredKeyEncryptsAsASecondImportWould) {
  ASSERT_NO_FATAL_FAILURE(StartWithTwoKeys());
  EVP_PKEY* server_key = server_key_;
  EVP_PKEY* other = other_key_;
  const Bytes rc4_key(16, 0x42);
  const Bytes des_key(24, 0x24);
  const std::string request = "TStream=Transaction";
  const std::string rc4_payload = HexOf(Rc4(rc4_key, BytesOf(request)));
  const std::string des_payload = HexOf(BlockCipher(EVP_des_ede3_cbc(), des_key, BytesOf(request), true));
  Bytes cut = SimpleBlob(server_key, 0x6801, rc4_key);
  cut.pop_back();
  const struct Case {
    const char* name;
    Bytes blob;
    std::string payload;
    bool imports;
    // -1 skips the decryption check: with a substitute 3DES key the last block may still pass the
    // padding check.
    int decrypts;  // 1 yes, 0 no, -1 either (a substitute 3DES key may meet good padding)
  } cases[] = {
      {"RC4 block that decrypts", SimpleBlob(server_key, 0x6801, rc4_key), rc4_payload, true, 1},
      {"3DES block that decrypts", SimpleBlob(server_key, 0x6603, des_key), des_payload, true, 1},
      {"3DES block, payload not whole blocks", SimpleBlob(server_key, 0x6603, des_key), des_payload + "00", true, 0},
      {"block with an odd payload", SimpleBlob(server_key, 0x6801, rc4_key), rc4_payload + "0", true, 0},
      {"RC4 block made for another key", SimpleBlob(other, 0x6801, rc4_key), rc4_payload, true, 1},
      {"3DES block made for another key", SimpleBlob(other, 0x6603, des_key), des_payload, true, -1},
      {"block cut short", cut, rc4_payload, false, 0},
      {"unknown algorithm", SimpleBlob(server_key, 0x6602, rc4_key), rc4_payload, false, 0},
  };
  const std::string reply = "<RStream>a reply of some length</RStream>";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CClientSessionKey recovered;
    std::string plain;
    // The platform counts RSA private-key operations, so a test can tell whether a blob was
    // imported again.
    const size_t before = platform::capi::RsaPrivateOperationCountForTesting();
    const bool decrypted = g_CryptoEngine.DecryptHexWithKeyBlob(c.blob.data(), c.blob.size(), c.payload, &plain,
                                                                &recovered);
    // A substitute key decrypts an RC4 payload too, to other bytes.
    if (c.decrypts >= 0) {
      EXPECT_EQ(decrypted, c.decrypts == 1);
    }
    EXPECT_EQ(recovered.IsSet(), c.imports);
    EXPECT_EQ(recovered.CameFrom(c.blob.data(), c.blob.size()), c.imports);
    // Decryption costs exactly one RSA operation when the blob imports, and none when its header
    // check refuses it.
    const size_t decrypt_ops = platform::capi::RsaPrivateOperationCountForTesting() - before;

    std::string expected;
    // A plain second import with no recovered key gives the bytes the recovered key must
    // reproduce.
    const bool expected_ok = g_CryptoEngine.EncryptWithKeyBlobToHex(c.blob.data(), c.blob.size(), &expected, reply);
    const size_t mark = platform::capi::RsaPrivateOperationCountForTesting();
    std::string got;
    const bool got_ok = g_CryptoEngine.EncryptWithKeyBlobToHex(c.blob.data(), c.blob.size(), &got, reply, &recovered);
    EXPECT_EQ(got_ok, expected_ok);
    EXPECT_EQ(got_ok, c.imports);
    EXPECT_EQ(got, expected);
    // Passing the recovered key for the blob it came from costs no RSA operation at all.
    EXPECT_EQ(platform::capi::RsaPrivateOperationCountForTesting() - mark, 0u);
    EXPECT_EQ(decrypt_ops, c.imports ? 1u : 0u);
  }

  // A key recovered from one blob is not taken for another: the other is imported.
  const Bytes first = SimpleBlob(server_key, 0x6801, rc4_key);
  const Bytes second = SimpleBlob(server_key, 0x6801, Bytes(16, 0x17));
  CClientSessionKey recovered;
  std::string plain;
  ASSERT_TRUE(g_CryptoEngine.DecryptHexWithKeyBlob(first.data(), first.size(), rc4_payload, &plain, &recovered));
  EXPECT_EQ(plain, request);
  std::string with_second;
  const size_t mark = platform::capi::RsaPrivateOperationCountForTesting();
  ASSERT_TRUE(g_CryptoEngine.EncryptWithKeyBlobToHex(second.data(), second.size(), &with_second, reply, &recovered));
  // One RSA operation shows the second blob was imported rather than served from the recovered
  // key.
  EXPECT_EQ(platform::capi::RsaPrivateOperationCountForTesting() - mark, 1u);
  EXPECT_EQ(with_second, HexOf(Rc4(Bytes(16, 0x17), BytesOf(reply))));
  // The recovered key is the client's own: the client opens the reply.
  std::string with_first;
  ASSERT_TRUE(g_CryptoEngine.EncryptWithKeyBlobToHex(first.data(), first.size(), &with_first, reply, &recovered));
  EXPECT_EQ(with_first, HexOf(Rc4(rc4_key, BytesOf(reply))));
  // A later blob that does not import clears what an earlier one left.
  ASSERT_FALSE(g_CryptoEngine.DecryptHexWithKeyBlob(cut.data(), cut.size(), rc4_payload, &plain, &recovered));
  // The failed import leaves the key unset, not holding the first blob's key.
  EXPECT_FALSE(recovered.IsSet());
  // Nothing is left open.
  EXPECT_FALSE(g_CryptoEngine.EncryptWithKeyBlobToHex(cut.data(), cut.size(), &with_first, reply, &recovered));
}

// A held key is wiped when it is cleared, assigned over or destroyed; a copy is a
// key of its own.
TEST(ClientSessionKeyTest, KeyBytesAreWipedAndCopiesAreTheirOwn) {
  // Twelve header bytes followed by a 16-byte key, 28 bytes in all, well within kMaxKeyBlobBytes.
  const uint8_t key_blob[28] = {0x08, 0x02, 0x00, 0x00, 0x01, 0x68, 0x00, 0x00, 16, 0, 0, 0,
                                0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8,
                                0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0xB0};
  const uint8_t source[4] = {1, 2, 3, 4};
  const uint8_t other_source[4] = {1, 2, 3, 5};
  // Checks the whole reserved room, not only the bytes that were set, so leftover bytes anywhere
  // are caught.
  auto wiped = [](const uint8_t* bytes) {
    for (size_t i = 0; i < CClientSessionKey::kMaxKeyBlobBytes; ++i) {
      if (bytes[i] != 0) return false;
    }
    return true;
  };

  CClientSessionKey key;
  EXPECT_FALSE(key.IsSet());
  EXPECT_FALSE(key.CameFrom(source, sizeof source));
  ASSERT_TRUE(key.Set(key_blob, sizeof key_blob, source, sizeof source));
  EXPECT_TRUE(key.CameFrom(source, sizeof source));
  EXPECT_FALSE(key.CameFrom(other_source, sizeof other_source));
  // A source compared by length as well as bytes: a three-byte prefix of the source does not
  // match.
  EXPECT_FALSE(key.CameFrom(source, 3));
  EXPECT_EQ(key.KeyBlobLength(), sizeof key_blob);

  // The copy keeps its own bytes after the original is cleared, so the two share no storage.
  CClientSessionKey copy = key;
  key.Clear();
  EXPECT_FALSE(key.IsSet());
  EXPECT_TRUE(wiped(key.KeyBlob()));
  EXPECT_TRUE(copy.CameFrom(source, sizeof source));
  EXPECT_EQ(std::memcmp(copy.KeyBlob(), key_blob, sizeof key_blob), 0);
  // Assigning an empty key over a set one leaves all of the room zero.
  copy = key;  // assigned over: nothing of the old key stays
  EXPECT_TRUE(wiped(copy.KeyBlob()));

  // A key blob too long for the room is not kept.
  const uint8_t too_long[CClientSessionKey::kMaxKeyBlobBytes + 1] = {};
  // One byte more than the room is refused, and the key stays unset.
  EXPECT_FALSE(key.Set(too_long, sizeof too_long, source, sizeof source));
  EXPECT_FALSE(key.IsSet());

  // Destroyed: its bytes are wiped in the storage it leaves.
  alignas(CClientSessionKey) unsigned char storage[sizeof(CClientSessionKey)];
  // Built in local storage by placement new, so the bytes can still be read once the destructor
  // has run; the offset locates the key room inside the object.
  auto* held = new (storage) CClientSessionKey;
  ASSERT_TRUE(held->Set(key_blob, sizeof key_blob, source, sizeof source));
  const uint8_t* bytes = held->KeyBlob();
  const size_t offset = static_cast<size_t>(bytes - storage);
  held->~CClientSessionKey();
  EXPECT_TRUE(wiped(storage + offset));
}

// A decrypted text ends at its first NUL, as a NUL-terminated text does; what comes
// before it is kept byte for byte, control bytes included.
TEST_F(CryptoEngineTest, DecryptedTextsEndAtTheirFirstNul) {
  ASSERT_TRUE(g_CryptoEngine.Start());
  EVP_PKEY* server_key = PublicKeyFromText(g_CryptoEngine.GetPublicKeyText());
  ASSERT_NE(server_key, nullptr);
  const std::string sale = "TStream=Transaction\x1cTranType=Credit\x1cTranCode=Sale";
  struct Row {
    const char* name;
    std::string plain;
    std::string text;
  } rows[] = {
      {"no NUL", sale, sale},
      {"one NUL at the end", sale + std::string(1, '\0'), sale},
      {"two NULs at the end", sale + std::string(2, '\0'), sale},
      {"bytes after the NUL", sale + std::string(1, '\0') + "Memo=x", sale},
      {"NUL first", std::string(1, '\0') + sale, ""},
      {"control byte before the NUL", "Memo=a\x01" + std::string(1, '\0'), "Memo=a\x01"},
      {"only a NUL", std::string(1, '\0'), ""},
  };
  Bytes rc4_key(16), des_key(24);
  RAND_bytes(rc4_key.data(), 16);
  RAND_bytes(des_key.data(), 24);
  const Bytes rc4_blob = SimpleBlob(server_key, 0x6801, rc4_key);
  const Bytes des_blob = SimpleBlob(server_key, 0x6603, des_key);
  for (const Row& row : rows) {
    // Set before every call, so an empty result proves the engine overwrote the output rather than
    // leaving it.
    std::string out = "untouched";
    ASSERT_TRUE(g_CryptoEngine.DecryptHexWithKeyBlob(rc4_blob.data(), rc4_blob.size(),
                                                     HexOf(Rc4(rc4_key, BytesOf(row.plain))), &out)) << row.name;
    EXPECT_EQ(out, row.text) << "RC4, " << row.name;
    out = "untouched";
    ASSERT_TRUE(g_CryptoEngine.DecryptHexWithKeyBlob(
        des_blob.data(), des_blob.size(), HexOf(BlockCipher(EVP_des_ede3_cbc(), des_key, BytesOf(row.plain), true)),
        &out)) << row.name;
    EXPECT_EQ(out, row.text) << "3DES, " << row.name;
    // Session key 1 the same way.
    std::string hex;
    // Session key 1 pads to blocks too, yet its decrypted text stops at the first NUL in the same
    // way.
    ASSERT_TRUE(g_CryptoEngine.EncryptToHex(row.plain, &hex)) << row.name;
    out = "untouched";
    ASSERT_TRUE(g_CryptoEngine.DecryptFromHex(hex, &out)) << row.name;
    EXPECT_EQ(out, row.text) << "session key 1, " << row.name;
  }
  EVP_PKEY_free(server_key);
}

// A container made before new ones got 2048-bit keys keeps its 1024-bit pair: the
// engine publishes it, opens blobs made for it and never replaces it.
TEST_F(CryptoEngineTest, AContainerWithA1024BitKeyKeepsItAndWorks) {
  namespace capi = platform::capi;
  const char kContainer[] = "CorvaneElavonIP_Host{7C31E5A2-9B04-4F6D-8E21-3D5A90C4B7F1}";
  capi::HCRYPTPROV prov = 0;
  capi::HCRYPTKEY pair = 0;
  // A container is made with the name the engine uses, before the engine's first start.
  ASSERT_TRUE(capi::CryptAcquireContext(&prov, kContainer, capi::MS_ENH_RSA_AES_PROV, capi::PROV_RSA_AES,
                                        capi::CRYPT_NEWKEYSET));
  // CryptGenKey takes the key length in bits in the upper 16 bits of its flags, here 1024.
  ASSERT_TRUE(capi::CryptGenKey(prov, capi::AT_KEYEXCHANGE, 1024u << 16, &pair));
  capi::DWORD len = 0;
  ASSERT_TRUE(capi::CryptExportKey(pair, 0, capi::PUBLICKEYBLOB, 0, nullptr, &len));
  Bytes made(len);
  ASSERT_TRUE(capi::CryptExportKey(pair, 0, capi::PUBLICKEYBLOB, 0, made.data(), &len));
  capi::CryptDestroyKey(pair);
  capi::CryptReleaseContext(prov, 0);

  // Two starts: the second shows that the first did not replace the 1024-bit pair.
  for (int start = 0; start < 2; ++start) {
    NewLogLines();
    ASSERT_TRUE(g_CryptoEngine.Start());
    const std::vector<std::string> found = {"Trying ::CtAcCt('A')", "Success on Trying ::CtAcCt('A')",
                                            "Trying ::CtGtUKy('GA')", "Success on Trying CtGtUKy('GA')"};
    EXPECT_EQ(NewLogLines(), found);
    const std::string text = g_CryptoEngine.GetPublicKeyText();
    // The published blob matches the exported one byte for byte.
    EXPECT_EQ(FromHex(text.substr(1, text.size() - 2)), made);
    const Bytes blob = FromHex(text.substr(1, text.size() - 2));
    // 20 header bytes plus a 128-byte modulus for 1024 bits.
    ASSERT_EQ(blob.size(), 20u + 128u);
    EXPECT_EQ(Le32(blob, 12), 1024u);

    EVP_PKEY* server_key = PublicKeyFromText(text);
    ASSERT_NE(server_key, nullptr);
    Bytes session(16);
    RAND_bytes(session.data(), 16);
    const Bytes key_blob = SimpleBlob(server_key, 0x6801, session);
    // The RSA part shrinks to the 128-byte modulus as well.
    ASSERT_EQ(key_blob.size(), 12u + 128u);
    const std::string request = "TStream=Transaction\x1cTranType=Credit";
    std::string plain, reply;
    ASSERT_TRUE(g_CryptoEngine.DecryptHexWithKeyBlob(key_blob.data(), key_blob.size(),
                                                     HexOf(Rc4(session, BytesOf(request))), &plain));
    EXPECT_EQ(plain, request);
    ASSERT_TRUE(g_CryptoEngine.EncryptWithKeyBlobToHex(key_blob.data(), key_blob.size(), &reply, "<RStream/>"));
    EXPECT_EQ(Rc4(session, FromHex(reply)), BytesOf("<RStream/>"));
    EVP_PKEY_free(server_key);
    g_CryptoEngine.Stop();
  }
}

TEST_F(CryptoEngineTest, NothingWorksWhileStopped) {
  // The fixture never starts the engine, so every call here meets it stopped.
  uint8_t buffer[16] = {};
  uint32_t len = 16;
  EXPECT_FALSE(g_CryptoEngine.EncryptRc4A(buffer, &len, 16));
  EXPECT_FALSE(g_CryptoEngine.GenerateRandom(16, buffer));
  std::string out;
  EXPECT_FALSE(g_CryptoEngine.EncryptToHex("x", &out));
  EXPECT_EQ(g_CryptoEngine.GetPublicKeyText(), "");
}

}  // namespace

namespace {

TEST_F(CryptoEngineTest, AContainerThatCannotBeMadeFailsTheStart) {
  // A regular file where the container folder should go.
  ASSERT_TRUE(platform::fs::ReplaceFile(home_ + "/blocked", "x"));
  platform::capi::SetContainerRootForTesting(home_ + "/blocked");
  NewLogLines();
  EXPECT_FALSE(g_CryptoEngine.Start());
  const std::vector<std::string> lines = NewLogLines();
  // At least three lines are needed for the checks that follow: the last line must be the delete
  // failure, and a later attempt must appear somewhere before it.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.back(), "Unable to Delete Keyset...");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Trying ::CryptAcquireContext('C')"), lines.end());
  EXPECT_EQ(g_CryptoEngine.GetPublicKeyText(), "");
}

}  // namespace
