// One authentication of the console module inside a real PAM stack: the actions of the
// login-flow status, the outcomes of the validation, the password-only dialogues (first
// connection, grace period, first-login suggestion), the self-signed warning, the notices the
// identity provider receives and the log lines that carry outside text.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <security/pam_appl.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "core/error/ComponentExceptions.h"
#include "records/LocalizedMessage.h"
#include "fido/FIDO2Validator.h"
#include "pam/LoginResultNotices.h"
#include "services/settings/FeatureFlags.h"
#include "services/settings/InstallWithoutIdp.h"
#include "storage/DataStore.h"
#include "storage/tables/CapabilitiesTable.h"
#include "tests/pam/AuthenticateFixture.h"
#include "tests/support/ScriptedPam.h"
#include "records/ValidatorClock.h"
#include "validators/AcceptableValidator.h"
#include "validators/InvokableValidator.h"
#include "validators/KBQuestionsValidator.h"
#include "validators/OTPValidator.h"
#include "validators/PINValidator.h"
#include "validators/YubicoValidator.h"

namespace qk::test::authenticate {
namespace {

using ::testing::_;
using ::testing::ElementsAre;
using ::testing::Return;

const std::string kSuggestionText =
    "You can log in with password-only but if you'll ever work offline from the network, log in once with "
    "second factors to establish them.";
// This text carries its own newlines and reaches the user without frame lines, unlike the
// suggestion above, which the tests expect between two kFrame lines.
const std::string kBypassedText =
    "\nYou can continue with password-only because your user is bypassed and no second factors will be saved.\n";

// --- Pieces without a conversation -------------------------------------------------------------

TEST(ApiVersion, TheNumberFromTheFirstDigitOnIsCompared) {
    struct Row {
        const char* version;
        bool older;
    };
    // The numbers are compared as numbers: as text "v10" would sort before "v2" and count as
    // older. A version without a digit, such as "" or "version", counts as older, and the case of
    // the leading letter plays no part.
    for (const Row& row : {Row{"v1", true}, Row{"v2", false}, Row{"V2", false}, Row{"2", false}, Row{"v10", false},
                           Row{"", true}, Row{"version", true}, Row{"v3.1", false}}) {
        EXPECT_EQ(compareApiVersion(row.version, "v2"), row.older) << row.version;
    }
}

// Adds nothing to the fixture; the subclass exists to give these tests a suite name of their own.
class ValidatorFactory : public AuthenticateTest {};

TEST_F(ValidatorFactory, EachTypeGetsItsValidator) {
    const auto user = localUser();
    struct Row {
        const char* type;
        const char* tokenType;
        // A plain function pointer is enough because the lambdas below capture nothing. The
        // dynamic_cast also accepts a class derived from the expected one, so a row checks the
        // kind of validator, not its exact type.
        bool (*matches)(const Validator*);
    };
    // Several types share a validator: both push types get the accepting one, "sms" and
    // "help_desk" the invoked one. The "oath" row needs its token type, since the factory refuses
    // that type without one; the other rows pass where it is left empty.
    const Row rows[] = {
        {"push_accept", "", [](const Validator* v) { return dynamic_cast<const AcceptableValidator*>(v) != nullptr; }},
        {"push_accept_link", "sms_link",
         [](const Validator* v) { return dynamic_cast<const AcceptableValidator*>(v) != nullptr; }},
        {"sms", "", [](const Validator* v) { return dynamic_cast<const InvokableValidator*>(v) != nullptr; }},
        {"help_desk", "", [](const Validator* v) { return dynamic_cast<const InvokableValidator*>(v) != nullptr; }},
        {"oath", "totp", [](const Validator* v) { return dynamic_cast<const OTPValidator*>(v) != nullptr; }},
        {"yubikey", "", [](const Validator* v) { return dynamic_cast<const YubicoValidator*>(v) != nullptr; }},
        {"kbq", "", [](const Validator* v) { return dynamic_cast<const KBQuestionsValidator*>(v) != nullptr; }},
        {"pin", "", [](const Validator* v) { return dynamic_cast<const PINValidator*>(v) != nullptr; }},
        {"fido2", "", [](const Validator* v) { return dynamic_cast<const FIDO2OnlineValidator*>(v) != nullptr; }},
    };
    for (const Row& row : rows) {
        const std::shared_ptr<Validator> validator = GetValidatorForCapability(user, "id-1", row.type, row.tokenType);
        ASSERT_NE(validator, nullptr) << row.type;
        EXPECT_TRUE(row.matches(validator.get())) << row.type;
    }
}

TEST_F(ValidatorFactory, MissingDataAndUnknownTypesAreRefused) {
    const auto user = localUser();
    struct Row {
        const char* id;
        const char* type;
        const char* tokenType;
        int code;
        std::string message;
    };
    // The first three rows each leave out one argument and expect code 1024 with that argument's
    // name in the message. The last one has its data complete but names a type without a
    // validator, which is a validation error (1425) instead of an argument error.
    const Row rows[] = {
        {"", "sms", "", 1024, "GetValidatorForCapability: Invalid or incorrect argument \"cap_id\" used"},
        {"id", "", "", 1024, "GetValidatorForCapability: Invalid or incorrect argument \"cap_type\" used"},
        {"id", "oath", "", 1024, "GetValidatorForCapability: Invalid or incorrect argument \"cap_token_type\" used"},
        {"id", "carrier_pigeon", "", 1425,
         "There was an error validating the credential: There is no validator for this capability"},
    };
    for (const Row& row : rows) {
        try {
            // The failure after the call is reached when nothing was thrown. An exception of a
            // type outside Exception is not caught here and fails the test through gtest.
            GetValidatorForCapability(user, row.id, row.type, row.tokenType);
            ADD_FAILURE() << row.type << " was accepted";
        } catch (const Exception& e) {
            EXPECT_EQ(e.code(), row.code) << row.type;
            EXPECT_EQ(std::string(e.what()), row.message);
        }
    }
}

// --- Notices -------------------------------------------------------------------------------------

class Notices : public AuthenticateTest {};

TEST_F(Notices, OlderApiVersionsSendNothingAndWarnPerNotice) {
    struct Row {
        const char* version;
        bool sent;
    };
    // "v10" guards against a comparison as text and "V2" against one that minds the case; "v1" is
    // the one version here that is too old.
    for (const Row& row : {Row{"v1", false}, Row{"v10", true}, Row{"V2", true}}) {
        // The recorder keeps adding to the list, so without clearing it a row would also see the
        // notices of the row before.
        notices.clear();
        env->configuration.version = row.version;
        CaptureStderr capture;
        NotifyAuthenticationSuccess(scenario.user, kSms);
        NotifyAuthenticationCancelled(scenario.user, Capability());
        NotifyAuthenticationAborted(scenario.user, kPush);
        const std::vector<std::string> lines = levelTexts(capture.release());
        if (row.sent) {
            // This fixes the numbers used in the rest of the tests: 1 is success, 2 cancelled and
            // 3 aborted. A default-constructed capability is reported as "NONE".
            EXPECT_THAT(notices, ElementsAre(Notice{1, "SMS"}, Notice{2, "NONE"}, Notice{3, "PUSHACCEPT"}));
            EXPECT_EQ(countOf(lines, "WARN API v2 is required in order to notify login result to IdP."), 0);
        } else {
            EXPECT_TRUE(notices.empty());
            // Three refused notices give three warnings, so the warning is not limited to one per
            // process or per login.
            EXPECT_EQ(countOf(lines, "WARN API v2 is required in order to notify login result to IdP."), 3);
        }
    }
}

TEST_F(Notices, AFailedNoticeIsLoggedButResourceExhaustionPasses) {
    // The two actions are used up in order: the first error (1137) is swallowed and logged, the
    // second (1036) reaches the caller. Two WillOnce clauses also allow two calls and no more, so
    // a notice sent for the null user at the end would fail the test.
    EXPECT_CALL(*idp, NotifyAuthenticationStatus(_, _, _))
        .WillOnce([](const User&, int, const std::string&) -> int { throw Exception(1137, "boom\nforged", log::OFF); })
        .WillOnce([](const User&, int, const std::string&) -> int { throw Exception(1036, "no memory", log::OFF); });
    CaptureStderr capture;
    NotifyAuthenticationSuccess(scenario.user, kSms);
    const std::vector<std::string> lines = levelTexts(capture.release());
    // The line break inside the message arrives as a backslash and an "n". Written raw it would
    // begin a second line that looks like a log entry of its own.
    EXPECT_EQ(countOf(lines, "ERROR Faled to notify IDP about login result. Error: boom\\nforged"), 1);
    EXPECT_THROW(NotifyAuthenticationSuccess(scenario.user, kSms), Exception);
    // No user: nothing is sent.
    NotifyAuthenticationSuccess(nullptr, kSms);
}

// --- Authentications through the stack ----------------------------------------------------------

class ConsoleAuthenticate : public AuthenticateTest {};

TEST_F(ConsoleAuthenticate, ASecondFactorLoginSendsTheKeyAndRecordsTheUse) {
    QK_UNDER_PAM_WRAPPER();
    {
        // The inner scope destroys the store before the login starts, so the login works with its
        // own connection and the list is already in place when the use is recorded.
        DataStore store;
        CapabilitiesTable(store.db, "alice").SetCapabilitiesList({kPush, kSms});
    }
    scenario.isRemote = true;
    scenario.localSession = false;
    scenario.hostIp = "203.0.113.7";
    statuses = {status(LoginFlow::AskForSecondFactor, {kPush, kSms})};
    // The provider has to be asked to send exactly one code, and for the chosen capability. A
    // selection that is off by one would pick the push entry and miss this expectation.
    EXPECT_CALL(*idp, Invoke(_, "sms", "sms-1")).WillOnce(Return(0));
    CaptureStderr capture;
    // The first list answers the prompts without echo (the passcode), the second those with echo
    // (the menu). The menu counts from one, so "2" picks kSms out of {kPush, kSms}.
    const std::vector<std::string> texts = login({"123456"}, {"2"}, PAM_SUCCESS);
    const std::vector<std::string> lines = levelTexts(capture.release());
    EXPECT_EQ(texts.size(), 1u);  // the menu
    EXPECT_THAT(notices, ElementsAre(Notice{1, "SMS"}));
    ASSERT_EQ(keysSeen.size(), 1u);
    // The key is what the login handed to the resolution. The remote flag and the address must be
    // those of the scenario, and both override flags must be off, since no grace period was
    // cancelled and no suggestion accepted.
    EXPECT_TRUE(keysSeen[0].isOnline);
    EXPECT_TRUE(keysSeen[0].isRemote);
    EXPECT_EQ(keysSeen[0].hostIp, "203.0.113.7");
    EXPECT_FALSE(keysSeen[0].discardAdaptiveBypass);
    EXPECT_FALSE(keysSeen[0].force2fa);
    {
        DataStore store;
        // A new store reads back what the login wrote: the sms capability is the last one used,
        // and its count went from the fresh entry to 1. The push entry, which was offered but not
        // chosen, must not be returned here.
        const Capability last = CapabilitiesTable(store.db, "alice").GetLastUsedCapability();
        EXPECT_EQ(last.capability_id, "sms-1");
        EXPECT_EQ(last.used_times, 1);
    }
    EXPECT_EQ(countOf(lines, "DEBUG Login flow action for 'alice' is: AskForSecondFactor with 2 capabilities"), 1);
    EXPECT_EQ(countOf(lines, "DEBUG PAMZTAuthenticator - online authentication."), 1);
    EXPECT_EQ(countOf(lines, "DEBUG PAMZTAuthenticator - Selected capability id=sms-1, type=sms."), 1);
    EXPECT_EQ(countOf(lines, "DEBUG MFA login attempt validation was done successfully"), 1);
    EXPECT_EQ(countOf(lines, "DEBUG PAMZTAuthenticator - authenticateUser result = 'PAM_SUCCESS'."), 1);
    EXPECT_EQ(countOf(lines, "INFO Follow idp redirects features will not be enabled on PAM"), 1);
}

TEST_F(ConsoleAuthenticate, ARedirectIsHandledLikeASecondFactorOffline) {
    QK_UNDER_PAM_WRAPPER();
    ON_CALL(*idp, IsOnline()).WillByDefault(Return(false));
    // Set to true beforehand so that the check after the login proves that the login itself
    // switches it off.
    env->redirectAllowed = true;
    // The status carries a target address, which shows up in the action's log line, but the
    // dialogue is the ordinary one: menu, passcode, success notice.
    statuses = {status(LoginFlow::Redirect, {kSms}, LoginFlow::Adaptive, "https://idp.example/r")};
    CaptureStderr capture;
    // A list of one capability still brings up the menu, hence the answer "1" before the passcode.
    login({"123456"}, {"1"}, PAM_SUCCESS);
    const std::vector<std::string> lines = levelTexts(capture.release());
    EXPECT_THAT(notices, ElementsAre(Notice{1, "SMS"}));
    EXPECT_FALSE(env->redirectAllowed);
    EXPECT_FALSE(keysSeen.at(0).isOnline);
    EXPECT_EQ(countOf(lines, "DEBUG Login flow action for 'alice' is: Redirect 'https://idp.example/r'"), 1);
    EXPECT_EQ(countOf(lines, "DEBUG PAMZTAuthenticator - offline authentication."), 1);
}

TEST_F(ConsoleAuthenticate, TheLastUsedCapabilityIsTheMenuDefault) {
    QK_UNDER_PAM_WRAPPER();
    {
        DataStore store;
        CapabilitiesTable table(store.db, "alice");
        table.SetCapabilitiesList({kPush, kSms});
        // Marks sms as used while push stays first in the list. If the menu took its first entry
        // as the default, the empty answer below would select push, and both the Invoke
        // expectation and the notice would fail.
        table.UpdateCapabilityUsedTime(kSms);
    }
    statuses = {status(LoginFlow::AskForSecondFactor, {kPush, kSms})};
    EXPECT_CALL(*idp, Invoke(_, "sms", "sms-1")).WillOnce(Return(0));
    login({"123456"}, {""}, PAM_SUCCESS);
    EXPECT_THAT(notices, ElementsAre(Notice{1, "SMS"}));
}

// The bookkeeping of the last used capability never decides the login.
TEST_F(ConsoleAuthenticate, AFailedUseRecordIsOnlyLogged) {
    QK_UNDER_PAM_WRAPPER();
    scenario.user = localUser("");  // the capabilities table refuses an empty user name
    statuses = {status(LoginFlow::AskForSecondFactor, {kSms})};
    CaptureStderr capture;
    // With no last used capability to read, the menu is answered by number. Reading the last use
    // and writing the new one both fail and leave one error line each, yet the login still ends in
    // success.
    login({"123456"}, {"1"}, PAM_SUCCESS);
    const std::vector<std::string> lines = levelTexts(capture.release());
    EXPECT_EQ(countOf(lines, "ERROR Error getting last used capability"), 1);
    EXPECT_EQ(countOf(lines, "ERROR Error updating authentication option last used time"), 1);
    EXPECT_THAT(notices, ElementsAre(Notice{1, "SMS"}));
}

// Each kind of capability reaches its own dialogue.
TEST_F(ConsoleAuthenticate, PushAndKnowledgeQuestionsRunTheirDialogues) {
    QK_UNDER_PAM_WRAPPER();
    // The wait between two polls of the push answer returns at once, so the test does not spend
    // real time on it.
    test_hooks::setValidatorSleeper([](std::int64_t) {});
    // An<std::string&> accepts any value like `_` does but also fixes the parameter type, which
    // tells the compiler which InvokeAccept is meant.
    ON_CALL(*idp, InvokeAccept(_, _, _, ::testing::An<std::string&>(), ::testing::An<std::string&>()))
        .WillByDefault(Return(0));
    ON_CALL(*idp, CheckAccept(_, _, _, _)).WillByDefault(::testing::DoAll(::testing::SetArgReferee<3>(0), Return(0)));
    statuses = {status(LoginFlow::AskForSecondFactor, {kPush})};
    login({}, {"1"}, PAM_SUCCESS);
    const Capability pet("kbq-1", "Name of your first pet?", "kbq", "", 0);
    const Capability town("kbq-2", "Town of birth?", "kbq", "", 0);
    // One validation per question: both answers must be checked, and a login that stopped after
    // the first correct answer would miss the second call.
    EXPECT_CALL(*idp, ValidateKBQuestion(_, _, _, _))
        .Times(2)
        .WillRepeatedly(::testing::DoAll(::testing::SetArgReferee<3>(true), Return(0)));
    statuses = {status(LoginFlow::AskForSecondFactor, {pet, town})};
    // The two questions form one menu entry: a single "1" selects them, and then each takes an
    // answer of its own without echo. The provider accordingly gets one "KBA" notice, not two.
    login({"Rex", "Springfield"}, {"1"}, PAM_SUCCESS);
    test_hooks::setValidatorSleeper(nullptr);
    EXPECT_THAT(notices, ElementsAre(Notice{1, "PUSHACCEPT"}, Notice{1, "KBA"}));
}

// The resolution lists capabilities as the PAM platform does: a FIDO2 key only for a local login.
TEST_F(ConsoleAuthenticate, TheResolutionGetsThePamListingOfTheLogin) {
    const Capability key("fido-1", "Key", "fido2", "", 0);
    ON_CALL(*idp, RetrieveCapabilities(_, _, _))
        .WillByDefault(::testing::DoAll(::testing::SetArgReferee<1>(std::vector<Capability>{kSms, key}), Return(0)));
    // Password-only from the fast checks ends the login without a dialogue, which keeps this test
    // on what the resolution was given. The one status serves both calls.
    statuses = {status(LoginFlow::AskForPasswordOnly, {}, LoginFlow::FastChecks)};
    ScriptedPam pam;
    // Called directly on a scripted handle instead of through the stack, so that the remote and
    // local-session arguments can differ between the two calls.
    EXPECT_EQ(authenticateUser(pam.handle(), scenario.user, false, true, ""), PAM_SUCCESS);
    EXPECT_EQ(authenticateUser(pam.handle(), scenario.user, true, false, "198.51.100.2"), PAM_SUCCESS);
    ASSERT_EQ(keysSeen.size(), 2u);
    const auto types = [](const std::vector<Capability>& list) {
        std::vector<std::string> out;
        for (const Capability& c : list) out.push_back(c.type);
        return out;
    };
    // The listing is run here after authenticateUser has returned, so whatever it refers to has to
    // outlive that call. The provider offers the same two capabilities both times; the difference
    // comes from the login's own flags, and the remote one loses the FIDO2 key.
    EXPECT_THAT(types(keysSeen[0].listCapabilities(*scenario.user)), ElementsAre("sms", "fido2"));
    EXPECT_THAT(types(keysSeen[1].listCapabilities(*scenario.user)), ElementsAre("sms"));
}

// The outcome table of the validation, tried in order.
TEST_F(ConsoleAuthenticate, EachValidationOutcomeHasItsCodeNoticeAndText) {
    struct Row {
        const char* name;
        std::function<void(MockAuthenticator&)> arrange;
        int pamCode;
        Notice notice;
        std::string lastText;  // empty: the dialogue's own notice is the last text
        std::string logLine;
    };
    // In the "fail" row ValidateOTP returns 0, meaning the call worked, and leaves its bool&
    // alone, so the passcode counts as wrong as long as that flag starts out false. The "abort"
    // row fails one step earlier, when the code is requested: 1327 becomes the offline notice. A
    // wrong passcode gives PAM_AUTH_ERR and an aborted notice; the other rows give PAM_SERVICE_ERR
    // and a cancelled one.
    const Row rows[] = {
        {"fail", [](MockAuthenticator& m) { ON_CALL(m, ValidateOTP(_, _, _, _)).WillByDefault(Return(0)); },
         PAM_AUTH_ERR, {3, "SMS"}, "",
         "DEBUG Fail login exception: There was an error validating the credential: OTP is invalid."},
        {"abort", [](MockAuthenticator& m) { ON_CALL(m, Invoke(_, _, _)).WillByDefault(Return(1327)); },
         PAM_SERVICE_ERR, {2, "NONE"},
         framed("You are offline.", "Please connect to a network or contact your administrator for assistance."),
         "DEBUG Abort login exception: There was an error validating the credential: Invoke failed: 1327."},
        {"service",
         [](MockAuthenticator& m) {
             ON_CALL(m, ValidateOTP(_, _, _, _))
                 .WillByDefault([](const User&, const std::string&, const SecureBuffer&, bool&) -> int {
                     // The escape character has to appear as \x1B in the log, while the user sees
                     // the fixed "Internal error." and none of this text. The blank after 1b ends
                     // the hex escape; a hex digit in its place would be read as part of the
                     // character.
                     throw PAMServiceException("conversation\x1b lost");
                 });
         },
         PAM_SERVICE_ERR, {2, "NONE"}, framed("Failed", "Internal error."),
         "ERROR Service error exception on validation proccess: PAMServiceException: conversation\\x1B lost"},
        {"other",
         [](MockAuthenticator& m) {
             ON_CALL(m, ValidateOTP(_, _, _, _))
                 .WillByDefault([](const User&, const std::string&, const SecureBuffer&, bool&) -> int {
                     // An Exception that is neither a failed nor an aborted login falls through to
                     // the general handler, which logs it with its "Store: " part and shows the
                     // unknown-error notice.
                     throw Exception(1024, "Store", "odd", log::OFF);
                 });
         },
         PAM_SERVICE_ERR, {2, "NONE"}, framed("Unknown error.", "Please contact your administrator for assistance."),
         "ERROR Unhandled exception on validation proccess: Store: odd"},
        {"unknown",
         [](MockAuthenticator& m) {
             // An int derives from no exception class, so a catch-all handler alone can take it.
             // It has no message to log, which is why the expected line ends in a full stop.
             ON_CALL(m, ValidateOTP(_, _, _, _))
                 .WillByDefault([](const User&, const std::string&, const SecureBuffer&, bool&) -> int { throw 7; });
         },
         PAM_SERVICE_ERR, {2, "NONE"}, framed("Failed", "Internal error."),
         "ERROR Unhandled exception on validation proccess."},
    };
    // Each row in a process of its own, so that every row starts from a fresh process state.
    const char* only = std::getenv("QK_OUTCOME_ROW");
    // Without the variable this process does no login: it starts this same test again once per
    // row, with the row's name in the environment, and returns. A rerun finds the variable set and
    // goes on to the loop below, where it runs the matching row.
    if (only == nullptr) {
        for (const Row& row : rows) {
            test::Environment variables = pamWrapperVariables();
            variables.emplace_back("QK_OUTCOME_ROW", row.name);
            SCOPED_TRACE(row.name);
            expectRerunPasses(variables);
        }
        return;
    }
    for (const Row& row : rows) {
        if (std::string(row.name) != only) continue;
        // Runs after the fixture has set its defaults, and the newest ON_CALL wins, so a row
        // states only where it departs from a login that succeeds.
        row.arrange(*idp);
        statuses = {status(LoginFlow::AskForSecondFactor, {kSms})};
        CaptureStderr capture;
        const std::vector<std::string> texts = login({"123456"}, {"1"}, row.pamCode);
        const std::vector<std::string> lines = levelTexts(capture.release());
        EXPECT_THAT(notices, ElementsAre(row.notice));
        // ASSERT, because the lines below index texts[1].
        ASSERT_EQ(texts.size(), 2u);  // the menu, then one notice
        if (row.lastText.empty()) {
            EXPECT_EQ(texts[1], framed("Failed", "Incorrect passcode"));
        } else {
            EXPECT_EQ(texts[1], row.lastText);
        }
        EXPECT_EQ(countOf(lines, row.logLine), 1) << row.logLine;
        // Two names are enough since the table uses just these two codes; a row with another code
        // needs its name added here.
        EXPECT_EQ(countOf(lines, "DEBUG PAMZTAuthenticator - authenticateUser result = '" +
                                     std::string(row.pamCode == PAM_AUTH_ERR ? "PAM_AUTH_ERR" : "PAM_SERVICE_ERR") +
                                     "'."),
                  1);
    }
}

TEST_F(ConsoleAuthenticate, ARejectedAttemptAnswersMaxTriesWithACancelledNotice) {
    QK_UNDER_PAM_WRAPPER();
    statuses = {status(LoginFlow::RejectLoginAttempt, {}, LoginFlow::Adaptive)};
    CaptureStderr capture;
    // Both answer lists are empty because a rejected attempt must not ask for anything; the empty
    // texts show that it does not explain itself to the user either.
    const std::vector<std::string> texts = login({}, {}, PAM_MAXTRIES);
    const std::vector<std::string> lines = levelTexts(capture.release());
    EXPECT_TRUE(texts.empty());
    EXPECT_THAT(notices, ElementsAre(Notice{2, "NONE"}));
    EXPECT_EQ(countOf(lines, "DEBUG Login flow action for 'alice' is: RejectLoginAttempt"), 1);
    // A rejection leaves before the line with the result is written, so no log line may mention
    // it, whatever code it would name.
    for (const std::string& line : lines) EXPECT_EQ(line.find("authenticateUser result"), std::string::npos) << line;
}

// The menu has no texts for a type it does not know and refuses it (1024) before any validator
// is looked for: a service error with the notice of that code.
TEST_F(ConsoleAuthenticate, AnUnknownCapabilityTypeIsAServiceError) {
    QK_UNDER_PAM_WRAPPER();
    statuses = {status(LoginFlow::AskForSecondFactor, {Capability("x-1", "Gadget", "carrier_pigeon", "", 0)})};
    // An answer is ready but the menu is never shown: the one text is the error notice. The login
    // ends as aborted (3) without a capability, since none was selected.
    const std::vector<std::string> texts = login({}, {"1"}, PAM_SERVICE_ERR);
    EXPECT_THAT(texts, ElementsAre(framed("Unknown error.", "Please contact your administrator for assistance.")));
    EXPECT_THAT(notices, ElementsAre(Notice{3, "NONE"}));
}

TEST_F(ConsoleAuthenticate, NoCapabilitiesToAskForIsAServiceErrorWithOneSelfSignedWarning) {
    QK_UNDER_PAM_WRAPPER();
    env->configuration.allow_self_signed = true;
    // The blanks around the message are there on purpose: the expected notices begin with "Call
    // 555." and no blank, so the text is trimmed before it is placed on a line of its own above
    // the standard text.
    env->configuration.custom_error_message = " Call 555. ";
    statuses = {status(LoginFlow::AskForSecondFactor, {})};
    const std::vector<std::string> texts = login({}, {}, PAM_SERVICE_ERR);
    // The warning comes first and the error second. The warning appears once although the login
    // fails, so the failure path does not repeat it.
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], framed("Warning!", "Call 555.\r\n" + kSelfSignedText));
    EXPECT_EQ(texts[1], framed("Unknown error.", "Call 555.\r\nPlease contact your administrator for assistance."));
    EXPECT_THAT(notices, ElementsAre(Notice{3, "NONE"}));
}

