#include "services/settings/GracePeriod.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "core/error/ErrorCodes.h"
#include "core/log/Log.h"
#include "tests/services/settings/preferences/PreferencesTestSupport.h"
#include "tests/support/CaptureStderr.h"
#include "tests/support/ForkedChild.h"

namespace qk {
namespace {

using namespace grace_period;
using test::expectStoreError;

constexpr std::int64_t kNow = 28'000'000;  // a minute in 2023
constexpr std::int64_t kNanosPerMinute = 60'000'000'000LL;

std::atomic<std::int64_t> fakeNanos{0};
std::int64_t fakeClock() { return fakeNanos.load(); }
// The clock at `seconds` into the minute: the current minute truncates them.
void setMinute(std::int64_t minute, std::int64_t seconds = 59) {
    fakeNanos = minute * kNanosPerMinute + seconds * 1'000'000'000LL;
}

// The end as the store holds it, after every cache: a fresh look at the row.
std::string storedEnd() { return test::PreferencesDirTest::row(gracePeriodEndKey, ""); }
void writeStoredEnd(const std::string& text) { Preferences("").setValue(gracePeriodEndKey, text); }

void expectNotEnabled(const std::function<void()>& op) {
    expectStoreError<GracePeriodException>(op, ZT_EFAIL, "Grace period needs to be enable.");
}

// The process-wide cache of the stored end is never re-read once set, so every case runs in a
// child process of its own, starting with an empty cache.
class GracePeriodTest : public test::PreferencesDirTest {
protected:
    Configuration configuration() const override {
        Configuration c = test::PreferencesDirTest::configuration();
        c.grace_period = 7;
        return c;
    }
    void SetUp() override {
        test::PreferencesDirTest::SetUp();
        setMinute(kNow);
        test_hooks::setGracePeriodClock(&fakeClock);
    }
    void TearDown() override {
        test_hooks::setGracePeriodClock(nullptr);
        test::PreferencesDirTest::TearDown();
    }

