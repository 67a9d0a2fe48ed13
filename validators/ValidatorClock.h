#pragma once

// The time the validators read. Tests replace the source; release builds have no seam.

#include <cstdint>

namespace qk {

// Seconds since the Unix epoch.
int64_t validatorUnixTime();

#ifdef QK_TEST_HOOKS
namespace test_hooks {
// Replaces the source of validatorUnixTime; nullptr restores the system clock.
using UnixTimeSource = int64_t (*)();
void setValidatorUnixTimeSource(UnixTimeSource source);
}  // namespace test_hooks
#endif

}  // namespace qk
