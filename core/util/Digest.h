#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qk {

// Digest algorithms by their stored number.
enum class DigestType : int {
  MD5 = 0,     // 16 bytes
  SHA1 = 1,    // 20 bytes
  SHA256 = 2,  // 32 bytes
  SHA512 = 3,  // 64 bytes
};

// Digest of `length` bytes at `data`. 0; ZT_HASH_DIGEST_NOT_SUPPORTED for another type (the
// output is untouched); ZT_HASH_FAIL when the digest fails and ZT_EINVAL for null data with a
// non-zero length (the output is then empty).
int computeDigest(DigestType type, const void* data, uint64_t length, std::vector<uint8_t>& out);
// The digest as lower-case hexadecimal. A failed digest leaves the output untouched; a null
// output is ZT_EINVAL (after the digest has been computed).
int computeDigestHex(DigestType type, const void* data, uint64_t length, std::string* out);

// HMAC of `length` bytes at `data` with `keyLength` key bytes. 0; the bare number 22 for
// another type (the output is untouched); ZT_HASH_FAIL when the HMAC fails or the key pointer
// is null, and ZT_EINVAL for null data with a non-zero length (the output is then empty).
int computeHmac(DigestType type, const void* key, uint32_t keyLength, const void* data,
                uint64_t length, std::vector<uint8_t>& out);
// The HMAC as lower-case hexadecimal; failures as for computeDigestHex, another type is 22.
int computeHmacHex(DigestType type, const void* key, uint32_t keyLength, const void* data,
                   uint64_t length, std::string* out);

}  // namespace qk
