#include "records/OATHGenerator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error/ErrorCodes.h"

namespace {

using qk::SecureBuffer;

// RFC 4226's seed "12345678901234567890" in Base32.
const std::string kRfcSeed = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

std::string code(std::string_view seed, int64_t digits, uint64_t counter) {
    SecureBuffer out;
    const int rc = qk::generateOATHCode(seed, digits, counter, out);
    EXPECT_EQ(rc, 0) << "seed " << seed << " counter " << counter;
    return std::string(out.view());
}

std::string hex(const SecureBuffer& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (uint64_t i = 0; i < bytes.size; ++i) {
        text += digits[bytes.data[i] >> 4];
        text += digits[bytes.data[i] & 15];
    }
    return text;
}

TEST(OATHCode, Rfc4226CountersZeroToNine) {
    const char* expected[] = {"755224", "287082", "359152", "969429", "338314",
                              "254676", "287922", "162583", "399871", "520489"};
    for (uint64_t c = 0; c < 10; ++c) EXPECT_EQ(code(kRfcSeed, 6, c), expected[c]) << c;
}

// RFC 6238's SHA-1 table: 8 digits, 30-second steps. 1111111109 keeps its leading zero.
TEST(OATHCode, Rfc6238Sha1EightDigitVectors) {
    const struct {
        uint64_t time;
        const char* code;
    } rows[] = {{59, "94287082"},         {1111111109, "07081804"}, {1111111111, "14050471"},
                {1234567890, "89005924"}, {2000000000, "69279037"}, {20000000000, "65353130"}};
    for (const auto& row : rows) EXPECT_EQ(code(kRfcSeed, 8, row.time / 30), row.code) << row.time;
}

// Every length from 1 to 8 is the tail of the same truncated value, zero-padded on the left.
TEST(OATHCode, ShorterLengthsAreTheTailOfTheValue) {
    const std::string eight = code(kRfcSeed, 8, 1111111109 / 30);
    for (int64_t d = 1; d <= 8; ++d) {
        EXPECT_EQ(code(kRfcSeed, d, 1111111109 / 30), eight.substr(8 - static_cast<std::size_t>(d)));
    }
}

// Seeds whose decoded bytes plus padding would exceed SHA-1's 64-byte block must still give the
// codes of their own bytes (values from Python's hmac module over the raw seed bytes).
TEST(OATHCode, LongSeedsMatchAnHmacOverTheirOwnBytes) {
    const std::string seed64 =
        "BMYFK6U7YTUQ4M2YPWRMP3ARGZNYBJOK54KDSXUDVDG7EFZ4MGDKXUHVDI7WJCNO2P4B2QTHRSY5N6ZAIVVI7NGZ7YRU"
        "Q3MSW7OACJQ";
    EXPECT_EQ(code(seed64, 6, 0), "270163");
    EXPECT_EQ(code(seed64, 6, 1), "985760");
    EXPECT_EQ(code(seed64, 6, 2), "423653");
    EXPECT_EQ(code(seed64, 6, 1000000), "191593");
    EXPECT_EQ(code(seed64, 8, UINT64_MAX), "79215531");
    const std::string seed60 = seed64.substr(0, 96);
    EXPECT_EQ(code(seed60, 6, 0), "521232");
    EXPECT_EQ(code(seed60, 6, 7), "764786");
}

// Bits of a partial last group beyond the last whole byte are not key bits.
TEST(OATHCode, LeftoverBitsOfTheLastCharacterDoNotCount) {
    EXPECT_EQ(code("MFRGGZB", 6, 0), "402378");  // HMAC key "abcd"
    EXPECT_EQ(code("MFRGGZA", 6, 0), "402378");
    EXPECT_EQ(code("MFRGGZB", 6, 1), "163010");
}

TEST(OATHCode, RefusedArguments) {
    const struct {
        const char* label;
        std::string seed;
        int64_t digits;
    } rows[] = {
        {"length 0", kRfcSeed, 0},
        {"length 9", kRfcSeed, 9},
        {"negative length", kRfcSeed, -6},
        {"length 2^32 + 6", kRfcSeed, (int64_t{1} << 32) + 6},
        {"empty seed", "", 6},
        {"one character", "G", 6},
        {"lower case", "gezdgnbvgy3tqojq", 6},
        {"padding", "MFRGGZA=", 6},
        {"blank", "GEZD GNBV", 6},
    };
    for (const auto& row : rows) {
        SecureBuffer out("stale");
        EXPECT_EQ(qk::generateOATHCode(row.seed, row.digits, 1, out), qk::ZT_EINVAL) << row.label;
        EXPECT_TRUE(out.empty()) << row.label;
    }
    // Two characters carry one whole byte: the smallest key accepted.
    SecureBuffer out;
    EXPECT_EQ(qk::generateOATHCode("ME", 6, 0, out), 0);
    EXPECT_EQ(out.size, 6u);
}

TEST(Base32Decode, Table) {
    const struct {
        const char* text;
        int rc;
        const char* hex;  // every output byte, the trailing zeros included
    } rows[] = {
        {"", 0, ""},
        // 32 characters: the 20 seed bytes and 5 zero bytes.
        {"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ",
         0, "31323334353637383930313233343536373839300000000000"},
        {"MFRGG", 0, "6162630000"},                   // 3 whole bytes and a partial group
        {"MFRGGZDF", 0, "6162636465" "0000000000"},  // one full group
        {"MFRGGZB", 0, "6162636420"},                // the leftover bits stay in the output
        {"AAAAAAAA7", 0, "0000000000" "f800000000"},
        {"mfrggzdf", qk::ZT_EINVAL, ""},
        {"MFRGGZD=", qk::ZT_EINVAL, ""},
        {"MFRGG ZD", qk::ZT_EINVAL, ""},
        {"MFRGGZDF1", qk::ZT_EINVAL, ""},  // '1' in the last partial group
        {"MFRG8ZDF", qk::ZT_EINVAL, ""},
    };
    for (const auto& row : rows) {
        SecureBuffer out("stale");
        EXPECT_EQ(qk::base32Decode(row.text, out), row.rc) << row.text;
        EXPECT_EQ(hex(out), row.hex) << row.text;
    }
    EXPECT_EQ(qk::oathKeyLength(32), 20u);
    EXPECT_EQ(qk::oathKeyLength(7), 4u);
    EXPECT_EQ(qk::oathKeyLength(1), 0u);
    EXPECT_EQ(qk::oathKeyLength(UINT64_MAX), UINT64_MAX / 8 * 5 + 4);
}

TEST(OATHGenerator, DigestsByName) {
    const std::string key = "12345678901234567890";
    const struct {
        const char* algorithm;
        uint64_t counter;
        int rc;
        const char* code;
    } rows[] = {
        {"SHA1", 0, 0, "755224"},
        {"SHA256", 0, 0, "875740"},
        {"SHA512", 1, 0, "342147"},
        {"MD5", 1, 0, "532013"},
        // MD5's 16 bytes with a truncation offset of 15 (counter 0) cannot give four bytes.
        {"MD5", 0, qk::ZT_EINVAL, ""},
        {"sha1", 0, qk::ZT_EINVAL, ""},
        {"SHA3", 0, qk::ZT_EINVAL, ""},
    };
    for (const auto& row : rows) {
        const qk::OATHGenerator generator(row.algorithm, key.data(), key.size(), 6);
        EXPECT_EQ(generator.digits(), 6u);
        SecureBuffer out("stale");
        EXPECT_EQ(generator.generate(row.counter, out), row.rc) << row.algorithm;
        EXPECT_EQ(std::string(out.view()), row.code) << row.algorithm;
    }
    SecureBuffer out;
    EXPECT_EQ(qk::OATHGenerator("SHA1", key.data(), 0, 6).generate(0, out), qk::ZT_EINVAL);
    EXPECT_EQ(qk::OATHGenerator("SHA1", key.data(), key.size(), 0).generate(0, out), qk::ZT_EINVAL);
    EXPECT_EQ(qk::OATHGenerator("SHA1", key.data(), key.size(), 9).generate(0, out), qk::ZT_EINVAL);
}

// The decoded seed (25 bytes) and the key handed to the generator (20 bytes, once for the
// decode's copy and once for the generator's own) pass through wiped buffers only.
std::vector<uint64_t> releasedSizes;
bool everyReleasedByteWasZero = true;

void recordRelease(const unsigned char* data, uint64_t size) {
    releasedSizes.push_back(size);
    for (uint64_t i = 0; i <= size; ++i) everyReleasedByteWasZero &= data[i] == 0;
}

TEST(OATHCode, DecodedKeyIsReleasedWiped) {
    qk::test_hooks::setSecureBufferReleaseObserver(recordRelease);
    {
        SecureBuffer out;
        EXPECT_EQ(qk::generateOATHCode(kRfcSeed, 6, 0, out), 0);
    }
    qk::test_hooks::setSecureBufferReleaseObserver(nullptr);
    EXPECT_TRUE(everyReleasedByteWasZero);
    EXPECT_EQ(std::count(releasedSizes.begin(), releasedSizes.end(), 25u), 1);
    EXPECT_EQ(std::count(releasedSizes.begin(), releasedSizes.end(), 20u), 2);
    EXPECT_EQ(std::count(releasedSizes.begin(), releasedSizes.end(), 6u), 1);
}

}  // namespace
