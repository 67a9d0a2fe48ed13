#pragma once

// The grace period: for a configured number of days (Configuration::grace_period), counted from
// the first time the module builds its environment on the host, users log in with the password
// alone. Its end is stored once, in whole minutes of the wall clock since the Unix epoch, in the
// preferences store row "grace_period_final_time_stamp" of the empty owner, as decimal text:
//
//   no row         never started
//   end >= 0       running until that minute, expired after it
//   -1             finished, for good: nothing starts a grace period again while the row exists
//
// Setting the system clock moves every remaining time.
//
// The process caches the stored end after its first successful read or write and never opens the
// store for it again, so a change another process makes to the row is not seen by a process that
// already holds it. The cache is one atomic value; the functions may run on the PAM thread and a
// login-flow worker at once.

#include <cstdint>
#include <string>

#include "core/error/ComponentExceptions.h"

namespace qk::grace_period {

inline constexpr const char gracePeriodEndKey[] = "grace_period_final_time_stamp";
// The end stored by finishGracePeriod.
inline constexpr std::int64_t finishedGracePeriodEnd = -1;

struct RemainingTimeParts {
    std::int32_t minutes = 0;
    std::int32_t hours = 0;
    std::int32_t days = 0;
};

// Stores the end at the current minute plus days x 1440.
void startGracePeriod(std::int32_t days);
// Stores the end -1 (the row stays), then clears the environment's gracePeriodLogin. A failed
// store leaves the flag as it was.
void finishGracePeriod();

// These three never throw: every failure answers false.
// True when days is not 0 and the store has no end row, whatever an existing row holds.
bool needToStartGracePeriod(std::int32_t days);
// True when the grace period is configured, the stored end is not negative, and force is set or
// the grace period is no longer active.
bool needToFinishGracePeriod(bool force);
// True when the grace period is configured, the stored end is not negative and some of it
// remains.
bool isGracePeriodActive();

// True when the stored end is negative (finished). Failures of readGracePeriodEnd pass.
bool isGracePeriodFinished();

// The stored end minus the current minute: negative after the end and after a finish. These
// three throw GracePeriodException "Grace period needs to be enable." when grace_period is not
// above 0; failures of readGracePeriodEnd pass.
std::int64_t remainingTime();
// The remaining time cut into minutes, hours and days; three zeros when none remains.
RemainingTimeParts remainingTimeParts();
// The remaining time in the user's words, in place of the "%s" of catalog message 336:
// "2 days 05:07 hours", "1 day 00:30 hours", "03:04 hours", "45 minutes", "00 minutes".
std::string remainingTimeShortText();

// Writes the end (insert or replace), logs it and caches it. A failure is thrown
// (PreferencesException or what opening the store throws); nothing is logged or cached then.
void storeGracePeriodEnd(std::int64_t end);
// The cached end, or the stored one (then cached). Throws KeyValueDBException ZT_ENOTFOUND when
// there is no row, PreferencesException for a failed select or read, and GracePeriodException
// "Unexpected timestamp from db '<text>'" for a text without a leading number; the cache is
// left as it was.
std::int64_t readGracePeriodEnd();
// The log form of the time left until `end`: "<d> days <h> hs <m> mins", zeros when none is
// left.
std::string remainingTimeText(std::int64_t end);

// The current minute of the wall clock since the Unix epoch.
std::int64_t currentMinute();

}  // namespace qk::grace_period

#ifdef QK_TEST_HOOKS
namespace qk::test_hooks {
// A stand-in for the wall clock of the grace period: nanoseconds since the Unix epoch. nullptr
// restores the system clock.
using GracePeriodClockFunction = std::int64_t (*)();
void setGracePeriodClock(GracePeriodClockFunction clock);
}  // namespace qk::test_hooks
#endif
