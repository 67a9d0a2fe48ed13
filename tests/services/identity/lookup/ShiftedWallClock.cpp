#include "tests/services/identity/lookup/ShiftedWallClock.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<std::int64_t> wallClockShift{0};

}  // namespace

namespace qk::test {

void setWallClockShift(std::int64_t seconds) { wallClockShift.store(seconds); }

}  // namespace qk::test

// Takes the place of the C library's function for the whole program; the real clocks are read
// with the system call, which needs no symbol lookup.
extern "C" int clock_gettime(clockid_t clock, struct timespec* now) noexcept {
    const long rc = ::syscall(SYS_clock_gettime, clock, now);
    if (rc == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE)) {
        now->tv_sec += static_cast<time_t>(wallClockShift.load());
    }
    return static_cast<int>(rc);
}
