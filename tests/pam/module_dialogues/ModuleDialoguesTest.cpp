// The capability menu and the validation dialogues inside a real PAM stack: libpamtest is the
// application (its echo-off and echo-on answers, its captured information texts), the test-only
// module hands the handle to the scenario functions below.

#include <gtest/gtest.h>
#include <security/pam_appl.h>
#include <unistd.h>

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "core/env/Environment.h"
#include "core/error/ComponentExceptions.h"
#include "core/fs/Files.h"
#include "pam/CapabilityOption.h"
#include "pam/Menu.h"
#include "settings/Configuration.h"
#include "tests/support/ScenarioStack.h"
#include "tests/support/TempDir.h"
#include "validators/ValidationDialogues.h"
#include "tests/support/WorkingDirectoryMode.h"

namespace {

std::string chosen;
std::string passwordSeen;
std::string passcodeSeen;
bool rejectCode = false;

// Records what the dialogue handed over; accepts, or rejects the code.
class RecordingValidator : public qk::Validator {
public:
    RecordingValidator() : Validator(std::make_shared<qk::User>(), "oath-1", "oath", "totp") {}
    int Validate() override {
        passwordSeen = std::string(password.view());
        passcodeSeen = std::string(passcode.view());
        if (rejectCode) throw qk::FailLoginException(1438, "OTP is invalid.");
        return kFinished;
    }
};

const qk::Capability kSms("s", "+15551234567", "sms", "", 0);
const qk::Capability kPush("p", "%n%s%x phone", "push", "", 0);
const qk::Capability kOath("oath-1", "Authenticator", "oath", "totp", 0);

}  // namespace

extern "C" __attribute__((visibility("default"))) int qk_scenario_menu(pam_handle_t* pamh) {
    try {
        auto menu = qk::createMenu(pamh, {kSms, kPush}, kPush, false);
        menu->show();
        chosen = menu->getUserSelection().capability_id;
        return PAM_SUCCESS;
    } catch (const std::exception&) {
        return PAM_SERVICE_ERR;
    }
}

extern "C" __attribute__((visibility("default"))) int qk_scenario_oath(pam_handle_t* pamh) {
    try {
        RecordingValidator validator;
        qk::validateOTPBased(pamh, validator, kOath);
        return PAM_SUCCESS;
    } catch (const qk::FailLoginException&) {
        return PAM_AUTH_ERR;
    } catch (const std::exception&) {
        return PAM_SERVICE_ERR;
    }
}

namespace qk {
namespace {

const std::string kFrame(80, '-');

class ModuleDialogues : public testing::Test {
protected:
    void SetUp() override {
        workingDirectory_.emplace(work_.path());
        Configuration c;
        c.lang_locale = "en_US";
        c.store_seeds = true;
        c.custom_error_message = " Call 555. ";
        test::installEnvironment(c);
    }
    void TearDown() override {
        test::resetEnvironment();
        workingDirectory_.reset();
    }
    test::TempDir services_;
    test::TempDir work_;
    std::optional<test::WorkingDirectoryMode> workingDirectory_;
};

TEST_F(ModuleDialogues, MenuTextsArriveByteForByteAndNamesAreData) {
    QK_UNDER_PAM_WRAPPER();
    const std::vector<std::string> texts = test::runScenario(services_, "qk_scenario_menu", {}, {"x", "2"});
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], "List of two-factor authentication methods\n\n1. ########4567 - " +
                            buildCapabilityOption(kSms).menuText + "\n2. %n%s%x phone - " +
                            buildCapabilityOption(kPush).menuText + "\n");
    EXPECT_EQ(chosen, "p");
}

TEST_F(ModuleDialogues, AnOathSeedNotStoredYetTakesTheLoginPasswordFromTheStack) {
    QK_UNDER_PAM_WRAPPER();
    test::runScenario(services_, "qk_scenario_oath", {" 123456 ", "login secret"}, {});
    EXPECT_EQ(passcodeSeen, "123456");
    EXPECT_EQ(passwordSeen, "login secret");
}

TEST_F(ModuleDialogues, ARejectedCodeShowsTheNoticeWithTheCustomText) {
    QK_UNDER_PAM_WRAPPER();
    rejectCode = true;
    const std::vector<std::string> texts =
        test::runScenario(services_, "qk_scenario_oath", {"123456", "login secret"}, {}, PAM_AUTH_ERR);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], kFrame + "\n" + std::string(37, ' ') + "Failed\nCall 555.\r\nIncorrect passcode\n" + kFrame);
}

}  // namespace
}  // namespace qk
