/*
 * Checks the AES-GCM wrappers against known answers for the all-zero key and nonce, that a
 * seal-then-open round trip returns the plain text, that a change to any sealed part or a wrong
 * length makes opening fail, and that the random source gives the asked length and distinct
 * values.
 */
#include "core/crypto/aead.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace {

// Lower-case hex, high nibble first, to match the vector texts; for example, byte 171 gives 171>>4
// = 10 ('a') then 171&15 = 11 ('b').
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

const std::string kZeroKey(kAeadKeyBytes, '\0');
const std::string kZeroNonce(kAeadNonceBytes, '\0');

// The published AES-256-GCM vectors with the all-zero key and IV.
TEST(AeadTest, MatchesTheKnownAnswers) {
  // The cipher and tag are lower-case hex for comparison with Hex; the empty plain text gives an
  // empty cipher, so there only the tag is checked.
  struct Case {
    std::string plain;
    const char* cipher;
    const char* tag;
  } cases[] = {
      {"", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {std::string(16, '\0'), "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
  };
  for (const Case& c : cases) {
    std::string cipher, tag, plain;
    ASSERT_TRUE(AeadSeal(kZeroKey, kZeroNonce, "", c.plain, &cipher, &tag));
    EXPECT_EQ(Hex(cipher), c.cipher);
    EXPECT_EQ(Hex(tag), c.tag);
    // Opening what was just sealed proves the produced tag verifies and the text comes back
    // unchanged.
    ASSERT_TRUE(AeadOpen(kZeroKey, kZeroNonce, "", cipher, tag, &plain));
    EXPECT_EQ(plain, c.plain);
  }
}

// Whatever of the sealed parts changes, the box does not open.
TEST(AeadTest, OpensOnlyWhatWasSealedUnchanged) {
  const std::string key = CryptoRandomBytes(kAeadKeyBytes);
  const std::string nonce = CryptoRandomBytes(kAeadNonceBytes);
  const std::string aad = "entry 42 owed";
  // The explicit length keeps the embedded NUL and every byte after it, which the pointer-only
  // constructor would cut off.
  const std::string secret = std::string("4111111111111111=2512\0with a NUL", 33);
  std::string cipher, tag, plain;
  ASSERT_TRUE(AeadSeal(key, nonce, aad, secret, &cipher, &tag));
  EXPECT_EQ(cipher.size(), secret.size());
  // The card digits must not appear anywhere in the cipher text.
  EXPECT_EQ(cipher.find("4111111111111111"), std::string::npos);
  ASSERT_TRUE(AeadOpen(key, nonce, aad, cipher, tag, &plain));
  EXPECT_EQ(plain, secret);

  // Works on a copy and toggles the lowest bit of one byte, so the originals stay intact for the
  // other cases.
  auto flipped = [](std::string s, size_t at) {
    s[at] = static_cast<char>(s[at] ^ 1);
    return s;
  };
  // Each case changes exactly one input of a sealing that opened; the last three cover AeadOpen's
  // refusal of a wrong tag, key or nonce length.
  struct Case {
    const char* name;
    std::string key, nonce, aad, cipher, tag;
  } cases[] = {
      {"key", flipped(key, 0), nonce, aad, cipher, tag},
      {"nonce", key, flipped(nonce, 11), aad, cipher, tag},
      {"aad", key, nonce, "entry 43 owed", cipher, tag},
      {"cipher", key, nonce, aad, flipped(cipher, 5), tag},
      {"tag", key, nonce, aad, cipher, flipped(tag, 15)},
      {"short tag", key, nonce, aad, cipher, tag.substr(0, 12)},
      {"short key", key.substr(0, 16), nonce, aad, cipher, tag},
      {"long nonce", key, nonce + "x", aad, cipher, tag},
  };
  for (const Case& c : cases) {
    // The case name is streamed so a failure says which part was changed.
    EXPECT_FALSE(AeadOpen(c.key, c.nonce, c.aad, c.cipher, c.tag, &plain)) << c.name;
  }
}

TEST(AeadTest, RefusesKeysAndNoncesOfTheWrongLength) {
  std::string cipher, tag;
  // Only the key or nonce length is wrong here, so the refusal comes from the length checks.
  EXPECT_FALSE(AeadSeal(std::string(16, 'k'), kZeroNonce, "", "x", &cipher, &tag));
  EXPECT_FALSE(AeadSeal(kZeroKey, std::string(8, 'n'), "", "x", &cipher, &tag));
}

TEST(AeadTest, RandomBytesHaveTheirLengthAndDiffer) {
  EXPECT_EQ(CryptoRandomBytes(0), "");
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    const std::string bytes = CryptoRandomBytes(kAeadNonceBytes);
    ASSERT_EQ(bytes.size(), kAeadNonceBytes);
    seen.insert(bytes);
  }
  // Sixteen draws of 12 random bytes collide only with negligible chance, so all must be distinct.
  EXPECT_EQ(seen.size(), 16u);
}

}  // namespace
