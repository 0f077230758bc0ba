/*
 * Implements a CryptoAPI-style interface over OpenSSL, covering key containers, RSA exchange key
 * pairs, session keys and MD5 hashes. Providers, keys and hashes are stored in three process-wide
 * handle tables, and callers hold only numeric handles. A caller acquires a provider, then gets or
 * generates its exchange pair. Session keys come from imported blobs or from a finished hash, and
 * they encrypt and decrypt whole messages in one call. Each failing call stores an error code with
 * SetLastError and returns false. Most calls also wrap their work in OpenSslErrorScope so that the
 * thread's OpenSSL error queue is left unchanged.
 */
#include "platform/capi/capi.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/capi/handle_table.h"
#include "platform/capi/key_blob.h"
#include "platform/capi/key_container.h"
#include "platform/capi/rsa_key.h"
#include "platform/capi/session_key.h"
#include "platform/sync/mutex.h"
#include "platform/text/format.h"

namespace platform::capi {
namespace {

// Used by CryptGenKey when the upper 16 bits of its flags are zero.
constexpr unsigned kDefaultRsaBits = 1024;
// The largest message a cipher call takes, leaving room for padding in an int.
constexpr DWORD kMaxCipherBytes = static_cast<DWORD>(INT_MAX - 64);
// The MD5 digest size, reported by HP_HASHSIZE and required as the buffer size for HP_HASHVAL.
constexpr DWORD kMd5Bytes = 16;
// ImportSimpleBlobImplicitRejection refuses a shorter secret with ERROR_INVALID_PARAMETER.
constexpr DWORD kMinRejectionSecretBytes = 16;

// An open key container (or a container-less verify context). Owns a mutex over its
// cached exchange key pair; the other fields never change.
class Provider {
 public:
  // A verify context is built with an empty folder and no exchange pair, so key calls that need
  // the container's pair fail with NTE_NO_KEY until CryptGenKey sets one.
  Provider(bool verify_context, std::string folder, std::shared_ptr<const RsaKeyPair> exchange)
      : verify_context_(verify_context), folder_(std::move(folder)), exchange_(std::move(exchange)) {}
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  // Returns a copy of the shared pointer taken under the lock, so the caller keeps a usable pair
  // even if ReplaceExchange swaps the cached one right after.
  std::shared_ptr<const RsaKeyPair> exchange() const EXCLUDES(mu_) {
    platform::MutexLock lock(mu_);
    return exchange_;
  }

  // Makes pair the container's exchange key, on disk first unless this is a verify
  // context. Returns 0 or the error code.
  DWORD ReplaceExchange(std::shared_ptr<const RsaKeyPair> pair) EXCLUDES(mu_) {
    // The lock is held across the disk save, so concurrent replacements save and swap in the same
    // order, and a failed save leaves the cached pair as it was.
    platform::MutexLock lock(mu_);
    if (!verify_context_) {
      if (const DWORD err = container::SaveExchangeKey(folder_, *pair); err != 0) return err;
    }
    exchange_ = std::move(pair);
    return 0;
  }

 private:
  const bool verify_context_;
  const std::string folder_;
  mutable platform::Mutex mu_;
  std::shared_ptr<const RsaKeyPair> exchange_ GUARDED_BY(mu_);
};

// A key handle's object: either an RSA key pair or a session key, which may be
// exported in clear when it was made exportable. Immutable.
struct Key {
  // Every AddKey caller sets exactly one of rsa and session; CryptGetKeyParam relies on this when
  // it reads rsa whenever session is null.
  std::shared_ptr<const RsaKeyPair> rsa;
  std::unique_ptr<const SessionKey> session;
  // Consulted only by CryptExportKey's PLAINTEXTKEYBLOB path for session keys.
  bool exportable = false;
};

// An MD5 hash in progress, finished when its value is first read. Owns a mutex over
// its digest state.
class Hash {
 public:
  // ctx_ is null if allocation fails; Init reports that case as false instead of crashing.
  Hash() : ctx_(EVP_MD_CTX_new()) {}
  Hash(const Hash&) = delete;
  Hash& operator=(const Hash&) = delete;
  ~Hash() {
    EVP_MD_CTX_free(ctx_);
    OPENSSL_cleanse(value_.data(), value_.size());
  }

