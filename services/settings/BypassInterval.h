#pragma once

// The recent-login bypass interval: a user whose last recorded login lies less than
// Configuration::bypass_interval seconds back logs in with the password alone. The last login is
// a reading of the monotonic clock (whole seconds since boot) kept per user in the preferences
// store row "last_tick_count" (the owner is the login name, compared without ASCII case). An
// interval of 0 turns the check off.
//
// The monotonic clock starts again at each boot, so a stored reading above the current one means
// a reboot: the row is dropped and no bypass is given.
//
// Every operation throws qk::InvalidArgument (code 1024, argument "username") for an empty user
// name before it opens anything; nothing else is caught.

#include <cstdint>
#include <string>

namespace qk {

inline constexpr const char lastTickCountKey[] = "last_tick_count";

// True when the user's stored login is less than the configured interval ago. False at once,
// without opening the store, when the interval is 0; false (and the row removed) after a reboot.
// A user without a stored login throws KeyValueDBException ZT_ENOTFOUND; a failed select or read
// throws PreferencesException.
bool IsWithinValidTimeInterval(const std::string& username);
// Stores the current monotonic second as the user's last login (insert or replace).
void UpdateTimeInterval(const std::string& username);
// Removes the user's last login; a missing row is no failure.
void DeleteTimeInterval(const std::string& username);

}  // namespace qk

#ifdef QK_TEST_HOOKS
namespace qk::test_hooks {
// A stand-in for the monotonic clock of the bypass interval, in whole seconds. nullptr restores
// the real clock (getMonotonicSeconds).
using BypassIntervalClockFunction = std::int64_t (*)();
void setBypassIntervalClock(BypassIntervalClockFunction clock);
}  // namespace qk::test_hooks
#endif