// A status whose action this code does not know neither lets the user in nor passes silently.
TEST_F(ConsoleAuthenticate, AnUnknownActionIsAServiceError) {
    QK_UNDER_PAM_WRAPPER();
    // The value 9 stands for an action outside the known ones. The kSms capability is in the list
    // but must not be offered, so no answers are prepared.
    statuses = {status(9, {kSms})};
    const std::vector<std::string> texts = login({}, {}, PAM_SERVICE_ERR);
    EXPECT_THAT(texts, ElementsAre(framed("Unexpected error - Failed.", "Please contact your administrator for assistance.")));
    EXPECT_THAT(notices, ElementsAre(Notice{3, "NONE"}));
}

TEST_F(ConsoleAuthenticate, TheSelfSignedWarningIsShownAtTheFirstLoginOfTheProcessOnly) {
    QK_UNDER_PAM_WRAPPER();
    env->configuration.allow_self_signed = true;
    // An answer from the fast checks is not followed by the first-login suggestion, so the warning
    // is the only text that can appear. The same status answers both logins.
    statuses = {status(LoginFlow::AskForPasswordOnly, {}, LoginFlow::FastChecks)};
    EXPECT_THAT(login({}, {}, PAM_SUCCESS), ElementsAre(framed("Warning!", kSelfSignedText)));
    EXPECT_TRUE(login({}, {}, PAM_SUCCESS).empty());
    EXPECT_THAT(notices, ElementsAre(Notice{1, "NONE"}, Notice{1, "NONE"}));
}