  // Must succeed before the hash is added to its table; CryptCreateHash fails with NTE_FAIL
  // otherwise.
  bool Init() { return ctx_ != nullptr && EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr) == 1; }

  DWORD Add(const BYTE* data, DWORD len) EXCLUDES(mu_) {
    platform::MutexLock lock(mu_);
    // Once the value has been read the digest is closed, so later data is refused with
    // NTE_BAD_HASH_STATE.
    if (finished_) return NTE_BAD_HASH_STATE;
    // A zero-length add is a no-op and never passes data to OpenSSL, which is why CryptHashData
    // allows null data with length 0.
    if (len > 0 && EVP_DigestUpdate(ctx_, data, len) != 1) return NTE_FAIL;
    return 0;
  }

  DWORD Value(std::string* out) EXCLUDES(mu_) {
    platform::MutexLock lock(mu_);
    // The first read finalises the digest and caches it, and later reads return the cached bytes,
    // so CryptGetHashParam and CryptDeriveKey can both read one hash.
    if (!finished_) {
      unsigned char md[EVP_MAX_MD_SIZE];
      unsigned int n = 0;
      if (EVP_DigestFinal_ex(ctx_, md, &n) != 1) return NTE_FAIL;
      value_.assign(reinterpret_cast<const char*>(md), n);
      OPENSSL_cleanse(md, sizeof md);
      finished_ = true;
    }
    *out = value_;
    return 0;
  }

 private:
  platform::Mutex mu_;
  EVP_MD_CTX* const ctx_ PT_GUARDED_BY(mu_);  // Init runs before the hash is shared
  bool finished_ GUARDED_BY(mu_) = false;
  std::string value_ GUARDED_BY(mu_);
};

// The process-wide handle tables. Never destroyed, so a handle released by another
// global's destructor at exit still finds its table.
HandleTable<Provider>& Providers() {
  // The function-local static is initialised once, thread-safely, on the first call, and the table
  // is never deleted.
  static auto* table = new HandleTable<Provider>;
  return *table;
}
HandleTable<Key>& Keys() {
  static auto* table = new HandleTable<Key>;
  return *table;
}
HandleTable<Hash>& Hashes() {
  static auto* table = new HandleTable<Hash>;
  return *table;
}

// Leaves the OpenSSL error queue of the thread as the call found it, so that errors of
// this layer never show up in another module's error checks.
class OpenSslErrorScope {
 public:
  // ERR_pop_to_mark discards every error queued after this mark, however the call returns.
  OpenSslErrorScope() { ERR_set_mark(); }
  ~OpenSslErrorScope() { ERR_pop_to_mark(); }
  OpenSslErrorScope(const OpenSslErrorScope&) = delete;
  OpenSslErrorScope& operator=(const OpenSslErrorScope&) = delete;
};

// Lets each check end with a single "return Fail(code)", which stores the code and returns false.
bool Fail(DWORD code) {
  SetLastError(code);
  return false;
}

// Success leaves the last error alone, as the original platform does.
bool Succeed() { return true; }

// The size contract of the export and query calls.
bool CopyOut(const void* bytes, size_t size, BYTE* data, DWORD* data_len) {
  if (size > UINT32_MAX) return Fail(NTE_FAIL);
  // On entry *data_len is the caller's room, and on exit it is always the needed size. Null data
  // is a successful size query. For a 148-byte blob with room 100, *data_len becomes 148 and the
  // call fails with ERROR_MORE_DATA without copying.
  const DWORD room = *data_len;
  *data_len = static_cast<DWORD>(size);
  if (data == nullptr) return Succeed();
  if (room < size) return Fail(ERROR_MORE_DATA);
  if (size > 0) std::memcpy(data, bytes, size);
  return Succeed();
}

// Copies the DWORD's native in-memory bytes, so callers get sizeof(DWORD) bytes.
bool CopyOutDword(DWORD value, BYTE* data, DWORD* data_len) { return CopyOut(&value, sizeof value, data, data_len); }

// A null provider name selects the default and is accepted.
bool KnownProvider(const char* provider) {
  return provider == nullptr || std::strcmp(provider, MS_ENH_RSA_AES_PROV) == 0 ||
         std::strcmp(provider, MS_ENH_RSA_AES_PROV_XP) == 0;
}

// Wraps the key material in a new Key, registers it in the key table and returns its handle.
HCRYPTKEY AddKey(std::shared_ptr<const RsaKeyPair> rsa, std::unique_ptr<const SessionKey> session,
                 bool exportable = false) {
  auto key = std::make_shared<Key>();
  key->rsa = std::move(rsa);
  key->session = std::move(session);
  key->exportable = exportable;
  return Keys().Add(std::move(key));
}

}  // namespace

