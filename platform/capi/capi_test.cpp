#include "platform/capi/capi.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs/files.h"
#include "platform/fs/profile.h"
#include "platform/text/format.h"
#include "tests/support/temp_folder.h"

namespace platform::capi {
namespace {

constexpr char kContainer[] = "TestHost{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}";
constexpr char kKeyFile[] = "exchange_key.pem";

// ---- independent OpenSSL helpers (the fixture side of every exchange) ----

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::string Bytes(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }
const BYTE* U8(const std::string& s) { return reinterpret_cast<const BYTE*>(s.data()); }
BYTE* U8(std::string& s) { return reinterpret_cast<BYTE*>(s.data()); }

std::string Hex(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) out += Format("%02X", c);
  return out;
}

std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string Le32(uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  return out;
}

uint32_t ReadLe32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

std::string Reversed(const std::string& s) { return std::string(s.rbegin(), s.rend()); }

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  EXPECT_EQ(RAND_bytes(U8(out), static_cast<int>(n)), 1);
  return out;
}

std::string Md5(const std::string& data) {
  unsigned char md[16];
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), md, &n, EVP_md5(), nullptr), 1);
  return Bytes(md, n);
}

// An RSA public key made from the modulus and exponent of a PUBLICKEYBLOB.
PkeyPtr PublicKeyFromBlob(const std::string& blob) {
  const uint32_t bits = ReadLe32(blob, 12);
  const std::string n_be = Reversed(blob.substr(20, bits / 8));
  BIGNUM* n = BN_bin2bn(U8(n_be), static_cast<int>(n_be.size()), nullptr);
  BIGNUM* e = BN_new();
  BN_set_word(e, ReadLe32(blob, 16));
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* pkey = nullptr;
  if (EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    pkey = nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(n);
  BN_free(e);
  return PkeyPtr(pkey);
}

// RSA encryption of block with the given padding (RSA_PKCS1_PADDING or RSA_NO_PADDING).
std::string RsaEncrypt(EVP_PKEY* pub, const std::string& block, int padding) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pub, nullptr);
  std::string out(static_cast<size_t>(EVP_PKEY_get_size(pub)), '\0');
  size_t len = out.size();
  const bool ok = EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, padding) == 1 &&
                  EVP_PKEY_encrypt(ctx, U8(out), &len, U8(block), block.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  EXPECT_TRUE(ok);
  out.resize(ok ? len : 0);
  return out;
}

// A SIMPLEBLOB around a big-endian RSA ciphertext.
std::string SimpleBlob(ALG_ID alg, const std::string& ciphertext_be) {
  return std::string("\x01\x02\x00\x00", 4) + Le32(alg) + Le32(CALG_RSA_KEYX) + Reversed(ciphertext_be);
}

const EVP_CIPHER* FixtureCipher(ALG_ID alg) {
  switch (alg) {
    case CALG_3DES: return EVP_des_ede3_cbc();
    case CALG_3DES_112: return EVP_des_ede_cbc();
    case CALG_AES_128: return EVP_aes_128_cbc();
    case CALG_AES_192: return EVP_aes_192_cbc();
    case CALG_AES_256: return EVP_aes_256_cbc();
    default: return nullptr;
  }
}

// CBC with a zero IV; nullopt when OpenSSL refuses (a padding fault on decryption).
std::optional<std::string> FixtureCbc(ALG_ID alg, const std::string& key, const std::string& in, bool encrypt,
                                      bool padding = true) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const unsigned char iv[16] = {};
  std::string out(in.size() + 32, '\0');
  int n1 = 0;
  int n2 = 0;
  const bool ok = EVP_CipherInit_ex(ctx, FixtureCipher(alg), nullptr, U8(key), iv, encrypt) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, padding) == 1 &&
                  EVP_CipherUpdate(ctx, U8(out), &n1, U8(in), static_cast<int>(in.size())) == 1 &&
                  EVP_CipherFinal_ex(ctx, U8(out) + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

// CryptDeriveKey's rule for Triple-DES and AES, written out again from its description.
std::string ExpectedBlockKey(const std::string& hash_value, size_t n) {
  std::string inner(64, '\x36');
  std::string outer(64, '\x5C');
  for (size_t i = 0; i < hash_value.size(); ++i) {
    inner[i] = static_cast<char>(inner[i] ^ hash_value[i]);
    outer[i] = static_cast<char>(outer[i] ^ hash_value[i]);
  }
  return (Md5(inner) + Md5(outer)).substr(0, n);
}

#define EXPECT_FAILS_WITH(call, code)                                                   \
  do {                                                                                  \
    ::platform::SetLastError(0);                                                        \
    EXPECT_FALSE(call) << #call;                                                        \
    EXPECT_EQ(::platform::GetLastError(), static_cast<DWORD>(code))                     \
        << #call << ": got 0x" << std::hex << ::platform::GetLastError();               \
  } while (0)

// ---- fixture ----

// Gives each test its own container root and checks that every handle the test and
// the layer issued has been released when it ends.
class CapiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = kvr_test::TempPath("kvr_capi_XXXXXX");
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    root_ = dir_ + "/keys";
    SetContainerRootForTesting(root_);
    baseline_ = OpenHandleCountForTesting();
  }

  void TearDown() override {
    for (HCRYPTKEY k : keys_) EXPECT_TRUE(CryptDestroyKey(k));
    for (HCRYPTHASH h : hashes_) EXPECT_TRUE(CryptDestroyHash(h));
    for (HCRYPTPROV p : provs_) EXPECT_TRUE(CryptReleaseContext(p, 0));
    EXPECT_EQ(OpenHandleCountForTesting(), baseline_);
    SetContainerRootForTesting("");
    std::filesystem::remove_all(dir_);
  }

  // The helpers below keep what they make in provs_ / keys_ for TearDown to release.
  HCRYPTPROV Acquire(DWORD flags, const char* name = kContainer) {
    HCRYPTPROV p = 0;
    EXPECT_TRUE(CryptAcquireContext(&p, name, MS_ENH_RSA_AES_PROV, PROV_RSA_AES, flags))
        << std::hex << GetLastError();
    if (p != 0) provs_.push_back(p);
    return p;
  }
  HCRYPTKEY KeepKey(HCRYPTKEY k) {
    if (k != 0) keys_.push_back(k);
    return k;
  }
  void ForgetKey(HCRYPTKEY k) { std::erase(keys_, k); }

  // A new container with a fresh exchange key pair; returns its provider handle.
  HCRYPTPROV NewContainerWithKey(DWORD gen_flags = 0, const char* name = kContainer) {
    const HCRYPTPROV p = Acquire(CRYPT_NEWKEYSET, name);
    HCRYPTKEY k = 0;
    EXPECT_TRUE(CryptGenKey(p, AT_KEYEXCHANGE, gen_flags, &k));
    KeepKey(k);
    return p;
  }

  std::string PublicBlob(HCRYPTPROV p) {
    HCRYPTKEY k = 0;
    EXPECT_TRUE(CryptGetUserKey(p, AT_KEYEXCHANGE, &k));
    KeepKey(k);
    DWORD len = 0;
    EXPECT_TRUE(CryptExportKey(k, 0, PUBLICKEYBLOB, 0, nullptr, &len));
    std::string blob(len, '\0');
    EXPECT_TRUE(CryptExportKey(k, 0, PUBLICKEYBLOB, 0, U8(blob), &len));
    blob.resize(len);
    return blob;
  }

  // A SIMPLEBLOB of key_bytes for alg, encrypted by the fixture to p's exchange key.
  std::string BlobFor(HCRYPTPROV p, ALG_ID alg, const std::string& key_bytes) {
    PkeyPtr pub = PublicKeyFromBlob(PublicBlob(p));
    return SimpleBlob(alg, RsaEncrypt(pub.get(), key_bytes, RSA_PKCS1_PADDING));
  }

  HCRYPTKEY Import(HCRYPTPROV p, const std::string& blob) {
    HCRYPTKEY k = 0;
    EXPECT_TRUE(CryptImportKey(p, U8(blob), static_cast<DWORD>(blob.size()), 0, 0, &k))
        << std::hex << GetLastError();
    return KeepKey(k);
  }

  HCRYPTKEY DeriveFrom(HCRYPTPROV p, const std::string& material, ALG_ID alg, DWORD flags) {
    HCRYPTHASH h = 0;
    EXPECT_TRUE(CryptCreateHash(p, CALG_MD5, 0, 0, &h));
    EXPECT_TRUE(CryptHashData(h, U8(material), static_cast<DWORD>(material.size()), 0));
    HCRYPTKEY k = 0;
    EXPECT_TRUE(CryptDeriveKey(p, alg, h, flags, &k)) << std::hex << GetLastError();
    EXPECT_TRUE(CryptDestroyHash(h));
    return KeepKey(k);
  }

  // Encrypts as the key blob reply path does: a buffer of L + 8, and once more with the
  // size the layer asks for when that is too small.
  std::string EncryptWithRetry(HCRYPTKEY k, const std::string& text, bool* retried) {
    *retried = false;
    std::string buf = text + std::string(8, '\0');
    DWORD len = static_cast<DWORD>(text.size());
    if (!CryptEncrypt(k, 0, true, 0, U8(buf), &len, static_cast<DWORD>(buf.size()))) {
      EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
      *retried = true;
      buf = text + std::string(len - text.size(), '\0');
      len = static_cast<DWORD>(text.size());
      EXPECT_TRUE(CryptEncrypt(k, 0, true, 0, U8(buf), &len, static_cast<DWORD>(buf.size())));
    }
    buf.resize(len);
    return buf;
  }

  std::string Decrypt(HCRYPTKEY k, std::string data) {
    DWORD len = static_cast<DWORD>(data.size());
    EXPECT_TRUE(CryptDecrypt(k, 0, true, 0, U8(data), &len)) << std::hex << GetLastError();
    data.resize(len);
    return data;
  }

  std::string ContainerFolder() const { return root_ + "/" + kContainer; }

  std::string dir_;
  std::string root_;
  size_t baseline_ = 0;
  std::vector<uintptr_t> provs_;
  std::vector<uintptr_t> keys_;
  std::vector<uintptr_t> hashes_;
};

