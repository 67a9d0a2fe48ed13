// One authentication of the graphical module inside a real PAM stack: two-line notices, the
// grouped menu, a grace-period notice without the cancel question, and the self-signed warning
// and the first-login suggestion written to the log instead of shown.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <security/pam_appl.h>

#include <string>
#include <vector>

#include "services/settings/InstallWithoutIdp.h"
#include "tests/pam/AuthenticateFixture.h"

namespace qk::test::authenticate {
namespace {

using ::testing::_;
using ::testing::ElementsAre;
using ::testing::Return;


// Runs whole logins through a PAM stack and checks three outputs together: the texts shown to the
// user, the lines written to the log and the notices recorded for the login. A test first sets the
// configuration, the flow statuses and the identity provider's answers, then calls login() with
// the scripted answers and the PAM code it expects. login() returns the shown texts, so an empty
// result means the user saw nothing. Log checks need the capture to be created before the login.
class GraphicalAuthenticate : public AuthenticateTest {};

TEST_F(GraphicalAuthenticate, AGracePeriodIsOneNoticeAndAWarningWithoutAQuestion) {
    QK_UNDER_PAM_WRAPPER();
    runningGracePeriod();
    statuses = {status(LoginFlow::AskForPasswordOnly, {}, LoginFlow::FastChecks)};
    CaptureStderr capture;
    // No echo-on answer: a question would fail the conversation.
    EXPECT_THAT(login({}, {}, PAM_SUCCESS), ElementsAre("Warning!\n" + kGraceText));
    const std::vector<std::string> lines = levelTexts(capture.release());
    EXPECT_EQ(countOf(lines, "WARN PAM module runing on UI mode, grace period cannot be canceled before expiration time"), 1);
    EXPECT_THAT(notices, ElementsAre(Notice{1, "NONE"}));
    // One key for one login: the grace period did not lead to a second resolution of the flow.
    EXPECT_EQ(keysSeen.size(), 1u);
    EXPECT_FALSE(env->gracePeriodCancelled);
    EXPECT_FALSE(login_flags::forceTwoFactorAfterCancel);
    // A login let through by the grace period leaves this flag set, while the two cancel flags
    // stay false because no cancel was offered.
    EXPECT_TRUE(login_flags::forceNewResolution);
    EXPECT_FALSE(grace_period::isGracePeriodFinished());
}

TEST_F(GraphicalAuthenticate, TheSelfSignedWarningGoesToTheLogAtTheFirstLoginOnly) {
    QK_UNDER_PAM_WRAPPER();
    env->configuration.allow_self_signed = true;
    // The outer spaces must be gone from the output: the log line expected below has "Call 555."
    // directly after the level and directly before the line break.
    env->configuration.custom_error_message = " Call 555. ";
    statuses = {status(LoginFlow::AskForPasswordOnly, {}, LoginFlow::FastChecks)};
    CaptureStderr capture;
    EXPECT_TRUE(login({}, {}, PAM_SUCCESS).empty());
    std::vector<std::string> lines = levelTexts(capture.text());
    EXPECT_EQ(countOf(lines, "WARN PAM module runing on UI mode, self signed warning will not be displayed to end user"), 1);
    // The custom text's line break is written escaped: the warning stays one log line.
    EXPECT_EQ(countOf(lines, "WARN Call 555.\\r\\n" + kSelfSignedText), 1);
    EXPECT_TRUE(login({}, {}, PAM_SUCCESS).empty());
    lines = levelTexts(capture.release());
    long warnings = 0;
    // rfind with position 0 matches only at the start of the line, so this counts the lines whose
    // level is WARN. The first login has already written two of them, the notice that the warning
    // is not displayed and the warning text itself, so a total of 2 after both logins means the
    // second added none.
    for (const std::string& line : lines) warnings += line.rfind("WARN", 0) == 0;
    EXPECT_EQ(warnings, 2);
    for (const std::string& line : logLines(capture.release())) EXPECT_EQ(line.rfind("BAD:", 0), std::string::npos) << line;
}

TEST_F(GraphicalAuthenticate, TheFirstLoginSuggestionIsOnlyLogged) {
    QK_UNDER_PAM_WRAPPER();
    env->configuration.suggest_first_login = true;
    // Adaptive as the deciding source is what brings up the suggestion; the second login differs
    // from this one only in that source.
    statuses = {status(LoginFlow::AskForPasswordOnly, {}, LoginFlow::Adaptive)};
    CaptureStderr capture;
    EXPECT_TRUE(login({}, {}, PAM_SUCCESS).empty());
    // Not decided by the adaptive answer: no suggestion, so no warning either.
    statuses = {status(LoginFlow::AskForPasswordOnly, {}, LoginFlow::FastChecks)};
    EXPECT_TRUE(login({}, {}, PAM_SUCCESS).empty());
    const std::vector<std::string> lines = levelTexts(capture.release());
    // The count covers both logins, so it also proves that the second one stayed silent.
    EXPECT_EQ(countOf(lines, "WARN PAM module runing on UI mode, suggest first login feature cannot be performed."), 1);
    EXPECT_EQ(keysSeen.size(), 2u);
    // Index 1 is the second login's key: the suggestion logged in the first login must not carry
    // over into how the next one is resolved.
    EXPECT_FALSE(keysSeen[1].discardAdaptiveBypass);
    EXPECT_FALSE(login_flags::firstLoginSuggestionAccepted);
    EXPECT_THAT(notices, ElementsAre(Notice{1, "NONE"}, Notice{1, "NONE"}));
}

TEST_F(GraphicalAuthenticate, TheGroupedMenuIsAnsweredDeviceDashMethod) {
    QK_UNDER_PAM_WRAPPER();
    const Capability call("call-1", "+15551234567", "call", "", 0);
    statuses = {status(LoginFlow::AskForSecondFactor, {kSms, call})};
    // The answer "1-2" means first device, second method. The text message is listed before the
    // call, so 2 must select call-1; another choice or a second invocation fails this expectation.
    EXPECT_CALL(*idp, Invoke(_, "call", "call-1")).WillOnce(Return(0));
    const std::vector<std::string> texts = login({"123456"}, {"1-2"}, PAM_SUCCESS);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].rfind("Type method as 1 or 1", 0), 0u) << texts[0];
    // The chosen call is reported as PHONE, where the password-only logins of the other tests
    // report NONE.
    EXPECT_THAT(notices, ElementsAre(Notice{1, "PHONE"}));
}