TEST_F(ConsoleAuthenticate, NoEnvironmentIsAFatalErrorForTheEntryPoint) {
    QK_UNDER_PAM_WRAPPER();
    // Takes away the Environment that the fixture installed, after the set-up and before the
    // login, so authenticateUser meets the gap itself.
    resetEnvironment();
    CaptureStderr capture;
    login({}, {}, PAM_ABORT);
    const std::vector<std::string> lines = levelTexts(capture.release());
    // The error is not turned into a PAM code inside authenticateUser but leaves it as an
    // exception, which the scenario records with the prefix "fatal: ". PAM_ABORT above is the
    // answer to that exception.
    EXPECT_EQ(scenario.thrown.rfind("fatal: ", 0), 0u) << scenario.thrown;
    bool logged = false;
    for (const std::string& line : lines) {
        // The line goes on with a message that this test leaves open, so its beginning is
        // compared. The |= keeps a match found earlier in the loop.
        logged |= line.rfind("DEBUG PAMZTAuthenticator - authenticateUser aborted by fatal error: '", 0) == 0;
    }
    EXPECT_TRUE(logged);
}

TEST_F(ConsoleAuthenticate, ControlCharactersOfTheUserNameAreEscapedInTheLog) {
    QK_UNDER_PAM_WRAPPER();
    // The name holds a line break and the start of a colour sequence: raw, the first would split
    // the log line and the second would change the terminal's colour.
    scenario.user = localUser("eve\n\x1b[31mforged");
    statuses = {status(LoginFlow::AskForPasswordOnly, {}, LoginFlow::FastChecks)};
    CaptureStderr capture;
    login({}, {}, PAM_SUCCESS);
    const std::string bytes = capture.release();
    const std::vector<std::string> lines = levelTexts(bytes);
    EXPECT_EQ(countOf(lines, "DEBUG Login flow action for 'eve\\n\\x1B[31mforged' is: AskForPasswordOnly"), 1);
    // Searches the whole captured output instead of the one expected line, so a raw copy of the
    // name in any other log line of this login is found too.
    EXPECT_EQ(bytes.find("\x1b[31m"), std::string::npos);
}

