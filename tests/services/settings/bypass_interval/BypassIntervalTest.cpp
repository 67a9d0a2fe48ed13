/*
 * Checks the time window after a login in which the second factor may be skipped.
 * UpdateTimeInterval stores a clock reading in the user's preferences row,
 * IsWithinValidTimeInterval compares that reading with the current one and with the configured
 * bypass_interval, and DeleteTimeInterval removes the row. The fixture replaces the clock with a
 * number the tests set, so time moves only when a test says so; the last test puts the real clock
 * back.
 */
#include "services/settings/BypassInterval.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "core/error/ErrorCodes.h"
#include "core/log/Log.h"
#include "core/system/SystemInfo.h"
#include "tests/services/settings/preferences/PreferencesTestSupport.h"
#include "tests/support/CaptureStderr.h"

namespace qk {
namespace {

using test::expectStoreError;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Shared by the whole program and not reset by SetUp, so a test whose result depends on the time
// sets it before the call.
std::atomic<std::int64_t> fakeSeconds{0};
std::int64_t fakeClock() { return fakeSeconds.load(); }

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class BypassIntervalTest : public test::PreferencesDirTest {
protected:
    void SetUp() override {
        test::PreferencesDirTest::SetUp();
        test_hooks::setBypassIntervalClock(&fakeClock);
    }
    void TearDown() override {
        // A null clock selects the real one again, so the fake does not leak into later tests.
        test_hooks::setBypassIntervalClock(nullptr);
        test::PreferencesDirTest::TearDown();
    }

    // No configuration key sets the interval: tests set the installed copy by hand.
    static void setInterval(std::int64_t seconds) { env()->configuration.bypass_interval = seconds; }
    // Writes the row directly instead of through UpdateTimeInterval, so a test can store a reading
    // without touching the clock, even one the clock could not give.
    static void saveLogin(const std::string& user, std::int64_t second) {
        Preferences(user).setValue(lastTickCountKey, second);
    }
    // Runs `op` at DEBUG and answers what it logged.
    static std::string logOf(const std::function<void()>& op) {
        const int previous = log::setLevel(log::DEBUG);
        test::CaptureStderr capture;
        op();
        std::string text = capture.release();
        log::setLevel(previous);
        return text;
    }
};

TEST_F(BypassIntervalTest, AnIntervalOfZeroAnswersFalseWithoutTheStore) {
    setInterval(0);
    // Starts as the opposite of the expected answer, so the check fails if the call never assigns
    // it.
    bool within = true;
    const std::string log = logOf([&within] { within = IsWithinValidTimeInterval("alice"); });
    EXPECT_FALSE(within);
    EXPECT_TRUE(contains(log, "Bypass interval validation is disabled by configuration (bypass_interval = 0)"))
        << log;
    // No preferences file came into being, so a zero interval is decided before the store is
    // opened.
    EXPECT_FALSE(prefsFileExists());
}

// The answer is true while now - saved is below the interval. For 600 seconds and a login at 1000,
// reading 1599 gives 599 and passes, while 1600 gives 600 and does not. Subtracting also works
// near the top of the range: kMax - 1 less kMax - 5 is 4, where saved + interval would not fit. A
// negative interval admits nothing, since a difference of 0 is already above it.
TEST_F(BypassIntervalTest, TheAnswerIsStrictlyInsideTheInterval) {
    const struct {
        std::int64_t interval;
        std::int64_t saved;
        std::int64_t now;
        bool within;
    } cases[] = {
        {600, 1000, 1000, true},
        {600, 1000, 1599, true},
        {600, 1000, 1600, false},
        {600, 1000, 5000, false},
        {1, 1000, 1000, true},
        {1, 1000, 1001, false},
        // Readings and intervals near the top of the range: saved + interval would overflow.
        {kMax, kMax - 5, kMax - 1, true},
        {kMax, 0, kMax, false},
        {600, kMax - 10, kMax, true},
        {-5, 1000, 1000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.interval << " " << c.saved << " " << c.now);
        setInterval(c.interval);
        saveLogin("alice", c.saved);
        fakeSeconds = c.now;
        EXPECT_EQ(IsWithinValidTimeInterval("alice"), c.within);
        EXPECT_TRUE(Preferences("alice").exists(lastTickCountKey));  // kept: no reboot
    }
}

TEST_F(BypassIntervalTest, TheCheckLogsItsReadingsAndItsAnswer) {
    setInterval(600);
    saveLogin("alice", 1000);
    fakeSeconds = 1599;
    const std::string log = logOf([] { IsWithinValidTimeInterval("alice"); });
    EXPECT_TRUE(contains(log, "> IsWithinValidTimeInterval(username=alice)")) << log;
    EXPECT_TRUE(contains(log, "last_login_timestamp=1000 current_timestamp=1599 difference=599 bypass_interval=600"))
        << log;
    EXPECT_TRUE(contains(log, "skip_second_factor=1")) << log;
}

// The monotonic clock starts over at boot, so a stored 5000 against a current 30 cannot come from
// the same run of the machine. The row is useless from then on and is dropped for this user alone.
TEST_F(BypassIntervalTest, AReadingAboveTheClockMeansARebootAndDropsTheRow) {
    setInterval(600);
    saveLogin("alice", 5000);
    saveLogin("bob", 5000);
    fakeSeconds = 30;  // the machine restarted since

    bool within = true;
    const std::string log = logOf([&within] { within = IsWithinValidTimeInterval("alice"); });
    EXPECT_FALSE(within);
    EXPECT_TRUE(contains(log, "A reboot may have occurred, bypass interval won't be checked")) << log;
    EXPECT_FALSE(Preferences("alice").exists(lastTickCountKey));
    EXPECT_TRUE(Preferences("bob").exists(lastTickCountKey));

    // The row is gone after the first check, so a second one throws for the missing key instead of
    // answering false.
    expectStoreError<KeyValueDBException>([] { IsWithinValidTimeInterval("alice"); }, ZT_ENOTFOUND,
                                          "KeyValueDBException: the key 'last_tick_count' do not exists");
}

// 10 - kMin does not fit in 64 bits. Wrapped around, it would be a large negative number, which is
// below any positive interval and would pass as a recent login.
TEST_F(BypassIntervalTest, AStoredReadingFarBelowZeroGivesNoBypass) {
    // Not a reading the clock can give, but the row comes from a file.
    setInterval(kMax);
    saveLogin("alice", kMin);
    fakeSeconds = 10;
    EXPECT_FALSE(IsWithinValidTimeInterval("alice"));
}

// A missing row is an exception, not false, so a caller has to handle a user who has not logged in
// yet.
TEST_F(BypassIntervalTest, AUserWithoutAStoredLoginIsNotFound) {
    setInterval(600);
    expectStoreError<KeyValueDBException>([] { IsWithinValidTimeInterval("carol"); }, ZT_ENOTFOUND,
                                          "KeyValueDBException: the key 'last_tick_count' do not exists");
}

// The interval is not zero, so the disabled case cannot answer before the name is checked. Each
// message carries the name of its own operation.
TEST_F(BypassIntervalTest, AnEmptyUserNameIsRefusedBeforeAnyStoreIsOpened) {
    setInterval(600);
    const struct {
        const char* operation;
        std::function<void()> call;
    } cases[] = {
        {"IsWithinValidTimeInterval", [] { IsWithinValidTimeInterval(""); }},
        {"UpdateTimeInterval", [] { UpdateTimeInterval(""); }},
        {"DeleteTimeInterval", [] { DeleteTimeInterval(""); }},
    };
    for (const auto& c : cases) {
        expectStoreError<InvalidArgument>(
            c.call, 1024, std::string(c.operation) + ": Invalid or incorrect argument \"username\" used");
    }
    EXPECT_FALSE(prefsFileExists());
}

// The row is kept under the lower-case name, so "Alice", "ALICE" and "alice" share it. At 5100 the
// difference is 100 and passes; at 5600 it is exactly 600 and fails until the login at 5700 starts
// a new window.
TEST_F(BypassIntervalTest, ARecordedLoginBypassesWithinTheIntervalInAnyLetterCase) {
    setInterval(600);
    fakeSeconds = 5000;
    const std::string log = logOf([] { UpdateTimeInterval("Alice"); });
    EXPECT_TRUE(contains(log, "save current_timestamp=5000")) << log;
    EXPECT_EQ(row(lastTickCountKey, "Alice"), "integer|5000");

    fakeSeconds = 5100;
    EXPECT_TRUE(IsWithinValidTimeInterval("ALICE"));
    EXPECT_TRUE(IsWithinValidTimeInterval("alice"));

    fakeSeconds = 5600;
    EXPECT_FALSE(IsWithinValidTimeInterval("alice"));
    fakeSeconds = 5700;
    UpdateTimeInterval("alice");  // the later login replaces the row
    EXPECT_TRUE(IsWithinValidTimeInterval("Alice"));
    EXPECT_EQ(rows(), "last_tick_count|alice|integer|5700\n");
}

// The name is folded to lower case for deletion as well, and deleting for a user without a row
// does not throw.
TEST_F(BypassIntervalTest, DeletingRemovesOnlyThatUsersRowAndAMissingRowIsNoFailure) {
    saveLogin("alice", 1);
    saveLogin("bob", 2);
    DeleteTimeInterval("ALICE");
    DeleteTimeInterval("carol");
    EXPECT_EQ(rows(), "last_tick_count|bob|integer|2\n");
}

TEST_F(BypassIntervalTest, TheRealClockIsTheMonotonicOne) {
    test_hooks::setBypassIntervalClock(nullptr);
    setInterval(3600);
    UpdateTimeInterval("alice");
    EXPECT_TRUE(IsWithinValidTimeInterval("alice"));
    const std::int64_t saved = Preferences("alice").getValue<std::int64_t>(lastTickCountKey);
    EXPECT_GE(saved, 0);
    // Read after the saved value. A monotonic clock does not go back, so the saved reading cannot
    // be larger.
    EXPECT_LE(saved, getMonotonicSeconds());
}

}  // namespace
}  // namespace qk
