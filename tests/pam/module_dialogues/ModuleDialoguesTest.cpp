// The capability menu and the validation dialogues inside a real PAM stack: libpamtest is the
// application (its echo-off and echo-on answers, its captured information texts), the test-only
// module hands the handle to the scenario functions below.

#include <gtest/gtest.h>
#include <security/pam_appl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "records/Environment.h"
#include "core/error/ComponentExceptions.h"
#include "core/fs/Files.h"
#include "records/Domain.h"
#include "records/User.h"
#include "network/idp/Authenticator.h"
#include "storage/DataStore.h"
#include "records/CapabilityOption.h"
#include "pam/Menu.h"
#include "records/Configuration.h"
#include "tests/support/MockIdp.h"
#include "tests/support/ScenarioStack.h"
#include "tests/support/TempDir.h"
#include "records/OATHGenerator.h"
#include "validators/OTPValidator.h"
#include "pam/ValidationDialogues.h"
#include "tests/support/WorkingDirectoryMode.h"

namespace {

// The scenarios leave their results in globals, because the module calls them with nothing but the
// PAM handle. The tests read them once the stack has run.
std::string chosen;
std::string passwordSeen;
std::string passcodeSeen;
bool rejectCode = false;

// Records what the dialogue handed over; accepts, or rejects the code.
class RecordingValidator : public qk::Validator {
public:
    // The three ids repeat those of kOath, so the validator and the capability given to the
    // dialogue describe the same factor.
    RecordingValidator() : Validator(std::make_shared<qk::User>(), "oath-1", "oath", "totp") {}
    int Validate() override {
        // Copied into strings because the validator is a local of the scenario and is gone before
        // the test looks.
        passwordSeen = std::string(password.view());
        passcodeSeen = std::string(passcode.view());
        // The text here is not what the user reads: the notice expected by the test on rejected
        // codes says "Incorrect passcode" instead.
        if (rejectCode) throw qk::FailLoginException(1438, "OTP is invalid.");
        return kFinished;
    }
};

// The menu test expects the number masked down to its last four characters: these twelve
// characters become eight # signs and 4567.
const qk::Capability kSms("s", "+15551234567", "sms", "", 0);
// A name made of printf conversions. If any step used it as a format, the menu text would no
// longer match byte for byte.
const qk::Capability kPush("p", "%n%s%x phone", "push", "", 0);
const qk::Capability kOath("oath-1", "Authenticator", "oath", "totp", 0);

}  // namespace

extern "C" __attribute__((visibility("default"))) int qk_scenario_menu(pam_handle_t* pamh) {
    try {
        auto menu = qk::createMenu(pamh, {kSms, kPush}, kPush, false);
        menu->show();
        // Only the id is kept, which is enough to tell the two capabilities apart.
        chosen = menu->getUserSelection().capability_id;
        return PAM_SUCCESS;
    } catch (const std::exception&) {
        // No exception may leave through this C function into the PAM library, so each failure
        // becomes a return code.
        return PAM_SERVICE_ERR;
    }
}

// The menu whose conversation stops answering: which form, whether the last-used capability is
// listed, and how the selection ended.
bool graphicalMenu = false;
bool withDefault = false;
int menuErrorCode = 0;
std::string menuError;

extern "C" __attribute__((visibility("default"))) int qk_scenario_menu_unanswered(pam_handle_t* pamh) {
    try {
        // The third argument is the last-used capability. Without one the menu has no default to
        // fall back on, and the test covers both states.
        auto menu = qk::createMenu(pamh, {kSms, kPush}, withDefault ? std::optional(kPush) : std::nullopt,
                                   graphicalMenu);
        menu->show();
        chosen = menu->getUserSelection().capability_id;
        return PAM_SUCCESS;
    } catch (const qk::Exception& e) {
        // Caught ahead of the general handler so that code and text are recorded. Both handlers
        // return the same PAM code, so only these globals tell the test which failure it was.
        menuErrorCode = e.code();
        menuError = e.what();
        return PAM_SERVICE_ERR;
    } catch (const std::exception&) {
        return PAM_SERVICE_ERR;
    }
}

// A conversation that answers the typed texts in turn, then "success" with no response at all.
// It gives up (PAM_CONV_ERR) after 50 prompts, so a menu that asks without end still ends here.
struct Unanswering {
    std::vector<const char*> typed;
    // Counts each prompt asked, including the one left without an answer.
    int prompts = 0;
};

