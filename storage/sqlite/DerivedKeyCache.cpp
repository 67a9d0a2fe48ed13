#include "storage/sqlite/DerivedKeyCache.h"

// The derivation runs SHA-512's block function directly: OpenSSL 3 marks that interface
// deprecated in favour of EVP, whose per-call context copies cost more than the hashing here.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>

#include <atomic>
#include <memory>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "storage/sqlite/SqliteDetail.h"

namespace qk {

namespace {

struct Entry {
  std::string path;
  std::string salt;
  SecureBuffer passphrase;
  SecureBuffer key;
};

// Never destroyed: a detached worker may open a store while static objects are torn down.
struct CacheState {
  std::mutex mutex;
  std::vector<Entry> entries;
  bool wiped = false;
  bool exitHandlerRegistered = false;
};

CacheState& state() {
  static CacheState* const cache = new CacheState();
  return *cache;
}

std::atomic<uint64_t> derivations{0};

void wipeAtExit() { DerivedKeyCache::wipe(); }

bool samePassphrase(const SecureBuffer& held, std::string_view passphrase) {
  return held.size == passphrase.size() &&
         (passphrase.empty() || CRYPTO_memcmp(held.data, passphrase.data(), passphrase.size()) == 0);
}

}  // namespace

namespace {

void putBigEndian64(unsigned char* at, uint64_t value) {
  for (int i = 7; i >= 0; --i) {
    at[i] = static_cast<unsigned char>(value & 0xff);
    value >>= 8;
  }
}

// Wipes the hash states and blocks of one derivation on every way out.
struct DerivationState {
  SHA512_CTX inner{};
  SHA512_CTX outer{};
  SHA512_CTX work{};
  unsigned char key[SHA512_CBLOCK] = {};
  unsigned char pad[SHA512_CBLOCK] = {};
  unsigned char block[SHA512_CBLOCK] = {};
  unsigned char u[SHA512_DIGEST_LENGTH] = {};
  unsigned char t[SHA512_DIGEST_LENGTH] = {};
  DerivationState() = default;
  DerivationState(const DerivationState&) = delete;
  DerivationState& operator=(const DerivationState&) = delete;
  ~DerivationState() { OPENSSL_cleanse(this, sizeof *this); }
};

}  // namespace

// PBKDF2-HMAC-SHA512 (RFC 8018), first block only (kKeySize is below the digest size). The HMAC's
// inner and outer states after the padded key are computed once; every further iteration is
// then exactly two block computations on a 64-byte message, padded by hand.
bool DerivedKeyCache::pbkdf2Sha512(std::string_view passphrase, std::string_view salt, int iterations,
                                   SecureBuffer* key) {
  if (key == nullptr) return false;
  key->clear();
  if (iterations < 1) return false;
  auto state = std::make_unique<DerivationState>();
  DerivationState& d = *state;
  if (passphrase.size() > SHA512_CBLOCK) {
    if (SHA512(reinterpret_cast<const unsigned char*>(passphrase.data()), passphrase.size(), d.key) == nullptr) {
      return false;
    }
  } else if (!passphrase.empty()) {
    std::memcpy(d.key, passphrase.data(), passphrase.size());
  }
  for (size_t i = 0; i < SHA512_CBLOCK; ++i) d.pad[i] = static_cast<unsigned char>(d.key[i] ^ 0x36);
  if (SHA512_Init(&d.inner) != 1 || SHA512_Update(&d.inner, d.pad, SHA512_CBLOCK) != 1) return false;
  for (size_t i = 0; i < SHA512_CBLOCK; ++i) d.pad[i] = static_cast<unsigned char>(d.key[i] ^ 0x5c);
  if (SHA512_Init(&d.outer) != 1 || SHA512_Update(&d.outer, d.pad, SHA512_CBLOCK) != 1) return false;

  // U1 = HMAC(passphrase, salt || INT(1)).
  static constexpr unsigned char blockIndex[4] = {0, 0, 0, 1};
  d.work = d.inner;
  if (SHA512_Update(&d.work, salt.data(), salt.size()) != 1 || SHA512_Update(&d.work, blockIndex, 4) != 1 ||
      SHA512_Final(d.u, &d.work) != 1) {
    return false;
  }
  d.work = d.outer;
  if (SHA512_Update(&d.work, d.u, sizeof d.u) != 1 || SHA512_Final(d.u, &d.work) != 1) return false;
  std::memcpy(d.t, d.u, sizeof d.t);

  // Un = HMAC(passphrase, Un-1): a 64-byte message after one 128-byte block, as one padded block.
  std::memset(d.block, 0, sizeof d.block);
  d.block[SHA512_DIGEST_LENGTH] = 0x80;
  putBigEndian64(d.block + SHA512_CBLOCK - 8, (SHA512_CBLOCK + SHA512_DIGEST_LENGTH) * 8);
  for (int n = 1; n < iterations; ++n) {
    d.work = d.inner;
    std::memcpy(d.block, d.u, sizeof d.u);
    SHA512_Transform(&d.work, d.block);
    for (int w = 0; w < 8; ++w) putBigEndian64(d.block + 8 * w, d.work.h[w]);
    d.work = d.outer;
    SHA512_Transform(&d.work, d.block);
    for (int w = 0; w < 8; ++w) putBigEndian64(d.u + 8 * w, d.work.h[w]);
    for (size_t j = 0; j < sizeof d.t; ++j) d.t[j] ^= d.u[j];
  }
  key->assign(d.t, kKeySize);
  return true;
}

bool DerivedKeyCache::derive(std::string_view passphrase, std::string_view salt, SecureBuffer* key) {
  if (key == nullptr) return false;
  key->clear();
  if (salt.size() != kSaltSize) return false;
  derivations.fetch_add(1, std::memory_order_relaxed);
  return pbkdf2Sha512(passphrase, salt, sqlite_detail::kdfIterCount, key);
}

bool DerivedKeyCache::find(const std::string& path, std::string_view salt, std::string_view passphrase,
                           SecureBuffer* key) {
  if (key == nullptr) return false;
  key->clear();
  CacheState& cache = state();
  const std::lock_guard<std::mutex> guard(cache.mutex);
  if (cache.wiped) return false;
  for (const Entry& entry : cache.entries) {
    if (entry.path != path) continue;
    if (entry.salt != salt || !samePassphrase(entry.passphrase, passphrase) || entry.key.size != kKeySize) {
      return false;
    }
    key->assign(entry.key.data, entry.key.size);
    return true;
  }
  return false;
}

void DerivedKeyCache::remember(const std::string& path, std::string_view salt, std::string_view passphrase,
                               const SecureBuffer& key) {
  if (salt.size() != kSaltSize || key.size != kKeySize) return;
  CacheState& cache = state();
  const std::lock_guard<std::mutex> guard(cache.mutex);
  if (cache.wiped) return;
  if (!cache.exitHandlerRegistered) {
    cache.exitHandlerRegistered = true;
    (void)std::atexit(&wipeAtExit);
  }
  Entry* slot = nullptr;
  for (Entry& entry : cache.entries) {
    if (entry.path == path) slot = &entry;
  }
  if (slot == nullptr) slot = &cache.entries.emplace_back();
  slot->path = path;
  slot->salt.assign(salt);
  slot->passphrase.assign(passphrase);
  slot->key.assign(key.data, key.size);
}

void DerivedKeyCache::forget(const std::string& path) {
  CacheState& cache = state();
  const std::lock_guard<std::mutex> guard(cache.mutex);
  std::erase_if(cache.entries, [&](const Entry& entry) { return entry.path == path; });
}

void DerivedKeyCache::wipe() noexcept {
  CacheState& cache = state();
  const std::lock_guard<std::mutex> guard(cache.mutex);
  cache.wiped = true;
  for (Entry& entry : cache.entries) {
    entry.passphrase.clear();
    entry.key.clear();
  }
}

#ifdef QK_TEST_HOOKS
uint64_t DerivedKeyCache::derivationsForTests() { return derivations.load(); }

size_t DerivedKeyCache::entriesForTests() {
  CacheState& cache = state();
  const std::lock_guard<std::mutex> guard(cache.mutex);
  size_t held = 0;
  for (const Entry& entry : cache.entries) held += entry.key.empty() ? 0 : 1;
  return held;
}

void DerivedKeyCache::resetForTests() {
  CacheState& cache = state();
  const std::lock_guard<std::mutex> guard(cache.mutex);
  cache.entries.clear();
  cache.wiped = false;
}
#endif

}  // namespace qk
