/*
 * Implements the SChannel-shaped entry points of sspi.h over two process-wide handle registries,
 * one of ClientCredentials and one of SecurityContext, which turn the caller's handles into shared
 * pointers for the length of a call. AcquireCredentialsHandleA fills the first;
 * InitializeSecurityContextA makes a context from a credential, registers it once its first
 * handshake step succeeds, and later feeds it input tokens. The other functions look a context up
 * and translate between SecBuffer descriptors and the context's Handshake, Decrypt, Encrypt and
 * query results. Tokens handed out are malloc'd so FreeContextBuffer can release them with free.
 */
#include "platform/tls/sspi.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/tls/cert_internal.h"
#include "platform/tls/client_credentials.h"
#include "platform/tls/handle_registry.h"
#include "platform/tls/security_context.h"

namespace platform::tls {
namespace {

constexpr uintptr_t kCredentialTag = 0x4b565243;  // "KVRC"
constexpr uintptr_t kContextTag = 0x4b565258;     // "KVRX"

// The registries are never destroyed: the process-wide SSPI object may free its
// credentials from a static destructor at exit, after function-local statics are gone.
HandleRegistry<ClientCredentials>& Credentials() {
  static HandleRegistry<ClientCredentials>* registry = new HandleRegistry<ClientCredentials>(kCredentialTag);
  return *registry;
}

HandleRegistry<SecurityContext>& Contexts() {
  static HandleRegistry<SecurityContext>* registry = new HandleRegistry<SecurityContext>(kContextTag);
  return *registry;
}

// Writes the largest value the signed pair can hold: low word all ones, high word the largest
// positive 32-bit value.
void SetNeverExpires(PTimeStamp expiry) {
  if (expiry != nullptr) *expiry = TimeStamp{0xFFFFFFFFu, 0x7FFFFFFF};
}

// A null pointer or an all-zero handle both mean no context yet, which sends
// InitializeSecurityContextA down its first-call path.
bool IsNullHandle(const SecHandle* handle) {
  return handle == nullptr || (handle->dwLower == 0 && handle->dwUpper == 0);
}

// The first buffer of `type` in desc at or after index `from`; null when none.
SecBuffer* FindBuffer(PSecBufferDesc desc, ULONG type, ULONG from = 0) {
  if (desc == nullptr || desc->pBuffers == nullptr) return nullptr;
  for (ULONG i = from; i < desc->cBuffers; ++i) {
    if (desc->pBuffers[i].BufferType == type) return &desc->pBuffers[i];
  }
  return nullptr;
}

// The buffer after the input token that receives SECBUFFER_EXTRA / _MISSING.
SecBuffer* ResultBuffer(PSecBufferDesc input, const SecBuffer* token) {
  if (token == nullptr) return nullptr;
  // Starts just past the token's index, found from its address within input->pBuffers; an EXTRA or
  // MISSING slot left by an earlier call is reused, so the same descriptor can be passed again.
  for (ULONG i = static_cast<ULONG>(token - input->pBuffers) + 1; i < input->cBuffers; ++i) {
    SecBuffer& b = input->pBuffers[i];
    if (b.BufferType == SECBUFFER_EMPTY || b.BufferType == SECBUFFER_EXTRA || b.BufferType == SECBUFFER_MISSING) {
      return &b;
    }
  }
  return nullptr;
}

// Hands bytes to the caller in a block they free with FreeContextBuffer.
SECURITY_STATUS DeliverToken(const std::string& bytes, SecBuffer* token) {
  // Cleared first so an empty output or a failed allocation leaves a null pointer and size 0.
  token->pvBuffer = nullptr;
  token->cbBuffer = 0;
  if (bytes.empty()) return SEC_E_OK;
  // malloc pairs with the std::free in FreeContextBuffer; the bytes are copied because the step's
  // string goes away when the caller returns.
  void* block = std::malloc(bytes.size());
  if (block == nullptr) return SEC_E_INSUFFICIENT_MEMORY;
  std::memcpy(block, bytes.data(), bytes.size());
  token->pvBuffer = block;
  token->cbBuffer = static_cast<ULONG>(bytes.size());
  return SEC_E_OK;
}

}  // namespace

SECURITY_STATUS AcquireCredentialsHandleA(const char* /*principal*/, const char* package, ULONG credential_use,
                                          void* /*logon_id*/, void* auth_data, SEC_GET_KEY_FN /*get_key_fn*/,
                                          void* /*get_key_argument*/, PCredHandle credential, PTimeStamp expiry) {
  if (credential == nullptr) return SEC_E_INVALID_PARAMETER;
  // Two package names are accepted, UNISP_NAME_A and the literal "Schannel"; none or any other is
  // refused.
  if (package == nullptr || (std::strcmp(package, UNISP_NAME_A) != 0 && std::strcmp(package, "Schannel") != 0)) {
    return SEC_E_SECPKG_NOT_FOUND;
  }
  if (credential_use != SECPKG_CRED_OUTBOUND) return SEC_E_NO_CREDENTIALS;
  const auto* cred = static_cast<const SCHANNEL_CRED*>(auth_data);
  if (cred == nullptr || cred->dwVersion != SCHANNEL_CRED_VERSION || cred->cCreds != 0 ||
      !(cred->dwFlags & SCH_CRED_MANUAL_CRED_VALIDATION)) {
    return SEC_E_UNKNOWN_CREDENTIALS;
  }
  // Zero means no protocol preference; a nonzero mask must include the TLS 1.2 client bit, so
  // SP_PROT_TLS1_2 (0xC00) passes while 0x400 alone fails.
  if (cred->grbitEnabledProtocols != 0 && !(cred->grbitEnabledProtocols & SP_PROT_TLS1_2_CLIENT)) {
    return SEC_E_ALGORITHM_MISMATCH;
  }
  // Each successful call makes fresh credentials under a new handle, so contexts from different
  // calls share no session cache.
  std::shared_ptr<ClientCredentials> made = ClientCredentials::Create();
  if (!made) return SEC_E_INTERNAL_ERROR;
  *credential = Credentials().Add(std::move(made));
  SetNeverExpires(expiry);
  return SEC_E_OK;
}

SECURITY_STATUS FreeCredentialsHandle(PCredHandle credential) {
  return Credentials().Remove(credential) ? SEC_E_OK : SEC_E_INVALID_HANDLE;
}

SECURITY_STATUS InitializeSecurityContextA(PCredHandle credential, PCtxtHandle context, const char* target_name,
                                           ULONG context_req, ULONG /*reserved1*/, ULONG /*target_data_rep*/,
                                           PSecBufferDesc input, ULONG /*reserved2*/, PCtxtHandle new_context,
                                           PSecBufferDesc output, ULONG* context_attr, PTimeStamp expiry) {
  if (!(context_req & ISC_REQ_ALLOCATE_MEMORY)) return SEC_E_UNSUPPORTED_FUNCTION;
  SecBuffer* out_token = FindBuffer(output, SECBUFFER_TOKEN);
  if (out_token == nullptr) return SEC_E_INVALID_TOKEN;
  // From here on every return leaves the token either empty or freshly delivered, never holding a
  // stale pointer.
  out_token->pvBuffer = nullptr;
  out_token->cbBuffer = 0;
  const ULONG echoed = ISC_REQ_REPLAY_DETECT | ISC_REQ_SEQUENCE_DETECT | ISC_REQ_CONFIDENTIALITY |
                       ISC_REQ_EXTENDED_ERROR | ISC_REQ_STREAM | ISC_REQ_MANUAL_CRED_VALIDATION;
  // Only requested flags this layer honours are echoed, plus ALLOCATED_MEMORY: a request of 0x111
  // (confidentiality, allocate memory, 0x1) answers 0x110.
  if (context_attr != nullptr) *context_attr = (context_req & echoed) | ISC_RET_ALLOCATED_MEMORY;
  SetNeverExpires(expiry);

  SecurityContext::HandshakeStep step;
  SecBuffer* in_token = nullptr;
  if (IsNullHandle(context)) {
    std::shared_ptr<ClientCredentials> creds = Credentials().Find(credential);
    if (!creds) return SEC_E_INVALID_HANDLE;
    if (new_context == nullptr) return SEC_E_INVALID_PARAMETER;
    std::string peer;
    // The peer bytes are copied with their exact length; an absent, null or empty buffer leaves
    // peer empty, and that context neither offers nor stores sessions.
    if (const SecBuffer* named = FindBuffer(input, SECBUFFER_SESSION_PEER);
        named != nullptr && named->pvBuffer != nullptr && named->cbBuffer > 0) {
      peer.assign(static_cast<const char*>(named->pvBuffer), named->cbBuffer);
    }
    std::shared_ptr<SecurityContext> made = SecurityContext::Create(creds, target_name ? target_name : "", peer);
    if (!made) return SEC_E_INTERNAL_ERROR;
    // The context is registered only when this first step succeeds; on failure it is destroyed
    // here, new_context is not written and no token is delivered.
    step = made->Handshake(nullptr, 0);
    if (FAILED(step.status)) return step.status;
    *new_context = Contexts().Add(std::move(made));
  } else {
    std::shared_ptr<SecurityContext> live = Contexts().Find(context);
    if (!live) return SEC_E_INVALID_HANDLE;
    in_token = FindBuffer(input, SECBUFFER_TOKEN);
    // A token with bytes but no pointer is refused; a zero-length token with a null pointer passes
    // as no input, as after SEC_I_RENEGOTIATE.
    if (in_token != nullptr && in_token->cbBuffer > 0 && in_token->pvBuffer == nullptr) return SEC_E_INVALID_TOKEN;
    const auto* bytes = in_token ? static_cast<const uint8_t*>(in_token->pvBuffer) : nullptr;
    step = live->Handshake(bytes, in_token ? in_token->cbBuffer : 0);
    if (new_context != nullptr) *new_context = *context;
  }

  const SECURITY_STATUS delivered = DeliverToken(step.output, out_token);
  if (delivered != SEC_E_OK) return delivered;
  // On the first call in_token is null, so no EXTRA or MISSING buffer is written.
  SecBuffer* result = ResultBuffer(input, in_token);
  if (result != nullptr) {
    const size_t length = in_token->cbBuffer;
    // Example: a 100-byte token of which 80 were consumed gives EXTRA of 20 bytes pointing at
    // offset 80 inside the caller's own buffer, not a copy; a failure marks the slot EMPTY.
    if (step.status == SEC_E_INCOMPLETE_MESSAGE) {
      *result = SecBuffer{static_cast<ULONG>(step.missing), SECBUFFER_MISSING, nullptr};
    } else if (!FAILED(step.status) && step.consumed < length) {
      *result = SecBuffer{static_cast<ULONG>(length - step.consumed), SECBUFFER_EXTRA,
                          static_cast<uint8_t*>(in_token->pvBuffer) + step.consumed};
    } else {
      *result = SecBuffer{0, SECBUFFER_EMPTY, nullptr};
    }
  }
  return step.status;
}

SECURITY_STATUS DeleteSecurityContext(PCtxtHandle context) {
  return Contexts().Remove(context) ? SEC_E_OK : SEC_E_INVALID_HANDLE;
}

SECURITY_STATUS ApplyControlToken(PCtxtHandle context, PSecBufferDesc input) {
  std::shared_ptr<SecurityContext> live = Contexts().Find(context);
  if (!live) return SEC_E_INVALID_HANDLE;
  const SecBuffer* token = FindBuffer(input, SECBUFFER_TOKEN);
  // One DWORD must be present to tell the controls apart; memcpy reads it whatever the buffer's
  // alignment.
  if (token == nullptr || token->pvBuffer == nullptr || token->cbBuffer < sizeof(DWORD)) return SEC_E_INVALID_TOKEN;
  DWORD control;
  std::memcpy(&control, token->pvBuffer, sizeof control);
  // Here the first DWORD was dwTokenType, so the whole token must be present before dwFlags is
  // read.
  if (control == SCHANNEL_SESSION) {
    if (token->cbBuffer < sizeof(SCHANNEL_SESSION_TOKEN)) return SEC_E_INVALID_TOKEN;
    SCHANNEL_SESSION_TOKEN session;
    std::memcpy(&session, token->pvBuffer, sizeof session);
    // Only the exact enable or disable value is taken; any other flags are refused.
    if (session.dwFlags != SSL_SESSION_ENABLE_RECONNECTS && session.dwFlags != SSL_SESSION_DISABLE_RECONNECTS) {
      return SEC_E_UNSUPPORTED_FUNCTION;
    }
    return live->SetReconnects(session.dwFlags == SSL_SESSION_ENABLE_RECONNECTS);
  }
  if (control != SCHANNEL_SHUTDOWN) return SEC_E_UNSUPPORTED_FUNCTION;
  live->RequestShutdown();
  return SEC_E_OK;
}

SECURITY_STATUS QueryContextAttributesA(PCtxtHandle context, ULONG attribute, void* buffer) {
  std::shared_ptr<SecurityContext> live = Contexts().Find(context);
  if (!live) return SEC_E_INVALID_HANDLE;
  if (buffer == nullptr) return SEC_E_INVALID_PARAMETER;
  switch (attribute) {
    case SECPKG_ATTR_STREAM_SIZES:
      return live->StreamSizes(static_cast<SecPkgContext_StreamSizes*>(buffer));
    case SECPKG_ATTR_REMOTE_CERT_CONTEXT: {
      std::vector<X509*> chain;
      const SECURITY_STATUS status = live->PeerCertificates(&chain);
      if (status != SEC_E_OK) return status;
      // The chain's references pass to MakeCertContext, and the resulting context pointer is
      // written through buffer.
      PCCERT_CONTEXT made = MakeCertContext(std::move(chain));
      if (made == nullptr) return SEC_E_INSUFFICIENT_MEMORY;
      *static_cast<PCCERT_CONTEXT*>(buffer) = made;
      return SEC_E_OK;
    }
    case SECPKG_ATTR_SESSION_INFO:
      return live->SessionInfo(static_cast<SecPkgContext_SessionInfo*>(buffer));
    default:
      return SEC_E_UNSUPPORTED_FUNCTION;
  }
}

SECURITY_STATUS FreeContextBuffer(void* buffer) {
  // Matches the malloc in DeliverToken; std::free does nothing with a null pointer.
  std::free(buffer);
  return SEC_E_OK;
}

SECURITY_STATUS EncryptMessage(PCtxtHandle context, ULONG qop, PSecBufferDesc message, ULONG sequence) {
  std::shared_ptr<SecurityContext> live = Contexts().Find(context);
  if (!live) return SEC_E_INVALID_HANDLE;
  if (qop != 0 || sequence != 0) return SEC_E_INVALID_PARAMETER;
  // Found by type, so their order in message does not matter; the first of each type is used.
  SecBuffer* header = FindBuffer(message, SECBUFFER_STREAM_HEADER);
  SecBuffer* data = FindBuffer(message, SECBUFFER_DATA);
  SecBuffer* trailer = FindBuffer(message, SECBUFFER_STREAM_TRAILER);
  if (header == nullptr || data == nullptr || trailer == nullptr || header->pvBuffer == nullptr ||
      data->pvBuffer == nullptr || trailer->pvBuffer == nullptr) {
    return SEC_E_INVALID_TOKEN;
  }
  SecPkgContext_StreamSizes sizes;
  // Sizes are read before encrypting so the header and trailer buffers are known to fit before
  // anything is written; the data length itself is left to Encrypt.
  const SECURITY_STATUS sized = live->StreamSizes(&sizes);
  if (sized != SEC_E_OK) return sized;
  if (header->cbBuffer < sizes.cbHeader || trailer->cbBuffer < sizes.cbTrailer) return SEC_E_BUFFER_TOO_SMALL;
  std::string record;
  const SECURITY_STATUS status = live->Encrypt(static_cast<const uint8_t*>(data->pvBuffer), data->cbBuffer, &record);
  if (status != SEC_E_OK) return status;
  // Example: cbHeader 5, 100 data bytes and a 137-byte record give a 32-byte trailer; the record's
  // middle overwrites the plain bytes in the data buffer, whose size is unchanged.
  const size_t trailer_size = record.size() - sizes.cbHeader - data->cbBuffer;
  std::memcpy(header->pvBuffer, record.data(), sizes.cbHeader);
  std::memcpy(data->pvBuffer, record.data() + sizes.cbHeader, data->cbBuffer);
  std::memcpy(trailer->pvBuffer, record.data() + sizes.cbHeader + data->cbBuffer, trailer_size);
  header->cbBuffer = sizes.cbHeader;
  trailer->cbBuffer = static_cast<ULONG>(trailer_size);
  return SEC_E_OK;
}

SECURITY_STATUS DecryptMessage(PCtxtHandle context, PSecBufferDesc message, ULONG /*sequence*/, ULONG* qop) {
  std::shared_ptr<SecurityContext> live = Contexts().Find(context);
  if (!live) return SEC_E_INVALID_HANDLE;
  // Results go into buffers 1 to 3 by position, not by type, so at least four are needed.
  if (message == nullptr || message->pBuffers == nullptr || message->cBuffers < 4) return SEC_E_INVALID_TOKEN;
  SecBuffer* b = message->pBuffers;
  if (b[0].BufferType != SECBUFFER_DATA || (b[0].pvBuffer == nullptr && b[0].cbBuffer != 0)) {
    return SEC_E_INVALID_TOKEN;
  }
  if (qop != nullptr) *qop = 0;
  auto* bytes = static_cast<uint8_t*>(b[0].pvBuffer);
  const size_t length = b[0].cbBuffer;
  const SecurityContext::DecryptStep step = live->Decrypt(bytes, length);
  // Only b[1] changes, to MISSING with the bytes still needed; b[0] is untouched so the caller can
  // append more and retry.
  if (step.status == SEC_E_INCOMPLETE_MESSAGE) {
    b[1] = SecBuffer{static_cast<ULONG>(step.missing), SECBUFFER_MISSING, nullptr};
    return step.status;
  }
  // On failure no buffer is rewritten.
  if (FAILED(step.status)) return step.status;
  const size_t after_plain = step.plain_offset + step.plain_size;
  // Example: 150 bytes in, a 120-byte record with 13 header bytes and 91 plain bytes gives
  // STREAM_HEADER 13 at offset 0, DATA 91 at 13, STREAM_TRAILER 16 at 104 and EXTRA 30 at 120, all
  // inside the caller's buffer.
  b[0] = SecBuffer{static_cast<ULONG>(step.plain_offset), SECBUFFER_STREAM_HEADER, bytes};
  b[1] = SecBuffer{static_cast<ULONG>(step.plain_size), SECBUFFER_DATA, bytes + step.plain_offset};
  b[2] = SecBuffer{static_cast<ULONG>(step.record_size - after_plain), SECBUFFER_STREAM_TRAILER, bytes + after_plain};
  if (step.record_size < length) {
    b[3] = SecBuffer{static_cast<ULONG>(length - step.record_size), SECBUFFER_EXTRA, bytes + step.record_size};
  } else {
    b[3] = SecBuffer{0, SECBUFFER_EMPTY, nullptr};
  }
  // Non-failure statuses such as SEC_I_RENEGOTIATE and SEC_I_CONTEXT_EXPIRED come back with the
  // same layout written.
  return step.status;
}

PSecurityFunctionTableA InitSecurityInterfaceA() {
  // A function-local static, so every call returns the same table, its entries in the order of
  // SecurityFunctionTableA's fields.
  static SecurityFunctionTableA table = {
      1,
      &AcquireCredentialsHandleA,
      &FreeCredentialsHandle,
      &InitializeSecurityContextA,
      &DeleteSecurityContext,
      &ApplyControlToken,
      &QueryContextAttributesA,
      &FreeContextBuffer,
      &EncryptMessage,
      &DecryptMessage,
  };
  return &table;
}

INIT_SECURITY_INTERFACE_A ChooseSecurityInterface() { return &InitSecurityInterfaceA; }

}  // namespace platform::tls