// ---- key container ----

TEST_F(CapiTest, ContainerIsCreatedKeptAndDeletedAsTheStartLadderExpects) {
  HCRYPTPROV p = 1;
  EXPECT_FAILS_WITH(CryptAcquireContext(&p, kContainer, MS_ENH_RSA_AES_PROV, PROV_RSA_AES, 0), NTE_BAD_KEYSET);
  EXPECT_EQ(p, 0u);

  const HCRYPTPROV created = Acquire(CRYPT_NEWKEYSET);
  HCRYPTKEY k = 0;
  EXPECT_FAILS_WITH(CryptGetUserKey(created, AT_KEYEXCHANGE, &k), NTE_NO_KEY);
  ASSERT_TRUE(CryptGenKey(created, AT_KEYEXCHANGE, 0, &k));
  KeepKey(k);
  const std::string first = PublicBlob(created);

  struct stat st {};
  ASSERT_EQ(stat((ContainerFolder() + "/" + kKeyFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat(ContainerFolder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(ContainerFolder())) {
    EXPECT_EQ(entry.path().filename(), kKeyFile);  // no temporary file left behind
    ++files;
  }
  EXPECT_EQ(files, 1u);

  // A new handle on the existing container finds the same pair.
  const HCRYPTPROV reopened = Acquire(0);
  EXPECT_EQ(PublicBlob(reopened), first);

  EXPECT_FAILS_WITH(CryptAcquireContext(&p, kContainer, MS_ENH_RSA_AES_PROV, PROV_RSA_AES, CRYPT_NEWKEYSET),
                    NTE_EXISTS);

  p = 1;
  ASSERT_TRUE(CryptAcquireContext(&p, kContainer, MS_ENH_RSA_AES_PROV, PROV_RSA_AES, CRYPT_DELETEKEYSET));
  EXPECT_EQ(p, 0u);  // deleting issues no handle
  EXPECT_FALSE(fs::FolderExists(ContainerFolder()));
  EXPECT_FAILS_WITH(CryptAcquireContext(&p, kContainer, MS_ENH_RSA_AES_PROV, PROV_RSA_AES, 0), NTE_BAD_KEYSET);
  EXPECT_FAILS_WITH(CryptAcquireContext(&p, kContainer, nullptr, PROV_RSA_AES, CRYPT_DELETEKEYSET), NTE_BAD_KEYSET);

  // Open handles keep working after the container is gone.
  const std::string blob = BlobFor(reopened, CALG_RC4, RandomBytes(16));
  Import(reopened, blob);

  // A new container under the same name starts without a pair.
  const HCRYPTPROV again = Acquire(CRYPT_NEWKEYSET);
  EXPECT_FAILS_WITH(CryptGetUserKey(again, AT_KEYEXCHANGE, &k), NTE_NO_KEY);
}

// The folder that holds the containers is its owner's only: made so, and an older
// version's 0755 folder is made so when a container in it is opened.
TEST_F(CapiTest, TheKeysFolderIsTheOwnersOnly) {
  auto mode_of = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 01000000u;
  };
  const HCRYPTPROV created = Acquire(CRYPT_NEWKEYSET);
  HCRYPTKEY k = 0;
  ASSERT_TRUE(CryptGenKey(created, AT_KEYEXCHANGE, 0, &k));
  KeepKey(k);
  EXPECT_EQ(mode_of(root_), 0700u);

  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  const HCRYPTPROV reopened = Acquire(0);
  EXPECT_EQ(PublicBlob(reopened), PublicBlob(created));
  EXPECT_EQ(mode_of(root_), 0700u);
  EXPECT_EQ(mode_of(ContainerFolder()), 0700u);
}

TEST_F(CapiTest, UnreadableKeyFileMakesTheContainerBadSoItCanBeRebuilt) {
  ASSERT_TRUE(fs::CreateFolders(ContainerFolder()));
  ASSERT_TRUE(fs::ReplaceFile(ContainerFolder() + "/" + kKeyFile, "-----BEGIN PRIVATE KEY-----\nnonsense\n", 0600));
  HCRYPTPROV p = 0;
  // Open, create, delete, create: the ladder that start-up climbs.
  EXPECT_FAILS_WITH(CryptAcquireContext(&p, kContainer, MS_ENH_RSA_AES_PROV, PROV_RSA_AES, 0), NTE_BAD_KEYSET);
  EXPECT_FAILS_WITH(CryptAcquireContext(&p, kContainer, MS_ENH_RSA_AES_PROV, PROV_RSA_AES, CRYPT_NEWKEYSET),
                    NTE_EXISTS);
  ASSERT_TRUE(CryptAcquireContext(&p, kContainer, MS_ENH_RSA_AES_PROV, PROV_RSA_AES, CRYPT_DELETEKEYSET));
  const HCRYPTPROV fresh = Acquire(CRYPT_NEWKEYSET);
  HCRYPTKEY k = 0;
  EXPECT_FAILS_WITH(CryptGetUserKey(fresh, AT_KEYEXCHANGE, &k), NTE_NO_KEY);
}

TEST_F(CapiTest, GenKeyReplacesThePairAndClosesAnOpenedKeyFile) {
  const HCRYPTPROV p = NewContainerWithKey();
  const std::string before = PublicBlob(p);
  const std::string path = ContainerFolder() + "/" + kKeyFile;
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);

  HCRYPTKEY k = 0;
  ASSERT_TRUE(CryptGenKey(p, CALG_RSA_KEYX, CRYPT_EXPORTABLE, &k));
  KeepKey(k);
  const std::string after = PublicBlob(p);
  EXPECT_NE(after, before);
  EXPECT_EQ(PublicBlob(Acquire(0)), after);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  EXPECT_FAILS_WITH(CryptGenKey(p, AT_SIGNATURE, 0, &k), NTE_BAD_ALGID);
  EXPECT_FAILS_WITH(CryptGenKey(p, CALG_RC4, 0, &k), NTE_BAD_ALGID);
  EXPECT_FAILS_WITH(CryptGenKey(p, AT_KEYEXCHANGE, 1000u << 16, &k), NTE_BAD_FLAGS);
  EXPECT_FAILS_WITH(CryptGenKey(p, AT_KEYEXCHANGE, 0x4, &k), NTE_BAD_FLAGS);
  EXPECT_EQ(PublicBlob(p), after);
}

TEST_F(CapiTest, ContainerRootFollowsTheEnvironment) {
  struct Saved {
    const char* name;
    std::optional<std::string> value;
  };
  std::vector<Saved> saved;
  for (const char* name : {"KVR_HOME", "XDG_DATA_HOME", "HOME"}) {
    const char* v = std::getenv(name);
    saved.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
  }
  SetContainerRootForTesting("");
  setenv("KVR_HOME", "/run/kvr", 1);
  setenv("XDG_DATA_HOME", "/data", 1);
  setenv("HOME", "/home/op", 1);
  EXPECT_EQ(ContainerRoot(), "/run/kvr/keys");
  // A relative KVR_HOME places the keys where it places the profile: under the
  // working folder, never under the XDG folders.
  setenv("KVR_HOME", "rel/home/", 1);
  EXPECT_EQ(ContainerRoot(), std::filesystem::current_path().string() + "/rel/home/keys");
  EXPECT_EQ(ContainerRoot(), platform::fs::ProfileFolder() + "/keys");
  unsetenv("KVR_HOME");
  EXPECT_EQ(ContainerRoot(), "/data/Quillon Applications/keys");
  setenv("XDG_DATA_HOME", "relative/ignored", 1);
  EXPECT_EQ(ContainerRoot(), "/home/op/.local/share/Quillon Applications/keys");
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(ContainerRoot(), "/home/op/.local/share/Quillon Applications/keys");
  SetContainerRootForTesting(root_);
  EXPECT_EQ(ContainerRoot(), root_);
  for (const Saved& s : saved) {
    if (s.value) {
      setenv(s.name, s.value->c_str(), 1);
    } else {
      unsetenv(s.name);
    }
  }
}

TEST_F(CapiTest, AcquireRefusesWhatItCannotServe) {
  struct Case {
    const char* what;
    const char* container;
    const char* provider;
    DWORD type;
    DWORD flags;
    DWORD error;
  };
  const Case cases[] = {
      {"no name", nullptr, nullptr, PROV_RSA_AES, CRYPT_NEWKEYSET, NTE_BAD_KEYSET_PARAM},
      {"empty name", "", nullptr, PROV_RSA_AES, CRYPT_NEWKEYSET, NTE_BAD_KEYSET_PARAM},
      {"slash", "a/b", nullptr, PROV_RSA_AES, CRYPT_NEWKEYSET, NTE_BAD_KEYSET_PARAM},
      {"backslash", "a\\b", nullptr, PROV_RSA_AES, CRYPT_NEWKEYSET, NTE_BAD_KEYSET_PARAM},
      {"dot dot", "..", nullptr, PROV_RSA_AES, CRYPT_DELETEKEYSET, NTE_BAD_KEYSET_PARAM},
      {"dot", ".", nullptr, PROV_RSA_AES, 0, NTE_BAD_KEYSET_PARAM},
      {"other provider", kContainer, "Microsoft Base Cryptographic Provider v1.0", PROV_RSA_AES, 0,
       NTE_KEYSET_NOT_DEF},
      {"other type", kContainer, MS_ENH_RSA_AES_PROV, 1, 0, NTE_BAD_PROV_TYPE},
      {"machine store", kContainer, nullptr, PROV_RSA_AES, CRYPT_NEWKEYSET | CRYPT_MACHINE_KEYSET, NTE_BAD_FLAGS},
      {"new and delete", kContainer, nullptr, PROV_RSA_AES, CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET, NTE_BAD_FLAGS},
      {"part of verify", kContainer, nullptr, PROV_RSA_AES, 0x10000000, NTE_BAD_FLAGS},
      {"verify and new", nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET, NTE_BAD_FLAGS},
      {"verify with name", kContainer, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT, NTE_BAD_KEYSET_PARAM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HCRYPTPROV p = 7;
    EXPECT_FAILS_WITH(CryptAcquireContext(&p, c.container, c.provider, c.type, c.flags), c.error);
    EXPECT_EQ(p, 0u);
  }
  EXPECT_FAILS_WITH(CryptAcquireContext(nullptr, kContainer, nullptr, PROV_RSA_AES, 0), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(fs::FolderExists(root_));  // nothing was created on the way
}

TEST_F(CapiTest, VerifyContextServesHashesAndRandomButHasNoKeyPair) {
  HCRYPTPROV p = 0;
  ASSERT_TRUE(CryptAcquireContext(&p, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT | CRYPT_SILENT));
  provs_.push_back(p);
  HCRYPTKEY k = 0;
  EXPECT_FAILS_WITH(CryptGetUserKey(p, AT_KEYEXCHANGE, &k), NTE_NO_KEY);
  const std::string blob = SimpleBlob(CALG_RC4, std::string(128, '\x01'));
  EXPECT_FAILS_WITH(CryptImportKey(p, U8(blob), static_cast<DWORD>(blob.size()), 0, 0, &k), NTE_NO_KEY);
  DeriveFrom(p, "material", CALG_RC4, 128u << 16);
  BYTE random[16];
  EXPECT_TRUE(CryptGenRandom(p, sizeof random, random));
  // A pair made here lives in memory only.
  ASSERT_TRUE(CryptGenKey(p, AT_KEYEXCHANGE, 0, &k));
  KeepKey(k);
  Import(p, BlobFor(p, CALG_AES_128, RandomBytes(16)));
  EXPECT_FALSE(fs::FolderExists(root_));
}

// ---- PUBLICKEYBLOB ----

TEST_F(CapiTest, PublicKeyBlobCarriesTheKeyFileNumbersByteForByte) {
  const HCRYPTPROV p = NewContainerWithKey();
  const std::string blob = PublicBlob(p);
  ASSERT_EQ(blob.size(), 8u + 12u + 128u);

  std::string pem;
  ASSERT_TRUE(fs::ReadFile(ContainerFolder() + "/" + kKeyFile, &pem));
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  PkeyPtr key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  ASSERT_TRUE(key);
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n), 1);
  ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e), 1);
  std::string n_be(128, '\0');
  ASSERT_EQ(BN_bn2binpad(n, U8(n_be), 128), 128);
  const BN_ULONG exponent = BN_get_word(e);
  BN_free(n);
  BN_free(e);

  EXPECT_EQ(Hex(blob.substr(0, 8)), "0602000000A40000");  // PUBLICKEYBLOB, version 2, CALG_RSA_KEYX
  EXPECT_EQ(blob.substr(8, 4), "RSA1");
  EXPECT_EQ(ReadLe32(blob, 12), 1024u);
  EXPECT_EQ(ReadLe32(blob, 16), 65537u);
  EXPECT_EQ(exponent, 65537u);
  EXPECT_EQ(Hex(blob.substr(20)), Hex(Reversed(n_be)));
  EXPECT_EQ(static_cast<unsigned char>(blob.back()) & 0x80, 0x80);  // top bit of a 1024-bit modulus
}

