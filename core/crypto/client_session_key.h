// CClientSessionKey: the session key that a client's key blob carried, as the crypto
// engine recovered it while it decrypted the client's request, kept together with
// the blob it came from, so that the reply to the same request is encrypted with the
// same key without a second RSA operation (CCryptoEngine::EncryptWithKeyBlobToHex).
// Whatever the blob gave is kept: its own key, or the substitute key of a blob whose
// RSA part is not sound.
//
// A value: a copy carries its own bytes; every object wipes its key bytes when it is
// cleared, assigned over or destroyed (a moved-from object keeps its bytes until
// then). No lock: like the record that holds it, an object is used by one thread at
// a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

class CClientSessionKey {
 public:
  CClientSessionKey() = default;
  CClientSessionKey(const CClientSessionKey& other) = default;
  CClientSessionKey(CClientSessionKey&& other) noexcept = default;
  // Every byte of the key room is written over, so nothing of the old key stays.
  CClientSessionKey& operator=(const CClientSessionKey& other) = default;
  CClientSessionKey& operator=(CClientSessionKey&& other) noexcept = default;
  ~CClientSessionKey();

  // A key is held.
  bool IsSet() const { return m_KeyBlobLength > 0; }
  // A key is held and it came from exactly these blob bytes.
  bool CameFrom(const uint8_t* blob, size_t blobLength) const;
  // Wipes the key and forgets the blob.
  void Clear();

  // For the engine: the key as a plaintext key blob, and the blob it came from. A
  // key blob longer than the room here is not kept (false, nothing held).
  bool Set(const uint8_t* keyBlob, size_t keyBlobLength, const uint8_t* sourceBlob, size_t sourceLength);
  const uint8_t* KeyBlob() const { return m_KeyBlob.data(); }
  size_t KeyBlobLength() const { return m_KeyBlobLength; }

  // Room for the plaintext key blob of the longest key (12 bytes of header, 32 of key).
  static constexpr size_t kMaxKeyBlobBytes = 48;

 private:
  std::array<uint8_t, kMaxKeyBlobBytes> m_KeyBlob{};
  size_t m_KeyBlobLength = 0;
  std::string m_Source;  // the client's key blob (public: encrypted to our exchange key)
};
