/*
 * Builds and parses CryptoAPI key blobs: it writes RSA public keys and plaintext session keys, and
 * reads plaintext and RSA-wrapped session keys. Both SIMPLEBLOB readers share CheckSimpleBlobFrame
 * for the header, algorithm and size checks. They then use RsaPart to reverse the stored
 * ciphertext into the big-endian order RsaKeyPair decrypts. DecodeSimpleBlob reports padding
 * faults, while DecodeSimpleBlobImplicitRejection computes an HMAC substitute first, so bad
 * padding yields a fixed key instead. Every decoder clears *key_bytes on entry and sets its
 * outputs only on success.
 */
#include "platform/capi/key_blob.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <climits>
#include <utility>
#include <vector>

#include "platform/capi/session_key.h"

namespace platform::capi {
namespace {

constexpr uint32_t kRsa1Magic = 0x31415352;  // "RSA1"

void PutLe32(std::string* out, uint32_t v) {
  // Byte n carries bits 8n to 8n+7, so 0x31415352 goes out as 52 53 41 31.
  for (int n = 0; n < 4; ++n) out->push_back(static_cast<char>((v >> (8 * n)) & 0xFF));
}

uint32_t GetLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

std::string EncodePublicKeyBlob(const RsaKeyPair& key) {
  std::string modulus;
  uint32_t exponent = 0;
  // An empty result is how the caller learns the public numbers could not be read.
  if (!key.PublicNumbers(&modulus, &exponent)) return {};
  std::string blob;
  // Size is 8 header bytes, 12 RSAPUBKEY bytes and the modulus; for a 2048-bit key that is 8 + 12
  // + 256 = 276.
  blob.reserve(kBlobHeaderBytes + kRsaPubKeyBytes + modulus.size());
  blob.push_back(static_cast<char>(PUBLICKEYBLOB));
  blob.push_back(static_cast<char>(CUR_BLOB_VERSION));
  blob.append(2, '\0');
  PutLe32(&blob, CALG_RSA_KEYX);
  PutLe32(&blob, kRsa1Magic);
  PutLe32(&blob, key.Bits());
  PutLe32(&blob, exponent);
  // PublicNumbers fills the modulus big-endian and zero-padded to ModulusBytes(), so walking it
  // backwards stores it least significant byte first.
  blob.append(modulus.rbegin(), modulus.rend());
  return blob;
}

namespace {

// The checks made before the private key is used: header, session and encrypting
// algorithms, size. 0 and *alg, or the error.
DWORD CheckSimpleBlobFrame(const RsaKeyPair& exchange, const uint8_t* blob, size_t len, ALG_ID* alg) {
  if (blob == nullptr || len < kSimpleBlobHeaderBytes || blob[0] != SIMPLEBLOB || blob[1] != CUR_BLOB_VERSION ||
      blob[2] != 0 || blob[3] != 0) {
    return NTE_BAD_DATA;
  }
  // The ALG_ID follows the 4-byte header, at offset 4.
  const ALG_ID key_alg = GetLe32(blob + 4);
  if (!SessionKey::IsSupported(key_alg)) return NTE_BAD_ALGID;
  // The subtraction cannot wrap because len was checked against the header size above; a 1024-bit
  // exchange key needs len exactly 12 + 128 = 140.
  if (GetLe32(blob + 8) != CALG_RSA_KEYX || len - kSimpleBlobHeaderBytes != exchange.ModulusBytes()) {
    return NTE_BAD_DATA;
  }
  *alg = key_alg;
  return 0;
}

// The RSA part of a checked blob, big-endian.
std::vector<uint8_t> RsaPart(const uint8_t* blob, size_t len) {
  std::vector<uint8_t> cipher(blob + kSimpleBlobHeaderBytes, blob + len);
  // The blob stores the ciphertext least significant byte first; the RSA decryption takes it
  // big-endian.
  std::reverse(cipher.begin(), cipher.end());
  return cipher;
}

}  // namespace

DWORD DecodeSimpleBlob(const RsaKeyPair& exchange, const uint8_t* blob, size_t len, ALG_ID* alg,
                       std::string* key_bytes) {
  key_bytes->clear();
  ALG_ID key_alg = 0;
  if (const DWORD err = CheckSimpleBlobFrame(exchange, blob, len, &key_alg); err != 0) return err;
  const std::vector<uint8_t> cipher = RsaPart(blob, len);
  std::string plain;
  if (!exchange.DecryptPkcs1(cipher.data(), cipher.size(), &plain)) return NTE_BAD_DATA;
  // The plaintext is already decrypted key material, so a wrong length is wiped before the error
  // returns.
  if (!SessionKey::IsValidKeyLength(key_alg, plain.size())) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return NTE_BAD_DATA;
  }
  *alg = key_alg;
  *key_bytes = std::move(plain);
  return 0;
}

DWORD DecodeSimpleBlobImplicitRejection(const RsaKeyPair& exchange, const uint8_t* blob, size_t len,
                                        std::string_view secret, ALG_ID* alg, std::string* key_bytes) {
  key_bytes->clear();
  ALG_ID key_alg = 0;
  if (const DWORD err = CheckSimpleBlobFrame(exchange, blob, len, &key_alg); err != 0) return err;
  const size_t key_len = SessionKey::DefaultKeyBytes(key_alg);
  // The key must be non-empty and no longer than the 32 HMAC bytes, so the substitute can supply
  // every byte.
  if (key_len == 0 || key_len > kSubstituteKeyBytes || len > static_cast<size_t>(INT_MAX)) return NTE_FAIL;

  // The substitute is made whatever the RSA part turns out to be.
  uint8_t substitute[EVP_MAX_MD_SIZE];
  unsigned int substitute_len = 0;
  // The HMAC runs over the whole blob, header included, so a changed ALG_ID field also changes the
  // substitute.
  if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), blob, len, substitute, &substitute_len) ==
          nullptr ||
      substitute_len != kSubstituteKeyBytes) {
    OPENSSL_cleanse(substitute, sizeof substitute);
    return NTE_FAIL;
  }
  const std::vector<uint8_t> cipher = RsaPart(blob, len);
  std::string key(key_len, '\0');
  // Real or substitute bytes are chosen inside by mask; a false result comes from library setup,
  // not from the padding.
  const bool ok = exchange.DecryptPkcs1OrSubstitute(cipher.data(), cipher.size(), substitute, key_len,
                                                    reinterpret_cast<uint8_t*>(key.data()));
  // The substitute is wiped on both the success and the failure path.
  OPENSSL_cleanse(substitute, sizeof substitute);
  if (!ok) {
    OPENSSL_cleanse(key.data(), key.size());
    return NTE_FAIL;
  }
  *alg = key_alg;
  *key_bytes = std::move(key);
  return 0;
}

