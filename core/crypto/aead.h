// Authenticated encryption of small records at rest (AES-256-GCM) and random bytes
// for keys and nonces, over OpenSSL's libcrypto.
//
// Stateless: every call is independent and safe on any thread; no lock is taken.
#pragma once

#include <cstddef>
#include <string>

inline constexpr size_t kAeadKeyBytes = 32;    // AES-256
inline constexpr size_t kAeadNonceBytes = 12;  // the GCM IV; never reused under one key
inline constexpr size_t kAeadTagBytes = 16;

// Encrypts plain under key and nonce, binding aad (authenticated, not encrypted):
// *cipher := the cipher text (as long as plain), *tag := the 16-byte tag. False when
// the key or the nonce has the wrong length or the library fails; the outputs are then
// not to be used.
bool AeadSeal(const std::string& key, const std::string& nonce, const std::string& aad, const std::string& plain,
              std::string* cipher, std::string* tag);
// The reverse: true, *plain := the plain text, only when the tag proves that key,
// nonce, aad, cipher and tag are all as sealed; false otherwise (wrong lengths
// included), with *plain not to be used.
bool AeadOpen(const std::string& key, const std::string& nonce, const std::string& aad, const std::string& cipher,
              const std::string& tag, std::string* plain);

// count bytes from the system's cryptographic random source; the empty text when it
// fails (or count is 0).
std::string CryptoRandomBytes(size_t count);
