/*
 * Keeps a recovered plaintext key blob in a fixed array together with a copy of the client blob it
 * came from; Set always wipes the old key first, and CameFrom matches the stored blob by exact
 * length and bytes.
 */
#include "core/crypto/client_session_key.h"

#include <cstring>

#include "platform/capi/capi.h"

// Wipes the whole array, not only the used length.
CClientSessionKey::~CClientSessionKey() { platform::capi::SecureZeroMemory(m_KeyBlob.data(), m_KeyBlob.size()); }

bool CClientSessionKey::CameFrom(const uint8_t* blob, size_t blobLength) const {
  return IsSet() && blob != nullptr && blobLength == m_Source.size() &&
         std::memcmp(blob, m_Source.data(), blobLength) == 0;
}

void CClientSessionKey::Clear() {
  platform::capi::SecureZeroMemory(m_KeyBlob.data(), m_KeyBlob.size());
  m_KeyBlobLength = 0;
  m_Source.clear();
}

bool CClientSessionKey::Set(const uint8_t* keyBlob, size_t keyBlobLength, const uint8_t* sourceBlob,
                            size_t sourceLength) {
  // Clearing first means a refused Set leaves nothing held rather than the previous key.
  Clear();
  if (keyBlob == nullptr || keyBlobLength == 0 || keyBlobLength > m_KeyBlob.size() || sourceBlob == nullptr) {
    return false;
  }
  std::memcpy(m_KeyBlob.data(), keyBlob, keyBlobLength);
  m_KeyBlobLength = keyBlobLength;
  m_Source.assign(reinterpret_cast<const char*>(sourceBlob), sourceLength);
  return true;
}