TEST_F(GraphicalAuthenticate, NoticesAreTheTitleALineBreakAndTheText) {
    QK_UNDER_PAM_WRAPPER();
    env->configuration.custom_error_message = " Call 555. ";
    statuses = {status(LoginFlow::AskForSecondFactor, {kSms})};
    // Starting the method fails with 1327, which ends the login with PAM_SERVICE_ERR after the
    // offline notice. The menu is therefore texts[0] and the notice texts[1].
    ON_CALL(*idp, Invoke(_, _, _)).WillByDefault(Return(1327));
    const std::vector<std::string> texts = login({}, {"1"}, PAM_SERVICE_ERR);
    ASSERT_EQ(texts.size(), 2u);
    // Two different breaks are expected: a bare \n after the title, but \r\n between the custom
    // message and the standard text.
    EXPECT_EQ(texts[1],
              "You are offline.\nCall 555.\r\nPlease connect to a network or contact your administrator for assistance.");
}

TEST_F(GraphicalAuthenticate, TheFirstConnectionAlertIsTwoLinesToo) {
    QK_UNDER_PAM_WRAPPER();
    // The alert needs this stored mark as well as an offline provider, so the test stops here if
    // the mark cannot be written.
    ASSERT_TRUE(storeInstalationWithoutIDP());
    ON_CALL(*idp, IsOnline()).WillByDefault(Return(false));
    runningGracePeriod();
    statuses = {status(LoginFlow::AskForPasswordOnly, {}, LoginFlow::FastChecks)};
    // One element is expected, not two: the alert and the grace text share a single notice under
    // one title, with an empty line between them.
    EXPECT_THAT(login({}, {}, PAM_SUCCESS),
                ElementsAre("Warning!\nYou are attempting to log in without first connecting to the Identity "
                            "Platform.\nContact your administrator for assistance.\n\n" +
                            kGraceText));
}

}  // namespace
}  // namespace qk::test::authenticate