TEST_F(CapiTest, ExportFollowsTheSizeQueryContract) {
  const HCRYPTPROV p = NewContainerWithKey();
  HCRYPTKEY k = 0;
  ASSERT_TRUE(CryptGetUserKey(p, AT_KEYEXCHANGE, &k));
  KeepKey(k);

  DWORD len = 0;
  ASSERT_TRUE(CryptExportKey(k, 0, PUBLICKEYBLOB, 0, nullptr, &len));
  EXPECT_EQ(len, 148u);
  std::string buf(200, '\xEE');
  len = 147;
  EXPECT_FAILS_WITH(CryptExportKey(k, 0, PUBLICKEYBLOB, 0, U8(buf), &len), ERROR_MORE_DATA);
  EXPECT_EQ(len, 148u);
  EXPECT_EQ(buf, std::string(200, '\xEE'));
  ASSERT_TRUE(CryptExportKey(k, 0, PUBLICKEYBLOB, 0, U8(buf), &len));
  EXPECT_EQ(len, 148u);
  EXPECT_EQ(buf.substr(0, 148), PublicBlob(p));
  EXPECT_EQ(buf.substr(148), std::string(52, '\xEE'));

  len = 200;
  EXPECT_FAILS_WITH(CryptExportKey(k, 0, PRIVATEKEYBLOB, 0, U8(buf), &len), NTE_BAD_TYPE);
  EXPECT_FAILS_WITH(CryptExportKey(k, 0, SIMPLEBLOB, 0, U8(buf), &len), NTE_BAD_TYPE);
  EXPECT_FAILS_WITH(CryptExportKey(k, 0, PUBLICKEYBLOB, 0, U8(buf), nullptr), ERROR_INVALID_PARAMETER);
  const HCRYPTKEY session = DeriveFrom(p, "x", CALG_RC4, 0);
  EXPECT_FAILS_WITH(CryptExportKey(session, 0, PUBLICKEYBLOB, 0, U8(buf), &len), NTE_BAD_KEY);
}

// ---- hashes and derived keys ----

