#include "core/util/Digest.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>

#include "core/error/ErrorCodes.h"
#include "core/util/StringUtils.h"

namespace qk {

namespace {

// Answer of the HMAC functions for a digest type they do not know: a plain 22, which callers
// compare against as such.
constexpr int kHmacUnknownType = 22;

struct Algorithm {
  const EVP_MD* md;
  const char* name;  // digest name for the HMAC provider
  size_t size;
};

bool findAlgorithm(DigestType type, Algorithm* algorithm) {
  switch (type) {
    case DigestType::MD5:
      *algorithm = {EVP_md5(), "MD5", 16};
      return true;
    case DigestType::SHA1:
      *algorithm = {EVP_sha1(), "SHA1", 20};
      return true;
    case DigestType::SHA256:
      *algorithm = {EVP_sha256(), "SHA256", 32};
      return true;
    case DigestType::SHA512:
      *algorithm = {EVP_sha512(), "SHA512", 64};
      return true;
  }
  return false;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct MacFree {
  void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};

// Digest into `out`; 0, ZT_EINVAL or ZT_HASH_FAIL (out cleared on failure).
int digestInto(const Algorithm& algorithm, const void* data, uint64_t length,
               std::vector<uint8_t>& out) {
  // A null pointer with bytes to read would be dereferenced by the digest.
  if (data == nullptr && length != 0) {
    out.clear();
    return ZT_EINVAL;
  }
  out.resize(64);  // the largest digest of the table
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  unsigned int digestLength = 0;
  const bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx.get(), algorithm.md, nullptr) == 1 &&
                  EVP_DigestUpdate(ctx.get(), data, static_cast<size_t>(length)) == 1 &&
                  EVP_DigestFinal_ex(ctx.get(), out.data(), &digestLength) == 1;
  if (!ok) {
    out.clear();
    return ZT_HASH_FAIL;
  }
  out.resize(digestLength);
  return 0;
}

// HMAC into `out`; 0, ZT_EINVAL or ZT_HASH_FAIL (out cleared on failure).
int hmacInto(const Algorithm& algorithm, const void* key, uint32_t keyLength, const void* data,
             uint64_t length, std::vector<uint8_t>& out) {
  if (data == nullptr && length != 0) {
    out.clear();
    return ZT_EINVAL;
  }
  out.resize(algorithm.size);
  // A missing key is a failed HMAC, not an empty key (an empty key is a valid pointer with
  // length 0).
  bool ok = key != nullptr;
  size_t macLength = 0;
  if (ok) {
    std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr));
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
                                         const_cast<char*>(algorithm.name), 0),
        OSSL_PARAM_construct_end()};
    ok = ctx != nullptr &&
         EVP_MAC_init(ctx.get(), static_cast<const unsigned char*>(key), keyLength, params) ==
             1 &&
         EVP_MAC_update(ctx.get(), static_cast<const unsigned char*>(data),
                        static_cast<size_t>(length)) == 1 &&
         EVP_MAC_final(ctx.get(), out.data(), &macLength, out.size()) == 1;
  }
  if (!ok) {
    out.clear();
    return ZT_HASH_FAIL;
  }
  out.resize(macLength);
  return 0;
}

}  // namespace

int computeDigest(DigestType type, const void* data, uint64_t length, std::vector<uint8_t>& out) {
  Algorithm algorithm{};
  if (!findAlgorithm(type, &algorithm)) return ZT_HASH_DIGEST_NOT_SUPPORTED;
  return digestInto(algorithm, data, length, out);
}

int computeDigestHex(DigestType type, const void* data, uint64_t length, std::string* out) {
  Algorithm algorithm{};
  if (!findAlgorithm(type, &algorithm)) return ZT_HASH_DIGEST_NOT_SUPPORTED;
  std::vector<uint8_t> digest;
  const int rc = digestInto(algorithm, data, length, digest);
  if (rc != 0) return rc;
  return bytesToHex(digest, out);
}

int computeHmac(DigestType type, const void* key, uint32_t keyLength, const void* data,
                uint64_t length, std::vector<uint8_t>& out) {
  Algorithm algorithm{};
  if (!findAlgorithm(type, &algorithm)) return kHmacUnknownType;
  return hmacInto(algorithm, key, keyLength, data, length, out);
}

int computeHmacHex(DigestType type, const void* key, uint32_t keyLength, const void* data,
                   uint64_t length, std::string* out) {
  Algorithm algorithm{};
  if (!findAlgorithm(type, &algorithm)) return kHmacUnknownType;
  std::vector<uint8_t> mac;
  const int rc = hmacInto(algorithm, key, keyLength, data, length, mac);
  if (rc != 0) return rc;
  return bytesToHex(mac, out);
}

}  // namespace qk