// --- Password only: first connection, grace period ----------------------------------------------

TEST_F(ConsoleAuthenticate, WithoutAFirstConnectionTheAlertComesBeforeTheGracePeriod) {
    QK_UNDER_PAM_WRAPPER();
    // ASSERT, because without this stored mark the login would take another path and the texts
    // below would say nothing about the alert.
    ASSERT_TRUE(storeInstalationWithoutIDP());
    ON_CALL(*idp, IsOnline()).WillByDefault(Return(false));
    const std::string alert =
        "You are attempting to log in without first connecting to the Identity Platform.\nContact your administrator "
        "for assistance.";
    statuses = {status(LoginFlow::AskForPasswordOnly, {}, LoginFlow::FastChecks)};
    EXPECT_THAT(login({}, {}, PAM_SUCCESS), ElementsAre(framed("Warning!", alert)));
    // Started between the two logins, so the first shows the alert alone and the second the alert
    // with the grace text below it, inside one frame.
    runningGracePeriod();
    // No question: the alert ends the dialogue even while a grace period runs.
    EXPECT_THAT(login({}, {}, PAM_SUCCESS), ElementsAre(framed("Warning!", alert + "\n\n" + kGraceText)));
    EXPECT_THAT(notices, ElementsAre(Notice{1, "NONE"}, Notice{1, "NONE"}));
}

