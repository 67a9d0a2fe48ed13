// pam_sm_authenticate of the graphical module: its banner warning and its unframed notices.

#include <gtest/gtest.h>
#include <security/pam_appl.h>

#include <new>
#include <string>
#include <vector>

#include "tests/pam/EntryPointsFixture.h"

namespace qk::test {
namespace {

// Calls the module's authentication entry point through login() and compares the exact sequence of
// notices, then the order of the log lines. Faults are injected at chosen steps to show which
// notices have already appeared when an error strikes. Scenario, fault and environment persist
// between logins within a test, so each has to be undone or replaced before the next case.
TEST_F(EntryPointsTest, TheBannerIsFollowedByTheLimitedExperienceWarning) {
    QK_UNDER_PAM_WRAPPER();
    EXPECT_EQ(login(PAM_SUCCESS), (std::vector<std::string>{kRetrieving, kProcessing}));
    const std::string log = logText();
    const std::size_t product = log.find("Korvane Brannoc Linux - PAM module 23.09.04");
    const std::size_t warning = log.find("WARN");
    const std::size_t connection = log.find("PAM network connection information");
    ASSERT_NE(product, std::string::npos) << log;
    ASSERT_NE(warning, std::string::npos) << log;
    EXPECT_LT(product, warning);
    EXPECT_LT(warning, connection);
    EXPECT_EQ(logLinesWith("PAM module on UI mode"),
              std::vector<std::string>{"PAM module on UI mode, experience will be limited"});
}

TEST_F(EntryPointsTest, NoticesAreTheTitleAndTheTextOnTwoLines) {
    QK_UNDER_PAM_WRAPPER();
    entryScenario.user = "AzureAD\\carol";
    EXPECT_EQ(login(PAM_USER_UNKNOWN),
              (std::vector<std::string>{kRetrieving, "Failed\nCall 555.\r\nThe account was not found. Please contact "
                                                     "your administrator for assistance."}));
    // Without this the following logins would still run as the unknown user.
    entryScenario.user.reset();

    // The fault strikes after the environment is loaded, so the retrieving notice has already been
    // shown and the custom text precedes the error.
    throwAt(test_hooks::EntryPointStep::Authentication, [] { throw std::bad_alloc(); });
    EXPECT_EQ(login(PAM_SERVICE_ERR),
              (std::vector<std::string>{kRetrieving, "Failed\nCall 555.\r\nInternal error."}));
    // Without the environment the notice comes from the locale's catalog, framed the same way.
    throwAt(test_hooks::EntryPointStep::Environment, [] { throw std::bad_alloc(); });
    // Here the failure comes earlier: there is no retrieving notice and no custom text, only title
    // and message.
    EXPECT_EQ(login(PAM_SERVICE_ERR), std::vector<std::string>{"Failed\nInternal error."});
    // The fault must be removed, or it would also strike in the last login.
    test_hooks::setEntryPointFault(nullptr);

    // With no environment the login still succeeds, and the fatal notice is the only text shown.
    resetEnvironment();
    EXPECT_EQ(login(PAM_SUCCESS), std::vector<std::string>{"Fatal error\n" + kFatalText});
}

}  // namespace
}  // namespace qk::test
