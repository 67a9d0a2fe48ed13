#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "core/error/ComponentExceptions.h"
#include "core/log/Log.h"
#include "services/identity/TaskTimeout.h"
#include "tests/services/identity/lookup/LookupWorld.h"
#include "tests/services/identity/lookup/ShiftedWallClock.h"
#include "tests/support/ForkedChild.h"
#include "tests/support/CaptureStderr.h"

namespace qk::test {
namespace {

using ::testing::Contains;

TEST(TaskTimeoutTest, ReturnsTheResultOfALookupInTime) {
    EXPECT_EQ(getResultWithTimeout([] { return std::string("answer"); }, 5), "answer");
    // Move-only results come back too.
    std::unique_ptr<int> value = getResultWithTimeout([] { return std::make_unique<int>(7); }, 5);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(*value, 7);
}

// The time-out is measured on the monotonic clock: a wall clock stepped back must not make a
// login wait longer, one stepped forward must not make it give up at once.
TEST(TaskTimeoutTest, WallClockStepsChangeNoWait) {
    for (const std::int64_t shift : {3600, -3600}) {
        SCOPED_TRACE(shift > 0 ? "wall clock ahead" : "wall clock behind");
        const ChildResult child = runInChild(
            [shift] {
                setWallClockShift(shift);
                // The two clocks are read one after the other: a second may tick in between.
                const std::int64_t seen = std::chrono::duration_cast<std::chrono::seconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count() -
                                          ::time(nullptr);
                EXPECT_TRUE(seen == shift || seen == shift - 1) << seen;
                // Answers within the time-out.
                EXPECT_EQ(getResultWithTimeout(
                              [] {
                                  std::this_thread::sleep_for(std::chrono::milliseconds(200));
                                  return 7;
                              },
                              3),
                          7);
                // Never answers in time: given up after the time-out, not later.
                const auto start = std::chrono::steady_clock::now();
                EXPECT_THROW(getResultWithTimeout(
                                 [] {
                                     std::this_thread::sleep_for(std::chrono::seconds(30));
                                     return 0;
                                 },
                                 1),
                             TaskTimeOut);
                EXPECT_GE(msSince(start), 950);
                EXPECT_LE(msSince(start), 1000 + kMarginMs);
            },
            std::chrono::seconds(10));
        EXPECT_TRUE(child.ok()) << child.describe();
    }
}

TEST(TaskTimeoutTest, ThrowsAgainWhatTheLookupThrew) {
    EXPECT_THROW(getResultWithTimeout([]() -> int { throw std::runtime_error("lookup failed"); }, 5),
                 std::runtime_error);
}

TEST(TaskTimeoutTest, GivesUpAtTheTimeOutAndLeavesTheLookupToFinish) {
    // Everything the lookup touches is its own: a gate it waits on and a flag it sets.
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    auto finished = std::make_shared<std::atomic<bool>>(false);

    const int savedLevel = log::setLevel(log::TRACE);
    CaptureStderr capture;
    const auto start = std::chrono::steady_clock::now();
    try {
        getResultWithTimeout(
            [opened, finished] {
                opened.wait();
                finished->store(true);
                return 1;
            },
            1);
        ADD_FAILURE() << "no time-out";
    } catch (const TaskTimeOut& e) {
        EXPECT_EQ(e.code(), 1046);
        EXPECT_STREQ(e.what(), "TaskTimeOut: Time out trying to get a result from task");
    }
    const long long elapsed = msSince(start);
    const std::vector<std::string> lines = levelAndText(capture.release());
    log::setLevel(savedLevel);

    EXPECT_GE(elapsed, 1000);
    EXPECT_LT(elapsed, 1000 + kMarginMs);
    EXPECT_THAT(lines, Contains("TRACE Exception: TaskTimeOut: Time out trying to get a result from task, error: 1046"));

    EXPECT_FALSE(finished->load());
    gate.set_value();
    for (int i = 0; i < 500 && !finished->load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(finished->load());
}

}  // namespace
}  // namespace qk::test
