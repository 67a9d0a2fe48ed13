#pragma once

// Runs the current test again in a fresh process of the same test program, with some
// variables of the environment set or replaced (LD_PRELOAD for a shim, OPENSSL_CONF, ...): for
// what must hold from the first instruction of a process on. The re-run inherits the rest of
// this process's environment.
//
//   TEST(Lookups, SlowName) {
//       QK_RERUN_WITH(({{"LD_PRELOAD", slowNssLibrary()}, {"SLOW_NSS_GAI_NAME", "x.qk-test"}}));
//       ...                              // only the re-run gets here
//   }

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/ForkedChild.h"

namespace qk::test {

using Environment = std::vector<std::pair<std::string, std::string>>;

// True in a process started by rerunCurrentTest.
bool runningAsRerun();

// Runs the current test (by its full name) in a new process of this program with `env` on top
// of this process's environment, and returns how it ended. Throws std::runtime_error when no
// test is running or the process cannot be started.
ChildResult rerunCurrentTest(const Environment& env,
                             std::chrono::milliseconds timeout = std::chrono::seconds(120));

// Runs it and records a failure unless the re-run passed; skips when the re-run skipped.
void expectRerunPasses(const Environment& env, std::chrono::milliseconds timeout = std::chrono::seconds(120));

// Whether the current test is the first one this process started: nothing another test did
// (a log line written, a cache filled, a variable set) can have happened here yet.
bool firstTestOfProcess();

// Runs the current test alone in a new process of this program, with the environment this
// process started with (so a variable an earlier test left behind is not passed on), and records
// a failure unless it passed there; skips when it skipped there.
void expectPassesInAFreshProcess(std::chrono::milliseconds timeout = std::chrono::seconds(120));

// The preloadable shim of tests/support/slow_nss (getaddrinfo, account lookups).
std::string slowNssLibrary();

}  // namespace qk::test

// For a test whose result depends on process-wide one-time state (what is built, logged or
// counted once per process): as its first line, it makes the test run as if it were the only one
// of its process. When an earlier test of this process already ran (the program run whole, or a
// filter matching several tests), the test runs again alone in a new process and only that run
// counts; as the first test of its process it simply goes on.
//
//   TEST(Catalog, FirstCallFixesTheLanguage) {
//       QK_IN_A_FRESH_PROCESS();
//       ...
//   }
#define QK_IN_A_FRESH_PROCESS()                              \
    do {                                                     \
        if (!::qk::test::firstTestOfProcess()) {             \
            ::qk::test::expectPassesInAFreshProcess();       \
            return;                                          \
        }                                                    \
    } while (0)

#define QK_RERUN_WITH(env)                                  \
    do {                                                    \
        if (!::qk::test::runningAsRerun()) {                \
            ::qk::test::expectRerunPasses(env);             \
            return;                                         \
        }                                                   \
    } while (0)
