/*
 * Drives the login dialogues for one-time passcodes, acceptable pushes, FIDO2 keys and security
 * questions, plus the error logger they share. A scripted conversation supplies the user's replies
 * and records each prompt and notice, while a mocked validator plays back results, so a test fixes
 * both sides and then checks texts, echo style and order. The dialogue fills the validator's
 * fields before it calls Validate, which is why several expectations read those fields from inside
 * the mocked call. Exceptions become Outcome values through outcomeOf. Where a test reuses the
 * validator for another round, it first verifies and clears the earlier expectations.
 */
#include "pam/ValidationDialogues.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "records/CapabilityOption.h"
#include "records/LocalizedMessage.h"
#include "storage/DataStore.h"
#include "storage/tables/OATHTable.h"
#include "tests/support/CaptureStderr.h"
#include "tests/support/ScriptedPam.h"
#include "tests/validators/ValidatorFixture.h"
#include "validators/KBQuestionsValidator.h"

namespace qk::test {
namespace {

using ::testing::ElementsAre;
using ::testing::Invoke;
using ::testing::Return;
using ::testing::Throw;

// The notice's top and bottom line. "Failed" has 6 characters, so (80 - 6) / 2 = 37 leading spaces
// in failedNotice centre it under this line.
const std::string kFrame(80, '-');

// A validator whose answers the test scripts, with the fields the dialogues fill readable.
class ScriptedValidator : public Validator {
public:
    // The identity stays "cap-1" and "sms" even when a test passes a pin, yubikey or oath
    // capability. What differs between those cases therefore comes from the Capability argument,
    // not from this object.
    ScriptedValidator() : Validator(validatorUser(), "cap-1", "sms", "") {}
    MOCK_METHOD(int, Validate, (), (override));
    MOCK_METHOD(SecureBuffer, GetData, (), (override));
    MOCK_METHOD(int, GetMessageId, (), (override));
    std::string passcodeText() const { return std::string(passcode.view()); }
    std::string passwordText() const { return std::string(password.view()); }
    std::string adPasswordText() const { return std::string(adPassword.view()); }
    // Questions and answers are copied out in stored order, so one ElementsAre checks content,
    // count and order together.
    std::vector<std::string> questionIds() const {
        std::vector<std::string> out;
        for (const auto& q : questions) out.emplace_back(q.view());
        return out;
    }
    std::vector<std::string> answerTexts() const {
        std::vector<std::string> out;
        for (const auto& a : answers) out.emplace_back(a.view());
        return out;
    }
    Step currentStep() const { return step; }
};

// Takes the type before the name, while the Capability constructor wants the name first. Both are
// strings, so a swapped call would still compile.
Capability cap(const std::string& id, const std::string& type, const std::string& name,
               const std::string& tokenType = "") {
    return Capability(id, name, type, tokenType, 0);
}

// The "Failed" notice as the conversation receives it.
std::string failedNotice(const std::string& text) {
    return kFrame + "\n" + std::string(37, ' ') + "Failed\n" + text + "\n" + kFrame;
}

// StrictMock turns a Validate, GetData or GetMessageId call without an expectation into a failure.
// Blocks that set no expectation rely on this to prove that the dialogue stopped before it reached
// the validator.
class DialogueTest : public ValidatorTest {
protected:
    // Replaces the whole environment with a fresh configuration, so settings from an earlier call
    // do not carry over. Call it before the dialogue runs.
    void withCustomError(const std::string& custom, bool storeSeeds = false) {
        Configuration c;
        c.lang_locale = "en_US";
        c.custom_error_message = custom;
        c.store_seeds = storeSeeds;
        installEnvironment(c, 3, idp);
    }
    ::testing::StrictMock<ScriptedValidator> validator;
};

TEST_F(DialogueTest, OtpPromptTrimsTheReplyAndSendsThePasscodeAfterAskingTheProvider) {
    const Capability sms = cap("cap-1", "sms", "+15551234567");
    ScriptedPam pam({answer("  123456\t")});
    ::testing::InSequence order;
    // Both expectations match the same call, and gmock tries the newest one first. Without the
    // sequence the first Validate would land on the passcode check below, before the user has
    // typed anything.
    EXPECT_CALL(validator, Validate()).WillOnce(Return(Validator::kInputNeeded));  // passcode sent
    EXPECT_CALL(validator, Validate()).WillOnce(Invoke([&] {
        EXPECT_EQ(validator.passcodeText(), "123456");
        return Validator::kFinished;
    }));
    validateOTPBased(pam.handle(), validator, sms);
    ASSERT_EQ(pam.calls().size(), 1u);
    EXPECT_EQ(pam.calls()[0].style, PAM_PROMPT_ECHO_OFF);
    // The dialogue adds the line break and the ": " itself; the option's prompt contains neither.
    EXPECT_EQ(pam.calls()[0].text, "\n" + buildCapabilityOption(sms).prompt + ": ");
}

TEST_F(DialogueTest, OtpRejectionShowsTheNoticeAndPassesTheSameException) {
    // The custom text is trimmed and put before the reason, joined by "\r\n": " Call 555. " gives
    // "Call 555.\r\nIncorrect passcode". With an empty custom text the reason stands alone,
    // without a separator.
    for (const std::string custom : {"", " Call 555. "}) {
        withCustomError(custom);
        ScriptedPam pam({answer("99")});
        // A pin needs no passcode sent by the provider, so the single Validate call comes after
        // the prompt and already judges the typed "99".
        EXPECT_CALL(validator, Validate()).WillOnce(Throw(FailLoginException(1438, "OTP is invalid.")));
        const Outcome o = outcomeOf([&] {
            validateOTPBased(pam.handle(), validator, cap("cap-1", "pin", "PIN"));
            return 0;
        });
        EXPECT_EQ(o.kind, Outcome::Fail);
        EXPECT_EQ(o.message, credentialError("OTP is invalid."));
        const std::string text = custom.empty() ? "Incorrect passcode" : "Call 555.\r\nIncorrect passcode";
        EXPECT_EQ(pam.texts().back(), failedNotice(text));
        ::testing::Mock::VerifyAndClearExpectations(&validator);
    }
    // An abort passes without a notice.
    ScriptedPam pam({answer("99")});
    // The one recorded call below is the passcode prompt itself; a notice would make it two.
    EXPECT_CALL(validator, Validate()).WillOnce(Throw(AbortLoginException(1327, "x")));
    EXPECT_EQ(outcomeOf([&] { validateOTPBased(pam.handle(), validator, cap("cap-1", "pin", "PIN")); return 0; }).kind,
              Outcome::Abort);
    EXPECT_EQ(pam.calls().size(), 1u);
}

TEST_F(DialogueTest, OtpDirectoryPasswordAndUnexpectedResults) {
    {
        ScriptedPam pam({answer("123"), answer(" dir pass ")});
        ::testing::InSequence order;
        // Here the passcode has already been typed when kInputNeeded arrives, so it means that a
        // directory password is wanted too. For the sms capability above, the first kInputNeeded
        // led to the passcode prompt instead.
        EXPECT_CALL(validator, Validate()).WillOnce(Return(Validator::kInputNeeded));
        EXPECT_CALL(validator, Validate()).WillOnce(Invoke([&] {
            EXPECT_EQ(validator.adPasswordText(), " dir pass ") << "taken as typed";
            return Validator::kFinished;
        }));
        validateOTPBased(pam.handle(), validator, cap("cap-1", "yubikey", "YK"));
        EXPECT_EQ(pam.texts().back(), "Enter your Active Directory password:");
        EXPECT_EQ(pam.calls().back().style, PAM_PROMPT_ECHO_OFF);
    }
    // With kInputNeeded the dialogue asks for the directory password once, and a further request
    // after "pw" ends in the error instead of another prompt. WillRepeatedly leaves the number of
    // Validate calls open, since the two results need not take the same number.
    for (int result : {Validator::kInProgress, Validator::kInputNeeded}) {
        ScriptedPam pam({answer("123"), answer("pw")});
        EXPECT_CALL(validator, Validate()).WillRepeatedly(Return(result));
        const Outcome o = outcomeOf([&] { validateOTPBased(pam.handle(), validator, cap("cap-1", "pin", "PIN")); return 0; });
        EXPECT_EQ(o.code, 1425);
        EXPECT_EQ(o.message, credentialError("Validator is in an ivalid state."));
        ::testing::Mock::VerifyAndClearExpectations(&validator);
    }
    {
        ScriptedPam pam;  // the conversation fails
        CaptureStderr capture;
        // No Validate expectation is set, so the strict mock also shows that nothing is validated
        // when the passcode cannot be read.
        const Outcome o = outcomeOf([&] { validateOTPBased(pam.handle(), validator, cap("cap-1", "pin", "PIN")); return 0; });
        EXPECT_EQ(o.message, credentialError("Unable to get passcode from user input"));
        EXPECT_TRUE(hasText(levelTexts(capture.release()),
                            "ERROR PAMZTAuthenticator - Unable to get passcode from user input. "));
    }
}

// The application side of the handle cannot hand out the authentication token (Linux-PAM gives
// it to modules only), so asking for it fails here: that shows which cases ask, and the failure's
// own path.
TEST_F(DialogueTest, LoginPasswordIsAskedOnlyForAnOathSeedNotStoredYet) {
    const Capability oath = cap("oath-1", "oath", "Authenticator", "totp");
    struct Case {
        bool storeSeeds;
        bool seedStored;
        bool asked;
    };
    // Only the first case reaches the password request: storing is on and no seed exists. The
    // second finds a seed and the third does not store seeds, so both finish with the passcode
    // alone.
    for (const Case c : {Case{true, false, true}, Case{true, true, false}, Case{false, false, false}}) {
        withCustomError("", c.storeSeeds);
        if (c.seedStored) {
            DataStore store;
            // The row is stored under "oath-1", the id of the capability being validated; under
            // another id the seed would not count as stored for it.
            OATHTable(store.db, "oath-1").SetOATHSettings(OATHSettings("GEZDGNBV", 30, 1, 6, "oath-1", "totp"));
        }
        ScriptedPam pam({answer("123456")});
        // When the password is asked for, its failure must end the login before validation, so
        // that case expects no Validate call at all.
        if (!c.asked) EXPECT_CALL(validator, Validate()).WillOnce(Return(Validator::kFinished));
        CaptureStderr capture;
        const Outcome o = outcomeOf([&] { validateOTPBased(pam.handle(), validator, oath); return 0; });
        const auto lines = levelTexts(capture.release());
        if (c.asked) {
            EXPECT_EQ(o.kind, Outcome::Abort);
            EXPECT_EQ(o.message, credentialError("Unable to get the authok element."));
            // Matches only the start of the line, up to "PAM_", so the test does not depend on
            // which status the PAM library reports.
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
                return l.rfind("ERROR PAMZTAuthenticator - Error obtaining the authtok element (PAM_", 0) == 0;
            })) << ::testing::PrintToString(lines);
        } else {
            EXPECT_EQ(o.kind, Outcome::None) << describe(o);
        }
        ::testing::Mock::VerifyAndClearExpectations(&validator);
        // Removes the seed stored by the second case, so that each case starts with an empty
        // database.
        DataStore::DropDatabase();
    }
}