TEST_F(CapiTest, Md5MatchesKnownAnswers) {
  const HCRYPTPROV p = Acquire(CRYPT_NEWKEYSET);
  struct Case {
    std::vector<std::string> parts;
    const char* md5;
  };
  const Case cases[] = {
      {{}, "D41D8CD98F00B204E9800998ECF8427E"},
      {{"abc"}, "900150983CD24FB0D6963F7D28E17F72"},
      {{"a", "", "bc"}, "900150983CD24FB0D6963F7D28E17F72"},
      {{"message ", "digest"}, "F96B697D7CB7938D525A2F31AAF161D0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.md5);
    HCRYPTHASH h = 0;
    ASSERT_TRUE(CryptCreateHash(p, CALG_MD5, 0, 0, &h));
    hashes_.push_back(h);
    for (const std::string& part : c.parts) {
      ASSERT_TRUE(CryptHashData(h, U8(part), static_cast<DWORD>(part.size()), 0));
    }
    std::string value(16, '\0');
    DWORD len = 0;
    ASSERT_TRUE(CryptGetHashParam(h, HP_HASHVAL, nullptr, &len, 0));
    EXPECT_EQ(len, 16u);
    len = 15;
    EXPECT_FAILS_WITH(CryptGetHashParam(h, HP_HASHVAL, U8(value), &len, 0), ERROR_MORE_DATA);
    EXPECT_EQ(len, 16u);
    ASSERT_TRUE(CryptGetHashParam(h, HP_HASHVAL, U8(value), &len, 0));
    EXPECT_EQ(Hex(value), c.md5);
    EXPECT_FAILS_WITH(CryptHashData(h, U8(value), 1, 0), NTE_BAD_HASH_STATE);
  }

  HCRYPTHASH h = hashes_.front();
  DWORD v = 0;
  DWORD len = sizeof v;
  ASSERT_TRUE(CryptGetHashParam(h, HP_ALGID, reinterpret_cast<BYTE*>(&v), &len, 0));
  EXPECT_EQ(v, CALG_MD5);
  ASSERT_TRUE(CryptGetHashParam(h, HP_HASHSIZE, reinterpret_cast<BYTE*>(&v), &len, 0));
  EXPECT_EQ(v, 16u);
  EXPECT_FAILS_WITH(CryptGetHashParam(h, 99, reinterpret_cast<BYTE*>(&v), &len, 0), NTE_BAD_TYPE);
  EXPECT_FAILS_WITH(CryptCreateHash(p, CALG_SHA1, 0, 0, &h), NTE_BAD_ALGID);
  EXPECT_FAILS_WITH(CryptCreateHash(p, CALG_MD5, 0, 1, &h), NTE_BAD_FLAGS);
  EXPECT_FAILS_WITH(CryptCreateHash(0, CALG_MD5, 0, 0, &h), NTE_BAD_UID);
}

TEST_F(CapiTest, TripleDesKeyFromTheDocumentedRuleMatchesTheKnownAnswer) {
  const HCRYPTPROV p = Acquire(CRYPT_NEWKEYSET);
  const std::string expected_key = Unhex("4C24761A9FAF710211815AE3871E4D49BE08FD6AFFF5A612");
  ASSERT_EQ(ExpectedBlockKey(Md5("test"), 24), expected_key);  // the fixture's own rule agrees
  for (DWORD flags : {192u << 16, 0u}) {
    const HCRYPTKEY k = DeriveFrom(p, "test", CALG_3DES, flags);
    bool retried = false;
    const std::string text = "Triple-DES session key check";
    const std::string cipher = EncryptWithRetry(k, text, &retried);
    EXPECT_EQ(cipher.size(), 32u);
    EXPECT_EQ(FixtureCbc(CALG_3DES, expected_key, cipher, false), text);
  }
}

TEST_F(CapiTest, DerivedKeysFollowTheRuleForEveryAlgorithm) {
  const HCRYPTPROV p = Acquire(CRYPT_NEWKEYSET);
  struct Case {
    ALG_ID alg;
    DWORD bits;
  };
  const std::string material = "key material of the program, at most a hundred bytes";
  for (const Case& c : {Case{CALG_3DES_112, 128}, Case{CALG_AES_128, 128}, Case{CALG_AES_192, 192},
                        Case{CALG_AES_256, 256}}) {
    SCOPED_TRACE(Format("alg 0x%x", c.alg));
    const HCRYPTKEY k = DeriveFrom(p, material, c.alg, c.bits << 16);
    DWORD v = 0;
    DWORD len = sizeof v;
    ASSERT_TRUE(CryptGetKeyParam(k, KP_KEYLEN, reinterpret_cast<BYTE*>(&v), &len, 0));
    EXPECT_EQ(v, c.bits);
    bool retried = false;
    const std::string cipher = EncryptWithRetry(k, material, &retried);
    EXPECT_EQ(FixtureCbc(c.alg, ExpectedBlockKey(Md5(material), c.bits / 8), cipher, false), material);
  }
}

TEST_F(CapiTest, DerivedRc4KeyIsTheHashValue) {
  const HCRYPTPROV p = NewContainerWithKey();
  const std::string material = "client challenge material";
  const std::string text(40, 'z');
  for (DWORD bits : {128u, 40u}) {
    SCOPED_TRACE(bits);
    const HCRYPTKEY derived = DeriveFrom(p, material, CALG_RC4, bits << 16);
    // The same key bytes brought in through a key blob give the same key stream.
    const HCRYPTKEY imported = Import(p, BlobFor(p, CALG_RC4, Md5(material).substr(0, bits / 8)));
    bool retried = false;
    const std::string a = EncryptWithRetry(derived, text, &retried);
    EXPECT_EQ(a, EncryptWithRetry(imported, text, &retried));
    EXPECT_NE(a, text);
  }
}

TEST_F(CapiTest, DeriveRefusesWhatTheRuleDoesNotCover) {
  const HCRYPTPROV p = Acquire(CRYPT_NEWKEYSET);
  HCRYPTHASH h = 0;
  ASSERT_TRUE(CryptCreateHash(p, CALG_MD5, 0, 0, &h));
  hashes_.push_back(h);
  struct Case {
    ALG_ID alg;
    DWORD flags;
    DWORD error;
  };
  const Case cases[] = {
      {CALG_3DES, 128u << 16, NTE_BAD_FLAGS},       {CALG_AES_128, 256u << 16, NTE_BAD_FLAGS},
      {CALG_RC4, 32u << 16, NTE_BAD_FLAGS},         {CALG_RC4, 136u << 16, NTE_BAD_FLAGS},
      {CALG_RC4, 44u << 16, NTE_BAD_FLAGS},         {CALG_RC4, (128u << 16) | CRYPT_CREATE_SALT, NTE_BAD_FLAGS},
      {CALG_RC2, 128u << 16, NTE_BAD_ALGID},        {CALG_MD5, 0, NTE_BAD_ALGID},
  };
  for (const Case& c : cases) {
    HCRYPTKEY k = 5;
    EXPECT_FAILS_WITH(CryptDeriveKey(p, c.alg, h, c.flags, &k), c.error);
    EXPECT_EQ(k, 0u);
  }
  HCRYPTKEY k = 0;
  EXPECT_FAILS_WITH(CryptDeriveKey(p, CALG_RC4, h + 1, 0, &k), NTE_BAD_HASH);
  ASSERT_TRUE(CryptDeriveKey(p, CALG_RC4, h, (128u << 16) | CRYPT_NO_SALT | CRYPT_EXPORTABLE, &k));
  KeepKey(k);
}

// ---- RC4 ----

TEST_F(CapiTest, Rc4MatchesKnownKeyStreamsAndRestartsOnEveryCall) {
  const HCRYPTPROV p = NewContainerWithKey();
  struct Case {
    const char* key;
    const char* stream;  // the first 32 bytes of the key stream
  };
  const Case cases[] = {
      {"0102030405", "B2396305F03DC027CCC3524A0A1118A86982944F18FC82D589C403A47A0D0919"},
      {"0102030405060708090A0B0C0D0E0F10", "9AC7CC9A609D1EF7B2932899CDE41B975248C4959014126A6E8A84F11D1A9E1C"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const HCRYPTKEY k = Import(p, BlobFor(p, CALG_RC4, Unhex(c.key)));
    for (int call = 0; call < 2; ++call) {
      std::string buf(32, '\0');
      DWORD len = 32;
      ASSERT_TRUE(CryptEncrypt(k, 0, true, 0, U8(buf), &len, 32));
      EXPECT_EQ(len, 32u);
      EXPECT_EQ(Hex(buf), c.stream);
    }
    const std::string text = "RC4 message";
    std::string plain(Unhex(c.stream).substr(0, text.size()));
    for (size_t i = 0; i < text.size(); ++i) plain[i] = static_cast<char>(plain[i] ^ text[i]);
    EXPECT_EQ(Decrypt(k, plain), text);
    DWORD v = 0;
    DWORD len = sizeof v;
    ASSERT_TRUE(CryptGetKeyParam(k, KP_BLOCKLEN, reinterpret_cast<BYTE*>(&v), &len, 0));
    EXPECT_EQ(v, 0u);
  }
}

// ---- SIMPLEBLOB import with block ciphers ----

TEST_F(CapiTest, KeyBlobsFromAClientDecryptItsDataAndEncryptForIt) {
  const HCRYPTPROV p = NewContainerWithKey();
  struct Case {
    ALG_ID alg;
    size_t key_bytes;
    std::string text;
    bool retried;  // whether L + 8 bytes are too few for the padded result
  };
  const Case cases[] = {
      {CALG_3DES, 24, "request text of a client", false},
      {CALG_3DES, 24, "exactly 16 bytes", false},
      {CALG_3DES_112, 16, "two-key Triple-DES", false},
      {CALG_AES_128, 16, "AES-128 text", false},
      {CALG_AES_192, 24, "AES-192 text", false},
      {CALG_AES_256, 32, "thirty-two bytes of AES-256 data", true},
      {CALG_AES_256, 32, "a reply of 25 bytes long.", false},
      {CALG_AES_256, 32, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Format("alg 0x%x, text \"%s\"", c.alg, c.text.c_str()));
    const std::string key_bytes = RandomBytes(c.key_bytes);
    const HCRYPTKEY k = Import(p, BlobFor(p, c.alg, key_bytes));
    DWORD v = 0;
    DWORD len = sizeof v;
    ASSERT_TRUE(CryptGetKeyParam(k, KP_ALGID, reinterpret_cast<BYTE*>(&v), &len, 0));
    EXPECT_EQ(v, c.alg);

    const std::optional<std::string> from_fixture = FixtureCbc(c.alg, key_bytes, c.text, true);
    ASSERT_TRUE(from_fixture);
    EXPECT_EQ(Decrypt(k, *from_fixture), c.text);

    bool retried = false;
    const std::string to_fixture = EncryptWithRetry(k, c.text, &retried);
    EXPECT_EQ(retried, c.retried);
    EXPECT_EQ(to_fixture, *from_fixture);  // zero IV every call: the same bytes
    EXPECT_EQ(FixtureCbc(c.alg, key_bytes, to_fixture, false), c.text);
  }
}

TEST_F(CapiTest, ImportAcceptsAnExplicitExchangeKeyAndChecksItsArguments) {
  const HCRYPTPROV p = NewContainerWithKey();
  const std::string blob = BlobFor(p, CALG_AES_128, RandomBytes(16));
  HCRYPTKEY exchange = 0;
  ASSERT_TRUE(CryptGetUserKey(p, AT_KEYEXCHANGE, &exchange));
  KeepKey(exchange);
  HCRYPTKEY k = 0;
  ASSERT_TRUE(CryptImportKey(p, U8(blob), static_cast<DWORD>(blob.size()), exchange, CRYPT_EXPORTABLE, &k));
  KeepKey(k);
  EXPECT_FAILS_WITH(CryptImportKey(p, U8(blob), static_cast<DWORD>(blob.size()), k, 0, &k), NTE_BAD_KEY);
  EXPECT_FAILS_WITH(CryptImportKey(p, U8(blob), static_cast<DWORD>(blob.size()), 0, 0x40, &k), NTE_BAD_FLAGS);
  EXPECT_FAILS_WITH(CryptImportKey(p + 8, U8(blob), static_cast<DWORD>(blob.size()), 0, 0, &k), NTE_BAD_UID);
  EXPECT_FAILS_WITH(CryptImportKey(p, nullptr, 0, 0, 0, &k), NTE_BAD_DATA);
  // A container without a pair cannot open key blobs.
  const HCRYPTPROV empty = Acquire(CRYPT_NEWKEYSET, "EmptyContainer");
  EXPECT_FAILS_WITH(CryptImportKey(empty, U8(blob), static_cast<DWORD>(blob.size()), 0, 0, &k), NTE_NO_KEY);
}

TEST_F(CapiTest, KeyBlobsThatAreNotSoundAreRefused) {
  const HCRYPTPROV p = NewContainerWithKey();
  PkeyPtr pub = PublicKeyFromBlob(PublicBlob(p));
  const std::string key16 = RandomBytes(16);
  const std::string good = BlobFor(p, CALG_AES_128, key16);
  PkeyPtr other(EVP_RSA_gen(1024));
  ASSERT_TRUE(other);

  // Hand-made RSA blocks (00 BT PS 00 D, 128 bytes) for the padding checks.
  auto block = [&](char type, size_t ps_len, char ps_byte, bool separator, const std::string& data) {
    std::string b = std::string(1, '\0') + type + std::string(ps_len, ps_byte);
    if (separator) b.push_back('\0');
    b += data;
    b.resize(128, '\x5A');
    return SimpleBlob(CALG_AES_128, RsaEncrypt(pub.get(), b, RSA_NO_PADDING));
  };
  auto with_byte = [&](size_t at, char value) {
    std::string b = good;
    b[at] = value;
    return b;
  };

  struct Case {
    const char* what;
    std::string blob;
    DWORD error;
  };
  const std::string body = good.substr(12);
  const Case cases[] = {
      {"public key blob type", with_byte(0, 0x06), NTE_BAD_DATA},
      {"plain text key blob type", with_byte(0, 0x08), NTE_BAD_DATA},
      {"version 3", with_byte(1, 0x03), NTE_BAD_DATA},
      {"reserved bytes set", with_byte(3, 0x01), NTE_BAD_DATA},
      {"unknown session algorithm", std::string(good).replace(4, 4, Le32(CALG_RC2)), NTE_BAD_ALGID},
      {"encrypting algorithm not key exchange", std::string(good).replace(8, 4, Le32(CALG_RSA_SIGN)),
       NTE_BAD_DATA},
      {"one byte short", good.substr(0, good.size() - 1), NTE_BAD_DATA},
      {"one byte long", good + '\0', NTE_BAD_DATA},
      {"header only", good.substr(0, 12), NTE_BAD_DATA},
      {"too short for a header", good.substr(0, 7), NTE_BAD_DATA},
      {"ciphertext not byte-reversed", good.substr(0, 12) + Reversed(body), NTE_BAD_DATA},
      {"ciphertext flipped", with_byte(40, static_cast<char>(good[40] ^ 0x01)), NTE_BAD_DATA},
      {"encrypted to another key",
       SimpleBlob(CALG_AES_128, RsaEncrypt(other.get(), key16, RSA_PKCS1_PADDING)), NTE_BAD_DATA},
      {"AES-128 with a 24-byte key", SimpleBlob(CALG_AES_128, RsaEncrypt(pub.get(), RandomBytes(24), RSA_PKCS1_PADDING)),
       NTE_BAD_DATA},
      {"3DES with a 16-byte key", SimpleBlob(CALG_3DES, RsaEncrypt(pub.get(), key16, RSA_PKCS1_PADDING)),
       NTE_BAD_DATA},
      {"RC4 with a 4-byte key", SimpleBlob(CALG_RC4, RsaEncrypt(pub.get(), "\x01\x02\x03\x04", RSA_PKCS1_PADDING)),
       NTE_BAD_DATA},
      {"RC4 with a 17-byte key", SimpleBlob(CALG_RC4, RsaEncrypt(pub.get(), RandomBytes(17), RSA_PKCS1_PADDING)),
       NTE_BAD_DATA},
      // 128 = 3 + 109 + 16: the first two are well-formed apart from their one fault.
      {"block type 1 padding", block('\x01', 109, '\xFF', true, key16), NTE_BAD_DATA},
      {"no separator", block('\x02', 127, '\x11', false, ""), NTE_BAD_DATA},
      {"padding string of 7 bytes", block('\x02', 7, '\x11', true, std::string(118, '\x22')), NTE_BAD_DATA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HCRYPTKEY k = 3;
    EXPECT_FAILS_WITH(CryptImportKey(p, U8(c.blob), static_cast<DWORD>(c.blob.size()), 0, 0, &k), c.error);
    EXPECT_EQ(k, 0u);
  }
  // The same hand-made block with sound padding is accepted, so the refusals above are
  // about the padding alone.
  Import(p, block('\x02', 109, '\x11', true, key16));
  Import(p, good);
}

// HMAC-SHA256 of data under key, by the fixture.
std::string HmacSha256(const std::string& key, const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EXPECT_NE(HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), U8(data), data.size(), md, &n), nullptr);
  return Bytes(md, n);
}

size_t FullKeyBytes(ALG_ID alg) {
  switch (alg) {
    case CALG_RC4: return 16;
    case CALG_3DES: return 24;
    case CALG_AES_128: return 16;
    default: return 0;
  }
}

// Every blob past the header checks gives a key: its own when the RSA part carries a
// key of the algorithm's full length, else HMAC-SHA256(secret, blob) cut to that length.
// Blobs that fail before the private key is used fail as they do for CryptImportKey.
TEST_F(CapiTest, ImplicitRejectionGivesTheBlobsKeyOrASubstituteFromTheSecret) {
  const std::string secret = RandomBytes(32);
  for (const DWORD bits : {1024u, 2048u}) {
    SCOPED_TRACE(Format("%u-bit exchange key", bits));
    const std::string name = Format("Implicit%u", bits);
    const HCRYPTPROV p = NewContainerWithKey(bits << 16, name.c_str());
    PkeyPtr pub = PublicKeyFromBlob(PublicBlob(p));
    const size_t k = bits / 8;
    PkeyPtr other(EVP_RSA_gen(bits));
    ASSERT_TRUE(other);
    const std::string key16 = RandomBytes(16);
    const std::string key24 = RandomBytes(24);
    const std::string good = BlobFor(p, CALG_AES_128, key16);

    auto block = [&](ALG_ID alg, char type, size_t ps_len, char ps_byte, bool separator, const std::string& data) {
      std::string b = std::string(1, '\0') + type + std::string(ps_len, ps_byte);
      if (separator) b.push_back('\0');
      b += data;
      b.resize(k, '\x5A');
      return SimpleBlob(alg, RsaEncrypt(pub.get(), b, RSA_NO_PADDING));
    };
    auto with_byte = [&](size_t at, char value) {
      std::string b = good;
      b[at] = value;
      return b;
    };
    // 01 02 PS 00 key: sound but for its first byte (still below the modulus).
    std::string em = std::string("\x01\x02", 2) + std::string(k - 3 - 16, '\x11') + std::string(1, '\0') + key16;
    const std::string first_byte_one = SimpleBlob(CALG_RC4, RsaEncrypt(pub.get(), em, RSA_NO_PADDING));
    auto raw_part = [&](ALG_ID alg, const std::string& big_endian) { return SimpleBlob(alg, big_endian); };
    // A random number below the modulus (its top byte cleared), and the modulus itself.
    std::string below = RandomBytes(k);
    below[0] = 0;
    const std::string modulus_be = Reversed(PublicBlob(p).substr(20, k));

    enum Outcome { kOwnKey, kSubstitute, kRefused };
    struct Case {
      const char* what;
      ALG_ID alg;
      std::string blob;
      Outcome outcome;
      std::string own_key;  // for kOwnKey
      DWORD error;          // for kRefused
    };
    const std::string body = good.substr(12);
    const Case cases[] = {
        {"sound AES-128", CALG_AES_128, good, kOwnKey, key16, 0},
        {"sound 3DES", CALG_3DES, BlobFor(p, CALG_3DES, key24), kOwnKey, key24, 0},
        {"sound RC4", CALG_RC4, BlobFor(p, CALG_RC4, key16), kOwnKey, key16, 0},
        {"hand-made, 8 padding bytes exactly", CALG_RC4, block(CALG_RC4, '\x02', k - 3 - 16, '\x11', true, key16),
         kOwnKey, key16, 0},
        // Faults before the private key is used.
        {"public key blob type", CALG_AES_128, with_byte(0, 0x06), kRefused, "", NTE_BAD_DATA},
        {"version 3", CALG_AES_128, with_byte(1, 0x03), kRefused, "", NTE_BAD_DATA},
        {"reserved bytes set", CALG_AES_128, with_byte(3, 0x01), kRefused, "", NTE_BAD_DATA},
        {"unknown session algorithm", CALG_AES_128, std::string(good).replace(4, 4, Le32(CALG_RC2)), kRefused, "",
         NTE_BAD_ALGID},
        {"encrypting algorithm not key exchange", CALG_AES_128,
         std::string(good).replace(8, 4, Le32(CALG_RSA_SIGN)), kRefused, "", NTE_BAD_DATA},
        {"one byte short", CALG_AES_128, good.substr(0, good.size() - 1), kRefused, "", NTE_BAD_DATA},
        {"one byte long", CALG_AES_128, good + '\0', kRefused, "", NTE_BAD_DATA},
        {"header only", CALG_AES_128, good.substr(0, 12), kRefused, "", NTE_BAD_DATA},
        {"too short for a header", CALG_AES_128, good.substr(0, 7), kRefused, "", NTE_BAD_DATA},
        // Faults of the RSA part: a substitute key.
        {"ciphertext not byte-reversed", CALG_AES_128, good.substr(0, 12) + Reversed(body), kSubstitute, "", 0},
        {"ciphertext flipped", CALG_AES_128, with_byte(40, static_cast<char>(good[40] ^ 0x01)), kSubstitute, "", 0},
        {"encrypted to another key", CALG_AES_128,
         SimpleBlob(CALG_AES_128, RsaEncrypt(other.get(), key16, RSA_PKCS1_PADDING)), kSubstitute, "", 0},
        {"AES-128 with a 24-byte key", CALG_AES_128,
         SimpleBlob(CALG_AES_128, RsaEncrypt(pub.get(), key24, RSA_PKCS1_PADDING)), kSubstitute, "", 0},
        {"3DES with a 16-byte key", CALG_3DES, SimpleBlob(CALG_3DES, RsaEncrypt(pub.get(), key16, RSA_PKCS1_PADDING)),
         kSubstitute, "", 0},
        {"RC4 with a 5-byte key", CALG_RC4, SimpleBlob(CALG_RC4, RsaEncrypt(pub.get(), "\x01\x02\x03\x04\x05", RSA_PKCS1_PADDING)),
         kSubstitute, "", 0},
        {"RC4 with a 17-byte key", CALG_RC4, SimpleBlob(CALG_RC4, RsaEncrypt(pub.get(), RandomBytes(17), RSA_PKCS1_PADDING)),
         kSubstitute, "", 0},
        {"RC4 with an empty key", CALG_RC4, SimpleBlob(CALG_RC4, RsaEncrypt(pub.get(), "", RSA_PKCS1_PADDING)),
         kSubstitute, "", 0},
        {"block type 1 padding", CALG_RC4, block(CALG_RC4, '\x01', k - 3 - 16, '\xFF', true, key16), kSubstitute, "", 0},
        {"first byte not zero", CALG_RC4, first_byte_one, kSubstitute, "", 0},
        {"no separator", CALG_RC4, block(CALG_RC4, '\x02', k - 1, '\x11', false, ""), kSubstitute, "", 0},
        {"padding string of 7 bytes", CALG_RC4, block(CALG_RC4, '\x02', 7, '\x11', true, std::string(k - 10, '\x22')),
         kSubstitute, "", 0},
        {"random number below the modulus", CALG_RC4, raw_part(CALG_RC4, below), kSubstitute, "", 0},
        {"the modulus itself", CALG_RC4, raw_part(CALG_RC4, modulus_be), kSubstitute, "", 0},
        {"all bytes 0xFF", CALG_RC4, raw_part(CALG_RC4, std::string(k, '\xFF')), kSubstitute, "", 0},
        {"all bytes zero", CALG_3DES, raw_part(CALG_3DES, std::string(k, '\0')), kSubstitute, "", 0},
    };
    const std::string probe = "a probe text of some length";
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      HCRYPTKEY key = 3;
      if (c.outcome == kRefused) {
        EXPECT_FAILS_WITH(ImportSimpleBlobImplicitRejection(p, U8(c.blob), static_cast<DWORD>(c.blob.size()),
                                                            U8(secret), static_cast<DWORD>(secret.size()), &key),
                          c.error);
        EXPECT_EQ(key, 0u);
        continue;
      }
      ASSERT_TRUE(ImportSimpleBlobImplicitRejection(p, U8(c.blob), static_cast<DWORD>(c.blob.size()), U8(secret),
                                                    static_cast<DWORD>(secret.size()), &key))
          << std::hex << GetLastError();
      KeepKey(key);
      const std::string expected =
          c.outcome == kOwnKey ? c.own_key : HmacSha256(secret, c.blob).substr(0, FullKeyBytes(c.alg));
      // The key is the expected one when it encrypts as a key imported soundly with
      // those bytes does.
      bool retried = false;
      const HCRYPTKEY reference = Import(p, BlobFor(p, c.alg, expected));
      EXPECT_EQ(EncryptWithRetry(key, probe, &retried), EncryptWithRetry(reference, probe, &retried));
      DWORD v = 0;
      DWORD len = sizeof v;
      ASSERT_TRUE(CryptGetKeyParam(key, KP_KEYLEN, reinterpret_cast<BYTE*>(&v), &len, 0));
      EXPECT_EQ(v, FullKeyBytes(c.alg) * 8);
    }

    // The same blob gives the same substitute; another secret another one.
    const std::string unsound = raw_part(CALG_RC4, below);
    HCRYPTKEY a = 0, b = 0, c = 0;
    const std::string secret2 = RandomBytes(16);
    ASSERT_TRUE(ImportSimpleBlobImplicitRejection(p, U8(unsound), static_cast<DWORD>(unsound.size()), U8(secret), 32, &a));
    KeepKey(a);
    ASSERT_TRUE(ImportSimpleBlobImplicitRejection(p, U8(unsound), static_cast<DWORD>(unsound.size()), U8(secret), 32, &b));
    KeepKey(b);
    ASSERT_TRUE(ImportSimpleBlobImplicitRejection(p, U8(unsound), static_cast<DWORD>(unsound.size()), U8(secret2), 16, &c));
    KeepKey(c);
    bool retried = false;
    EXPECT_EQ(EncryptWithRetry(a, probe, &retried), EncryptWithRetry(b, probe, &retried));
    EXPECT_NE(EncryptWithRetry(a, probe, &retried), EncryptWithRetry(c, probe, &retried));
  }
}

