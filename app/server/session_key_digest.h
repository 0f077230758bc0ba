// CSessionKeyDigest: names a client's session key without keeping it: HMAC-SHA256 of
// the key (as its plaintext key blob) under a secret drawn at random when the object
// is made, cut to 16 bytes. The same key gives the same digest while the object
// lives; no one without the secret can tell a key from its digest, nor make two keys
// share one. Neither the key nor the key block's text is kept anywhere.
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

  CSessionKeyDigest();
  CSessionKeyDigest(const CSessionKeyDigest&) = delete;
  CSessionKeyDigest& operator=(const CSessionKeyDigest&) = delete;
  ~CSessionKeyDigest();

  // The digest of key (which must be set).
  Digest Of(const CClientSessionKey& key) const;

 private:
  std::array<uint8_t, 32> m_Secret{};
};

struct CSessionKeyDigestHash {
  size_t operator()(const CSessionKeyDigest::Digest& digest) const {
    size_t out = 0;
    for (size_t i = 0; i < sizeof(out); ++i) out = (out << 8) | digest[i];
    return out;
  }
};
