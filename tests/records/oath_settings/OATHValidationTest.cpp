/*
 * Checks how a typed one-time code is accepted or refused. Validation walks a window of counters,
 * computes the code of each and compares it with the typed one. For HOTP the window follows the
 * last used counter; for TOTP it lies around the Unix time divided by the step. The tests enter
 * through validateHOTP and validateTOTP, through validateOATH, which chooses by token type, and
 * through the counter range directly. They cover the window's edges, the refused settings, the
 * limit on its size and the wiping of keys and codes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/error/ErrorCodes.h"
#include "records/OATHGenerator.h"
#include "records/OATHSettings.h"
#include "records/ValidatorClock.h"

namespace qk {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
// RFC 4226's seed "12345678901234567890".
const std::string kRfcSeed = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

// Takes the expected code from the generator itself, so these tests check which counters are tried
// and not whether the digits are right. A negative counter is passed on as its unsigned 64-bit
// form.
SecureBuffer codeOf(int64_t counter, int64_t digits = 6, const std::string& seed = kRfcSeed) {
    SecureBuffer out;
    EXPECT_EQ(generateOATHCode(seed, digits, static_cast<uint64_t>(counter), out), 0);
    return out;
}

SecureBuffer typed(const char* text) { return SecureBuffer(std::string_view(text)); }

// What one validation call returned and wrote. The helpers below preset it to rc -1, matched true
// and counter -1, so an output that a failing call leaves unwritten does not pass for a refusal.
struct Outcome {
    int rc;
    bool matched;
    int64_t counter;
};

Outcome hotp(const OATHSettings& s, int64_t last, const SecureBuffer& code) {
    Outcome o{-1, true, -1};
    o.rc = s.validateHOTP(last, code, o.matched, o.counter);
    return o;
}

Outcome totp(const OATHSettings& s, int64_t time, const SecureBuffer& code) {
    Outcome o{-1, true, -1};
    o.rc = s.validateTOTP(time, code, o.matched, o.counter);
    return o;
}

// Passes neither counter nor time: validateOATH takes the HOTP counter from interval_counter and
// the TOTP time from the validator clock.
Outcome viaSettings(const OATHSettings& s, const SecureBuffer& code) {
    Outcome o{-1, true, -1};
    o.rc = s.validateOATH(code, o.matched, o.counter);
    return o;
}

// The time that fixedClock reports; a test sets it before the calls that depend on it.
int64_t fixedTime = 0;
int64_t fixedClock() { return fixedTime; }

class ValidatorClockTest : public ::testing::Test {
protected:
    void SetUp() override { test_hooks::setValidatorUnixTimeSource(fixedClock); }
    // Removes fixedClock again, so that it does not stay in force for tests outside this fixture.
    void TearDown() override { test_hooks::setValidatorUnixTimeSource(nullptr); }
};

TEST(OATHValidation, HotpTriesTheCountersAfterTheLastOneOnly) {
    // The window runs from last + 1 to last + offset: 10 and 5 give counters 11 to 15.
    const OATHSettings s(kRfcSeed, 10, 5, 6, "cap", "hotp");
    for (int64_t c = 11; c <= 15; ++c) {
        const Outcome o = hotp(s, 10, codeOf(c));
        EXPECT_EQ(o.rc, 0);
        EXPECT_TRUE(o.matched) << c;
        EXPECT_EQ(o.counter, c);
    }
    // Counter 10 itself and 16 are outside; the counter out is the last one tried.
    for (int64_t c : {10, 16, 9}) {
        const Outcome o = hotp(s, 10, codeOf(c));
        EXPECT_EQ(o.rc, 0);
        EXPECT_FALSE(o.matched) << c;
        EXPECT_EQ(o.counter, 15);
    }
    // Offset 0 tries nothing at all.
    const OATHSettings none(kRfcSeed, 10, 0, 6, "cap", "hotp");
    const Outcome o = hotp(none, 10, codeOf(11));
    EXPECT_EQ(o.rc, 0);
    EXPECT_FALSE(o.matched);
    // With no counter tried the output is 0, not the last counter 10.
    EXPECT_EQ(o.counter, 0);
}

TEST(OATHValidation, TotpTriesNineStepsAroundTheCurrentOne) {
    const OATHSettings s(kRfcSeed, 30, 2, 6, "cap", "totp");  // w = 2 * 60 / 30 = 4
    const int64_t now = 1111111111;
    // 1111111111 / 30 is 37037037, so the window spans steps 37037033 to 37037041.
    const int64_t base = now / 30;
    for (int64_t c = base - 4; c <= base + 4; ++c) {
        const Outcome o = totp(s, now, codeOf(c));
        EXPECT_EQ(o.rc, 0);
        EXPECT_TRUE(o.matched) << c - base;
        EXPECT_EQ(o.counter, c);
    }
    for (int64_t c : {base - 5, base + 5}) {
        const Outcome o = totp(s, now, codeOf(c));
        EXPECT_FALSE(o.matched) << c - base;
        // After a miss the counter holds the last step tried, here the upper end of the window.
        EXPECT_EQ(o.counter, base + 4);
    }
    // Offset 0: the current step only.
    const OATHSettings current(kRfcSeed, 30, 0, 6, "cap", "totp");
    EXPECT_TRUE(totp(current, now, codeOf(base)).matched);
    EXPECT_FALSE(totp(current, now, codeOf(base - 1)).matched);
    EXPECT_FALSE(totp(current, now, codeOf(base + 1)).matched);
    // A 60-second step with 3 minutes of drift also gives 3 steps each way.
    const OATHSettings minute(kRfcSeed, 60, 3, 6, "cap", "totp");
    // 1111111111 / 60 is 18518518 and w = 3 * 60 / 60 = 3. The lowest step of the window still
    // matches, and the one just past its upper end does not.
    EXPECT_TRUE(totp(minute, now, codeOf(now / 60 - 3)).matched);
    EXPECT_FALSE(totp(minute, now, codeOf(now / 60 + 4)).matched);
}

// With one digit, several steps of the window share a code: the earliest one is the match.
TEST(OATHValidation, TotpWindowRunsEarliestFirst) {
    const OATHSettings s(kRfcSeed, 30, 2, 1, "cap", "totp");
    // The first window from step 1000 on whose last code also appears earlier in it.
    int64_t base = 1000;
    int64_t earliest = 0;
    for (; base < 1100; ++base) {
        const SecureBuffer last = codeOf(base + 4, 1);
        // Searches upward from the window's start for the code of its last step. The search ends
        // at base + 4 at the latest, where the code equals itself, so stopping earlier means that
        // the code occurs twice.
        earliest = base - 4;
        while (codeOf(earliest, 1).view() != last.view()) ++earliest;
        if (earliest < base + 4) break;
    }
    // Without a repeated code the test would show nothing about the order.
    ASSERT_LT(earliest, base + 4);
    // The 17 seconds lie inside the step, so the division by 30 still gives base.
    const Outcome o = totp(s, base * 30 + 17, codeOf(base + 4, 1));
    EXPECT_TRUE(o.matched);
    EXPECT_EQ(o.counter, earliest);
}

TEST(OATHValidation, CodesAreComparedWithTheirLeadingZeros) {
    // The time 1111111109 falls in step 37037036, whose code starts with a zero. The comparison is
    // by text and length: a missing zero, an extra digit or an empty input is no match.
    const OATHSettings s(kRfcSeed, 30, 0, 8, "cap", "totp");
    EXPECT_TRUE(totp(s, 1111111109, typed("07081804")).matched);
    EXPECT_FALSE(totp(s, 1111111109, typed("7081804")).matched);
    EXPECT_FALSE(totp(s, 1111111109, typed("070818040")).matched);
    EXPECT_FALSE(totp(s, 1111111109, SecureBuffer()).matched);
}

TEST(OATHValidation, RefusedSettingsAndWindows) {
    // Counter 11 comes first after 10, so this is the code the HOTP rows starting at 10 with a
    // usable window would accept if the bad length were ignored.
    const SecureBuffer code = codeOf(11);
    // HOTP rows repeat their counter in `at`, so validateHOTP and validateOATH see the same
    // window. A bad seed is refused even if the window is empty. The overflow rows pass the
    // largest int64_t: kMax - 2 + 5 for HOTP, kMax / 30 * 60 for the drift, and kMax + 60 for the
    // last step.
    const struct {
        const char* label;
        OATHSettings settings;
        int64_t at;  // HOTP: last counter; TOTP: Unix time
    } rows[] = {
        {"length 0", {kRfcSeed, 10, 5, 0, "c", "hotp"}, 10},
        {"length 9", {kRfcSeed, 10, 5, 9, "c", "hotp"}, 10},
        {"length -1", {kRfcSeed, 10, 5, -1, "c", "hotp"}, 10},
        // 2^32 + 6 narrowed would be 6 and accept the code.
        {"length 2^32 + 6", {kRfcSeed, 10, 5, (int64_t{1} << 32) + 6, "c", "hotp"}, 10},
        {"empty seed", {"", 10, 5, 6, "c", "hotp"}, 10},
        {"one-character seed", {"G", 10, 5, 6, "c", "hotp"}, 10},
        {"lower-case seed", {"gezdgnbvgy3tqojq", 10, 5, 6, "c", "hotp"}, 10},
        {"padded seed", {"GEZDGNBVGY3TQOJQ====", 10, 5, 6, "c", "hotp"}, 10},
        {"empty seed, empty window", {"", 10, 0, 6, "c", "hotp"}, 10},
        {"HOTP counter overflow", {kRfcSeed, kMax - 2, 5, 6, "c", "hotp"}, kMax - 2},
        {"HOTP last counter at the maximum", {kRfcSeed, kMax, 1, 6, "c", "hotp"}, kMax},
        {"TOTP step 0", {kRfcSeed, 0, 2, 6, "c", "totp"}, 1111111111},
        {"TOTP step below 0", {kRfcSeed, -30, 2, 6, "c", "totp"}, 1111111111},
        {"TOTP drift overflow", {kRfcSeed, 30, kMax / 30, 6, "c", "totp"}, 1111111111},
        {"TOTP window past the last step", {kRfcSeed, 1, 1, 6, "c", "totp"}, kMax},
    };
    for (const auto& row : rows) {
        const bool isTotp = row.settings.token_type == "totp";
        const Outcome o = isTotp ? totp(row.settings, row.at, code) : hotp(row.settings, row.at, code);
        EXPECT_EQ(o.rc, ZT_EINVAL) << row.label;
        EXPECT_FALSE(o.matched) << row.label;
        // A refusal clears the outputs, unlike a miss, which reports the last counter tried.
        EXPECT_EQ(o.counter, 0) << row.label;
        if (!isTotp || row.settings.interval_counter <= 0) {
            // validateOATH reads the HOTP counter from the settings; for TOTP only the step
            // checks do not depend on the clock.
            const Outcome viaOath = viaSettings(row.settings, code);
            EXPECT_EQ(viaOath.rc, ZT_EINVAL) << row.label;
            EXPECT_FALSE(viaOath.matched) << row.label;
        }
    }
    // The type is matched with its case, so "TOTP" is refused like an empty type.
    const OATHSettings otherType(kRfcSeed, 10, 5, 6, "c", "TOTP");
    EXPECT_EQ(viaSettings(otherType, code).rc, ZT_EINVAL);
    const OATHSettings noType(kRfcSeed, 10, 5, 6, "c", "");
    EXPECT_EQ(viaSettings(noType, code).rc, ZT_EINVAL);
}

TEST(OATHValidation, CounterRangeWindows) {
    // Interval and offset are 0 because the range call takes its base and window as arguments;
    // only seed and length come from the settings.
    const OATHSettings s(kRfcSeed, 0, 0, 6, "c", "hotp");
    bool matched = true;
    int64_t counter = -1;
    // An empty window computes nothing.
    EXPECT_EQ(s.validateOATHCounterRange(5, codeOf(5), 1, 0, matched, counter), 0);
    EXPECT_FALSE(matched);
    EXPECT_EQ(counter, 0);
    // A window reaching the largest counter ends there.
    EXPECT_EQ(s.validateOATHCounterRange(kMax - 1, codeOf(kMax), 0, 1, matched, counter), 0);
    EXPECT_TRUE(matched);
    EXPECT_EQ(counter, kMax);
    // Counters below 0 are the codes of their unsigned 64-bit form.
    SecureBuffer topCode;
    ASSERT_EQ(generateOATHCode(kRfcSeed, 6, UINT64_MAX, topCode), 0);
    EXPECT_EQ(s.validateOATHCounterRange(0, topCode, -1, 0, matched, counter), 0);
    EXPECT_TRUE(matched);
    EXPECT_EQ(counter, -1);
}

// One check computes at most 201 codes; past that the window is refused before the first code,
// so even a window of 2^64 codes answers at once.
TEST(OATHValidation, WindowsOfMoreThanTwoHundredAndOneCodesAreRefused) {
    const OATHSettings s(kRfcSeed, 0, 0, 6, "c", "hotp");
    // A window holds to - from + 1 codes: -100 to 100 makes 201 and passes, -101 to 100 makes 202
    // and is refused. In the last two rows to - from itself does not fit int64_t, so the size
    // check must not rely on a plain signed difference.
    const struct {
        int64_t from;
        int64_t to;
        int rc;
    } rows[] = {
        {-100, 100, 0}, {1, 201, 0}, {0, 200, 0},
        {-101, 100, ZT_EINVAL}, {-100, 101, ZT_EINVAL}, {1, 202, ZT_EINVAL},
        {std::numeric_limits<int64_t>::min(), kMax, ZT_EINVAL}, {std::numeric_limits<int64_t>::min(), 0, ZT_EINVAL},
    };
    for (const auto& row : rows) {
        bool matched = true;
        int64_t counter = -1;
        // Within the bound the window's last code matches.
        const SecureBuffer code = row.rc == 0 ? codeOf(1000 + row.to) : codeOf(1000);
        EXPECT_EQ(s.validateOATHCounterRange(1000, code, row.from, row.to, matched, counter), row.rc)
            << row.from << ".." << row.to;
        EXPECT_EQ(matched, row.rc == 0) << row.from << ".." << row.to;
    }
    // The same bound through the settings' own windows.
    bool matched = false;
    int64_t counter = 0;
    // Offset 202 gives counters 11 to 212, one code too many. The typed code belongs to the very
    // first of them and is refused all the same.
    const OATHSettings hotpWide(kRfcSeed, 10, 202, 6, "c", "hotp");
    EXPECT_EQ(hotpWide.validateHOTP(10, codeOf(11), matched, counter), ZT_EINVAL);
    // 51 minutes give w = 51 * 60 / 30 = 102, so 205 codes. The 50 minutes below give w = 100 and
    // exactly 201, and the last of those still matches.
    const OATHSettings totpWide(kRfcSeed, 30, 51, 6, "c", "totp");
    EXPECT_EQ(totpWide.validateTOTP(1111111111, codeOf(1111111111 / 30), matched, counter), ZT_EINVAL);
    const OATHSettings totpEdge(kRfcSeed, 30, 50, 6, "c", "totp");
    EXPECT_EQ(totpEdge.validateTOTP(1111111111, codeOf(1111111111 / 30 + 100), matched, counter), 0);
    EXPECT_TRUE(matched);
}

TEST_F(ValidatorClockTest, ValidateOathReadsTheValidatorClockForTotp) {
    const OATHSettings s(kRfcSeed, 30, 0, 8, "cap", "totp");
    // 59 / 30 is 1, the step whose code is typed here.
    fixedTime = 59;
    Outcome o = viaSettings(s, typed("94287082"));
    EXPECT_EQ(o.rc, 0);
    EXPECT_TRUE(o.matched);
    EXPECT_EQ(o.counter, 1);
    // This time does not fit 32 bits, so it also shows that the clock value is not narrowed on its
    // way to step 666666666.
    fixedTime = 20000000000;
    o = viaSettings(s, typed("65353130"));
    EXPECT_TRUE(o.matched);
    EXPECT_EQ(o.counter, 20000000000 / 30);
    // The code accepted at 59 no longer matches, so the time is read anew for each call.
    EXPECT_FALSE(viaSettings(s, typed("94287082")).matched);
    // HOTP reads its counter from the settings, never the clock.
    const OATHSettings h(kRfcSeed, 3, 2, 6, "cap", "hotp");
    // Counter 3 with offset 2 allows 4 and 5; the clock still holds the large TOTP time.
    o = viaSettings(h, codeOf(5));
    EXPECT_TRUE(o.matched);
    EXPECT_EQ(o.counter, 5);
}

std::vector<uint64_t> releasedSizes;
bool releasedWiped = true;
// Notes the size of each released buffer and whether it was zeroed. The loop includes index size,
// so the byte right behind the contents must be readable and zero as well.
void recordRelease(const unsigned char* data, uint64_t size) {
    releasedSizes.push_back(size);
    for (uint64_t i = 0; i <= size; ++i) releasedWiped &= data[i] == 0;
}

// The decoded seed (25 bytes), its key copy and the generator's key (20 bytes each) and every
// generated code go through wiped buffers.
TEST(OATHValidation, KeysAndCodesAreReleasedWiped) {
    const OATHSettings s(kRfcSeed, 10, 3, 6, "cap", "hotp");
    // Computed before the observer is installed, so the buffers used to make it are not counted;
    // it is itself released only after the observer is gone.
    const SecureBuffer code = codeOf(99);
    test_hooks::setSecureBufferReleaseObserver(recordRelease);
    bool matched = true;
    int64_t counter = 0;
    // Counters 11 to 13 are all tried because the code of 99 matches none of them, which gives
    // three generated codes.
    EXPECT_EQ(s.validateOATH(code, matched, counter), 0);
    test_hooks::setSecureBufferReleaseObserver(nullptr);
    EXPECT_FALSE(matched);
    EXPECT_TRUE(releasedWiped);
    // The decoded seed and the two key copies appear once per check and not once per code, so the
    // key is prepared before the walk and reused for all three counters.
    EXPECT_EQ(std::count(releasedSizes.begin(), releasedSizes.end(), 25u), 1);
    EXPECT_EQ(std::count(releasedSizes.begin(), releasedSizes.end(), 20u), 2);
    EXPECT_EQ(std::count(releasedSizes.begin(), releasedSizes.end(), 6u), 3);
}

}  // namespace
}  // namespace qk