TEST_F(ConsoleAuthenticate, GracePeriodYesRestartsWithForcedSecondFactorAndEndsTheGracePeriod) {
    QK_UNDER_PAM_WRAPPER();
    runningGracePeriod();
    // The statuses are used in order: the first leads to the grace-period question, the second is
    // what the restarted login gets after the "yes".
    statuses = {status(LoginFlow::AskForPasswordOnly, {}, LoginFlow::FastChecks),
                status(LoginFlow::AskForSecondFactor, {kSms})};
    CaptureStderr capture;
    // "YES" shows that the case of the answer does not matter. It is followed by "1" for the menu
    // of the restarted login, since both prompts echo and draw on the same list.
    const std::vector<std::string> texts = login({"123456"}, {"YES", "1"}, PAM_SUCCESS);
    const std::vector<std::string> lines = levelTexts(capture.release());
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], framed("Warning!", kGraceText));
    ASSERT_EQ(keysSeen.size(), 2u);
    EXPECT_FALSE(keysSeen[0].force2fa);
    // The restart differs from the first pass in this flag, which asks the resolution for a second
    // factor despite the grace period.
    EXPECT_TRUE(keysSeen[1].force2fa);
    EXPECT_FALSE(login_flags::forceTwoFactorAfterCancel) << "the cancel outlived its login";
    // authenticateUser ran twice, one call inside the other, but the provider must hear of one
    // login: the inner call notifies and the outer one stays silent.
    EXPECT_THAT(notices, ElementsAre(Notice{1, "SMS"}));
    EXPECT_TRUE(grace_period::isGracePeriodFinished());
    EXPECT_FALSE(env->gracePeriodLogin);
    EXPECT_EQ(countOf(lines, "DEBUG Finish grace period"), 1);
    EXPECT_EQ(countOf(lines, "DEBUG PAMZTAuthenticator - authenticateUser it's going to be relaunched by the end of "
                             "grace period."),
              1);
    // Only the inner call writes the result line.
    EXPECT_EQ(countOf(lines, "DEBUG PAMZTAuthenticator - authenticateUser result = 'PAM_SUCCESS'."), 1);
}

