/*
 * Seals and opens data with AES-256-GCM through OpenSSL's EVP interface, and draws random bytes
 * from RAND_bytes. AeadSeal and AeadOpen check the sizes first. They then set the nonce length
 * before giving the key and nonce, and feed the additional data as an update with no output. The
 * text comes next, and the tag is handled last: Seal reads it after the final step, while Open
 * sets it before the final step, whose result is the authentication check. On false the output
 * strings may already have been resized.
 */
#include "core/crypto/aead.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>

namespace {

// Owns one EVP context and frees it once, since copying is deleted. The allocation can give null,
// so every user checks m_Ctx before use.
struct CipherContext {
  EVP_CIPHER_CTX* m_Ctx = EVP_CIPHER_CTX_new();
  CipherContext() = default;
  CipherContext(const CipherContext&) = delete;
  CipherContext& operator=(const CipherContext&) = delete;
  ~CipherContext() { EVP_CIPHER_CTX_free(m_Ctx); }
};

const unsigned char* Bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Key and nonce must have exactly the expected lengths, and the other inputs are capped at INT_MAX
// because EVP takes lengths as int.
bool Sizes(const std::string& key, const std::string& nonce, const std::string& aad, const std::string& text) {
  return key.size() == kAeadKeyBytes && nonce.size() == kAeadNonceBytes && aad.size() <= INT_MAX &&
         text.size() <= INT_MAX;
}

}  // namespace

bool AeadSeal(const std::string& key, const std::string& nonce, const std::string& aad, const std::string& plain,
              std::string* cipher, std::string* tag) {
  if (!Sizes(key, nonce, aad, plain)) return false;
  CipherContext c;
  int len = 0;
  // GCM output is as long as its input, so the cipher text is sized to the plain text and an empty
  // input gives an empty output.
  cipher->assign(plain.size(), '\0');
  tag->assign(kAeadTagBytes, '\0');
  // The cipher is chosen without a key so that the nonce length can be set before the nonce itself
  // is given; the aad update passes a null output.
  if (c.m_Ctx == nullptr || EVP_EncryptInit_ex(c.m_Ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.m_Ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kAeadNonceBytes), nullptr) != 1 ||
      EVP_EncryptInit_ex(c.m_Ctx, nullptr, nullptr, Bytes(key), Bytes(nonce)) != 1 ||
      EVP_EncryptUpdate(c.m_Ctx, nullptr, &len, Bytes(aad), static_cast<int>(aad.size())) != 1) {
    return false;
  }
  // An empty input skips the update, and the tag then covers only the additional data.
  if (!plain.empty() && EVP_EncryptUpdate(c.m_Ctx, reinterpret_cast<unsigned char*>(cipher->data()), &len,
                                          Bytes(plain), static_cast<int>(plain.size())) != 1) {
    return false;
  }
  // The GCM final step writes no bytes here, so rest only serves as a place to write them.
  unsigned char rest[16];
  return EVP_EncryptFinal_ex(c.m_Ctx, rest, &len) == 1 &&
         EVP_CIPHER_CTX_ctrl(c.m_Ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAeadTagBytes), tag->data()) == 1;
}

bool AeadOpen(const std::string& key, const std::string& nonce, const std::string& aad, const std::string& cipher,
              const std::string& tag, std::string* plain) {
  if (!Sizes(key, nonce, aad, cipher) || tag.size() != kAeadTagBytes) return false;
  CipherContext c;
  int len = 0;
  plain->assign(cipher.size(), '\0');
  // The tag is copied because the tag control call takes a pointer it may write through.
  std::string expected = tag;
  if (c.m_Ctx == nullptr || EVP_DecryptInit_ex(c.m_Ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.m_Ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kAeadNonceBytes), nullptr) != 1 ||
      EVP_DecryptInit_ex(c.m_Ctx, nullptr, nullptr, Bytes(key), Bytes(nonce)) != 1 ||
      EVP_DecryptUpdate(c.m_Ctx, nullptr, &len, Bytes(aad), static_cast<int>(aad.size())) != 1) {
    return false;
  }
  if (!cipher.empty() && EVP_DecryptUpdate(c.m_Ctx, reinterpret_cast<unsigned char*>(plain->data()), &len,
                                           Bytes(cipher), static_cast<int>(cipher.size())) != 1) {
    return false;
  }
  unsigned char rest[16];
  // The tag must be set before DecryptFinal, which fails when the tag does not match; plain can
  // then hold decrypted bytes even though false is returned.
  return EVP_CIPHER_CTX_ctrl(c.m_Ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kAeadTagBytes), expected.data()) == 1 &&
         EVP_DecryptFinal_ex(c.m_Ctx, rest, &len) == 1;
}

std::string CryptoRandomBytes(size_t count) {
  // Zero, counts above INT_MAX and a failed RAND_bytes all return an empty string.
  if (count == 0 || count > INT_MAX) return {};
  std::string bytes(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) return {};
  return bytes;
}