TEST_F(DialogueTest, SymbolPromptIsShownOnceAndABlankEnterIsAccepted) {
    // The name holds printf conversions. If it were used as a format string, "%s" and "%n" would
    // read arguments that do not exist, and "%n" would even write through one.
    const Capability symbol = cap("cap-1", "push_accept_symbol", "Bob's %n%s%x phone");
    ScriptedPam pam({answer("")});
    // Two kShowData results in a row must give one GetData call and one prompt. The dialogue then
    // keeps calling Validate through kInProgress and kResultReady until kFinished.
    EXPECT_CALL(validator, Validate())
        .WillOnce(Return(Validator::kShowData))
        .WillOnce(Return(Validator::kShowData))
        .WillOnce(Return(Validator::kInProgress))
        .WillOnce(Return(Validator::kResultReady))
        .WillOnce(Return(Validator::kFinished));
    EXPECT_CALL(validator, GetData()).WillOnce(Return(SecureBuffer(std::string_view("K"))));
    validateAcceptable(pam.handle(), validator, symbol);
    ASSERT_EQ(pam.calls().size(), 1u);
    EXPECT_EQ(pam.calls()[0].style, PAM_PROMPT_ECHO_OFF);
    EXPECT_EQ(pam.texts()[0], buildCapabilityOption(symbol, "K", maskedCapabilityName(symbol)).prompt);
    EXPECT_THAT(pam.texts()[0], ::testing::HasSubstr("%n%s%x")) << "names are data, never a format";

    ::testing::Mock::VerifyAndClearExpectations(&validator);
    // 7 is a result the dialogue has no branch for; it must end in an error rather than be polled
    // again.
    EXPECT_CALL(validator, Validate()).WillOnce(Return(7));
    EXPECT_EQ(outcomeOf([&] { validateAcceptable(pam.handle(), validator, symbol); return 0; }).message,
              credentialError("Validator is in an invalid state"));
    ::testing::Mock::VerifyAndClearExpectations(&validator);
    ScriptedPam failing;
    // The symbol is fetched before the conversation fails, hence the GetData expectation. The
    // single Validate shows that polling stops once the symbol cannot be shown.
    EXPECT_CALL(validator, Validate()).WillOnce(Return(Validator::kShowData));
    EXPECT_CALL(validator, GetData()).WillOnce(Return(SecureBuffer(std::string_view("K"))));
    EXPECT_EQ(outcomeOf([&] { validateAcceptable(failing.handle(), validator, symbol); return 0; }).message,
              credentialError("Can not display symbol to user"));
    ::testing::Mock::VerifyAndClearExpectations(&validator);
    ScriptedPam denied;
    EXPECT_CALL(validator, Validate()).WillOnce(Throw(FailLoginException(1433, "denied")));
    EXPECT_EQ(outcomeOf([&] { validateAcceptable(denied.handle(), validator, symbol); return 0; }).code, 1433);
    // The notice carries its own wording, not the exception's text "denied". It needs no reply, so
    // a conversation without answers still records it.
    EXPECT_EQ(denied.texts().back(), failedNotice("The login was denied."));
}