TEST_F(CapiTest, ImplicitRejectionChecksItsArguments) {
  const HCRYPTPROV p = NewContainerWithKey();
  const std::string blob = BlobFor(p, CALG_RC4, RandomBytes(16));
  const std::string secret = RandomBytes(16);
  const DWORD n = static_cast<DWORD>(blob.size());
  HCRYPTKEY k = 0;
  EXPECT_FAILS_WITH(ImportSimpleBlobImplicitRejection(p, U8(blob), n, U8(secret), 15, &k), ERROR_INVALID_PARAMETER);
  EXPECT_FAILS_WITH(ImportSimpleBlobImplicitRejection(p, U8(blob), n, nullptr, 16, &k), ERROR_INVALID_PARAMETER);
  EXPECT_FAILS_WITH(ImportSimpleBlobImplicitRejection(p, U8(blob), n, U8(secret), 16, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_FAILS_WITH(ImportSimpleBlobImplicitRejection(p + 8, U8(blob), n, U8(secret), 16, &k), NTE_BAD_UID);
  EXPECT_FAILS_WITH(ImportSimpleBlobImplicitRejection(p, nullptr, 0, U8(secret), 16, &k), NTE_BAD_DATA);
  const HCRYPTPROV empty = Acquire(CRYPT_NEWKEYSET, "EmptyContainer");
  EXPECT_FAILS_WITH(ImportSimpleBlobImplicitRejection(empty, U8(blob), n, U8(secret), 16, &k), NTE_NO_KEY);
  EXPECT_EQ(k, 0u);
}

// ---- plaintext key blobs ----

// A session key made exportable leaves as a PLAINTEXTKEYBLOB in the documented
// layout and comes back from it as the same key, without an RSA operation; a key
// made without the flag stays in.
TEST_F(CapiTest, PlainTextKeyBlobsCarryAnExportableSessionKey) {
  const HCRYPTPROV p = NewContainerWithKey();
  const struct Case {
    ALG_ID alg;
    size_t bytes;
  } cases[] = {{CALG_RC4, 16},    {CALG_RC4, 5},      {CALG_3DES, 24},    {CALG_3DES_112, 16},
               {CALG_AES_128, 16}, {CALG_AES_192, 24}, {CALG_AES_256, 32}};
  const std::string probe = "a probe text of some length";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alg);
    SCOPED_TRACE(c.bytes);
    const std::string key_bytes = RandomBytes(c.bytes);
    const std::string simple = BlobFor(p, c.alg, key_bytes);
    HCRYPTKEY exportable = 0;
    ASSERT_TRUE(CryptImportKey(p, U8(simple), static_cast<DWORD>(simple.size()), 0, CRYPT_EXPORTABLE, &exportable));
    KeepKey(exportable);

    DWORD len = 0;
    ASSERT_TRUE(CryptExportKey(exportable, 0, PLAINTEXTKEYBLOB, 0, nullptr, &len));
    EXPECT_EQ(len, 12 + c.bytes);
    std::string blob(len - 1, '\xEE');
    DWORD small = len - 1;
    EXPECT_FAILS_WITH(CryptExportKey(exportable, 0, PLAINTEXTKEYBLOB, 0, U8(blob), &small), ERROR_MORE_DATA);
    EXPECT_EQ(small, len);
    EXPECT_EQ(blob, std::string(len - 1, '\xEE'));
    blob.assign(len, '\0');
    ASSERT_TRUE(CryptExportKey(exportable, 0, PLAINTEXTKEYBLOB, 0, U8(blob), &len));
    EXPECT_EQ(Hex(blob), Hex(std::string("\x08\x02\x00\x00", 4) + Le32(c.alg) + Le32(static_cast<uint32_t>(c.bytes)) +
                             key_bytes));

    const size_t before = RsaPrivateOperationCountForTesting();
    const HCRYPTKEY back = Import(p, blob);
    EXPECT_EQ(RsaPrivateOperationCountForTesting(), before);
    bool retried = false;
    EXPECT_EQ(EncryptWithRetry(back, probe, &retried), EncryptWithRetry(exportable, probe, &retried));
    // Imported without the flag, it cannot leave again.
    EXPECT_FAILS_WITH(CryptExportKey(back, 0, PLAINTEXTKEYBLOB, 0, U8(blob), &len), NTE_BAD_KEY_STATE);
    EXPECT_FAILS_WITH(CryptExportKey(exportable, 0, PLAINTEXTKEYBLOB, 1, U8(blob), &len), NTE_BAD_FLAGS);
    EXPECT_FAILS_WITH(CryptExportKey(exportable, back, PLAINTEXTKEYBLOB, 0, U8(blob), &len), NTE_BAD_KEY);
  }

  // Imported or derived without the flag: no export. A SIMPLEBLOB import is one RSA
  // operation.
  const std::string simple = BlobFor(p, CALG_RC4, RandomBytes(16));
  std::string out(64, '\0');
  DWORD len = static_cast<DWORD>(out.size());
  const size_t before = RsaPrivateOperationCountForTesting();
  const HCRYPTKEY kept_in = Import(p, simple);
  EXPECT_EQ(RsaPrivateOperationCountForTesting(), before + 1);
  EXPECT_FAILS_WITH(CryptExportKey(kept_in, 0, PLAINTEXTKEYBLOB, 0, U8(out), &len), NTE_BAD_KEY_STATE);
  EXPECT_FAILS_WITH(CryptExportKey(DeriveFrom(p, "x", CALG_RC4, 0), 0, PLAINTEXTKEYBLOB, 0, U8(out), &len),
                    NTE_BAD_KEY_STATE);
  // A derived key made exportable leaves with the rule's bytes.
  const HCRYPTKEY derived = DeriveFrom(p, "x", CALG_RC4, CRYPT_EXPORTABLE);
  ASSERT_TRUE(CryptExportKey(derived, 0, PLAINTEXTKEYBLOB, 0, U8(out), &len));
  EXPECT_EQ(Hex(out.substr(12, len - 12)), Hex(Md5("x")));
  // The exchange pair has no plaintext form.
  HCRYPTKEY pair = 0;
  ASSERT_TRUE(CryptGetUserKey(p, AT_KEYEXCHANGE, &pair));
  KeepKey(pair);
  EXPECT_FAILS_WITH(CryptExportKey(pair, 0, PLAINTEXTKEYBLOB, 0, U8(out), &len), NTE_BAD_TYPE);
}

