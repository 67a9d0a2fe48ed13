#include "records/ValidatorClock.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace qk {
namespace {

std::atomic<int> signalsSeen{0};
void onSignal(int) { ++signalsSeen; }

TEST(ValidatorClock, APauseInterruptedBySignalsStillLastsItsFullTime) {
    struct sigaction action {};
    action.sa_handler = onSignal;  // no SA_RESTART: the signal interrupts the sleep
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    const pthread_t sleeper = pthread_self();
    std::atomic<bool> done{false};
    std::thread interrupter([&] {
        for (int i = 0; i < 3 && !done; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
            pthread_kill(sleeper, SIGUSR1);
        }
    });
    const auto start = std::chrono::steady_clock::now();
    validatorSleep(400);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    done = true;
    interrupter.join();
    sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_GE(signalsSeen.load(), 1) << "the pause was interrupted";
    EXPECT_GE(elapsed, std::chrono::milliseconds(400));
    EXPECT_LT(elapsed, std::chrono::milliseconds(2000));
}

std::atomic<int64_t> asked{0};
void recordOnly(int64_t milliseconds) { asked = milliseconds; }

TEST(ValidatorClock, ASleeperReplacesThePause) {
    test_hooks::setValidatorSleeper(&recordOnly);
    const auto start = std::chrono::steady_clock::now();
    validatorSleep(60000);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(asked.load(), 60000);
    test_hooks::setValidatorSleeper(nullptr);
}

}  // namespace
}  // namespace qk