extern "C" int unansweringConversation(int count, const struct pam_message** messages,
                                       struct pam_response** responses, void* data) {
    auto* state = static_cast<Unanswering*>(data);
    // By the PAM contract the caller frees the array and the texts in it, hence calloc and strdup.
    // The zeroed slots also matter: an untouched one already means "no response".
    auto* replies = static_cast<struct pam_response*>(calloc(static_cast<size_t>(count), sizeof(struct pam_response)));
    if (replies == nullptr) return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        const int style = messages[i]->msg_style;
        // Information and error texts take no answer, so they neither use up a typed text nor
        // count as prompts.
        if (style != PAM_PROMPT_ECHO_ON && style != PAM_PROMPT_ECHO_OFF) continue;
        // The index is the count before this prompt: the first prompt gets typed[0], and the count
        // then stands at 1. The 51st prompt is the one that gives up.
        const std::size_t index = static_cast<std::size_t>(state->prompts++);
        if (state->prompts > 50) {
            free(replies);
            return PAM_CONV_ERR;
        }
        // Past the end of the list resp stays null while the call still returns PAM_SUCCESS, which
        // is the case under test.
        if (index < state->typed.size()) replies[i].resp = strdup(state->typed[index]);
    }
    *responses = replies;
    return PAM_SUCCESS;
}

extern "C" __attribute__((visibility("default"))) int qk_scenario_oath(pam_handle_t* pamh) {
    try {
        RecordingValidator validator;
        qk::validateOTPBased(pamh, validator, kOath);
        return PAM_SUCCESS;
    } catch (const qk::FailLoginException&) {
        // A refused code gets a result of its own, so a test expecting PAM_AUTH_ERR cannot pass on
        // some other failure of the dialogue.
        return PAM_AUTH_ERR;
    } catch (const std::exception&) {
        return PAM_SERVICE_ERR;
    }
}

// A real OATH validator for alice, over the environment's client.
int storeOpens = 0;
// The tests set storeOpens back to 0 between dialogues, so that each count belongs to a single
// login.
void countStoreOpen() { ++storeOpens; }

extern "C" __attribute__((visibility("default"))) int qk_scenario_oath_real(pam_handle_t* pamh) {
    try {
        auto alice = std::make_shared<qk::User>();
        alice->name = "alice";
        alice->upn = "alice";
        alice->domain = qk::Domain(".", "myhost");
        alice->domain.isLocal = true;
        qk::OTPValidator validator(alice, "oath-1", "oath", "totp");
        validator.Reset();
        qk::validateOTPBased(pamh, validator, kOath);
        return PAM_SUCCESS;
    } catch (const qk::FailLoginException&) {
        return PAM_AUTH_ERR;
    } catch (const std::exception&) {
        // A code given a second time is expected to end here and not as PAM_AUTH_ERR, as the last
        // run of the store test shows.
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
        // The blanks at both ends are deliberate: the notice is expected to carry "Call 555."
        // without them.
        c.custom_error_message = " Call 555. ";
        test::installEnvironment(c);
    }
    void TearDown() override {
        // Undone in the reverse order of SetUp: the environment goes first, then the working
        // directory, and the temporary directories last, as members.
        test::resetEnvironment();
        workingDirectory_.reset();
    }
    test::TempDir services_;
    test::TempDir work_;
    // Optional so that it can start in SetUp and end in TearDown, both while work_, whose path it
    // was given, still exists.
    std::optional<test::WorkingDirectoryMode> workingDirectory_;
};

TEST_F(ModuleDialogues, MenuTextsArriveByteForByteAndNamesAreData) {
    QK_UNDER_PAM_WRAPPER();
    // "x" is no entry number and is asked again, then "2" picks the second entry, kPush with the
    // id "p". The list itself arrives only once for the two prompts.
    const std::vector<std::string> texts = test::runScenario(services_, "qk_scenario_menu", {}, {"x", "2"});
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], "List of two-factor authentication methods\n\n1. ########4567 - " +
                            buildCapabilityOption(kSms).menuText + "\n2. %n%s%x phone - " +
                            buildCapabilityOption(kPush).menuText + "\n");
    EXPECT_EQ(chosen, "p");
}

