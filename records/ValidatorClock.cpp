/*
 * Gives the validators wall-clock seconds and a pause that outlasts signals; with test hooks
 * compiled in, each call first looks for a replacement function and falls back to the system.
 */
#include "records/ValidatorClock.h"

#include <cerrno>
#include <chrono>
#include <ctime>

#ifdef QK_TEST_HOOKS
#include <atomic>
#endif

namespace qk {

namespace {

int64_t systemUnixTime() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// nanosleep hands back the time left when a signal interrupts it; sleeping on with that remainder
// keeps the whole pause, however many signals arrive.
void systemSleep(int64_t milliseconds) {
    if (milliseconds <= 0) return;
    // tv_nsec must stay below one second, so the pause is split: 1500 ms becomes 1 s and 500000000
    // ns.
    timespec left{static_cast<time_t>(milliseconds / 1000),
                  static_cast<long>((milliseconds % 1000) * 1000000)};
    timespec remaining{};
    while (::nanosleep(&left, &remaining) != 0 && errno == EINTR) left = remaining;
}

#ifdef QK_TEST_HOOKS
std::atomic<test_hooks::UnixTimeSource> timeSource{nullptr};
std::atomic<test_hooks::Sleeper> sleeper{nullptr};
#endif

}  // namespace

int64_t validatorUnixTime() {
#ifdef QK_TEST_HOOKS
    // The pointer is loaded once, so the null test and the call use the same value even if another
    // thread swaps the source in between.
    if (test_hooks::UnixTimeSource source = timeSource.load()) return source();
#endif
    return systemUnixTime();
}

void validatorSleep(int64_t milliseconds) {
#ifdef QK_TEST_HOOKS
    if (test_hooks::Sleeper replacement = sleeper.load()) {
        replacement(milliseconds);
        return;
    }
#endif
    systemSleep(milliseconds);
}

#ifdef QK_TEST_HOOKS
void test_hooks::setValidatorUnixTimeSource(UnixTimeSource source) { timeSource.store(source); }
void test_hooks::setValidatorSleeper(Sleeper replacement) { sleeper.store(replacement); }
#endif

}  // namespace qk
