/*
 * Checks the record of one login decision: the values it keeps, how its lifetime in minutes
 * becomes an expiry on the monotonic clock in seconds, and when it stops being current. The first
 * three tests cover an ordinary, a zero and an extreme lifetime. The last one lets several threads
 * reuse or replace the single status that a User holds, with the user's mutex around each whole
 * round.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/system/SystemInfo.h"
#include "records/LoginFlowStatus.h"
#include "records/User.h"

namespace qk {
namespace {

using LoginFlow::LoginFlowStatus;

TEST(LoginFlowStatus, KeepsItsValuesAndExpiresAfterItsLifetime) {
    std::vector<Capability> offered;
    offered.emplace_back("cap-1", "alice@example.com", "email", "", 0);
    offered.emplace_back("cap-2", "phone", "oath", "", 7);

    // The clock may tick during construction, so the creation time is only bounded by a reading on
    // each side.
    const std::int64_t before = getMonotonicSeconds();
    const LoginFlowStatus status(LoginFlow::AskForSecondFactor, offered, "",
                                 LoginFlow::AdaptiveBypassDiscarded, 10);
    const std::int64_t after = getMonotonicSeconds();

    EXPECT_EQ(status.action, LoginFlow::AskForSecondFactor);
    EXPECT_EQ(status.capabilities, offered);
    EXPECT_EQ(status.text, "");
    // The plain number is compared, so renumbering the enum shows up here.
    EXPECT_EQ(status.decidedBy, 4);
    EXPECT_GE(status.created, before);
    EXPECT_LE(status.created, after);
    EXPECT_EQ(status.expires, status.created + 600);

    EXPECT_TRUE(status.isCurrentAt(getMonotonicSeconds()));
    // The expiry second itself is already too late: created at 1000, the status is current through
    // 1599 and not at 1600.
    EXPECT_TRUE(status.isCurrentAt(status.expires - 1));
    EXPECT_FALSE(status.isCurrentAt(status.expires));
}

TEST(LoginFlowStatus, NoLifetimeIsNeverCurrent) {
    // With zero minutes the expiry equals the creation time, so even the first second is outside
    // the lifetime.
    const LoginFlowStatus status(LoginFlow::Redirect, {}, "https://idp.example.com/form",
                                 LoginFlow::Adaptive, 0);
    EXPECT_EQ(status.text, "https://idp.example.com/form");
    EXPECT_EQ(status.expires, status.created);
    EXPECT_FALSE(status.isCurrentAt(getMonotonicSeconds()));
}

TEST(LoginFlowStatus, HugeLifetimesStopAtTheLimitsInsteadOfWrapping) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    // Turning this many minutes into seconds would overflow 64 bits, so the expiry must stay at
    // the maximum.
    const LoginFlowStatus forever(LoginFlow::AskForPasswordOnly, {}, "", LoginFlow::FastChecks,
                                  kMax);
    EXPECT_EQ(forever.expires, kMax);
    EXPECT_TRUE(forever.isCurrentAt(getMonotonicSeconds()));

    // The negative product overflows as well; if it wrapped, the expiry could land in the future.
    const LoginFlowStatus longAgo(LoginFlow::AskForPasswordOnly, {}, "", LoginFlow::FastChecks,
                                  kMin / 2);
    EXPECT_LT(longAgo.expires, longAgo.created);
    EXPECT_FALSE(longAgo.isCurrentAt(getMonotonicSeconds()));
}

TEST(LoginFlowStatus, UserKeepsOneStatusUnderItsMutex) {
    // The status cache's pattern: under the user's mutex, reuse a current status, otherwise
    // clear it and store a new one. Several logins of one user may do this at once.
    const auto user = std::make_shared<User>();
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([user, i] {
            for (int round = 0; round < 50; ++round) {
                // The lock covers test, reset and store together. Otherwise another thread could
                // clear the status between the has-value test and its use.
                std::lock_guard<std::mutex> lock(user->statusMutex);
                // Even rounds may reuse a current status, while odd rounds replace it regardless,
                // so reads and writes keep mixing.
                if (user->loginFlowStatus && user->loginFlowStatus->isCurrentAt(getMonotonicSeconds()) && round % 2 == 0) {
                    continue;
                }
                user->loginFlowStatus.reset();
                user->loginFlowStatus.emplace(LoginFlow::AskForPasswordOnly,
                                              std::vector<Capability>{}, "", i, 10);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    std::lock_guard<std::mutex> lock(user->statusMutex);
    ASSERT_TRUE(user->loginFlowStatus.has_value());
    // Every thread stores the same action, so the result does not depend on which one wrote last.
    EXPECT_EQ(user->loginFlowStatus->action, LoginFlow::AskForPasswordOnly);
    EXPECT_TRUE(user->loginFlowStatus->isCurrentAt(getMonotonicSeconds()));
}

}  // namespace
}  // namespace qk