// A conversation that reports success but hands back no response has no answer to ask again on:
// the menu ends as on a failed prompt instead of asking for ever. Typed answers, the empty one
// included, are still asked again.
TEST_F(ModuleDialogues, AMenuAnsweredWithoutAnyResponseEndsInsteadOfAskingForEver) {
    QK_UNDER_PAM_WRAPPER();
    const struct {
        bool graphical;
        bool withDefault;
        // In the last case the literal is split after its hex escapes, since the digit 1 would
        // otherwise be read as part of the last escape.
        std::vector<const char*> typed;
    } cases[] = {
        {false, false, {}},
        {false, true, {}},
        {false, false, {"", "x", "0", "9"}},
        {true, false, {}},
        {true, true, {}},
        {true, false, {"", "x", "2\xE2\x80\x93" "1", "7"}},
    };
    for (const auto& c : cases) {
        // The form and the default travel in globals. The results are cleared for each case, so
        // that values left by the case before cannot satisfy the checks.
        graphicalMenu = c.graphical;
        withDefault = c.withDefault;
        menuErrorCode = 0;
        menuError.clear();
        chosen.clear();
        Unanswering state{c.typed};
        test::runScenarioWithConversation(services_, "qk_scenario_menu_unanswered", &unansweringConversation, &state,
                                          PAM_SERVICE_ERR);
        const std::string name = std::string(c.graphical ? "graphical" : "console") +
                                 (c.withDefault ? ", with default" : "") + ", typed " +
                                 std::to_string(c.typed.size());
        // Each typed text is refused and asked again, and one more prompt meets the missing
        // response: four typed texts make five prompts, none makes one.
        EXPECT_EQ(state.prompts, static_cast<int>(c.typed.size()) + 1) << name;
        EXPECT_EQ(menuErrorCode, 3) << name;
        EXPECT_EQ(menuError, "PAMServiceException: Unable to return user capability selected option.") << name;
        EXPECT_EQ(chosen, "") << name << ": no capability is chosen, not even the default";
    }
}

TEST_F(ModuleDialogues, AnOathSeedNotStoredYetTakesTheLoginPasswordFromTheStack) {
    QK_UNDER_PAM_WRAPPER();
    // The first echo-off answer is the passcode, which reaches the validator without its outer
    // blanks. The second is the password, whose inner blank has to stay.
    test::runScenario(services_, "qk_scenario_oath", {" 123456 ", "login secret"}, {});
    EXPECT_EQ(passcodeSeen, "123456");
    EXPECT_EQ(passwordSeen, "login secret");
}

// The keyed datastore opens of whole OATH dialogues through the real client and the mock
// identity provider: the dialogue's look for stored settings, then the validator's.
TEST_F(ModuleDialogues, OathDialoguesOpenTheStoreThreeTimesOnTheFirstLoginAndTwiceLater) {
    QK_UNDER_PAM_WRAPPER();
    test::MockIdp idp;
    // The mock hands back the seed, from which the test computes its own codes.
    const std::string seed = idp.control({{"op", "oath"}, {"user", "alice"}, {"factor_id", "oath-1"},
                                          {"tokentype", "totp"}, {"interval", 30}, {"offset", 1},
                                          {"password", "login secret"}, {"check", true}})["seed"];
    Configuration c;
    c.lang_locale = "en_US";
    c.store_seeds = true;
    // Replaces the environment from SetUp with one whose client talks to the mock.
    test::installEnvironment(c, 3, createAuthenticator(test::mockConfiguration({idp.api()}, "v2", 10)));
    test_hooks::setDataStoreOpenObserver(&countStoreOpen);
    // The code for a 30 second step counted from now. At second 1000 the step is 33, and with
    // later = 1 it is 34, so a second, different code is ready without waiting.
    auto code = [&](uint64_t later) {
        SecureBuffer out;
        EXPECT_EQ(generateOATHCode(seed, 6, static_cast<uint64_t>(::time(nullptr)) / 30 + later, out), 0);
        return std::string(out.view());
    };
    const std::string first = code(0);
    // The login password is needed only here, while no seed is stored. The later logins supply the
    // code alone.
    test::runScenario(services_, "qk_scenario_oath_real", {first.c_str(), "login secret"}, {});
    EXPECT_EQ(storeOpens, 3) << "first login";
    storeOpens = 0;
    const std::string later = code(1);
    test::runScenario(services_, "qk_scenario_oath_real", {later.c_str()}, {});
    EXPECT_EQ(storeOpens, 2) << "later logins";
    storeOpens = 0;
    test::runScenario(services_, "qk_scenario_oath_real", {later.c_str()}, {}, PAM_SERVICE_ERR);
    EXPECT_EQ(storeOpens, 2) << "the same code again: refused (1435) after the same two";
    // The observer is taken out again, so that the tests that follow open the store uncounted.
    test_hooks::setDataStoreOpenObserver(nullptr);
}

TEST_F(ModuleDialogues, ARejectedCodeShowsTheNoticeWithTheCustomText) {
    QK_UNDER_PAM_WRAPPER();
    rejectCode = true;
    const std::vector<std::string> texts =
        test::runScenario(services_, "qk_scenario_oath", {"123456", "login secret"}, {}, PAM_AUTH_ERR);
    ASSERT_EQ(texts.size(), 1u);
    // The title is centred in the 80 column frame: "Failed" has 6 letters, which leaves (80 - 6) /
    // 2 = 37 blanks in front.
    EXPECT_EQ(texts[0], kFrame + "\n" + std::string(37, ' ') + "Failed\nCall 555.\r\nIncorrect passcode\n" + kFrame);
}

}  // namespace
}  // namespace qk
