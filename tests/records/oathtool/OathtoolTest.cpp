// Our codes against the OATH Toolkit's oathtool, both ways: the codes we generate equal its
// output, and the codes it prints pass our checks with the right counter out. oathtool prints
// only 6, 7 or 8 digits, so lengths 1 to 5 are compared with the tail of its 8-digit codes; its
// -w runs forward from -c / -N and includes that counter, so a window is asked from its first
// counter.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "records/OATHGenerator.h"
#include "records/OATHSettings.h"
#include "tests/support/ForkedChild.h"

namespace qk {
namespace {

const std::string kOathtool = "/usr/bin/oathtool";

// Encodes in upper case and without "=" padding. Fewer than 5 bits wait between bytes, so at most
// 12 bits of buffer matter at once; older bits above them are masked off by 31.
std::string base32(const std::vector<uint8_t>& bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string text;
    uint32_t buffer = 0;
    int bits = 0;
    for (uint8_t b : bytes) {
        buffer = (buffer << 8) | b;
        bits += 8;
        while (bits >= 5) {
            text += alphabet[(buffer >> (bits - 5)) & 31];
            bits -= 5;
        }
    }
    // One to four bits can be left over and are filled up with zeros on the right. 16 bytes are
    // 128 bits: 25 characters and 3 bits left, so the 26th character takes those 3 bits shifted
    // left by 2.
    if (bits > 0) text += alphabet[(buffer << (5 - bits)) & 31];
    return text;
}

// Random seeds of 10 to 100 bytes, the sizes around SHA-1's 64-byte block among them.
std::vector<std::string> seeds() {
    // The fixed engine seed gives the same secrets in every run, so a failure can be repeated.
    std::mt19937_64 rng(20260101);
    std::vector<std::string> out;
    for (std::size_t size : {10, 16, 20, 33, 59, 60, 63, 64, 65, 81, 100}) {
        std::vector<uint8_t> bytes(size);
        for (auto& b : bytes) b = static_cast<uint8_t>(rng());
        out.push_back(base32(bytes));
    }
    return out;
}

// Returns one code per output line. A failed run is recorded but does not stop the caller, so
// callers must check the count before they index the result.
std::vector<std::string> oathtool(const std::vector<std::string>& args) {
    const test::ChildResult run = test::runProgram(kOathtool, args);
    EXPECT_TRUE(run.ok()) << run.describe();
    std::vector<std::string> codes;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) codes.push_back(line);
    return codes;
}

// EXPECT is used because ASSERT needs a function that returns void. The result is copied into a
// string because the buffer ends with this call.
std::string ours(const std::string& seed, int64_t length, uint64_t counter) {
    SecureBuffer out;
    EXPECT_EQ(generateOATHCode(seed, length, counter, out), 0);
    return std::string(out.view());
}

// The codes of one oathtool window as codes of `length` digits (the tail of 8-digit ones).
std::vector<std::string> asLength(const std::vector<std::string>& codes, int length) {
    std::vector<std::string> out;
    // A shorter code is the same number modulo a smaller power of ten, so 12345678 at length 3 is
    // 678. A length above the printed digits would wrap the subtraction, so callers stay at or
    // below them.
    for (const std::string& c : codes) out.push_back(c.substr(c.size() - static_cast<std::size_t>(length)));
    return out;
}

// The index of the first code of the window equal to codes[i]: the counter a check running
// earliest first stops at.
std::size_t firstEqual(const std::vector<std::string>& codes, std::size_t i) {
    // No bounds test is needed, as the search stops at i at the latest. With codes 3, 7, 3 and i =
    // 2 it returns 0.
    std::size_t j = 0;
    while (codes[j] != codes[i]) ++j;
    return j;
}

class OathtoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::isExecutable(kOathtool)) GTEST_SKIP() << "oathtool (package oathtool) is not installed";
    }
};