bool CryptAcquireContext(HCRYPTPROV* prov, const char* container, const char* provider, DWORD prov_type,
                         DWORD flags) {
  OpenSslErrorScope errors;
  if (prov == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *prov = 0;
  // Only the whole CRYPT_VERIFYCONTEXT value counts; flags holding just some of its bits are
  // refused.
  const DWORD verify_bits = flags & CRYPT_VERIFYCONTEXT;
  if (verify_bits != 0 && verify_bits != CRYPT_VERIFYCONTEXT) return Fail(NTE_BAD_FLAGS);
  const bool verify = verify_bits != 0;
  // Once the verify and silent bits are removed, at most one of CRYPT_NEWKEYSET and
  // CRYPT_DELETEKEYSET may remain.
  const DWORD action = flags & ~(CRYPT_VERIFYCONTEXT | CRYPT_SILENT);
  if (action != 0 && action != CRYPT_NEWKEYSET && action != CRYPT_DELETEKEYSET) return Fail(NTE_BAD_FLAGS);
  if (verify && action != 0) return Fail(NTE_BAD_FLAGS);
  if (!KnownProvider(provider)) return Fail(NTE_KEYSET_NOT_DEF);
  if (prov_type != PROV_RSA_AES) return Fail(NTE_BAD_PROV_TYPE);

  const std::string name = container ? container : "";
  if (verify) {
    // A verify context names no container and never touches the disk.
    if (!name.empty()) return Fail(NTE_BAD_KEYSET_PARAM);
    *prov = Providers().Add(std::make_shared<Provider>(true, std::string(), nullptr));
    return Succeed();
  }
  // The name is checked before any container operation runs.
  if (!container::IsValidName(name)) return Fail(NTE_BAD_KEYSET_PARAM);

  std::string folder;
  std::shared_ptr<const RsaKeyPair> exchange;
  DWORD err = 0;
  // Deleting a container yields no handle, so *prov stays 0 even on success.
  if (action == CRYPT_DELETEKEYSET) {
    err = container::Delete(name);
    return err == 0 ? Succeed() : Fail(err);
  }
  // A new container starts without an exchange pair, while Open also loads the stored pair into
  // exchange.
  err = action == CRYPT_NEWKEYSET ? container::Create(name, &folder) : container::Open(name, &folder, &exchange);
  if (err != 0) return Fail(err);
  *prov = Providers().Add(std::make_shared<Provider>(false, std::move(folder), std::move(exchange)));
  return Succeed();
}

bool CryptReleaseContext(HCRYPTPROV prov, DWORD flags) {
  if (!Providers().Remove(prov)) return Fail(NTE_BAD_UID);
  // As on the original platform, the handle is released even when the flags are wrong.
  return flags == 0 ? Succeed() : Fail(NTE_BAD_FLAGS);
}

bool CryptGetUserKey(HCRYPTPROV prov, DWORD key_spec, HCRYPTKEY* key) {
  if (key == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *key = 0;
  const auto provider = Providers().Find(prov);
  if (!provider) return Fail(NTE_BAD_UID);
  // AT_SIGNATURE passes this check, but no signature pair is kept, so it always ends in
  // NTE_NO_KEY.
  if (key_spec != AT_KEYEXCHANGE && key_spec != AT_SIGNATURE) return Fail(NTE_BAD_KEY);
  auto exchange = key_spec == AT_KEYEXCHANGE ? provider->exchange() : nullptr;
  if (!exchange) return Fail(NTE_NO_KEY);
  *key = AddKey(std::move(exchange), nullptr);
  return Succeed();
}

bool CryptGenKey(HCRYPTPROV prov, ALG_ID alg, DWORD flags, HCRYPTKEY* key) {
  OpenSslErrorScope errors;
  if (key == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *key = 0;
  const auto provider = Providers().Find(prov);
  if (!provider) return Fail(NTE_BAD_UID);
  if (alg != AT_KEYEXCHANGE && alg != CALG_RSA_KEYX) return Fail(NTE_BAD_ALGID);
  // The low 16 bits may hold only CRYPT_EXPORTABLE, and the upper 16 give the modulus size. For
  // example, 2048 << 16 gives 2048 bits, while 1000 is refused because it is not a multiple of 64.
  if ((flags & 0xFFFF & ~CRYPT_EXPORTABLE) != 0) return Fail(NTE_BAD_FLAGS);
  unsigned bits = flags >> 16;
  if (bits == 0) bits = kDefaultRsaBits;
  if (bits < 512 || bits > 4096 || bits % 64 != 0) return Fail(NTE_BAD_FLAGS);
  auto pair = RsaKeyPair::Generate(bits);
  if (!pair) return Fail(NTE_FAIL);
  // Outside a verify context the new pair is saved before it is cached; if the save fails, no
  // handle is made and the previous pair stays.
  if (const DWORD err = provider->ReplaceExchange(pair); err != 0) return Fail(err);
  *key = AddKey(std::move(pair), nullptr);
  return Succeed();
}

bool CryptExportKey(HCRYPTKEY key, HCRYPTKEY exp_key, DWORD blob_type, DWORD flags, BYTE* data,
                    DWORD* data_len) {
  OpenSslErrorScope errors;
  if (data_len == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const auto object = Keys().Find(key);
  if (!object) return Fail(NTE_BAD_KEY);
  // A session key is exported only as a plaintext blob and only when it was made exportable. With
  // PUBLICKEYBLOB it reaches the check below and fails with NTE_BAD_KEY, since it has no rsa.
  if (blob_type == PLAINTEXTKEYBLOB && object->session) {
    if (exp_key != 0) return Fail(NTE_BAD_KEY);
    if (flags != 0) return Fail(NTE_BAD_FLAGS);
    if (!object->exportable) return Fail(NTE_BAD_KEY_STATE);
    std::string blob = EncodePlainTextKeyBlob(object->session->alg(), object->session->KeyBytes());
    const bool copied = CopyOut(blob.data(), blob.size(), data, data_len);
    // The local blob is wiped even after a size query or a too-small buffer.
    OPENSSL_cleanse(blob.data(), blob.size());
    return copied;
  }
  if (blob_type != PUBLICKEYBLOB) return Fail(NTE_BAD_TYPE);
  if (exp_key != 0 || !object->rsa) return Fail(NTE_BAD_KEY);
  if (flags != 0) return Fail(NTE_BAD_FLAGS);
  const std::string blob = EncodePublicKeyBlob(*object->rsa);
  // An empty encoding means the pair could not be encoded, and it is reported as a bad key.
  if (blob.empty()) return Fail(NTE_BAD_KEY);
  return CopyOut(blob.data(), blob.size(), data, data_len);
}

bool CryptImportKey(HCRYPTPROV prov, const BYTE* data, DWORD data_len, HCRYPTKEY pub_key, DWORD flags,
                    HCRYPTKEY* key) {
  OpenSslErrorScope errors;
  if (key == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *key = 0;
  const auto provider = Providers().Find(prov);
  if (!provider) return Fail(NTE_BAD_UID);
  if ((flags & ~(CRYPT_EXPORTABLE | CRYPT_NO_SALT)) != 0) return Fail(NTE_BAD_FLAGS);
  const bool exportable = (flags & CRYPT_EXPORTABLE) != 0;
  ALG_ID alg = 0;
  std::string key_bytes;
  // The blob's first byte selects the plaintext path; every other blob is unwrapped as a simple
  // blob with an RSA pair.
  if (data != nullptr && data_len > 0 && data[0] == PLAINTEXTKEYBLOB) {
    if (pub_key != 0) return Fail(NTE_BAD_KEY);
    if (const DWORD err = DecodePlainTextKeyBlob(data, data_len, &alg, &key_bytes); err != 0) return Fail(err);
    *key = AddKey(nullptr, std::make_unique<const SessionKey>(alg, std::move(key_bytes)), exportable);
    return Succeed();
  }
  std::shared_ptr<const RsaKeyPair> exchange;
  // A given pub_key chooses which RSA pair unwraps the blob; otherwise the container's pair is
  // used.
  if (pub_key != 0) {
    const auto object = Keys().Find(pub_key);
    if (!object || !object->rsa) return Fail(NTE_BAD_KEY);
    exchange = object->rsa;
  } else {
    exchange = provider->exchange();
    if (!exchange) return Fail(NTE_NO_KEY);
  }
  if (const DWORD err = DecodeSimpleBlob(*exchange, data, data_len, &alg, &key_bytes); err != 0) return Fail(err);
  *key = AddKey(nullptr, std::make_unique<const SessionKey>(alg, std::move(key_bytes)), exportable);
  return Succeed();
}

bool ImportSimpleBlobImplicitRejection(HCRYPTPROV prov, const BYTE* data, DWORD data_len, const BYTE* secret,
                                       DWORD secret_len, HCRYPTKEY* key, DWORD flags) {
  OpenSslErrorScope errors;
  // Here *key is checked together with the secret before being cleared, so a short or null secret
  // returns before *key is touched.
  if (key == nullptr || secret == nullptr || secret_len < kMinRejectionSecretBytes) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  *key = 0;
  if ((flags & ~CRYPT_EXPORTABLE) != 0) return Fail(NTE_BAD_FLAGS);
  const auto provider = Providers().Find(prov);
  if (!provider) return Fail(NTE_BAD_UID);
  // This variant always unwraps with the container's exchange pair; there is no pub_key parameter.
  const std::shared_ptr<const RsaKeyPair> exchange = provider->exchange();
  if (!exchange) return Fail(NTE_NO_KEY);
  ALG_ID alg = 0;
  std::string key_bytes;
  const std::string_view secret_text(reinterpret_cast<const char*>(secret), secret_len);
  if (const DWORD err = DecodeSimpleBlobImplicitRejection(*exchange, data, data_len, secret_text, &alg, &key_bytes);
      err != 0) {
    return Fail(err);
  }
  *key = AddKey(nullptr, std::make_unique<const SessionKey>(alg, std::move(key_bytes)),
                (flags & CRYPT_EXPORTABLE) != 0);
  return Succeed();
}

bool CryptCreateHash(HCRYPTPROV prov, ALG_ID alg, HCRYPTKEY key, DWORD flags, HCRYPTHASH* hash) {
  OpenSslErrorScope errors;
  if (hash == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *hash = 0;
  if (!Providers().Find(prov)) return Fail(NTE_BAD_UID);
  if (alg != CALG_MD5) return Fail(NTE_BAD_ALGID);
  if (key != 0) return Fail(NTE_BAD_KEY);
  if (flags != 0) return Fail(NTE_BAD_FLAGS);
  // Init runs before the hash enters the table, so every shared Hash has a live digest context.
  auto object = std::make_shared<Hash>();
  if (!object->Init()) return Fail(NTE_FAIL);
  *hash = Hashes().Add(std::move(object));
  return Succeed();
}

bool CryptHashData(HCRYPTHASH hash, const BYTE* data, DWORD data_len, DWORD flags) {
  OpenSslErrorScope errors;
  const auto object = Hashes().Find(hash);
  if (!object) return Fail(NTE_BAD_HASH);
  if (flags != 0) return Fail(NTE_BAD_FLAGS);
  // Null data is allowed only with length 0.
  if (data == nullptr && data_len > 0) return Fail(ERROR_INVALID_PARAMETER);
  const DWORD err = object->Add(data, data_len);
  return err == 0 ? Succeed() : Fail(err);
}

bool CryptGetHashParam(HCRYPTHASH hash, DWORD param, BYTE* data, DWORD* data_len, DWORD flags) {
  OpenSslErrorScope errors;
  if (data_len == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const auto object = Hashes().Find(hash);
  if (!object) return Fail(NTE_BAD_HASH);
  if (flags != 0) return Fail(NTE_BAD_FLAGS);
  switch (param) {
    case HP_ALGID: return CopyOutDword(CALG_MD5, data, data_len);
    case HP_HASHSIZE: return CopyOutDword(kMd5Bytes, data, data_len);
    case HP_HASHVAL: {
      // A size query leaves the hash open.
      if (data == nullptr || *data_len < kMd5Bytes) return CopyOut(nullptr, kMd5Bytes, data, data_len);
      std::string value;
      // The first successful read closes the digest for good: CryptHashData on this handle then
      // fails with NTE_BAD_HASH_STATE.
      if (const DWORD err = object->Value(&value); err != 0) return Fail(err);
      return CopyOut(value.data(), value.size(), data, data_len);
    }
    default: return Fail(NTE_BAD_TYPE);
  }
}

bool CryptDestroyHash(HCRYPTHASH hash) { return Hashes().Remove(hash) ? Succeed() : Fail(NTE_BAD_HASH); }

bool CryptDeriveKey(HCRYPTPROV prov, ALG_ID alg, HCRYPTHASH base_data, DWORD flags, HCRYPTKEY* key) {
  OpenSslErrorScope errors;
  if (key == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *key = 0;
  if (!Providers().Find(prov)) return Fail(NTE_BAD_UID);
  const auto hash = Hashes().Find(base_data);
  if (!hash) return Fail(NTE_BAD_HASH);
  if (!SessionKey::IsSupported(alg)) return Fail(NTE_BAD_ALGID);
  if ((flags & 0xFFFF & ~(CRYPT_EXPORTABLE | CRYPT_NO_SALT)) != 0) return Fail(NTE_BAD_FLAGS);
  // The upper 16 bits give the key length in bits, with 0 meaning the algorithm's default. For
  // example, 128 << 16 gives 16 bytes, while 100 bits is refused because it is not a multiple of
  // 8.
  const DWORD bits = flags >> 16;
  if (bits % 8 != 0) return Fail(NTE_BAD_FLAGS);
  const size_t bytes = bits == 0 ? SessionKey::DefaultKeyBytes(alg) : bits / 8;
  if (!SessionKey::IsValidKeyLength(alg, bytes)) return Fail(NTE_BAD_FLAGS);
  std::string value;
  // Reading the value closes the hash, so it cannot take more data after a derivation.
  if (const DWORD err = hash->Value(&value); err != 0) return Fail(err);
  std::string key_bytes = SessionKey::DeriveKeyBytes(alg, value, bytes);
  OPENSSL_cleanse(value.data(), value.size());
  // A derivation returning any other length is treated as a failure, and no key handle is made.
  if (key_bytes.size() != bytes) return Fail(NTE_FAIL);
  *key = AddKey(nullptr, std::make_unique<const SessionKey>(alg, std::move(key_bytes)),
                (flags & CRYPT_EXPORTABLE) != 0);
  return Succeed();
}

bool CryptDestroyKey(HCRYPTKEY key) { return Keys().Remove(key) ? Succeed() : Fail(NTE_BAD_KEY); }

bool CryptGetKeyParam(HCRYPTKEY key, DWORD param, BYTE* data, DWORD* data_len, DWORD flags) {
  if (data_len == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const auto object = Keys().Find(key);
  if (!object) return Fail(NTE_BAD_KEY);
  if (flags != 0) return Fail(NTE_BAD_FLAGS);
  const SessionKey* session = object->session.get();
  // Computed before the switch for every param, so it needs rsa to be present whenever session is
  // null.
  const DWORD key_bits = session ? static_cast<DWORD>(session->KeyBits()) : object->rsa->Bits();
  switch (param) {
    case KP_ALGID: return CopyOutDword(session ? session->alg() : CALG_RSA_KEYX, data, data_len);
    case KP_KEYLEN: return CopyOutDword(key_bits, data, data_len);
    case KP_BLOCKLEN:
      // For an RSA pair the block length reported is the key length in bits.
      return CopyOutDword(session ? static_cast<DWORD>(session->BlockBytes() * 8) : key_bits, data, data_len);
    default: return Fail(NTE_BAD_TYPE);
  }
}

bool CryptEncrypt(HCRYPTKEY key, HCRYPTHASH hash, bool final, DWORD flags, BYTE* data, DWORD* data_len,
                  DWORD buf_len) {
  OpenSslErrorScope errors;
  if (data_len == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const auto object = Keys().Find(key);
  if (!object || !object->session) return Fail(NTE_BAD_KEY);
  if (hash != 0) return Fail(NTE_BAD_HASH);
  // Only a single final call with no flags is supported, so a message is encrypted whole in one
  // call.
  if (!final || flags != 0) return Fail(NTE_BAD_FLAGS);
  const DWORD len = *data_len;
  if (len > kMaxCipherBytes) return Fail(NTE_BAD_LEN);
  const SessionKey& session = *object->session;
  const size_t needed = session.EncryptedSize(len);
  *data_len = static_cast<DWORD>(needed);
  // With null data the call is a size query and succeeds after setting *data_len to the encrypted
  // size.
  if (data == nullptr) return Succeed();
  if (needed > buf_len) return Fail(ERROR_MORE_DATA);
  // Encrypting into a separate buffer leaves data untouched on failure, and *data_len is then
  // restored to the input length.
  std::vector<BYTE> out(needed);
  const bool ok = session.Encrypt(data, len, out.data());
  if (ok && needed > 0) std::memcpy(data, out.data(), needed);
  OPENSSL_cleanse(out.data(), out.size());
  if (!ok) {
    *data_len = len;
    return Fail(NTE_FAIL);
  }
  return Succeed();
}

bool CryptDecrypt(HCRYPTKEY key, HCRYPTHASH hash, bool final, DWORD flags, BYTE* data, DWORD* data_len) {
  OpenSslErrorScope errors;
  if (data_len == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const auto object = Keys().Find(key);
  if (!object || !object->session) return Fail(NTE_BAD_KEY);
  if (hash != 0) return Fail(NTE_BAD_HASH);
  if (!final || flags != 0) return Fail(NTE_BAD_FLAGS);
  const DWORD len = *data_len;
  if (data == nullptr && len > 0) return Fail(ERROR_INVALID_PARAMETER);
  if (len > kMaxCipherBytes) return Fail(NTE_BAD_LEN);
  // The input is copied first because Decrypt writes the plaintext over data in place.
  std::vector<BYTE> in(data, data + len);
  size_t plain = 0;
  const bool ok = object->session->Decrypt(in.data(), len, data, &plain);
  OPENSSL_cleanse(in.data(), in.size());
  // On failure *data_len keeps the ciphertext length, since it is updated only after a successful
  // decrypt.
  if (!ok) return Fail(NTE_BAD_DATA);
  *data_len = static_cast<DWORD>(plain);
  return Succeed();
}

bool CryptGenRandom(HCRYPTPROV prov, DWORD len, BYTE* buffer) {
  OpenSslErrorScope errors;
  if (!Providers().Find(prov)) return Fail(NTE_BAD_UID);
  if (buffer == nullptr && len > 0) return Fail(ERROR_INVALID_PARAMETER);
  // Chunks of 2^30 bytes keep each RAND_bytes count inside a positive int, whatever len is.
  constexpr DWORD kChunk = 1u << 30;
  for (DWORD done = 0; done < len;) {
    const DWORD n = len - done < kChunk ? len - done : kChunk;
    if (RAND_bytes(buffer + done, static_cast<int>(n)) != 1) return Fail(NTE_FAIL);
    done += n;
  }
  return Succeed();
}

void SecureZeroMemory(void* data, size_t len) {
  // Null data or zero length is a no-op.
  if (data != nullptr && len > 0) OPENSSL_cleanse(data, len);
}

size_t RsaPrivateOperationCountForTesting() { return RsaKeyPair::PrivateOperationCount(); }

// Counts live providers, keys and hashes together.
size_t OpenHandleCountForTesting() { return Providers().Size() + Keys().Size() + Hashes().Size(); }

}  // namespace platform::capi
