/*
 * Gives the validators their current time in whole seconds, from the system clock or, in builds
 * with test hooks, from a replaceable source.
 */
#include "validators/ValidatorClock.h"

#include <chrono>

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

#ifdef QK_TEST_HOOKS
std::atomic<test_hooks::UnixTimeSource> timeSource{nullptr};
#endif

}  // namespace

int64_t validatorUnixTime() {
#ifdef QK_TEST_HOOKS
    // Loaded once, so a concurrent reset to nullptr cannot fall between the test and the call.
    if (test_hooks::UnixTimeSource source = timeSource.load()) return source();
#endif
    return systemUnixTime();
}

#ifdef QK_TEST_HOOKS
void test_hooks::setValidatorUnixTimeSource(UnixTimeSource source) { timeSource.store(source); }
#endif

}  // namespace qk