    static void inChild(const std::function<void()>& body) {
        const test::ChildResult child = test::runInChild(body);
        EXPECT_TRUE(child.ok()) << child.describe();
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

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// --- Switched off ------------------------------------------------------------------------------

TEST_F(GracePeriodTest, AGracePeriodOfZeroNeverStarts) {
    inChild([this] {
        env()->configuration.grace_period = 0;
        EXPECT_FALSE(needToStartGracePeriod(0));
        EXPECT_FALSE(prefsFileExists());  // answered without opening the store

        writeStoredEnd(std::to_string(kNow + 60));  // even with a running end stored
        EXPECT_FALSE(isGracePeriodActive());
        EXPECT_FALSE(needToFinishGracePeriod(true));
        expectNotEnabled([] { remainingTime(); });
        expectNotEnabled([] { remainingTimeParts(); });
        expectNotEnabled([] { remainingTimeShortText(); });
    });
}

// --- Start ---------------------------------------------------------------------------------------

TEST_F(GracePeriodTest, StartingStoresTheEndInMinutesAsText) {
    inChild([this] {
        EXPECT_TRUE(needToStartGracePeriod(7));
        const std::string log = logOf([] { startGracePeriod(7); });

        const std::string end = std::to_string(kNow + 7 * 1440);
        EXPECT_EQ(storedEnd(), "text|" + end);
        EXPECT_TRUE(contains(log, "Store grace_period_final_time_stamp=" + end + " (7 days 0 hs 0 mins)")) << log;
        EXPECT_TRUE(contains(log, "> startGracePeriod()")) << log;

        EXPECT_FALSE(needToStartGracePeriod(7));  // once the row exists, never again
        EXPECT_TRUE(isGracePeriodActive());
        EXPECT_EQ(remainingTime(), 7 * 1440);
        EXPECT_FALSE(needToFinishGracePeriod(false));
        EXPECT_FALSE(isGracePeriodFinished());
        EXPECT_FALSE(env()->gracePeriodLogin);  // the login flow sets it, not the start
    });
}

TEST_F(GracePeriodTest, AnyExistingRowPreventsAStart) {
    for (const char* text : {"-1", "abc", "0", "99"}) {
        SCOPED_TRACE(text);
        inChild([text] {
            writeStoredEnd(text);
            EXPECT_FALSE(needToStartGracePeriod(7));
        });
    }
}

// --- Remaining time ------------------------------------------------------------------------------

TEST_F(GracePeriodTest, RemainingTimeInDaysHoursAndMinutes) {
    inChild([] {
        const std::int64_t end = kNow + 10'000;
        storeGracePeriodEnd(end);
        const struct {
            std::int64_t left;
            RemainingTimeParts parts;  // minutes, hours, days
            const char* logText;
            const char* userText;
        } cases[] = {
            {2 * 1440 + 5 * 60 + 7, {7, 5, 2}, "2 days 5 hs 7 mins", "2 days 05:07 hours"},
            {1501, {1, 1, 1}, "1 days 1 hs 1 mins", "1 day 01:01 hours"},
            {1440 + 30, {30, 0, 1}, "1 days 0 hs 30 mins", "1 day 00:30 hours"},
            {3 * 60 + 4, {4, 3, 0}, "0 days 3 hs 4 mins", "03:04 hours"},
            {45, {45, 0, 0}, "0 days 0 hs 45 mins", "45 minutes"},
            {1, {1, 0, 0}, "0 days 0 hs 1 mins", "01 minutes"},
            {0, {0, 0, 0}, "0 days 0 hs 0 mins", "00 minutes"},
            {-90, {0, 0, 0}, "0 days 0 hs 0 mins", "00 minutes"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.left);
            setMinute(end - c.left);
            EXPECT_EQ(remainingTime(), c.left);
            const RemainingTimeParts parts = remainingTimeParts();
            EXPECT_EQ(parts.minutes, c.parts.minutes);
            EXPECT_EQ(parts.hours, c.parts.hours);
            EXPECT_EQ(parts.days, c.parts.days);
            EXPECT_EQ(remainingTimeText(end), c.logText);
            EXPECT_EQ(remainingTimeShortText(), c.userText);
            EXPECT_EQ(isGracePeriodActive(), c.left > 0);
            EXPECT_EQ(needToFinishGracePeriod(false), c.left <= 0);
            EXPECT_TRUE(needToFinishGracePeriod(true));
        }
    });
}

TEST_F(GracePeriodTest, TheCurrentMinuteTruncatesTheWallClock) {
    setMinute(kNow, 0);
    EXPECT_EQ(currentMinute(), kNow);
    setMinute(kNow, 59);
    EXPECT_EQ(currentMinute(), kNow);
    fakeNanos = (kNow + 1) * kNanosPerMinute - 1;
    EXPECT_EQ(currentMinute(), kNow);
}

// --- Finish --------------------------------------------------------------------------------------

TEST_F(GracePeriodTest, FinishingStoresMinusOneForGood) {
    inChild([this] {
        startGracePeriod(7);
        env()->gracePeriodLogin = true;
        const std::string log = logOf([] { finishGracePeriod(); });

        EXPECT_EQ(storedEnd(), "text|-1");
        EXPECT_TRUE(contains(log, "Store grace_period_final_time_stamp=-1\r\n")) << log;  // no time after it
        EXPECT_FALSE(env()->gracePeriodLogin);
        EXPECT_FALSE(isGracePeriodActive());
        EXPECT_FALSE(needToFinishGracePeriod(false));
        EXPECT_FALSE(needToFinishGracePeriod(true));
        EXPECT_FALSE(needToStartGracePeriod(7));
        EXPECT_TRUE(isGracePeriodFinished());
        EXPECT_LT(remainingTime(), 0);
    });
}

TEST_F(GracePeriodTest, AFailedStoreLeavesCacheFlagAndLogAsTheyWere) {
    inChild([this] {
        startGracePeriod(1);
        failInsertsOf(gracePeriodEndKey);
        env()->gracePeriodLogin = true;

        std::string log;
        expectStoreError<PreferencesException>([&log] { log = logOf([] { finishGracePeriod(); }); },
                                               test::kConstraintFailure,
                                               "PreferencesException: unable to execute insert statement");
        EXPECT_FALSE(contains(log, "Store grace_period_final_time_stamp=-1")) << log;
        EXPECT_TRUE(env()->gracePeriodLogin);
        EXPECT_EQ(readGracePeriodEnd(), kNow + 1440);
        EXPECT_TRUE(isGracePeriodActive());
    });
}

// --- Reading the stored end ----------------------------------------------------------------------

TEST_F(GracePeriodTest, AStoredEndIsReadOnceAndThenAnsweredFromTheCache) {
    const std::string end = std::to_string(kNow + 1501);
    writeStoredEnd(end);
    inChild([&end] {
        const std::string log = logOf([] { EXPECT_EQ(readGracePeriodEnd(), kNow + 1501); });
        EXPECT_TRUE(contains(log, "grace_period_final_time_stamp=" + end + " (1 days 1 hs 1 mins)")) << log;

        // Another process finishes the grace period: this one keeps what it read.
        { Preferences("").remove(gracePeriodEndKey); }
        EXPECT_EQ(readGracePeriodEnd(), kNow + 1501);
        writeStoredEnd("-1");
        EXPECT_EQ(readGracePeriodEnd(), kNow + 1501);
        EXPECT_TRUE(isGracePeriodActive());
    });
}

TEST_F(GracePeriodTest, AMissingRowIsNotFoundAndNotCached) {
    inChild([] {
        expectStoreError<KeyValueDBException>(
            [] { readGracePeriodEnd(); }, ZT_ENOTFOUND,
            "KeyValueDBException: the key 'grace_period_final_time_stamp' do not exists");
        expectStoreError<KeyValueDBException>([] { remainingTime(); }, ZT_ENOTFOUND,
                                              "KeyValueDBException: the key 'grace_period_final_time_stamp' do not exists");
        EXPECT_FALSE(isGracePeriodActive());
        EXPECT_FALSE(needToFinishGracePeriod(true));

        writeStoredEnd(std::to_string(kNow + 5));
        EXPECT_EQ(readGracePeriodEnd(), kNow + 5);
    });
}

TEST_F(GracePeriodTest, StoredTextsAreReadAsALeadingDecimalNumber) {
    const struct {
        const char* text;
        bool parses;
        std::int64_t value;
    } cases[] = {
        {"28000100", true, 28000100},
        {"28000100abc", true, 28000100},
        {"  +28000100", true, 28000100},
        {"-1", true, -1},
        {"abc", false, 0},
        {"", false, 0},
        {"-", false, 0},
        {"99999999999999999999", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        inChild([&c] {
            writeStoredEnd(c.text);
            if (c.parses) {
                EXPECT_EQ(readGracePeriodEnd(), c.value);
                EXPECT_EQ(isGracePeriodActive(), c.value > kNow);
            } else {
                expectStoreError<GracePeriodException>([] { readGracePeriodEnd(); }, ZT_EFAIL,
                                                       std::string("Unexpected timestamp from db '") + c.text + "'");
                EXPECT_FALSE(isGracePeriodActive());
                EXPECT_FALSE(needToFinishGracePeriod(true));
                EXPECT_THROW(isGracePeriodFinished(), GracePeriodException);
            }
        });
    }
}

TEST_F(GracePeriodTest, ExtremeStoredEndsDoNotOverflow) {
    inChild([] {
        writeStoredEnd("9223372036854775807");
        EXPECT_TRUE(isGracePeriodActive());
        EXPECT_EQ(remainingTime(), std::numeric_limits<std::int64_t>::max() - kNow);
        EXPECT_EQ(remainingTimeParts().days, std::numeric_limits<std::int32_t>::max());
    });
    inChild([] {
        writeStoredEnd("-9223372036854775808");
        EXPECT_TRUE(isGracePeriodFinished());
        EXPECT_FALSE(isGracePeriodActive());
        EXPECT_EQ(remainingTime(), std::numeric_limits<std::int64_t>::min());
        EXPECT_EQ(remainingTimeText(std::numeric_limits<std::int64_t>::min()), "0 days 0 hs 0 mins");
    });
}

// --- Failures that only answer false ---------------------------------------------------------------

TEST_F(GracePeriodTest, TheThreeQuestionsAnswerFalseOnAnyFailure) {
    const struct {
        const char* what;
        bool storeBroken;  // the start question needs the store only
        std::function<void()> breakIt;
    } cases[] = {
        {"a store that is not a database", true,
         [] { std::ofstream(test::PreferencesDirTest::prefsPath(), std::ios::binary) << std::string(8192, 'x'); }},
        {"no environment", false, [] { test::resetEnvironment(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        inChild([&c] {
            c.breakIt();
            if (c.storeBroken) {
                EXPECT_FALSE(needToStartGracePeriod(7));
            }
            EXPECT_FALSE(needToFinishGracePeriod(true));
            EXPECT_FALSE(isGracePeriodActive());
        });
        for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((prefsPath() + suffix).c_str());
    }
}

// --- Threads -----------------------------------------------------------------------------------------

TEST_F(GracePeriodTest, WorkersAndThePamThreadMayAskAtOnce) {
    writeStoredEnd(std::to_string(kNow + 60));
    inChild([] {
        std::atomic<int> active{0};
        std::vector<std::thread> workers;
        for (int t = 0; t < 4; ++t) {
            workers.emplace_back([&active] {
                for (int n = 0; n < 3; ++n) active += isGracePeriodActive() ? 1 : 0;
            });
        }
        for (int n = 0; n < 3; ++n) active += readGracePeriodEnd() == kNow + 60 ? 1 : 0;
        for (auto& w : workers) w.join();
        EXPECT_EQ(active.load(), 15);
    });
}

}  // namespace
}  // namespace qk
