#include "app/server/session_key_digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdlib>

#include "core/crypto/client_session_key.h"

CSessionKeyDigest::CSessionKeyDigest() {
  // Without random bytes the digests could be foretold: no guard is better than one
  // that a prober can steer.
  if (RAND_bytes(m_Secret.data(), static_cast<int>(m_Secret.size())) != 1) std::abort();
}

CSessionKeyDigest::~CSessionKeyDigest() { OPENSSL_cleanse(m_Secret.data(), m_Secret.size()); }

CSessionKeyDigest::Digest CSessionKeyDigest::Of(const CClientSessionKey& key) const {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  Digest out{};
  if (HMAC(EVP_sha256(), m_Secret.data(), static_cast<int>(m_Secret.size()), key.KeyBlob(), key.KeyBlobLength(), mac,
           &mac_len) != nullptr) {
    for (size_t i = 0; i < out.size() && i < mac_len; ++i) out[i] = mac[i];
  }
  OPENSSL_cleanse(mac, sizeof(mac));
  return out;
}
