#pragma once

// OATH one-time codes: HOTP (RFC 4226) over a counter, which TOTP (RFC 6238) feeds with the
// number of time steps. Seeds come as RFC 4648 Base32 text; every byte of a decoded seed lives
// in a SecureBuffer and is wiped before it is released.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/util/SecureBuffer.h"

namespace qk {

// Decodes RFC 4648 Base32 text (upper-case letters and the digits 2 to 7, no padding) into
// (n / 8) * 5 + 5 bytes for a text of n characters: each full group of 8 characters gives 5
// bytes, a last partial group is completed with zero bits and fills the last 5 bytes, and after
// a text whose length is a multiple of 8 the last 5 bytes stay zero. Only the first
// oathKeyLength(n) bytes are the key. An empty text gives an empty output (0); any other
// character (lower case, '=', blanks) empties the output and returns ZT_EINVAL.
int base32Decode(std::string_view text, SecureBuffer& out);

// The number of whole key bytes that n Base32 characters carry: floor(n * 5 / 8). The bits of a
// partial last character group beyond it are not part of the key.
uint64_t oathKeyLength(uint64_t base32Length) noexcept;

// Decodes a seed into the HMAC key it stands for: the first oathKeyLength(n) bytes of
// base32Decode's output. ZT_EINVAL, with an empty key, for an invalid text or a seed that
// carries no whole byte (an HMAC under an empty key is public).
int decodeOATHKey(std::string_view seed, SecureBuffer& key);

// One code computation: an HMAC algorithm, the key and the number of digits.
class OATHGenerator {
public:
    // `algorithm` is "SHA1", "SHA256", "SHA512" or "MD5"; the key bytes are copied.
    OATHGenerator(std::string algorithm, const void* key, uint64_t keyLength, uint32_t digits);

    uint32_t digits() const noexcept { return digits_; }

    // The code of `counter` as `digits` decimal characters with leading zeros. `out` is wiped and
    // emptied first. 0; ZT_EINVAL for an unknown algorithm, digits outside 1..8, an empty key or
    // a key longer than the HMAC accepts; an HMAC failure's own code.
    int generate(uint64_t counter, SecureBuffer& out) const;

private:
    std::string algorithm_;
    SecureBuffer key_;
    uint32_t digits_;
};

// The SHA-1 code of one counter for a Base32 seed. `out` is wiped and emptied first. `digits` is
// checked as given, before it is narrowed for the generator: outside 1..8 is ZT_EINVAL, as are
// an invalid or empty seed (see decodeOATHKey). Otherwise generate's result.
int generateOATHCode(std::string_view seed, int64_t digits, uint64_t counter, SecureBuffer& out);

}  // namespace qk
