/*
 * Turns a Base32 seed and a counter into a decimal one-time code. generateOATHCode is the whole
 * path: decodeOATHKey makes the key bytes, then an OATHGenerator computes an HMAC over the
 * counter, cuts 31 bits out of it and keeps the last decimal digits. The functions with an output
 * buffer empty it before anything can fail, so a caller that gets an error code finds no stale key
 * or code in it.
 */
#include "records/OATHGenerator.h"

#include <cstdio>
#include <limits>
#include <utility>
#include <vector>

#include "core/error/ErrorCodes.h"
#include "core/util/Digest.h"

namespace qk {

namespace {

// Value of one Base32 character, -1 for a character outside the alphabet.
int base32Value(char c) noexcept {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= '2' && c <= '7') return c - '2' + 26;
    return -1;
}

// Decodes up to 8 characters as one group (missing characters are zero bits) into 5 bytes.
bool decodeGroup(std::string_view group, unsigned char* bytes) noexcept {
    // Eight characters of 5 bits make 40 bits, exactly 5 bytes, with the first character highest.
    // "MY" is 12 and 24, so with six zero characters behind it the bytes are 66 00 00 00 00 in
    // hex.
    uint64_t bits = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        int value = 0;
        if (i < group.size()) {
            value = base32Value(group[i]);
            if (value < 0) return false;
        }
        bits = (bits << 5) | static_cast<uint64_t>(value);
    }
    for (int i = 4; i >= 0; --i) {
        bytes[i] = static_cast<unsigned char>(bits & 0xFF);
        bits >>= 8;
    }
    secureWipe(&bits, sizeof bits);
    return true;
}

bool findDigest(const std::string& name, DigestType* type) {
    if (name == "SHA1") {
        *type = DigestType::SHA1;
    } else if (name == "SHA256") {
        *type = DigestType::SHA256;
    } else if (name == "SHA512") {
        *type = DigestType::SHA512;
    } else if (name == "MD5") {
        *type = DigestType::MD5;
    } else {
        return false;
    }
    return true;
}

// Indexed by the number of digits, so it needs an entry for every value from 0 to kMaxDigits;
// raising that limit means extending the table.
constexpr uint32_t kPowersOfTen[] = {1,      10,      100,      1000,     10000,
                                     100000, 1000000, 10000000, 100000000};
constexpr uint32_t kMaxDigits = 8;

// Wipes a byte list that held a secret before it goes.
struct WipedBytes {
    std::vector<uint8_t> bytes;
    ~WipedBytes() { secureWipe(bytes.data(), bytes.size()); }
};

}  // namespace

int base32Decode(std::string_view text, SecureBuffer& out) {
    out.clear();
    const uint64_t n = text.size();
    if (n == 0) return 0;
    // For 10 characters this is 10 bytes: the full group goes to offset 0 and the partial one to
    // size - 5 = 5, directly behind it.
    SecureBuffer decoded(n / 8 * 5 + 5);
    const uint64_t fullGroups = n / 8;
    for (uint64_t g = 0; g < fullGroups; ++g) {
        if (!decodeGroup(text.substr(g * 8, 8), decoded.data + g * 5)) return ZT_EINVAL;
    }
    if (n % 8 != 0 && !decodeGroup(text.substr(fullGroups * 8), decoded.data + decoded.size - 5)) {
        return ZT_EINVAL;
    }
    out = std::move(decoded);
    return 0;
}

uint64_t oathKeyLength(uint64_t base32Length) noexcept {
    // n * 5 / 8 without the product overflowing for any n.
    return base32Length / 8 * 5 + base32Length % 8 * 5 / 8;
}

int decodeOATHKey(std::string_view seed, SecureBuffer& key) {
    key.clear();
    SecureBuffer decoded;
    const int rc = base32Decode(seed, decoded);
    if (rc != 0) return rc;
    const uint64_t keyLength = oathKeyLength(seed.size());
    // One character carries 5 bits and no whole byte, so it ends here just as an empty seed does,
    // although base32Decode accepts both.
    if (keyLength == 0) return ZT_EINVAL;
    key.assign(decoded.data, keyLength);
    return 0;
}

OATHGenerator::OATHGenerator(std::string algorithm, const void* key, uint64_t keyLength,
                             uint32_t digits)
    : algorithm_(std::move(algorithm)), key_(key, keyLength), digits_(digits) {}

int OATHGenerator::generate(uint64_t counter, SecureBuffer& out) const {
    out.clear();
    DigestType type{};
    if (!findDigest(algorithm_, &type)) return ZT_EINVAL;
    if (digits_ < 1 || digits_ > kMaxDigits) return ZT_EINVAL;
    if (key_.empty() || key_.size > std::numeric_limits<uint32_t>::max()) return ZT_EINVAL;

    unsigned char message[8];
    // The HMAC input is the counter as 8 bytes, highest byte first: counter 258 gives six zero
    // bytes, then 01 02.
    for (int i = 7; i >= 0; --i) {
        message[i] = static_cast<unsigned char>(counter & 0xFF);
        counter >>= 8;
    }
    WipedBytes mac;
    const int rc = computeHmac(type, key_.data, static_cast<uint32_t>(key_.size), message,
                               sizeof message, mac.bytes);
    if (rc != 0) return rc;
    if (mac.bytes.empty()) return ZT_EINVAL;

    // Dynamic truncation. The offset can reach 15, so the four bytes read from it would run past
    // a digest shorter than 19 bytes (MD5's 16): such a counter has no code.
    const std::size_t offset = mac.bytes.back() & 0x0F;
    if (offset + 4 > mac.bytes.size()) return ZT_EINVAL;
    // The top bit is masked off, which leaves a 31-bit number. Bytes 9A 01 02 03 give 1A010203 in
    // hex, 436273667 in decimal; with 6 digits the code is 273667.
    uint32_t value = (static_cast<uint32_t>(mac.bytes[offset] & 0x7F) << 24) |
                     (static_cast<uint32_t>(mac.bytes[offset + 1]) << 16) |
                     (static_cast<uint32_t>(mac.bytes[offset + 2]) << 8) |
                     static_cast<uint32_t>(mac.bytes[offset + 3]);
    value %= kPowersOfTen[digits_];

    char text[16];
    // Padding restores the leading zeros that the remainder lost: 42 with 6 digits prints as
    // 000042. At most 8 characters and the terminator go into the 16-byte buffer.
    const int written = std::snprintf(text, sizeof text, "%0*u", static_cast<int>(digits_), value);
    secureWipe(&value, sizeof value);
    if (written <= 0) {
        secureWipe(text, sizeof text);
        return ZT_EINVAL;
    }
    out.assign(text, static_cast<uint64_t>(written));
    secureWipe(text, sizeof text);
    return 0;
}

int generateOATHCode(std::string_view seed, int64_t digits, uint64_t counter, SecureBuffer& out) {
    out.clear();
    // generate checks the range again, but only after the cast below: 4294967302 would become 6
    // there and pass.
    if (digits < 1 || digits > static_cast<int64_t>(kMaxDigits)) return ZT_EINVAL;
    SecureBuffer key;
    const int rc = decodeOATHKey(seed, key);
    if (rc != 0) return rc;
    const OATHGenerator generator("SHA1", key.data, key.size, static_cast<uint32_t>(digits));
    return generator.generate(counter, out);
}

}  // namespace qk