// The forced second factor of a cancelled grace period belongs to the login that cancelled it,
// however its restart ends: a later login (whose capability fetch may fail, which the forced
// flag would turn into password-only) resolves without it.
TEST_F(ConsoleAuthenticate, TheCancelledGracePeriodForcesNoLaterLogin) {
    QK_UNDER_PAM_WRAPPER();
    struct Case {
        const char* name;
        LoginFlow::LoginFlowStatus restarted;
        bool passcodeValid;
        std::vector<const char*> echoOff;
        int result;
    } const cases[] = {
        {"restart refused", status(LoginFlow::AskForSecondFactor, {kSms}), false, {"000000"}, PAM_AUTH_ERR},
        {"restart failed", status(9), true, {}, PAM_SERVICE_ERR},
        {"restart passed", status(LoginFlow::AskForSecondFactor, {kSms}), true, {"123456"}, PAM_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A case that passes ends the grace period and leaves its marks in the Environment, so
        // each case starts a new period with no cancel pending.
        env->gracePeriodCancelled = false;
        runningGracePeriod();
        // Set for each case anew, because the default would otherwise stay as the case before left
        // it.
        ON_CALL(*idp, ValidateOTP(_, _, _, _))
            .WillByDefault(::testing::DoAll(::testing::SetArgReferee<3>(c.passcodeValid), Return(0)));
        keysSeen.clear();
        statuses = {status(LoginFlow::AskForPasswordOnly, {}, LoginFlow::FastChecks), c.restarted};
        std::vector<const char*> echoOn = {"yes"};
        // The menu answer is added where the restart shows a menu. The case with action 9 fails
        // before any prompt, so it gets just the "yes".
        if (c.restarted.action == LoginFlow::AskForSecondFactor) echoOn.push_back("1");
        login(c.echoOff, echoOn, c.result);
        ASSERT_EQ(keysSeen.size(), 2u);
        EXPECT_TRUE(keysSeen[1].force2fa);
        EXPECT_FALSE(login_flags::forceTwoFactorAfterCancel);
        // The next login of the process: its status does not matter, only what it asked.
        statuses = {status(9)};
        login({}, {}, PAM_SERVICE_ERR);
        // The two keys of the cancelled login plus one: the later login is resolved once, and its
        // key must not carry the forced flag.
        ASSERT_EQ(keysSeen.size(), 3u);
        EXPECT_FALSE(keysSeen[2].force2fa);
    }
}

TEST_F(ConsoleAuthenticate, AfterACancelWithNothingToAskThePasswordDoesAndTheGracePeriodStays) {
    QK_UNDER_PAM_WRAPPER();
    runningGracePeriod();
    // One status serves both passes: after the "yes" the restarted resolution again answers
    // password-only, so there is no second factor to ask for.
    statuses = {status(LoginFlow::AskForPasswordOnly, {}, LoginFlow::FastChecks)};
    CaptureStderr capture;
    const std::vector<std::string> texts = login({}, {"yes"}, PAM_SUCCESS);
    const std::vector<std::string> lines = levelTexts(capture.release());
    EXPECT_THAT(texts, ElementsAre(framed("Warning!", kGraceText), kFrame + "\nNo second factors available.\n" + kFrame));
    EXPECT_EQ(countOf(lines, "INFO Grace period without 2FA availables for the user, continue with password only "
                             "authentication"),
              1);
    EXPECT_THAT(notices, ElementsAre(Notice{1, "NONE"}));
    // The cancel is taken back and the period goes on, because no second factor was checked. Had
    // it been ended here, the user would have lost the grace period without having set up anything
    // in exchange.
    EXPECT_FALSE(env->gracePeriodCancelled);
    EXPECT_FALSE(grace_period::isGracePeriodFinished());
    EXPECT_TRUE(env->gracePeriodLogin);
}

TEST_F(ConsoleAuthenticate, GracePeriodOfflineShowsTheNoticeWithoutAQuestion) {
    QK_UNDER_PAM_WRAPPER();
    runningGracePeriod();
    ON_CALL(*idp, IsOnline()).WillByDefault(Return(false));
    statuses = {status(LoginFlow::AskForPasswordOnly, {}, LoginFlow::FastChecks)};
    CaptureStderr capture;
    // No echo-on answer is prepared, and the login still succeeds, so no question was put:
    // offline, a "yes" could not lead to an online second factor.
    EXPECT_THAT(login({}, {}, PAM_SUCCESS), ElementsAre(framed("Warning!", kGraceText)));
    // A cancel requested before the connection went: the offline title, and the request dropped.
    env->gracePeriodCancelled = true;
    EXPECT_THAT(login({}, {}, PAM_SUCCESS), ElementsAre(framed("You are offline.", kGraceText)));
    EXPECT_FALSE(env->gracePeriodCancelled);
    // One capture spans both logins, so the count is two, one line for each.
    EXPECT_EQ(countOf(levelTexts(capture.release()), "DEBUG Grace period running offline"), 2);
}

// Starts at the fixture's fixed time and is advanced by the test. The clock hook is given the
// address of a plain function, so the time lives in a variable at namespace scope.
std::int64_t graceNow = fixedGraceClock();
std::int64_t movableGraceClock() { return graceNow; }

TEST_F(ConsoleAuthenticate, AGracePeriodThatRanOutIsEndedBeforeTheLogin) {
    QK_UNDER_PAM_WRAPPER();
    // Installed before the period is started, so that start and expiry are measured with the same
    // clock.
    test_hooks::setGracePeriodClock(&movableGraceClock);
    runningGracePeriod();
    env->gracePeriodLogin = false;
    // Six days in nanoseconds: 6 * 24 * 3600 = 518400 seconds, times 1000000000. The LL suffix
    // makes the product 64 bits wide; it would not fit into a 32-bit int.
    graceNow += 6LL * 24 * 3600 * 1000000000LL;
    statuses = {status(LoginFlow::AskForPasswordOnly, {}, LoginFlow::FastChecks)};
    EXPECT_TRUE(login({}, {}, PAM_SUCCESS).empty());
    EXPECT_TRUE(grace_period::isGracePeriodFinished());
}

// Above kRemoteOnly no second factor is ever asked, so the grace period plays no part.
TEST_F(ConsoleAuthenticate, WithSecondFactorsSwitchedOffTheGracePeriodIsLeftAlone) {
    QK_UNDER_PAM_WRAPPER();
    runningGracePeriod();
    env->configuration.access_level = kGlobalOff;
    // A pending cancel is the strongest reason to force a second factor, so it shows that the
    // access level is looked at first: there is no text, no question, and the period is still
    // running afterwards.
    env->gracePeriodCancelled = true;
    statuses = {status(LoginFlow::AskForPasswordOnly, {}, LoginFlow::FastChecks)};
    EXPECT_TRUE(login({}, {}, PAM_SUCCESS).empty());
    EXPECT_FALSE(grace_period::isGracePeriodFinished());
    EXPECT_THAT(notices, ElementsAre(Notice{1, "NONE"}));
}

TEST_F(ConsoleAuthenticate, AFailedGracePeriodAnswerAbortsWithTheInternalErrorNotice) {
    QK_UNDER_PAM_WRAPPER();
    runningGracePeriod();
    statuses = {status(LoginFlow::AskForPasswordOnly, {}, LoginFlow::FastChecks)};
    // No echo-on answer: the conversation fails.
    const std::vector<std::string> texts = login({}, {}, PAM_SERVICE_ERR);
    // The grace notice comes first, then the failed question adds the error text. The login was
    // broken off before any validation, so the provider gets an aborted notice (3) instead of the
    // cancelled one (2) that a service error during validation gives.
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[1], framed("Failed", "Internal error."));
    EXPECT_THAT(notices, ElementsAre(Notice{3, "NONE"}));
}