TEST_F(OathtoolTest, HotpBothWays) {
    std::mt19937_64 rng(7);
    const int64_t offset = 5;
    for (const std::string& seed : seeds()) {
        const int64_t last = static_cast<int64_t>(rng() >> 24);  // up to 2^40
        for (int digits : {6, 7, 8}) {
            // The window of offset - 1 counts on from last + 1, so last = 100 asks for counters
            // 101 to 105.
            const std::vector<std::string> printed =
                oathtool({"--hotp", "-b", "-d", std::to_string(digits), "-c", std::to_string(last + 1),
                          "-w", std::to_string(offset - 1), seed});
            ASSERT_EQ(printed.size(), static_cast<std::size_t>(offset)) << seed;
            for (int length = 1; length <= digits; ++length) {
                // Together these two tests take each length once per seed: 6 and 7 from their own
                // runs, 8 and 1 to 5 from the 8-digit run.
                if (length < 6 && digits != 8) continue;
                if (length >= 6 && length != digits) continue;
                const std::vector<std::string> codes = asLength(printed, length);
                const OATHSettings settings(seed, last, offset, length, "cap", "hotp");
                for (std::size_t i = 0; i < codes.size(); ++i) {
                    const int64_t counter = last + 1 + static_cast<int64_t>(i);
                    EXPECT_EQ(ours(seed, length, static_cast<uint64_t>(counter)), codes[i])
                        << "seed " << seed.size() << " chars, length " << length << ", counter " << counter;
                    bool matched = false;
                    int64_t counterOut = 0;
                    EXPECT_EQ(settings.validateOATH(SecureBuffer(std::string_view(codes[i])), matched, counterOut), 0);
                    EXPECT_TRUE(matched) << "seed " << seed.size() << " chars, length " << length;
                    // Short codes often repeat within a window. With last = 100 and codes 4, 9, 4,
                    // checking the third must report 101, not 103.
                    EXPECT_EQ(counterOut, last + 1 + static_cast<int64_t>(firstEqual(codes, i)));
                }
            }
        }
    }
}

TEST_F(OathtoolTest, TotpBothWays) {
    std::mt19937_64 rng(11);
    // The offset reaches to both sides of now: 2 minutes of 30-second steps are 4 steps each way,
    // so 9 codes; 3 minutes of 60-second steps are 3, so 7 codes.
    const struct {
        int64_t step;
        int64_t offset;  // minutes
    } windows[] = {{30, 2}, {60, 3}};
    for (const std::string& seed : seeds()) {
        const int64_t now = 1600000000 + static_cast<int64_t>(rng() % 400000000);
        for (const auto& window : windows) {
            const int64_t w = window.offset * 60 / window.step;
            // For now = 1600000000 and a 30-second step the current counter is 53333333, so
            // earliest is 53333329 and oathtool starts at second 1599999870.
            const int64_t earliest = now / window.step - w;
            for (int digits : {6, 7, 8}) {
                const std::vector<std::string> printed = oathtool(
                    {"--totp", "-b", "-d", std::to_string(digits), "-s", std::to_string(window.step) + "s",
                     "-N", "@" + std::to_string(earliest * window.step), "-w", std::to_string(2 * w), seed});
                ASSERT_EQ(printed.size(), static_cast<std::size_t>(2 * w + 1)) << seed;
                for (int length = 1; length <= digits; ++length) {
                    if (length < 6 && digits != 8) continue;
                    if (length >= 6 && length != digits) continue;
                    const std::vector<std::string> codes = asLength(printed, length);
                    const OATHSettings settings(seed, window.step, window.offset, length, "cap", "totp");
                    for (std::size_t i = 0; i < codes.size(); ++i) {
                        const int64_t counter = earliest + static_cast<int64_t>(i);
                        EXPECT_EQ(ours(seed, length, static_cast<uint64_t>(counter)), codes[i])
                            << "seed " << seed.size() << " chars, step " << window.step << ", length " << length;
                        bool matched = false;
                        int64_t counterOut = 0;
                        // The instant is passed in, so the accepted window is the printed one
                        // whatever the clock says.
                        EXPECT_EQ(settings.validateTOTP(now, SecureBuffer(std::string_view(codes[i])), matched,
                                                        counterOut),
                                  0);
                        EXPECT_TRUE(matched) << "seed " << seed.size() << " chars, step " << window.step;
                        EXPECT_EQ(counterOut, earliest + static_cast<int64_t>(firstEqual(codes, i)));
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace qk
