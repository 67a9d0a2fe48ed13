#pragma once

// Runs a test again in a fresh process of the same test program with nss_wrapper preloaded, so
// that the C library's account and group databases answer from fixture files ("directory"
// users and groups included) instead of the machine's own.
//
//   TEST_F(MyTest, Case) {
//       writeFixtures();                        // runs in both processes; write only in the first
//       QK_RUN_UNDER_NSS_WRAPPER(setup);        // first process: re-runs, checks, returns
//       ...                                     // only the re-run gets here
//   }
//
// nss_wrapper answers getpwnam_r, getpwuid_r, getgrgid_r, getgrouplist and the rest from
// NSS_WRAPPER_PASSWD and NSS_WRAPPER_GROUP; direct reads of /etc/passwd and /etc/group are not
// redirected by it (point the file seams at fixtures for those). Libraries in `preload` are
// loaded before nss_wrapper, so their definitions come first. The re-run inherits this process's
// environment (the sanitizer options included), without its LD_PRELOAD.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/ForkedChild.h"

namespace qk::test {

struct NssWrapperSetup {
    std::string passwdFile;
    std::string groupFile;
    std::vector<std::string> preload;                         // loaded before nss_wrapper
    std::vector<std::pair<std::string, std::string>> env;     // extra variables of the re-run
    std::chrono::milliseconds timeout = std::chrono::seconds(120);
};

// Whether this build knows where libnss_wrapper.so is.
bool nssWrapperAvailable();

// True in a process started by runCurrentTestUnderNssWrapper.
bool runningUnderNssWrapper();

// Runs the current test (by its full name) in a new process of this program under nss_wrapper
// and returns how it ended. Throws std::runtime_error when nss_wrapper is not available or the
// process cannot be started.
ChildResult runCurrentTestUnderNssWrapper(const NssWrapperSetup& setup);

// Runs the current test under nss_wrapper and records a failure unless it passed; skips the
// test when nss_wrapper is not available or the re-run skipped.
void expectPassesUnderNssWrapper(const NssWrapperSetup& setup);

}  // namespace qk::test

#define QK_RUN_UNDER_NSS_WRAPPER(setup)                          \
    do {                                                         \
        if (!::qk::test::runningUnderNssWrapper()) {             \
            ::qk::test::expectPassesUnderNssWrapper(setup);      \
            return;                                              \
        }                                                        \
    } while (0)