TEST_F(DialogueTest, Fido2ShowsEachStepTextOnceAndAsksForTheKeyPin) {
    const Capability key = cap("cap-1", "fido2", "My key");
    ScriptedPam pam({answer("  4321 ")});
    EXPECT_CALL(validator, Validate())
        .WillOnce(Return(Validator::kInProgress))
        .WillOnce(Return(Validator::kInProgress))
        .WillOnce(Return(Validator::kResultReady))
        .WillOnce(Return(Validator::kInputNeeded))
        .WillOnce(Invoke([&] {
            EXPECT_EQ(validator.passcodeText(), "4321");
            return Validator::kInProgress;
        }))
        .WillOnce(Return(Validator::kFinished));
    // The id 39 comes back three times but its text is shown once; a text appears again only when
    // the id changes, here to 122 after the PIN. Four ids for six results also means that not
    // every result brings a message.
    EXPECT_CALL(validator, GetMessageId()).WillOnce(Return(39)).WillOnce(Return(39)).WillOnce(Return(39)).WillOnce(Return(122));
    validateFIDO2(pam.handle(), validator, key);
    const std::string masked = maskedCapabilityName(key);
    // The key prompt gets only a space after it, unlike the ": " of the passcode dialogue, because
    // the fido2 prompt text already ends in a colon.
    EXPECT_THAT(pam.texts(), ElementsAre("\n" + getLocalizedMessage(39, masked.c_str()),
                                         "\n" + buildCapabilityOption(key).prompt + " ",
                                         "\n" + getLocalizedMessage(122, masked.c_str())));
    EXPECT_EQ(pam.calls()[1].style, PAM_PROMPT_ECHO_OFF);

    ::testing::Mock::VerifyAndClearExpectations(&validator);
    // kShowData is a normal result for a symbol push, but this dialogue has nothing to show for it
    // and rejects it. No message id may be read on the way either.
    EXPECT_CALL(validator, Validate()).WillOnce(Return(Validator::kShowData));
    EXPECT_EQ(outcomeOf([&] { validateFIDO2(pam.handle(), validator, key); return 0; }).message,
              credentialError("Validator is in an invalid state"));
}

