/*
 * Keeps one number, the minute at which the password-only period ends, and works out the state of
 * the period from it and the wall clock. storeGracePeriodEnd writes the number to the preferences
 * store and then to cachedEnd; readGracePeriodEnd answers from that cache and opens the store only
 * while the cache holds 0. The remaining time is the end minus currentMinute, cut into parts for
 * the log and the user's texts. A negative end means finished.
 */
#include "services/settings/GracePeriod.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "core/log/Log.h"
#include "core/log/TraceScope.h"
#include "core/util/Concat.h"
#include "records/Environment.h"
#include "records/LocalizedMessage.h"
#include "services/settings/Preferences.h"

namespace qk {

namespace {

// The stored end as last read or written by this process; 0 until then.
std::atomic<std::int64_t> cachedEnd{0};

#ifdef QK_TEST_HOOKS
std::atomic<test_hooks::GracePeriodClockFunction> clockOverride{nullptr};
#endif

std::int64_t wallClockNanos() {
#ifdef QK_TEST_HOOKS
    // Loaded once into a local, so that a concurrent reset to nullptr cannot come between the test
    // and the call.
    if (const test_hooks::GracePeriodClockFunction clock = clockOverride.load(std::memory_order_acquire)) {
        return clock();
    }
#endif
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Catalog ids of the words of remainingTimeShortText.
constexpr int kDaysMessage = 0;
constexpr int kDayMessage = 1;
constexpr int kHoursMessage = 2;
constexpr int kMinutesMessage = 3;

constexpr std::int64_t kMinutesPerDay = 1440;

std::int32_t configuredDays() { return Environment::instance()->configuration.grace_period; }

void requireConfigured() {
    if (configuredDays() <= 0) throw grace_period::GracePeriodException("Grace period needs to be enable.");
}

// end minus the current minute. The end comes from a file, so it may be any 64-bit value: the
// difference saturates instead of overflowing.
std::int64_t minutesUntil(std::int64_t end) {
    std::int64_t left = 0;
    // The subtraction can overflow only when the operands differ in sign, so the sign of end tells
    // the direction: a negative end leaves the range at the bottom, any other at the top.
    if (__builtin_sub_overflow(end, grace_period::currentMinute(), &left)) {
        left = end < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    }
    return left;
}

// For left = 3187: 3187 % 60 = 7 minutes, 3187 / 60 = 53 and 53 % 24 = 5 hours, 3187 / 1440 = 2
// days. The early return also keeps % from giving negative parts.
grace_period::RemainingTimeParts partsOf(std::int64_t left) {
    grace_period::RemainingTimeParts parts;
    if (left <= 0) return parts;
    parts.minutes = static_cast<std::int32_t>(left % 60);
    parts.hours = static_cast<std::int32_t>((left / 60) % 24);
    // Divided at 64 bits and then capped, because a saturated or very large end gives more days
    // than 32 bits hold.
    const std::int64_t days = left / kMinutesPerDay;
    parts.days = days > std::numeric_limits<std::int32_t>::max() ? std::numeric_limits<std::int32_t>::max()
                                                                 : static_cast<std::int32_t>(days);
    return parts;
}

std::string twoDigits(std::int32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%02d", value);
    return text;
}

}  // namespace

namespace grace_period {

// Integer division drops the minute in progress: 119 seconds after the epoch is minute 1.
std::int64_t currentMinute() { return wallClockNanos() / 60'000'000'000LL; }

void startGracePeriod(std::int32_t days) {
    TraceScope scope("startGracePeriod");
    // Widened before the multiplication, since from 1491309 days on the product no longer fits 32
    // bits. 30 days add 43200 minutes.
    storeGracePeriodEnd(currentMinute() + static_cast<std::int64_t>(days) * kMinutesPerDay);
}

void finishGracePeriod() {
    TraceScope scope("finishGracePeriod");
    storeGracePeriodEnd(finishedGracePeriodEnd);
    Environment::instance()->gracePeriodLogin = false;
}

bool needToStartGracePeriod(std::int32_t days) {
    TraceScope scope("needToStartGracePeriod");
    if (days == 0) return false;
    try {
        Preferences prefs("");
        return !prefs.exists(gracePeriodEndKey);
    } catch (...) {
        return false;
    }
}

bool needToFinishGracePeriod(bool force) {
    TraceScope scope("needToFinishGracePeriod");
    try {
        if (configuredDays() <= 0) return false;
        if (readGracePeriodEnd() < 0) return false;
        // Without force, an end equal to the current minute already counts as over, because an
        // active period needs more than 0 minutes. With force, time still left does not matter.
        return force || !isGracePeriodActive();
    } catch (...) {
        return false;
    }
}

bool isGracePeriodActive() {
    try {
        requireConfigured();
        // Tested apart from the remaining time, so that a finished period stays inactive even with
        // a clock set before 1970, where -1 minus the current minute could be positive.
        if (readGracePeriodEnd() < 0) return false;
        return remainingTime() > 0;
    } catch (...) {
        return false;
    }
}

bool isGracePeriodFinished() { return readGracePeriodEnd() < 0; }

std::int64_t remainingTime() {
    TraceScope scope("remainingTime");
    requireConfigured();
    return minutesUntil(readGracePeriodEnd());
}

RemainingTimeParts remainingTimeParts() {
    requireConfigured();
    return partsOf(minutesUntil(readGracePeriodEnd()));
}

std::string remainingTimeShortText() {
    const RemainingTimeParts parts = remainingTimeParts();
    std::string text;
    if (parts.days > 0) {
        const int word = parts.days == 1 ? kDayMessage : kDaysMessage;
        text += concat(parts.days, " ", getLocalizedMessage(word), " ");
    }
    // Hours are shown whenever there are days, even as 00: 1470 minutes give "1 day 00:30 hours",
    // while 45 minutes take the other branch and give "45 minutes".
    if (parts.days > 0 || parts.hours > 0) {
        text += concat(twoDigits(parts.hours), ":", twoDigits(parts.minutes), " ",
                       getLocalizedMessage(kHoursMessage));
    } else {
        text += concat(twoDigits(parts.minutes), " ", getLocalizedMessage(kMinutesMessage));
    }
    return text;
}

void storeGracePeriodEnd(std::int64_t end) {
    {
        // The block ends the life of the Preferences object before the logging and caching below.
        // The decimal text is what readGracePeriodEnd parses back.
        Preferences prefs("");
        prefs.setValue(gracePeriodEndKey, std::to_string(end));
    }
    if (end >= 0) {
        logLine(log::DEBUG, "Store ", gracePeriodEndKey, "=", end, " (", remainingTimeText(end), ")");
    } else {
        logLine(log::DEBUG, "Store ", gracePeriodEndKey, "=", end);
    }
    cachedEnd.store(end, std::memory_order_relaxed);
}

std::int64_t readGracePeriodEnd() {
    const std::int64_t cached = cachedEnd.load(std::memory_order_relaxed);
    // 0 stands for "not known yet", so a stored end of 0 is not served from here and is read from
    // the store on each call.
    if (cached != 0) return cached;

    std::string text;
    {
        Preferences prefs("");
        text = prefs.getValue<std::string>(gracePeriodEndKey);
    }
    // Leading blanks and a sign are accepted, and parsing stops at the first non-digit, so
    // "12ab" reads as 12; only a text without a leading number, or one out of range, fails.
    const char* begin = text.c_str();
    char* stop = nullptr;
    // strtoll sets errno on a range error but does not clear it on success; a stale ERANGE would
    // make a good value look out of range.
    errno = 0;
    const long long value = std::strtoll(begin, &stop, 10);
    if (stop == begin || errno == ERANGE) {
        throw GracePeriodException(concat("Unexpected timestamp from db '", text, "'"));
    }
    const std::int64_t end = value;
    // Relaxed order is enough, as no other data is published through this value. Two threads that
    // both find 0 each read the row and cache what they read.
    cachedEnd.store(end, std::memory_order_relaxed);
    logLine(log::DEBUG, gracePeriodEndKey, "=", text, " (", remainingTimeText(end), ")");
    return end;
}

std::string remainingTimeText(std::int64_t end) {
    const RemainingTimeParts parts = partsOf(minutesUntil(end));
    return concat(parts.days, " days ", parts.hours, " hs ", parts.minutes, " mins");
}

}  // namespace grace_period

#ifdef QK_TEST_HOOKS
namespace test_hooks {
void setGracePeriodClock(GracePeriodClockFunction clock) {
    clockOverride.store(clock, std::memory_order_release);
}
}  // namespace test_hooks
#endif

}  // namespace qk
