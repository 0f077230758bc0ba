/*
 * Splits a client request into its trace text, its mode character and its payload. For the
 * encrypted modes it also takes the hex key block out of the payload, turns the block into bytes
 * and has the crypto engine decrypt the payload with it, which replaces m_Request with the plain
 * text. SetRequest runs this decoding before ParseRequest, so the parser sees plain text. The
 * decoding leaves m_KeyBlock and m_SessionKey on the record. EncryptResponse later uses that same
 * block and key, so a reply can be encrypted only after its request has been decoded.
 */
#include <vector>

#include "core/crypto/crypto_engine.h"
#include "core/tran/client_error_codes.h"
#include "core/tran/elavon_tran.h"
#include "core/vocab/control_chars.h"

namespace {

// The key blob of a hex key block, or false for an empty or odd block.
bool KeyBlob(const std::string& block, std::vector<uint8_t>* blob) {
  // Each byte takes two hex digits, so "0A1B" gives two bytes; "ABC" is refused as a whole rather
  // than losing its last digit.
  if (block.empty() || block.size() % 2 != 0) return false;
  blob->resize(block.size() / 2);
  for (size_t i = 0; i < block.size(); i += 2) (*blob)[i / 2] = CRequest::HexPairToByte(block[i], block[i + 1]);
  return true;
}

}  // namespace

CElavonTran& CElavonTran::SetRequest(const std::string& text) {
  m_Request = text;
  DecodeRequestEnvelope(g_CryptoEngine);
  ParseRequest();
  return *this;
}

CElavonTran& CElavonTran::SetRequest(const std::string& text, const CParamSettings& settings,
                                     CCryptoEngine& crypto, CRequestKeyGate* gate) {
  m_Request = text;
  DecodeRequestEnvelope(crypto, gate);
  ParseRequest(settings);
  return *this;
}

void CElavonTran::DecodeRequestEnvelope() { DecodeRequestEnvelope(g_CryptoEngine); }

void CElavonTran::DecodeRequestEnvelope(CCryptoEngine& crypto, CRequestKeyGate* gate) {
  // Works on a copy, so m_Request keeps the envelope unless decryption succeeds.
  const std::string text = m_Request;
  // Every return keeps this code unless its branch sets another one; even a successful decryption
  // keeps it, for the parser to replace.
  m_ErrorCode = kErrorEnvelopeUndecodable;
  const size_t fs = text.find(kFS);
  if (fs == std::string::npos) {
    m_UserTraceData = text;
    return;
  }
  m_UserTraceData = text.substr(0, fs);
  const size_t stx = text.find(kSTX);
  if (stx == std::string::npos) {
    m_UserTraceData = text;
    return;
  }
  // The mode character and at least one more must follow the FS. For STX "ab" FS "2", the FS is at
  // 3 and the size is 5, so decoding stops here with the trace STX "ab" and no log tag.
  if (text.size() < fs + 3) return;

  m_LogTag = "Request ->";
  switch (text[fs + 1]) {
    case 'Z':
      m_LogTag = "Request +>";
      [[fallthrough]];
    case '2':
    case 'M': {
      m_RequestKind = kRequestKindEncrypted;
      // The block is looked for after the STX only: the client's own trace text
      // cannot hold it. What follows the STX, less the block, is the payload.
      std::string rest = stx + 1 < text.size() ? text.substr(stx + 1) : std::string();
      // On success rest holds only the payload hex, because the block and its DC1 and DC2 have
      // been erased from it.
      if (!ExtractKeyBlock(rest)) {
        // Either failure turns the request back to clear with 4011, and m_Request still holds the
        // envelope.
        m_RequestKind = kRequestKindClear;
        m_ErrorCode = kErrorNoKeyOrUndecryptable;
        return;
      }
      std::string plain;
      if (!DecryptPayload(rest, &plain, crypto, gate)) {
        m_RequestKind = kRequestKindClear;
        m_ErrorCode = kErrorNoKeyOrUndecryptable;
        return;
      }
      m_Request = plain;
      return;
    }
    case 'A':
      m_RequestKind = kRequestKindCancel;
      return;
    case '0':
      m_ErrorCode = kErrorClearTextRequest;
      return;
    case '1':
      m_ErrorCode = kErrorOldClient;
      return;
    case 'E':
      m_ErrorCode = kErrorWeakEncryption;
      return;
    default:
      return;
  }
}

bool CElavonTran::ExtractKeyBlock(std::string& text, size_t from) {
  // Both are cleared first, so a failed search leaves no block or session key from an earlier
  // request for EncryptResponse to use.
  m_KeyBlock.clear();
  m_SessionKey.Clear();
  const size_t dc1 = text.find(kDC1, from);
  if (dc1 == std::string::npos) return false;
  const size_t dc2 = text.find(kDC2, dc1 + 1);
  if (dc2 == std::string::npos) return false;
  // "AB" DC1 "CD" DC2 "EF" gives the block "CD" and leaves "ABEF". An empty DC1 DC2 pair still
  // returns true; KeyBlob refuses it later.
  m_KeyBlock = text.substr(dc1 + 1, dc2 - dc1 - 1);
  text.erase(dc1, dc2 - dc1 + 1);
  return true;
}

bool CElavonTran::DecryptPayload(const std::string& hex, std::string* plain) {
  return DecryptPayload(hex, plain, g_CryptoEngine);
}

bool CElavonTran::DecryptPayload(const std::string& hex, std::string* plain, CCryptoEngine& crypto,
                                 CRequestKeyGate* gate) {
  std::vector<uint8_t> blob;
  // An empty or odd block fails before the engine is called, so the gate is never asked.
  if (!KeyBlob(m_KeyBlock, &blob)) {
    m_SessionKey.Clear();
    return false;
  }
  // The engine fills m_SessionKey from the block bytes, and the gate is handed on to it unchanged.
  return crypto.DecryptHexWithKeyBlob(blob.data(), blob.size(), hex, plain, &m_SessionKey, gate);
}

bool CElavonTran::EncryptResponse(std::string* hex, const std::string& plain) {
  return EncryptResponse(hex, plain, g_CryptoEngine);
}

bool CElavonTran::EncryptResponse(std::string* hex, const std::string& plain, CCryptoEngine& crypto) {
  std::vector<uint8_t> blob;
  // Uses the request's own key block: once that block is emptied or has an odd length, no reply
  // can be encrypted.
  if (!KeyBlob(m_KeyBlock, &blob)) return false;
  return crypto.EncryptWithKeyBlobToHex(blob.data(), blob.size(), hex, plain, &m_SessionKey);
}