TEST_F(CapiTest, PlainTextKeyBlobsThatAreNotSoundAreRefused) {
  const HCRYPTPROV p = NewContainerWithKey();
  const std::string key16 = RandomBytes(16);
  auto blob = [](const std::string& head, ALG_ID alg, uint32_t length, const std::string& key) {
    return head + Le32(alg) + Le32(length) + key;
  };
  const std::string good_head("\x08\x02\x00\x00", 4);
  const struct Case {
    const char* what;
    std::string blob;
    DWORD error;
  } cases[] = {
      {"version 3", blob(std::string("\x08\x03\x00\x00", 4), CALG_RC4, 16, key16), NTE_BAD_DATA},
      {"reserved bytes set", blob(std::string("\x08\x02\x01\x00", 4), CALG_RC4, 16, key16), NTE_BAD_DATA},
      {"unknown algorithm", blob(good_head, CALG_RC2, 16, key16), NTE_BAD_ALGID},
      {"length field too long", blob(good_head, CALG_RC4, 17, key16), NTE_BAD_DATA},
      {"length field too short", blob(good_head, CALG_RC4, 15, key16), NTE_BAD_DATA},
      {"RC4 key of 4 bytes", blob(good_head, CALG_RC4, 4, key16.substr(0, 4)), NTE_BAD_DATA},
      {"3DES key of 16 bytes", blob(good_head, CALG_3DES, 16, key16), NTE_BAD_DATA},
      {"no key", blob(good_head, CALG_AES_128, 0, ""), NTE_BAD_DATA},
      {"header cut short", good_head + Le32(CALG_RC4), NTE_BAD_DATA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HCRYPTKEY k = 7;
    EXPECT_FAILS_WITH(CryptImportKey(p, U8(c.blob), static_cast<DWORD>(c.blob.size()), 0, 0, &k), c.error);
    EXPECT_EQ(k, 0u);
  }
  // A plaintext blob is not imported against an exchange key.
  HCRYPTKEY pair = 0;
  ASSERT_TRUE(CryptGetUserKey(p, AT_KEYEXCHANGE, &pair));
  KeepKey(pair);
  const std::string good = blob(good_head, CALG_RC4, 16, key16);
  HCRYPTKEY k = 0;
  EXPECT_FAILS_WITH(CryptImportKey(p, U8(good), static_cast<DWORD>(good.size()), pair, 0, &k), NTE_BAD_KEY);
}

// With CRYPT_EXPORTABLE an implicit-rejection import exports the key it made: the
// blob's own, or the substitute.
TEST_F(CapiTest, ImplicitRejectionExportsTheKeyItMade) {
  const HCRYPTPROV p = NewContainerWithKey();
  const std::string secret = RandomBytes(32);
  const std::string own = RandomBytes(16);
  const std::string sound = BlobFor(p, CALG_RC4, own);
  std::string unsound = sound;
  std::fill(unsound.begin() + 12, unsound.end(), '\0');
  for (const auto& [blob, expected] : {std::pair{sound, own}, std::pair{unsound, HmacSha256(secret, unsound).substr(0, 16)}}) {
    HCRYPTKEY k = 0;
    ASSERT_TRUE(ImportSimpleBlobImplicitRejection(p, U8(blob), static_cast<DWORD>(blob.size()), U8(secret),
                                                  static_cast<DWORD>(secret.size()), &k, CRYPT_EXPORTABLE));
    KeepKey(k);
    std::string out(64, '\0');
    DWORD len = static_cast<DWORD>(out.size());
    ASSERT_TRUE(CryptExportKey(k, 0, PLAINTEXTKEYBLOB, 0, U8(out), &len));
    EXPECT_EQ(Hex(out.substr(12, len - 12)), Hex(expected));
  }
  HCRYPTKEY k = 0;
  EXPECT_FAILS_WITH(ImportSimpleBlobImplicitRejection(p, U8(sound), static_cast<DWORD>(sound.size()), U8(secret),
                                                      static_cast<DWORD>(secret.size()), &k, CRYPT_NO_SALT),
                    NTE_BAD_FLAGS);
  // Without the flag the key stays in.
  ASSERT_TRUE(ImportSimpleBlobImplicitRejection(p, U8(sound), static_cast<DWORD>(sound.size()), U8(secret),
                                                static_cast<DWORD>(secret.size()), &k));
  KeepKey(k);
  std::string out(64, '\0');
  DWORD len = static_cast<DWORD>(out.size());
  EXPECT_FAILS_WITH(CryptExportKey(k, 0, PLAINTEXTKEYBLOB, 0, U8(out), &len), NTE_BAD_KEY_STATE);
}

// ---- cipher call contracts ----

TEST_F(CapiTest, DecryptRefusesBadPaddingAndPartialBlocks) {
  const HCRYPTPROV p = NewContainerWithKey();
  const std::string aes_key = RandomBytes(16);
  const HCRYPTKEY aes = Import(p, BlobFor(p, CALG_AES_128, aes_key));
  const std::string des_key = RandomBytes(24);
  const HCRYPTKEY des = Import(p, BlobFor(p, CALG_3DES, des_key));

  auto raw = [&](ALG_ID alg, const std::string& key, const std::string& padded) {
    return *FixtureCbc(alg, key, padded, true, false);
  };
  struct Case {
    const char* what;
    HCRYPTKEY key;
    std::string data;
  };
  const std::string text(13, 't');
  const Case cases[] = {
      {"pad byte 0", aes, raw(CALG_AES_128, aes_key, text + std::string("\x00\x00\x00", 3))},
      {"pad byte 17", aes, raw(CALG_AES_128, aes_key, text + "\x11\x11\x11")},
      {"pad bytes differ", aes, raw(CALG_AES_128, aes_key, text + "\x02\x03\x03")},
      {"AES not whole blocks", aes, std::string(15, 'x')},
      {"AES empty", aes, ""},
      {"3DES pad byte 9", des, raw(CALG_3DES, des_key, std::string(7, 't') + "\x09")},
      {"3DES not whole blocks", des, std::string(12, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string buf = c.data;
    DWORD len = static_cast<DWORD>(buf.size());
    EXPECT_FAILS_WITH(CryptDecrypt(c.key, 0, true, 0, buf.empty() ? nullptr : U8(buf), &len), NTE_BAD_DATA);
    EXPECT_EQ(len, c.data.size());
  }
  EXPECT_EQ(Decrypt(aes, raw(CALG_AES_128, aes_key, text + "\x03\x03\x03")), text);
}

TEST_F(CapiTest, EncryptReportsTheSizeItNeedsAndLeavesASmallBufferAlone) {
  const HCRYPTPROV p = NewContainerWithKey();
  const HCRYPTKEY rc4 = Import(p, BlobFor(p, CALG_RC4, RandomBytes(16)));
  const HCRYPTKEY des = Import(p, BlobFor(p, CALG_3DES, RandomBytes(24)));
  const HCRYPTKEY aes = Import(p, BlobFor(p, CALG_AES_256, RandomBytes(32)));
  struct Case {
    HCRYPTKEY key;
    DWORD len;
    DWORD needed;
  };
  const Case cases[] = {
      {rc4, 0, 0},   {rc4, 10, 10},  {des, 0, 8},    {des, 7, 8},    {des, 8, 16},
      {aes, 0, 16},  {aes, 15, 16},  {aes, 16, 32},  {aes, 17, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Format("len %u", c.len));
    DWORD len = c.len;
    ASSERT_TRUE(CryptEncrypt(c.key, 0, true, 0, nullptr, &len, 0));
    EXPECT_EQ(len, c.needed);
    if (c.needed > 0) {
      std::string buf = std::string(c.len, 'p') + std::string(64, '\0');
      const std::string before = buf;
      len = c.len;
      EXPECT_FAILS_WITH(CryptEncrypt(c.key, 0, true, 0, U8(buf), &len, c.needed - 1), ERROR_MORE_DATA);
      EXPECT_EQ(len, c.needed);
      EXPECT_EQ(buf, before);
    }
    std::string buf = std::string(c.len, 'p') + std::string(c.needed - c.len, '\0');
    len = c.len;
    ASSERT_TRUE(CryptEncrypt(c.key, 0, true, 0, U8(buf), &len, c.needed));
    EXPECT_EQ(len, c.needed);
    EXPECT_EQ(Decrypt(c.key, buf), std::string(c.len, 'p'));
  }

  std::string buf(32, 'q');
  DWORD len = 8;
  EXPECT_FAILS_WITH(CryptEncrypt(aes, 0, false, 0, U8(buf), &len, 32), NTE_BAD_FLAGS);
  EXPECT_FAILS_WITH(CryptEncrypt(aes, 0, true, 1, U8(buf), &len, 32), NTE_BAD_FLAGS);
  EXPECT_FAILS_WITH(CryptEncrypt(aes, aes, true, 0, U8(buf), &len, 32), NTE_BAD_HASH);
  EXPECT_FAILS_WITH(CryptEncrypt(aes, 0, true, 0, U8(buf), nullptr, 32), ERROR_INVALID_PARAMETER);
  EXPECT_FAILS_WITH(CryptDecrypt(aes, 0, false, 0, U8(buf), &len), NTE_BAD_FLAGS);
  HCRYPTKEY exchange = 0;
  ASSERT_TRUE(CryptGetUserKey(p, AT_KEYEXCHANGE, &exchange));
  KeepKey(exchange);
  EXPECT_FAILS_WITH(CryptEncrypt(exchange, 0, true, 0, U8(buf), &len, 32), NTE_BAD_KEY);
  EXPECT_EQ(buf, std::string(32, 'q'));
}

// ---- handles, random, threads ----

TEST_F(CapiTest, HandlesAreCheckedAndOutliveTheirProvider) {
  HCRYPTPROV p = 0;
  ASSERT_TRUE(CryptAcquireContext(&p, kContainer, nullptr, PROV_RSA_AES, CRYPT_NEWKEYSET));
  HCRYPTKEY k = 0;
  ASSERT_TRUE(CryptGenKey(p, AT_KEYEXCHANGE, 0, &k));
  HCRYPTHASH h = 0;
  ASSERT_TRUE(CryptCreateHash(p, CALG_MD5, 0, 0, &h));
  const HCRYPTKEY session = DeriveFrom(p, "outlives", CALG_3DES, 0);

  // Released with wrong flags: refused, but released all the same.
  EXPECT_FAILS_WITH(CryptReleaseContext(p, 1), NTE_BAD_FLAGS);
  EXPECT_FAILS_WITH(CryptReleaseContext(p, 0), NTE_BAD_UID);
  BYTE b[4];
  EXPECT_FAILS_WITH(CryptGenRandom(p, sizeof b, b), NTE_BAD_UID);

  std::string buf = "still works" + std::string(8, '\0');
  DWORD len = 11;
  EXPECT_TRUE(CryptEncrypt(session, 0, true, 0, U8(buf), &len, static_cast<DWORD>(buf.size())));
  EXPECT_TRUE(CryptHashData(h, b, 0, 0));

  // Handles of one kind are not taken for another.
  EXPECT_FAILS_WITH(CryptDestroyHash(k), NTE_BAD_HASH);
  EXPECT_FAILS_WITH(CryptDestroyKey(h), NTE_BAD_KEY);
  EXPECT_FAILS_WITH(CryptReleaseContext(k, 0), NTE_BAD_UID);
  EXPECT_TRUE(CryptDestroyKey(k));
  EXPECT_FAILS_WITH(CryptDestroyKey(k), NTE_BAD_KEY);
  EXPECT_TRUE(CryptDestroyHash(h));
  EXPECT_FAILS_WITH(CryptDestroyHash(h), NTE_BAD_HASH);
  EXPECT_FAILS_WITH(CryptDestroyKey(0), NTE_BAD_KEY);
  EXPECT_FAILS_WITH(CryptHashData(h, b, 1, 0), NTE_BAD_HASH);
  EXPECT_FAILS_WITH(CryptGetKeyParam(k, KP_ALGID, b, &len, 0), NTE_BAD_KEY);
  EXPECT_TRUE(CryptDestroyKey(session));
  ForgetKey(session);
}

TEST_F(CapiTest, GenRandomFillsTheBuffer) {
  const HCRYPTPROV p = Acquire(CRYPT_NEWKEYSET);
  std::string a(64, '\0');
  std::string b(64, '\0');
  ASSERT_TRUE(CryptGenRandom(p, 64, U8(a)));
  ASSERT_TRUE(CryptGenRandom(p, 64, U8(b)));
  EXPECT_NE(a, std::string(64, '\0'));
  EXPECT_NE(a, b);
  EXPECT_TRUE(CryptGenRandom(p, 0, nullptr));
  EXPECT_FAILS_WITH(CryptGenRandom(p, 4, nullptr), ERROR_INVALID_PARAMETER);
}

TEST_F(CapiTest, ThreadsShareOneProviderSafely) {
  const HCRYPTPROV p = NewContainerWithKey();
  const std::string key_bytes = RandomBytes(32);
  const std::string blob = BlobFor(p, CALG_AES_256, key_bytes);
  const std::string text = "concurrent request";
  const std::string expected = *FixtureCbc(CALG_AES_256, key_bytes, text, true);
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        HCRYPTKEY k = 0;
        if (!CryptImportKey(p, U8(blob), static_cast<DWORD>(blob.size()), 0, 0, &k)) continue;
        std::string buf = text + std::string(16, '\0');
        DWORD len = static_cast<DWORD>(text.size());
        const bool ok = CryptEncrypt(k, 0, true, 0, U8(buf), &len, static_cast<DWORD>(buf.size()));
        if (ok && buf.substr(0, len) == expected && CryptDestroyKey(k)) ++good;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(good.load(), 100);
}

}  // namespace
}  // namespace platform::capi
