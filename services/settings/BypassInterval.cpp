/*
 * Decides whether a user's last login is recent enough to skip the second factor, by comparing a
 * saved monotonic reading with the current one. UpdateTimeInterval writes the reading,
 * IsWithinValidTimeInterval reads it back, and DeleteTimeInterval removes it, also when the check
 * finds a reading from before a reboot. All three work on the same per-user preferences key, so a
 * check needs an earlier update for that user. The clock is read through one helper, which lets
 * test builds replace it.
 */
#include "services/settings/BypassInterval.h"

#include <limits>

#include "core/error/Exception.h"
#include "core/log/Log.h"
#include "core/log/TraceScope.h"
#include "core/system/SystemInfo.h"
#include "records/Environment.h"
#include "services/settings/Preferences.h"

#ifdef QK_TEST_HOOKS
#include <atomic>
#endif

namespace qk {

namespace {

#ifdef QK_TEST_HOOKS
std::atomic<test_hooks::BypassIntervalClockFunction> clockOverride{nullptr};
#endif

std::int64_t monotonicSeconds() {
#ifdef QK_TEST_HOOKS
    // The pointer is loaded once into a local, so a reset to nullptr on another thread cannot fall
    // between the test and the call.
    if (const test_hooks::BypassIntervalClockFunction clock = clockOverride.load(std::memory_order_acquire)) {
        return clock();
    }
#endif
    return getMonotonicSeconds();
}

// a - b, saturated: the stored reading comes from a file and may be any 64-bit value.
std::int64_t saturatedDifference(std::int64_t a, std::int64_t b) {
    std::int64_t difference = 0;
    // A subtraction overflows only when the operands differ in sign, so the sign of b alone tells
    // the direction. For a = 10 and b = the smallest 64-bit value, the result is the largest
    // value, which reads as a very old login.
    if (__builtin_sub_overflow(a, b, &difference)) {
        difference = b < 0 ? std::numeric_limits<std::int64_t>::max()
                           : std::numeric_limits<std::int64_t>::min();
    }
    return difference;
}

void requireUser(const char* operation, const std::string& username) {
    if (username.empty()) throw InvalidArgument(operation, "username", 1024);
}

}  // namespace

bool IsWithinValidTimeInterval(const std::string& username) {
    TraceScope scope("IsWithinValidTimeInterval", "username=", username);
    requireUser("IsWithinValidTimeInterval", username);

    const std::int64_t interval = Environment::instance()->configuration.bypass_interval;
    if (interval == 0) {
        logLine(log::DEBUG, "Bypass interval validation is disabled by configuration (bypass_interval = 0)");
        return false;
    }

    std::int64_t saved = 0;
    {
        // The block closes this Preferences object before the reboot branch calls
        // DeleteTimeInterval, which opens its own.
        Preferences prefs(username);
        saved = prefs.getValue<std::int64_t>(lastTickCountKey);
    }
    // Read after the stored value: if the clock came first, a concurrent update could save a later
    // second and be mistaken for a reboot.
    const std::int64_t now = monotonicSeconds();
    const std::int64_t difference = saturatedDifference(now, saved);
    logLine(log::DEBUG, "last_login_timestamp=", saved, " current_timestamp=", now, " difference=", difference,
            " bypass_interval=", interval);

    if (now < saved) {
        logLine(log::DEBUG, "A reboot may have occurred, bypass interval won't be checked");
        DeleteTimeInterval(username);
        return false;
    }

    // Past the reboot test the difference is not negative; comparing it (rather than the sum of
    // the saved reading and the interval) cannot overflow.
    const bool skip = difference < interval;
    // With saved = 1000 and an interval of 300, a login at 1299 skips the second factor (299 <
    // 300) and one at 1300 does not.
    logLine(log::DEBUG, "skip_second_factor=", skip ? 1 : 0);
    return skip;
}

void UpdateTimeInterval(const std::string& username) {
    TraceScope scope("UpdateTimeInterval", "username=", username);
    requireUser("UpdateTimeInterval", username);

    const std::int64_t now = monotonicSeconds();
    Preferences prefs(username);
    prefs.setValue(lastTickCountKey, now);
    logLine(log::DEBUG, "save current_timestamp=", now);
}

void DeleteTimeInterval(const std::string& username) {
    TraceScope scope("DeleteTimeInterval", "username=", username);
    requireUser("DeleteTimeInterval", username);

    Preferences prefs(username);
    prefs.remove(lastTickCountKey);
}

#ifdef QK_TEST_HOOKS
namespace test_hooks {
void setBypassIntervalClock(BypassIntervalClockFunction clock) {
    clockOverride.store(clock, std::memory_order_release);
}
}  // namespace test_hooks
#endif

}  // namespace qk
