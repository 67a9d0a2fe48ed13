// The FIDO2 dialogue inside a real PAM stack: the online validator on a soft key with a PIN,
// driven by validateFIDO2 through libpamtest's conversation. What the user sees is checked byte
// for byte, prompts included (recorded on the way to the application).

#include <fido.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <security/pam_appl.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/error/ComponentExceptions.h"
#include "core/util/Encoding.h"
#include "fido/FIDO2Validator.h"
#include "pam/ValidationDialogues.h"
#include "records/Capability.h"
#include "records/Configuration.h"
#include "records/Environment.h"
#include "tests/support/MockAuthenticator.h"
#include "tests/support/ScenarioStack.h"
#include "tests/support/TempDir.h"
#include "tests/support/fido/FailOnOverlap.h"
#include "tests/support/fido/SoftKey.h"

namespace {

// The scenario function and the test bodies share these two globals, since a PAM entry point is
// handed nothing but the handle. They outlive a run, so they must be cleared before each one, or
// messages of an earlier row would still be in the list.
std::vector<qk::test::ConversationMessage> seen;
// Stays empty unless the dialogue threw FailLoginException, so has_value() tells a denied login
// from the other ways a run can end.
std::optional<int> failCode;

const qk::Capability kKey("fido-1", "My key", "fido2", "", 0);

}  // namespace

// C linkage and default visibility keep the plain name findable at run time; the tests pass the
// same name to runScenario as a string, so a rename has to change both. Exceptions are turned into
// PAM codes here because they must not travel on into the C code of the PAM library.
extern "C" __attribute__((visibility("default"))) int qk_scenario_fido2(pam_handle_t* pamh) {
    qk::test::recordConversation(pamh, seen);
    try {
        auto user = std::make_shared<qk::User>();
        user->name = "alice";
        qk::FIDO2OnlineValidator validator(user, kKey.capability_id, kKey.type, kKey.token_type);
        validator.setStepWaitSecondsForTest(0);
        validator.setValidationTimeoutForTest(std::chrono::seconds(60));
        qk::validateFIDO2(pamh, validator, kKey);
        return PAM_SUCCESS;
    } catch (const qk::FailLoginException& e) {
        // The code is kept here because PAM_AUTH_ERR alone could not show that the denial was
        // 1439. Other standard exceptions end as PAM_SERVICE_ERR and leave failCode empty.
        failCode = e.code();
        return PAM_AUTH_ERR;
    } catch (const std::exception&) {
        return PAM_SERVICE_ERR;
    }
}

