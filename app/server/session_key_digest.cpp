#include "app/server/session_key_digest.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdlib>

#include "core/crypto/client_session_key.h"

namespace {

uint64_t Rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

uint64_t Load64(const uint8_t* p, size_t n = 8) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

void Store64(uint64_t v, uint8_t* p) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

struct SipState {
  uint64_t v0, v1, v2, v3;
  void Round() {
    v0 += v1;
    v1 = Rotl(v1, 13);
    v1 ^= v0;
    v0 = Rotl(v0, 32);
    v2 += v3;
    v3 = Rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = Rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = Rotl(v1, 17);
    v1 ^= v2;
    v2 = Rotl(v2, 32);
  }
  void Absorb(uint64_t m) {
    v3 ^= m;
    Round();
    Round();
    v0 ^= m;
  }
  uint64_t Squeeze(uint8_t marker) {
    v2 ^= marker;
    for (int i = 0; i < 4; ++i) Round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

}  // namespace

CSessionKeyDigest::CSessionKeyDigest() {
  // Without random bytes the digests could be foretold: no guard is better than one
  // that a prober can steer.
  if (RAND_bytes(m_Secret.data(), static_cast<int>(m_Secret.size())) != 1) std::abort();
}

CSessionKeyDigest::~CSessionKeyDigest() { OPENSSL_cleanse(m_Secret.data(), m_Secret.size()); }

CSessionKeyDigest::Digest CSessionKeyDigest::Of(const CClientSessionKey& key) const {
  return SipHash128(m_Secret, key.KeyBlob(), key.KeyBlobLength());
}

CSessionKeyDigest::Digest CSessionKeyDigest::SipHash128(const Secret& secret, const uint8_t* data, size_t size) {
  const uint64_t k0 = Load64(secret.data()), k1 = Load64(secret.data() + 8);
  SipState s{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull ^ 0xee, k0 ^ 0x6c7967656e657261ull,
             k1 ^ 0x7465646279746573ull};
  const size_t whole = size - size % 8;
  for (size_t i = 0; i < whole; i += 8) s.Absorb(Load64(data + i));
  s.Absorb((static_cast<uint64_t>(size & 0xFF) << 56) | Load64(data + whole, size % 8));
  Digest out{};
  Store64(s.Squeeze(0xee), out.data());
  s.v1 ^= 0xdd;
  Store64(s.Squeeze(0), out.data() + 8);
  return out;
}