// --- Password only: first-login suggestion -------------------------------------------------------

class FirstLoginSuggestion : public AuthenticateTest {
protected:
    void SetUp() override {
        // The base set-up has to run first, since the next line already writes to env.
        AuthenticateTest::SetUp();
        env->configuration.suggest_first_login = true;
        // The suggestion follows an adaptive answer, so the source is Adaptive here; with
        // FastChecks the question would not come up.
        statuses = {status(LoginFlow::AskForPasswordOnly, {}, LoginFlow::Adaptive)};
    }
    const std::string kSuggestion = kFrame + "\n" + kSuggestionText + "\n" + kFrame;
};

TEST_F(FirstLoginSuggestion, YesRestartsDiscardingTheBypassAndTellsTheBypassedUser) {
    QK_UNDER_PAM_WRAPPER();
    CaptureStderr capture;
    // The restart discards the bypass but the resolution answers password-only again, so the user
    // is told that no second factors will be saved. Both passes together send one notice.
    EXPECT_THAT(login({}, {"Y"}, PAM_SUCCESS), ElementsAre(kSuggestion, kBypassedText));
    ASSERT_EQ(keysSeen.size(), 2u);
    EXPECT_FALSE(keysSeen[0].discardAdaptiveBypass);
    EXPECT_TRUE(keysSeen[1].discardAdaptiveBypass);
    EXPECT_THAT(notices, ElementsAre(Notice{1, "NONE"}));
    EXPECT_EQ(countOf(levelTexts(capture.release()), "DEBUG Suggest first login accepted"), 1);
    // Accepted once: later logins of the process are not asked, and keep discarding the bypass.
    EXPECT_THAT(login({}, {}, PAM_SUCCESS), ElementsAre(kBypassedText));
    EXPECT_TRUE(keysSeen.at(2).discardAdaptiveBypass);
}

TEST_F(FirstLoginSuggestion, NoAsksAgainNextTimeAndNaIsStored) {
    QK_UNDER_PAM_WRAPPER();
    EXPECT_THAT(login({}, {"n"}, PAM_SUCCESS), ElementsAre(kSuggestion));
    // An empty answer counts as the "n" shown in brackets in the prompt, so the next login asks
    // again. "NA" is what stops the question for good, again whatever its case.
    EXPECT_THAT(login({}, {""}, PAM_SUCCESS), ElementsAre(kSuggestion));
    EXPECT_THAT(login({}, {"NA"}, PAM_SUCCESS), ElementsAre(kSuggestion));
    EXPECT_FALSE(is_feature_enabled("alice", false));
    EXPECT_TRUE(login({}, {}, PAM_SUCCESS).empty());
    // Four logins, four resolutions: none of the refusals started the login again.
    EXPECT_EQ(keysSeen.size(), 4u);
    EXPECT_THAT(notices, ElementsAre(Notice{1, "NONE"}, Notice{1, "NONE"}, Notice{1, "NONE"}, Notice{1, "NONE"}));
}

TEST_F(FirstLoginSuggestion, OnlyAnAdaptiveAnswerWithoutStoredSeedsIsFollowedByTheSuggestion) {
    QK_UNDER_PAM_WRAPPER();
    // Two conditions are tested one at a time: first online with an answer that is not adaptive,
    // then an adaptive answer while offline. Each alone is enough to leave the suggestion out.
    statuses = {status(LoginFlow::AskForPasswordOnly, {}, LoginFlow::FastChecks)};
    EXPECT_TRUE(login({}, {}, PAM_SUCCESS).empty());
    ON_CALL(*idp, IsOnline()).WillByDefault(Return(false));
    statuses = {status(LoginFlow::AskForPasswordOnly, {}, LoginFlow::Adaptive)};
    EXPECT_TRUE(login({}, {}, PAM_SUCCESS).empty());
}

