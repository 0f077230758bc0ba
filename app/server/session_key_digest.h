// CSessionKeyDigest: names a client's session key without keeping it: SipHash-2-4
// with a 128-bit output, under a 128-bit secret drawn at random when the object is
// made, of the key (as its plaintext key blob). The same key gives the same digest
// while the object lives; without the secret no one can tell a key from its digest,
// nor make or foretell two keys that share one. It costs a few hundred instructions,
// which matters on the path of every request. Neither the key nor the key block's
// text is kept.
//
// No lock: the secret is written once, in the constructor; Of may be called from any
// thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

class CClientSessionKey;

class CSessionKeyDigest {
 public:
  using Digest = std::array<uint8_t, 16>;
  using Secret = std::array<uint8_t, 16>;

  CSessionKeyDigest();
  CSessionKeyDigest(const CSessionKeyDigest&) = delete;
  CSessionKeyDigest& operator=(const CSessionKeyDigest&) = delete;
  ~CSessionKeyDigest();

  // The digest of key (which must be set).
  Digest Of(const CClientSessionKey& key) const;

  // SipHash-2-4, 128-bit output, of the bytes under secret (the reference's byte
  // order: the key and the words little-endian). Stateless.
  static Digest SipHash128(const Secret& secret, const uint8_t* data, size_t size);

 private:
  Secret m_Secret{};
};

struct CSessionKeyDigestHash {
  size_t operator()(const CSessionKeyDigest::Digest& digest) const {
    size_t out = 0;
    for (size_t i = 0; i < sizeof(out); ++i) out = (out << 8) | digest[i];
    return out;
  }
};
