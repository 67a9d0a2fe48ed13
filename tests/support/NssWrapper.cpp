/*
 * Re-runs the current test with a preloaded library and turns the outcome of the child into a
 * result of the parent's test. The marker variable set for the child lets runningUnderNssWrapper()
 * tell the two processes apart, which stops the re-run from starting another.
 */
#include "tests/support/NssWrapper.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "tests/support/Rerun.h"

namespace qk::test {

namespace {

constexpr const char* kMarker = "QK_UNDER_NSS_WRAPPER";

const char* wrapperLibrary() {
#ifdef QK_NSS_WRAPPER_LIBRARY
    return QK_NSS_WRAPPER_LIBRARY;
#else
    return nullptr;
#endif
}


}  // namespace

bool nssWrapperAvailable() {
    const char* library = wrapperLibrary();
    return library != nullptr && ::faccessat(AT_FDCWD, library, R_OK, AT_EACCESS) == 0;
}

bool runningUnderNssWrapper() {
    const char* value = std::getenv(kMarker);
    return value != nullptr && std::strcmp(value, "1") == 0;
}

ChildResult runCurrentTestUnderNssWrapper(const NssWrapperSetup& setup) {
    if (!nssWrapperAvailable()) throw std::runtime_error("nss_wrapper is not available");
    std::string preload;
    // The wrapper goes last: one extra library /a.so gives "/a.so:" followed by the wrapper's
    // path.
    for (const std::string& library : setup.preload) preload += library + ":";
    preload += wrapperLibrary();

    Environment variables = {
        {"LD_PRELOAD", preload},
        {"NSS_WRAPPER_PASSWD", setup.passwdFile},
        {"NSS_WRAPPER_GROUP", setup.groupFile},
        {kMarker, "1"},
    };
    variables.insert(variables.end(), setup.env.begin(), setup.env.end());
    return rerunCurrentTest(variables, setup.timeout);
}

void expectPassesUnderNssWrapper(const NssWrapperSetup& setup) {
    if (!nssWrapperAvailable()) {
        GTEST_SKIP() << "nss_wrapper (package libnss-wrapper) is not installed";
    }
    const ChildResult child = runCurrentTestUnderNssWrapper(setup);
    // A skipped test also ends with exit status 0, so only the output tells it from a pass.
    if (child.ok() && child.out.find("[  SKIPPED ] 1 test") != std::string::npos) {
        GTEST_SKIP() << "skipped under nss_wrapper:\n" << child.out;
    }
    // The exit status alone is not enough: a filter that matches no test also succeeds, but
    // reports 0 tests passed.
    EXPECT_TRUE(child.ok() && child.out.find("[  PASSED  ] 1 test.") != std::string::npos)
        << "under nss_wrapper: " << child.describe();
}

}  // namespace qk::test
