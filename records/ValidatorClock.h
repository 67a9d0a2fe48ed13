#pragma once

// The time the validators read and the pauses they make. Tests replace both; release builds have
// no seam.

#include <cstdint>

namespace qk {

// Seconds since the Unix epoch.
int64_t validatorUnixTime();

// Pauses the calling thread for `milliseconds` (nothing for 0 or less). A signal that interrupts
// the pause does not shorten it: the pause resumes for the time left.
void validatorSleep(int64_t milliseconds);

#ifdef QK_TEST_HOOKS
namespace test_hooks {
// Replaces the source of validatorUnixTime; nullptr restores the system clock.
using UnixTimeSource = int64_t (*)();
void setValidatorUnixTimeSource(UnixTimeSource source);
// Replaces validatorSleep: the sleeper is called with the pause asked for, in place of sleeping;
// nullptr restores the real pause.
using Sleeper = void (*)(int64_t milliseconds);
void setValidatorSleeper(Sleeper sleeper);
}  // namespace test_hooks
#endif

}  // namespace qk