namespace qk {
namespace test {
// GoogleTest finds this printer by argument-dependent lookup, so it has to live in the namespace
// of ConversationMessage. Without it a failed ElementsAre would not show style and text in
// readable form.
void PrintTo(const ConversationMessage& m, std::ostream* out) { *out << "{style " << m.style << ", \"" << m.text << "\"}"; }
}  // namespace test
namespace {

using ::testing::_;
using ::testing::Invoke;
using test::ConversationMessage;
using test::fido::SoftKeyScript;

// The provider here offers one credential and accepts what is signed, so how a run ends depends on
// the key's script and on the typed PIN.
class FIDO2Dialogue : public testing::Test {
protected:
    void SetUp() override {
        seen.clear();
        failCode.reset();
        fido_init(0);
        test::fido::failOnOverlap();
        idp = std::make_shared<testing::NiceMock<test::MockAuthenticator>>();
        // The allowed id is that of a default SoftKeyScript. The tests below leave
        // script.credentials alone, so their key recognises the request; a script with its own
        // credentials would need its id put here too.
        ON_CALL(*idp, FidoAssertBegin(_, _)).WillByDefault(Invoke([](const std::string&, fido::webauthn::AssertBeginRecord& r) {
            std::string id;
            base64EncodeVector(SoftKeyScript{}.credentials.front(), &id);
            r.allowCredentials = {{id, "public-key"}};
            r.challenge = "Y2hhbGxlbmdlLTE=";
            r.rpId = "idp.example.com";
            r.userVerification = "preferred";  // one key with a PIN: the PIN is asked at once
            r.sessionId = "session-1";
            r.timeout = 60000;
            return 0;
        }));
        ON_CALL(*idp, FidoAssertFinish(_, _, _, _, _, _, _))
            .WillByDefault(Invoke([](const std::string&, const std::string&, const std::string&, const std::string&,
                                     const std::string&, const std::string&, bool& verified) {
                verified = true;
                return 0;
            }));
        Configuration c;
        c.lang_locale = "en_US";
        test::installEnvironment(c, 3, idp);
    }
    void TearDown() override {
        test::resetEnvironment();
        test::fido::unplugAllSoftKeys();
    }
    test::TempDir services_;
    std::shared_ptr<testing::NiceMock<test::MockAuthenticator>> idp;
};

// Parentheses matter: this is the count-and-character constructor, giving 80 dashes. With braces
// the two values would be taken as a list of characters and give a string of length two.
const std::string kFrame(80, '-');
const ConversationMessage kConnecting{PAM_TEXT_INFO, "\nConnecting..."};
const ConversationMessage kPinPrompt{PAM_PROMPT_ECHO_OFF, "\nEnter your security PIN: "};
const ConversationMessage kTouch{PAM_TEXT_INFO, "\nTouch your security key."};

TEST_F(FIDO2Dialogue, ARejectedPinShowsTheDenialNoticeAndFailsWith1439) {
    QK_UNDER_PAM_WRAPPER();
    struct Row {
        const char* name;
        const char* typed;
        std::uint8_t pinTokenStatus;
    };
    // The key refuses a wrong PIN (libfido2 49), or a right one once it has blocked its PIN (52).
    const Row rows[] = {{"wrong PIN", "9999", 0}, {"PIN blocked", "1234", test::fido::kCtapPinAuthBlocked}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // SetUp runs once per test and not once per row, so the row clears the messages, the code
        // and the plugged keys itself.
        seen.clear();
        failCode.reset();
        test::fido::unplugAllSoftKeys();
        SoftKeyScript script;
        script.pin = "1234";
        script.pinTokenStatus = row.pinTokenStatus;
        script.touchDelayMs = 100;
        auto key = test::fido::plugSoftKey(script);
        test::runScenario(services_, "qk_scenario_fido2", {row.typed}, {}, PAM_AUTH_ERR);
        // An empty optional compares unequal to 1439, so this also fails when no
        // FailLoginException was thrown.
        EXPECT_EQ(failCode, 1439);
        // The title is centred in the frame: 80 columns less the 6 letters of "Failed" leave 74,
        // half of which is the 37 blanks.
        const ConversationMessage notice{
            PAM_TEXT_INFO, kFrame + "\n" + std::string(37, ' ') + "Failed\nThe login was denied.\n" + kFrame};
        // The touch message is expected before the notice although the key never gets as far as
        // signing, which the zero assertion count below confirms.
        EXPECT_THAT(seen, testing::ElementsAre(kConnecting, kPinPrompt, kTouch, notice));
        EXPECT_EQ(key->counts().assertions, 0);
    }
}

TEST_F(FIDO2Dialogue, TheRightPinEndsWithTheValidationTextAndNoNotice) {
    QK_UNDER_PAM_WRAPPER();
    SoftKeyScript script;
    script.pin = "1234";
    script.touchDelayMs = 100;
    auto key = test::fido::plugSoftKey(script);
    // The PIN is typed with a blank on both sides while the key expects "1234", so this run passes
    // only if the blanks are removed before the PIN reaches the key.
    test::runScenario(services_, "qk_scenario_fido2", {" 1234 "}, {}, PAM_SUCCESS);
    EXPECT_FALSE(failCode.has_value());
    EXPECT_THAT(seen, testing::ElementsAre(kConnecting, kPinPrompt, kTouch,
                                           ConversationMessage{PAM_TEXT_INFO, "\nValidating FIDO2 data"}));
    EXPECT_EQ(key->counts().assertionsWithPin, 1);
}

}  // namespace
}  // namespace qk
