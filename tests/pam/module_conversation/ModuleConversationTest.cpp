// Our conversation code inside a real PAM stack: libpamtest is the application (its echo-off
// and echo-on answers, its captured information texts), pam_wrapper gives the stack a private
// service folder, and the test-only module (tests/support/scenario_module) hands the PAM handle
// to one of the scenario functions below.

#include <gtest/gtest.h>
#include <security/pam_appl.h>
#include <stdlib.h>

#include <cstring>
#include <fstream>
#include <utility>
#include <string>
#include <vector>

#include "core/util/SecureBuffer.h"
#include "pam/PamConversation.h"
#include "records/Configuration.h"
#include "records/Environment.h"
#include "tests/support/Rerun.h"
#include "tests/support/ScenarioStack.h"
#include "tests/support/TempDir.h"

namespace {

std::string promptReply;
std::vector<std::string> releasedAnswers;
void recordAnswer(const char* data, std::size_t size) { releasedAnswers.emplace_back(data, size); }

}  // namespace

// The scenarios, found by the module with dlsym: they keep C names.
extern "C" __attribute__((visibility("default"))) int qk_scenario_prompt(pam_handle_t* pamh) {
    qk::SecureBuffer reply;
    const int rc = qk::promptUser(pamh, "Enter passcode", reply, false, false);
    promptReply = std::string(reply.view());
    return rc;
}

extern "C" __attribute__((visibility("default"))) int qk_scenario_echo_on(pam_handle_t* pamh) {
    qk::SecureBuffer reply;
    const int rc = qk::promptUser(pamh, "Type 'yes' or 'no': ", reply, true, false);
    promptReply = std::string(reply.view());
    return rc;
}

extern "C" __attribute__((visibility("default"))) int qk_scenario_notices(pam_handle_t* pamh) {
    qk::showFatalErrorNotice(pamh);
    qk::showErrorMessage(pamh, 1433);
    qk::showInfo(pamh, "%s%n%x");
    return PAM_SUCCESS;
}

namespace qk {
namespace {

const std::string kFrame(80, '-');

class ModuleConversation : public testing::Test {
protected:
    std::vector<std::string> run(const std::string& scenario, std::vector<const char*> echoOff,
                                 std::vector<const char*> echoOn, int expected = PAM_SUCCESS) {
        return test::runScenario(services_, scenario, std::move(echoOff), std::move(echoOn), expected);
    }

    void SetUp() override {
        releasedAnswers.clear();
        promptReply.clear();
        test_hooks::setPamAnswerObserver(&recordAnswer);
    }
    void TearDown() override {
        test_hooks::setPamAnswerObserver(nullptr);
        test::resetEnvironment();
    }

    test::TempDir services_;
};

TEST_F(ModuleConversation, BlankAnswersAreAskedAgainThroughTheStack) {
    QK_UNDER_PAM_WRAPPER();
    run("qk_scenario_prompt", {"  ", "  ", "1234"}, {});
    EXPECT_EQ(promptReply, "1234");
    EXPECT_EQ(releasedAnswers,
              (std::vector<std::string>{std::string(2, '\0'), std::string(2, '\0'), std::string(4, '\0')}));
}

TEST_F(ModuleConversation, EchoOnAnswersComeFromTheEchoOnList) {
    QK_UNDER_PAM_WRAPPER();
    run("qk_scenario_echo_on", {"wrong list"}, {"yes"});
    EXPECT_EQ(promptReply, "yes");
}

// libpamtest answers a prompt past the end of its list with no answer at all: that ends the
// asking again, with an empty reply.
TEST_F(ModuleConversation, AMissingAnswerEndsTheAsking) {
    QK_UNDER_PAM_WRAPPER();
    run("qk_scenario_prompt", {" "}, {});
    EXPECT_EQ(promptReply, "");
    EXPECT_EQ(releasedAnswers, std::vector<std::string>{std::string(1, '\0')});
}

TEST_F(ModuleConversation, NoticesArriveByteForByte) {
    QK_UNDER_PAM_WRAPPER();
    Configuration c;
    c.conf_version = 11;
    c.lang_locale = "en_US";
    c.custom_error_message = " Call 555. ";
    test::installEnvironment(c);
    const std::vector<std::string> texts = run("qk_scenario_notices", {}, {});
    ASSERT_EQ(texts.size(), 3U);
    EXPECT_EQ(texts[0], kFrame + "\n" + std::string(34, ' ') +
                            "Fatal error\nBrannoc LINUX encountered an error, but you can continue with your "
                            "login.\nNotify your administrator about this error, and to check the system log or the "
                            "login.log file for details.\n" +
                            kFrame);
    EXPECT_EQ(texts[1], kFrame + "\n" + std::string(37, ' ') + "Failed\nCall 555.\r\nLogon attempt was denied.\n" +
                            kFrame);
    EXPECT_EQ(texts[2], "%s%n%x");
}

}  // namespace
}  // namespace qk
