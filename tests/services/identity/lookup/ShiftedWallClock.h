#pragma once

// Makes this process see a wall clock that differs from the kernel's, as after the system clock
// was stepped: the test program defines clock_gettime, so every read of CLOCK_REALTIME (those
// of std::chrono::system_clock among them) answers the real time plus the shift. Other clocks
// are passed through. A shift of 0 (the start value) is the real clock.

#include <cstdint>

namespace qk::test {

void setWallClockShift(std::int64_t seconds);

}  // namespace qk::test