std::string EncodePlainTextKeyBlob(ALG_ID alg, std::string_view key_bytes) {
  std::string blob;
  blob.reserve(kPlainTextKeyBlobHeaderBytes + key_bytes.size());
  blob.push_back(static_cast<char>(PLAINTEXTKEYBLOB));
  blob.push_back(static_cast<char>(CUR_BLOB_VERSION));
  blob.append(2, '\0');
  PutLe32(&blob, alg);
  // The length field lets DecodePlainTextKeyBlob check it against the bytes that follow.
  PutLe32(&blob, static_cast<uint32_t>(key_bytes.size()));
  blob.append(key_bytes);
  return blob;
}

DWORD DecodePlainTextKeyBlob(const uint8_t* blob, size_t len, ALG_ID* alg, std::string* key_bytes) {
  key_bytes->clear();
  if (blob == nullptr || len < kPlainTextKeyBlobHeaderBytes || blob[0] != PLAINTEXTKEYBLOB ||
      blob[1] != CUR_BLOB_VERSION || blob[2] != 0 || blob[3] != 0) {
    return NTE_BAD_DATA;
  }
  const ALG_ID key_alg = GetLe32(blob + 4);
  if (!SessionKey::IsSupported(key_alg)) return NTE_BAD_ALGID;
  const size_t key_len = GetLe32(blob + 8);
  // For a 16-byte key the blob is 28 bytes and the field must read 16.
  if (key_len != len - kPlainTextKeyBlobHeaderBytes || !SessionKey::IsValidKeyLength(key_alg, key_len)) {
    return NTE_BAD_DATA;
  }
  *alg = key_alg;
  // The key is copied only after every check passes; the caller's blob is left as it is.
  key_bytes->assign(reinterpret_cast<const char*>(blob) + kPlainTextKeyBlobHeaderBytes, key_len);
  return 0;
}

}  // namespace platform::capi
