/*
 * Keeps derived page keys in one process-wide list guarded by a mutex, with at most one entry per
 * path. An open asks find first; on a miss it calls derive, which runs without the lock, and
 * passes the key to remember once the store has accepted it. A cached key that no longer fits its
 * file is dropped through forget. At exit wipe empties the secrets and sets a flag that find and
 * remember check.
 */
#include "storage/sqlite/DerivedKeyCache.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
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
  // Read under the mutex by find and remember, so an open that finishes deriving after wipe cannot
  // put a key back.
  bool wiped = false;
  bool exitHandlerRegistered = false;
};

CacheState& state() {
  static CacheState* const cache = new CacheState();
  return *cache;
}


void wipeAtExit() { DerivedKeyCache::wipe(); }

bool samePassphrase(const SecureBuffer& held, std::string_view passphrase) {
  // Lengths are compared first because CRYPTO_memcmp reads the given count from both sides; its
  // time does not depend on where the bytes differ.
  return held.size == passphrase.size() &&
         (passphrase.empty() || CRYPTO_memcmp(held.data, passphrase.data(), passphrase.size()) == 0);
}

}  // namespace

// PBKDF2-HMAC-SHA512 (RFC 8018) as SQLCipher derives a page key, by OpenSSL itself: the
// derivation is the store's secret, so it is never re-implemented here.
bool DerivedKeyCache::pbkdf2Sha512(std::string_view passphrase, std::string_view salt, int iterations,
                                   SecureBuffer* key) {
  if (key == nullptr) return false;
  key->clear();
  if (iterations < 1) return false;
  unsigned char derived[kKeySize] = {};
  const int ok = PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()),
                                   reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                                   iterations, EVP_sha512(), static_cast<int>(kKeySize), derived);
  if (ok == 1) key->assign(derived, kKeySize);
  // Runs on failure too, so no copy of the key stays on the stack.
  OPENSSL_cleanse(derived, sizeof derived);
  return ok == 1;
}

bool DerivedKeyCache::derive(std::string_view passphrase, std::string_view salt, SecureBuffer* key) {
  if (key == nullptr) return false;
  key->clear();
  // Only this entry point insists on 16 bytes; pbkdf2Sha512 accepts other salt lengths.
  if (salt.size() != kSaltSize) return false;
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
    // A path has one entry, so a mismatch ends the search; a later remember for the path
    // overwrites this entry.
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
    // Stays set through resetForTests, so the handler is registered once per process.
    cache.exitHandlerRegistered = true;
    (void)std::atexit(&wipeAtExit);
  }
  Entry* slot = nullptr;
  for (Entry& entry : cache.entries) {
    if (entry.path == path) slot = &entry;
  }
  // Added after the loop, since growing the vector inside it would invalidate the loop's
  // iterators.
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
  // Entries stay listed with path and salt, only their secret buffers are emptied; entriesForTests
  // counts non-empty keys and so answers 0 afterwards.
  for (Entry& entry : cache.entries) {
    entry.passphrase.clear();
    entry.key.clear();
  }
}

#ifdef QK_TEST_HOOKS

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
