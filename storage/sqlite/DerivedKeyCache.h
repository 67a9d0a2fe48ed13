#pragma once

// The page keys of the encrypted stores, derived once per store file and process.
//
// SQLCipher derives a store's page key from the passphrase and the file's salt (its first 16
// bytes) with PBKDF2-HMAC-SHA512 at every keyed open, which costs far more than the open itself.
// The stores keep SQLCipher's default cipher settings apart from the iteration count, so the key
// can be derived here once and handed to SQLCipher as a raw key with its salt on later opens.
//
// An entry is found only for the same path, the same salt (a store re-created or re-keyed under
// the same path has a new one) and the same passphrase: an open with another passphrase never
// takes a cached key. Passphrases and keys live in wiped memory and never leave the process.
// At exit every entry is wiped and the cache refuses new ones; the cache itself is never
// destroyed, since a detached worker may still open a store while the process goes away.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/util/SecureBuffer.h"

namespace qk {

class DerivedKeyCache {
 public:
  static constexpr size_t kSaltSize = 16;
  static constexpr size_t kKeySize = 32;

  // PBKDF2-HMAC-SHA512 of the passphrase and salt with the stores' iteration count into `key`
  // (kKeySize bytes). False when the salt has the wrong size or the digest fails.
  static bool derive(std::string_view passphrase, std::string_view salt, SecureBuffer* key);
  // PBKDF2-HMAC-SHA512 of any passphrase, salt and iteration count, kKeySize bytes into `key`:
  // the same bytes as OpenSSL's PKCS5_PBKDF2_HMAC, without its per-iteration context copies.
  static bool pbkdf2Sha512(std::string_view passphrase, std::string_view salt, int iterations, SecureBuffer* key);

  // The cached key of `path` for this salt and passphrase into `key`; false (and `key` left
  // empty) when there is none.
  static bool find(const std::string& path, std::string_view salt, std::string_view passphrase, SecureBuffer* key);
  // Remembers the key of `path`, replacing whatever the path had. Ignored once wiped.
  static void remember(const std::string& path, std::string_view salt, std::string_view passphrase,
                       const SecureBuffer& key);
  // Drops the entry of `path`, if any.
  static void forget(const std::string& path);

  // Wipes every entry; from then on nothing is found or remembered. Run at exit.
  static void wipe() noexcept;

#ifdef QK_TEST_HOOKS
  // Entries held now.
  static size_t entriesForTests();
  // Empties the cache and lets it remember again, as in a fresh process.
  static void resetForTests();
#endif
};

}  // namespace qk
