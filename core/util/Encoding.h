#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "core/util/SecureBuffer.h"

namespace qk {

// Base64 with the RFC 4648 alphabet and '=' padding. Decoding also reads the URL-safe alphabet
// ('-' and '_' for '+' and '/'), takes the leading run of characters of either, and stops at the
// first other byte ('=', white space, ...): the rest of the text is ignored, and a lone last
// character adds nothing.

// Writes the encoding of `count` bytes and a zero byte into `out`, which must hold
// 4 * ((count + 2) / 3) + 1 characters; returns the characters written including the zero.
int base64EncodeRaw(char* out, const unsigned char* bytes, int count);
// Decodes the zero-terminated `text` into `out`, which must hold ((n + 3) / 4) * 3 + 1 bytes
// for n leading alphabet characters, and adds a zero byte; returns the decoded byte count.
int base64DecodeRaw(unsigned char* out, const char* text);

// Base64 text of `count` bytes. 0, or ZT_EINVAL for a null pointer, a null output or a negative
// count, or ZT_EOUTOFRANGE for a count whose text would not fit an int; the output is empty
// after any failure.
int base64Encode(const void* bytes, int count, std::string* out);
// The same over a vector's bytes; a vector that never held storage is ZT_EINVAL.
int base64EncodeVector(const std::vector<uint8_t>& bytes, std::string* out);
// Base64 text of a secret, itself a secret (readable as a C string); empty for an empty input.
SecureBuffer base64EncodeSecure(const SecureBuffer& bytes);
// The bytes of a base64 secret; empty for an empty input.
SecureBuffer base64DecodeToSecureBuffer(const SecureBuffer& text);
// The bytes of a base64 text. 0, or ZT_EINVAL for an empty text or a null output, or
// ZT_EOUTOFRANGE for a text too long to decode.
int base64DecodeToVector(const std::string& text, std::vector<uint8_t>* out);
// URL-safe form: '+' to '-', '/' to '_', cut before the first '='.
std::string base64ToBase64Url(const std::string& text);

// The current UTC time as the request-date text, e.g. "Tue, 05 Mar 2024 7:04:09.015 GMT"
// (hour without a leading zero, milliseconds). 0, or 1024 + errno when the clock or the
// conversion fails, or ZT_EOUTOFRANGE for a broken-down time outside the name tables; the
// output is empty after any failure.
int httpDate(std::string* out);

#ifdef QK_TEST_HOOKS
namespace test_hooks {
// Replaces the clock that httpDate reads (same contract as clock_gettime); nullptr restores
// the real clock.
using ClockFunction = int (*)(clockid_t, struct timespec*);
void setHttpDateClock(ClockFunction clock);
}  // namespace test_hooks
#endif

}  // namespace qk