// Running out of memory or threads while deciding on the suggestion is no reason to let the user
// in; any other failure only skips the suggestion.
TEST_F(FirstLoginSuggestion, ResourceExhaustionIsNeverAnsweredWithASuccess) {
    struct Row {
        const char* name;
        std::function<void()> fail;
        int pamCode;
        std::string thrown;
    };
    // The two standard exceptions leave authenticateUser, so the scenario records their text and
    // answers PAM_ABORT; system_error puts "thread: " before the text of its error code. Codes
    // 1036 and 1231 are handled inside and end as a service error with nothing thrown. Code 1137
    // says nothing about resources, so the login goes on without the suggestion and succeeds.
    const Row rows[] = {
        {"bad_alloc", [] { throw std::bad_alloc(); }, PAM_ABORT, "std: std::bad_alloc"},
        {"eagain", [] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread"); },
         PAM_ABORT, "std: thread: Resource temporarily unavailable"},
        {"nomem", [] { throw Exception(1036, "no memory", log::OFF); }, PAM_SERVICE_ERR, ""},
        {"sqlite-nomem", [] { throw Exception(1231, "no memory", log::OFF); }, PAM_SERVICE_ERR, ""},
        {"other", [] { throw Exception(1137, "odd", log::OFF); }, PAM_SUCCESS, ""},
    };
    // The same scheme as in the outcome table: the first process reruns this test once per row,
    // and a rerun runs the row that the variable names.
    const char* only = std::getenv("QK_EXHAUSTION_ROW");
    if (only == nullptr) {
        for (const Row& row : rows) {
            test::Environment variables = pamWrapperVariables();
            variables.emplace_back("QK_EXHAUSTION_ROW", row.name);
            SCOPED_TRACE(row.name);
            expectRerunPasses(variables);
        }
        return;
    }
    for (const Row& row : rows) {
        if (std::string(row.name) != only) continue;
        // The online check of the suggestion is the third one of the login.
        int calls = 0;
        ON_CALL(*idp, IsOnline()).WillByDefault([&calls, &row] {
            // Failing at the first or second check would hit another part of the login and prove
            // nothing about the suggestion. Whoever adds or removes an online check before it has
            // to change this number.
            if (++calls == 3) row.fail();
            return true;
        });
        login({}, {}, row.pamCode);
        // Exactly three also means that no further online check follows the failure, in the rows
        // that refuse the login as well as in the one that lets it pass.
        EXPECT_EQ(calls, 3);
        EXPECT_EQ(scenario.thrown, row.thrown);
    }
}

// The prompts themselves, byte for byte, through a scripted application.
class DialoguePrompts : public AuthenticateTest {
protected:
    // Keeps the two prompt styles and drops the information and error texts, so the tests can
    // count questions regardless of the notices between them. The order of the calls is kept.
    std::vector<PamCall> promptsOf(const std::vector<PamCall>& calls) {
        std::vector<PamCall> prompts;
        for (const PamCall& c : calls) {
            if (c.style == PAM_PROMPT_ECHO_ON || c.style == PAM_PROMPT_ECHO_OFF) prompts.push_back(c);
        }
        return prompts;
    }
};

TEST_F(DialoguePrompts, GracePeriodMaybeThenNoAsksTheShortQuestionOnce) {
    runningGracePeriod();
    statuses = {status(LoginFlow::AskForPasswordOnly, {}, LoginFlow::FastChecks)};
    // "maybe" is neither yes nor no and brings the short question; the "no" then ends the dialogue
    // and the login goes on with the password.
    ScriptedPam pam({answer("maybe"), answer("no")});
    EXPECT_EQ(authenticateUser(pam.handle(), scenario.user, false, true, ""), PAM_SUCCESS);
    const std::vector<PamCall> prompts = promptsOf(pam.calls());
    ASSERT_EQ(prompts.size(), 2u);
    EXPECT_EQ(prompts[0].style, PAM_PROMPT_ECHO_ON);
    EXPECT_EQ(prompts[0].text,
              "\nCancel password-only login and proceed with second-factor authentication? (yes/no) [no]: ");
    EXPECT_EQ(prompts[1].text, "\nType 'yes' or 'no': ");
    EXPECT_THAT(notices, ElementsAre(Notice{1, "NONE"}));
    EXPECT_FALSE(grace_period::isGracePeriodFinished());
    // One resolution: a "no" does not start the login again, and the grace period goes on.
    EXPECT_EQ(keysSeen.size(), 1u);
}

TEST_F(DialoguePrompts, TheSuggestionAsksAgainWithTheShortQuestion) {
    env->configuration.suggest_first_login = true;
    statuses = {status(LoginFlow::AskForPasswordOnly, {}, LoginFlow::Adaptive)};
    // Two answers that are not understood in a row: the long question appears once, and the short
    // one repeats until "n" is given.
    ScriptedPam pam({answer("maybe"), answer("x"), answer("n")});
    EXPECT_EQ(authenticateUser(pam.handle(), scenario.user, false, true, ""), PAM_SUCCESS);
    const std::vector<PamCall> prompts = promptsOf(pam.calls());
    ASSERT_EQ(prompts.size(), 3u);
    EXPECT_EQ(prompts[0].style, PAM_PROMPT_ECHO_ON);
    EXPECT_EQ(prompts[0].text,
              "\nDo you want to log in with second factors? Yes(y) / No(n) / No and don't ask again(na) [n]: ");
    EXPECT_EQ(prompts[1].text, "\nType y/n/na [n]: ");
    EXPECT_EQ(prompts[2].text, "\nType y/n/na [n]: ");
}

// A conversation that answers neither for ever is asked ten times again, then the question ends
// as a failed prompt does: the internal error.
TEST_F(DialoguePrompts, RefusedAnswersEndTheQuestionAfterTenNewOnes) {
    for (const bool grace : {true, false}) {
        SCOPED_TRACE(grace ? "grace period" : "first-login suggestion");
        if (grace) {
            runningGracePeriod();
            statuses = {status(LoginFlow::AskForPasswordOnly, {}, LoginFlow::FastChecks)};
        } else {
            // The first pass left a grace period running, whose question would come up in place of
            // the suggestion. It is ended, switched off in the configuration and cleared from the
            // login before the suggestion is turned on.
            grace_period::finishGracePeriod();
            env->configuration.grace_period = 0;
            env->gracePeriodLogin = false;
            env->configuration.suggest_first_login = true;
            statuses = {status(LoginFlow::AskForPasswordOnly, {}, LoginFlow::Adaptive)};
        }
        // Fifty answers are far more than the dialogue may use, so what stops it is its own limit
        // and not a conversation that has run dry.
        ScriptedPam pam(std::vector<ConversationStep>(50, answer("maybe")));
        EXPECT_EQ(authenticateUser(pam.handle(), scenario.user, false, true, ""), PAM_SERVICE_ERR);
        // The first question plus ten repetitions make 11 prompts, for the grace period and for
        // the suggestion alike.
        EXPECT_EQ(promptsOf(pam.calls()).size(), 11u);
    }
}

}  // namespace
}  // namespace qk::test::authenticate