TEST_F(DialogueTest, KnowledgeBaseAsksAtMostTwoQuestionsAndTakesTheAnswersAsTyped) {
    // The push entry comes first to show that the list is filtered by type: only "k1" may reach
    // the validator, and its name is the question.
    const std::vector<Capability> caps = {cap("p", "push", "Phone"), cap("k1", "kbq", "First %n%s%x pet?")};
    {
        ScriptedPam pam({answer(" Rex ")});
        EXPECT_CALL(validator, Validate()).WillOnce(Invoke([&] {
            EXPECT_THAT(validator.questionIds(), ElementsAre("k1"));
            EXPECT_THAT(validator.answerTexts(), ElementsAre(" Rex "));
            // The step has to be set before Validate runs, together with the question ids and
            // answers.
            EXPECT_EQ(validator.currentStep(), Validator::Step::WaitingForAnswers);
            return Validator::kFinished;
        }));
        validateKBQ(pam.handle(), caps, validator);
        EXPECT_THAT(pam.texts(), ElementsAre("\nFirst %n%s%x pet? "));
        EXPECT_EQ(pam.calls()[0].style, PAM_PROMPT_ECHO_OFF);
        ::testing::Mock::VerifyAndClearExpectations(&validator);
    }
    std::vector<Capability> five;
    for (int i = 1; i <= 5; ++i) five.push_back(cap("k" + std::to_string(i), "kbq", "Question " + std::to_string(i) + "?"));
    std::set<std::string> asked;
    // Each round makes three calls: two different questions and the notice. If each of the five
    // questions is equally likely to come first, the chance that all 20 rounds start with the same
    // one is (1/5)^19, about 5 in 10^14, so the randomness check below practically never fails by
    // accident.
    for (int round = 0; round < 20; ++round) {
        ScriptedPam pam({answer("a"), answer("b")});
        EXPECT_CALL(validator, Validate()).WillOnce(Throw(FailLoginException(1438, "wrong")));
        EXPECT_EQ(outcomeOf([&] { validateKBQ(pam.handle(), five, validator); return 0; }).code, 1438);
        ASSERT_EQ(pam.calls().size(), 3u);
        EXPECT_NE(pam.texts()[0], pam.texts()[1]);
        asked.insert(pam.texts()[0]);
        EXPECT_EQ(pam.texts()[2], failedNotice("One or more of your answers are incorrect"));
        ::testing::Mock::VerifyAndClearExpectations(&validator);
    }
    EXPECT_GT(asked.size(), 1u) << "the questions are chosen at random";
    {
        ScriptedPam pam;
        // Answers are numbered from 0 in this message, so the first question that gets no reply is
        // number 0.
        EXPECT_EQ(outcomeOf([&] { validateKBQ(pam.handle(), caps, validator); return 0; }).message,
                  credentialError("Unable to get answer number 0 from user input"));
    }
    {
        // No question at all: nothing is asked and the real validator refuses.
        ScriptedPam pam;
        // A real validator is used because the refusal with code 1425 is its own decision; a mock
        // would only return what the test scripted.
        KBQuestionsValidator real(validatorUser(), "k", "kbq", "");
        const Outcome o = outcomeOf([&] { validateKBQ(pam.handle(), {cap("p", "push", "Phone")}, real); return 0; });
        EXPECT_EQ(o.code, 1425);
        EXPECT_TRUE(pam.calls().empty());
    }
    {
        ScriptedPam pam({answer("x")});
        EXPECT_CALL(validator, Validate()).WillOnce(Throw(FailLoginException(1438, "wrong")));
        outcomeOf([&] { validateKBQ(pam.handle(), caps, validator); return 0; });
        // With one question the notice is singular; the two-question rounds above expect the
        // plural text.
        EXPECT_EQ(pam.texts().back(), failedNotice("Incorrect answer"));
    }
}

// A code with a row in the status table gets the row's name and description after the text, as
// 1378 does. 19 has none, so its line ends right after ". ", which explains the trailing space
// expected here and in the passcode test.
TEST(LogPamError, NamesTheTableRowWhenThereIsOne) {
    CaptureStderr capture;
    logPamError(19, "Unable to get passcode from user input");
    logPamError(1378, "text");
    const auto lines = levelTexts(capture.release());
    EXPECT_TRUE(hasText(lines, "ERROR PAMZTAuthenticator - Unable to get passcode from user input. "));
    EXPECT_TRUE(hasText(lines, "ERROR PAMZTAuthenticator - text. ZT_AUTH_STATUS_INVALID_OTP - The submitted OTP "
                               "was invalid"));
}

}  // namespace
}  // namespace qk::test
