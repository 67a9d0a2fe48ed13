/*
 * Pins down the behaviour validators inherit from their base class, and how the two login
 * exceptions treat error codes. PlainValidator exposes the stored fields, so the tests can look at
 * the state after a setter or Reset. Wiping is checked through a release hook that records the
 * size and content of freed SecureBuffer arrays in two globals shared by the tests. Log text is
 * captured from standard error and reduced by outcomeLines to the lines under test.
 */
#include "validators/Validator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "core/error/ComponentExceptions.h"
#include "core/error/LoginCodes.h"
#include "core/log/Log.h"
#include "tests/core/log/LogLines.h"
#include "tests/support/CaptureStderr.h"

namespace qk {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// A validator of no method family: only the base behaviour, with its fields readable.
class PlainValidator : public Validator {
public:
    using Validator::Validator;
    // The qualified name calls the base's own body; an unqualified call would recurse without end.
    int Validate() override { return Validator::Validate(); }

    const SecureBuffer& passwordField() const { return password; }
    const SecureBuffer& adPasswordField() const { return adPassword; }
    const SecureBuffer& passcodeField() const { return passcode; }
    const std::vector<SecureBuffer>& answersField() const { return answers; }
    const std::vector<SecureBuffer>& questionsField() const { return questions; }
    Step stepField() const { return step; }
    static void requireField(const SecureBuffer& field, int code) { checkRequiredField(field, code); }
};

std::unique_ptr<PlainValidator> makeValidator(const std::string& id = "cap-1",
                                              const std::string& type = "oath",
                                              const std::string& tokenType = "totp") {
    return std::make_unique<PlainValidator>(std::make_shared<User>(), id, type, tokenType);
}

// "LEVEL text" of the lines an exception or the code standardisation wrote.
std::vector<std::string> outcomeLines(const std::string& bytes) {
    std::vector<std::string> lines;
    for (const std::string& line : test::logLines(bytes)) {
        // The level fills columns 0 to 4, with '|' at column 5, and the text starts at column 10.
        // The length test comes first: it keeps line[5] and substr(10) within the line.
        if (line.size() < 10 || line[5] != '|') continue;
        const std::string text = line.substr(10);
        if (text.rfind("Error '", 0) == 0 || text.rfind("Exception: ", 0) == 0) {
            lines.push_back(line.substr(0, 5) + " " + text);
        }
    }
    return lines;
}

// Sizes of the SecureBuffer arrays released while an observer is installed, and whether every
// byte of them (the trailing zero included) had been overwritten first.
std::vector<uint64_t> released;
bool allReleasedBytesZero = true;
void observeRelease(const unsigned char* data, uint64_t size) {
    released.push_back(size);
    for (uint64_t i = 0; i <= size; ++i) allReleasedBytesZero &= data[i] == 0;
}

// Watches buffer releases for its own lifetime. The constructor clears the results before
// installing the hook, and the destructor only removes the hook, so the results stay readable
// afterwards. Two of these must not overlap, because the first one destroyed uninstalls the hook
// for both.
class ReleaseObserver {
public:
    ReleaseObserver() {
        released.clear();
        allReleasedBytesZero = true;
        test_hooks::setSecureBufferReleaseObserver(observeRelease);
    }
    ~ReleaseObserver() { test_hooks::setSecureBufferReleaseObserver(nullptr); }
};

TEST(Validator, IsAbstractAndTheBaseCheckAcceptsCompleteData) {
    static_assert(std::is_abstract_v<Validator>);
    auto v = makeValidator();
    EXPECT_EQ(v->Validate(), Validator::kFinished);
    EXPECT_TRUE(v->GetData().empty());
    EXPECT_EQ(v->GetMessageId(), 39);
    EXPECT_EQ(v->GetErrorCode(), 1436);
    EXPECT_FALSE(v->HasCancelled());
    v->Cancel();
    EXPECT_TRUE(v->HasCancelled());
}

// The incomplete forms are an empty id, an empty type, and type oath without a token type. The
// types push_accept and sms pass with an empty token type.
TEST(Validator, CapabilityDataIncompleteForExactlyThreeForms) {
    const struct {
        const char* id;
        const char* type;
        const char* tokenType;
        bool incomplete;
    } rows[] = {
        {"", "push", "x", true},
        {"cap", "", "totp", true},
        {"cap", "oath", "", true},
        {"cap", "push_accept", "", false},
        {"cap", "sms", "", false},
        {"cap", "oath", "hotp", false},
    };
    for (const auto& row : rows) {
        auto v = makeValidator(row.id, row.type, row.tokenType);
        if (!row.incomplete) {
            EXPECT_EQ(v->Validate(), 0) << row.type;
            continue;
        }
        try {
            v->Validate();
            ADD_FAILURE() << "accepted id '" << row.id << "' type '" << row.type << "'";
        } catch (const AbortLoginException& e) {
            EXPECT_EQ(e.code(), 1430);
            EXPECT_STREQ(e.what(),
                         "There was an error validating the credential: Capability data is incomplete.");
        }
    }
    // SetCapability completes what the constructor lacked.
    auto v = makeValidator("cap", "oath", "");
    v->SetCapability("cap", "oath", "hotp");
    EXPECT_EQ(v->Validate(), 0);
}

// A default-built buffer and one made from an empty string both count as empty. The caller picks
// the code; 1431 and 1432 are login codes, so the exception keeps them.
TEST(Validator, RequiredFieldMustHoldData) {
    try {
        PlainValidator::requireField(SecureBuffer(), 1431);
        ADD_FAILURE() << "an empty field passed";
    } catch (const AbortLoginException& e) {
        EXPECT_EQ(e.code(), 1431);
        EXPECT_STREQ(e.what(), "There was an error validating the credential: Field is empty");
    }
    EXPECT_THROW(PlainValidator::requireField(SecureBuffer(std::string_view("")), 1432),
                 AbortLoginException);
    EXPECT_NO_THROW(PlainValidator::requireField(SecureBuffer(std::string_view("1")), 1431));
}

// Each field has its own length, so a released size names the field: 3 is the AD password, 6 the
// passcode, 7 and 8 the answers, 9 and 10 the questions. The login password would show up as 11,
// and its absence proves that Reset did not free it.
TEST(Validator, ResetKeepsThePasswordAndWipesTheRest) {
    auto v = makeValidator();
    v->SetPassword(SecureBuffer(std::string_view("login-pass!")));  // 11 bytes
    v->SetADPassword(SecureBuffer(std::string_view("adp")));
    v->SetPasscode(SecureBuffer(std::string_view("123456")));
    v->SetAnswers({SecureBuffer(std::string_view("answer1")), SecureBuffer(std::string_view("answer22"))});
    v->SetQuestions({SecureBuffer(std::string_view("question1")), SecureBuffer(std::string_view("question10"))});
    v->SetStep(Validator::Step::Invoked);
    v->Cancel();
    {
        ReleaseObserver observer;
        v->Reset();
    }
    EXPECT_THAT(released, UnorderedElementsAre(3u, 6u, 7u, 8u, 9u, 10u));
    EXPECT_TRUE(allReleasedBytesZero);
    EXPECT_EQ(v->passwordField().text(), "login-pass!");
    EXPECT_TRUE(v->adPasswordField().empty());
    EXPECT_TRUE(v->passcodeField().empty());
    EXPECT_TRUE(v->answersField().empty());
    EXPECT_TRUE(v->questionsField().empty());
    EXPECT_EQ(v->stepField(), Validator::Step::Initial);
    EXPECT_FALSE(v->HasCancelled());
}

TEST(Validator, SettersCopyAndWipeWhatTheyReplace) {
    auto v = makeValidator();
    v->SetPasscode(SecureBuffer(std::string_view("1111")));
    {
        // Built before the observer, so that only what SetPasscode releases is counted. A 6 in the
        // list would mean that an extra temporary copy had been made and freed; just the old
        // 4-byte value may go.
        SecureBuffer second(std::string_view("222222"));
        ReleaseObserver observer;
        v->SetPasscode(second);
        EXPECT_THAT(released, ElementsAre(4u));
        EXPECT_TRUE(allReleasedBytesZero);
    }
    EXPECT_EQ(v->passcodeField().view(), "222222");
    // Index 6 is the byte after the six characters, the terminating zero that the copy must carry
    // too.
    EXPECT_EQ(v->passcodeField().data[6], 0);

    v->SetAnswers({SecureBuffer(std::string_view("a")), SecureBuffer(std::string_view("bb"))});
    {
        // The braces build a temporary buffer and copy it into the vector; doing this before the
        // observer starts keeps that 3-byte release out of the list.
        const std::vector<SecureBuffer> next = {SecureBuffer(std::string_view("ccc"))};
        ReleaseObserver observer;
        v->SetAnswers(next);
        EXPECT_THAT(released, UnorderedElementsAre(1u, 2u));
        EXPECT_TRUE(allReleasedBytesZero);
    }
    ASSERT_EQ(v->answersField().size(), 1u);
    EXPECT_EQ(v->answersField()[0].view(), "ccc");
}

// Values 8 and 9 print the same text, while 10 and -1 lie outside the named steps and print
// nothing.
TEST(Validator, StepNames) {
    const char* names[] = {"Initial",
                           "WaitingForAccept",
                           "CheckAcceptFinished",
                           "Invoked",
                           "WaitingForDeviceSelection",
                           "PinRequired",
                           "WaitingForAssert",
                           "WaitingForAuth",
                           "WaitingForDeviceConnection",
                           "WaitingForDeviceConnection",
                           ""};
    for (int value = 0; value <= 10; ++value) {
        std::ostringstream out;
        out << static_cast<Validator::Step>(value);
        EXPECT_EQ(out.str(), names[value]) << value;
    }
    std::ostringstream out;
    out << static_cast<Validator::Step>(-1);
    EXPECT_EQ(out.str(), "");
}

// The constructor itself does the code check and the logging, so building the exception inside the
// capture is enough, and nothing is thrown.
TEST(LoginOutcome, AbortKeepsOnlyTheLoginCodes) {
    const int kept[] = {1137, 1138, 1326, 1327, 1328, 1337, 1384, 1386, 1388, 1426, 1427, 1428,
                        1429, 1430, 1431, 1432, 1435, 1436, 1437, 1438, 1439, 1440, 1443, 1444};
    // 1425 is in this list because it goes through the replacement as well: the code stays the
    // same, but the extra log line is still written.
    const int replaced[] = {1425, 1433, 1434, 1046, 0, 1441, 1442, 1445, 1385, -1};
    const int saved = log::setLevel(log::DEBUG);
    for (int code : kept) {
        test::CaptureStderr capture;
        const AbortLoginException e(code, "step failed");
        EXPECT_EQ(e.code(), code);
        EXPECT_THAT(outcomeLines(capture.release()),
                    ElementsAre("DEBUG Exception: There was an error validating the credential: "
                                "step failed, error: " + std::to_string(code)));
    }
    for (int code : replaced) {
        test::CaptureStderr capture;
        const AbortLoginException e(code, "step failed");
        EXPECT_EQ(e.code(), 1425);
        EXPECT_THAT(outcomeLines(capture.release()),
                    ElementsAre("DEBUG Error '" + std::to_string(code) +
                                    "' it's standarized to 1425(ZT_VALIDATION_INTERNAL_ERROR).",
                                "DEBUG Exception: There was an error validating the credential: "
                                "step failed, error: 1425"));
    }
    log::setLevel(saved);
}

// A refusal carries its code unchanged: 1433, which the abort exception turns into 1425, stays
// 1433 here, and no replacement line is logged.
TEST(LoginOutcome, FailKeepsAnyCode) {
    const int saved = log::setLevel(log::DEBUG);
    for (int code : {1433, 1438, 1439, 1425, 1046}) {
        test::CaptureStderr capture;
        const FailLoginException e(code, "rejected");
        EXPECT_EQ(e.code(), code);
        EXPECT_STREQ(e.what(), "There was an error validating the credential: rejected");
        EXPECT_THAT(outcomeLines(capture.release()),
                    ElementsAre("DEBUG Exception: There was an error validating the credential: "
                                "rejected, error: " + std::to_string(code)));
    }
    log::setLevel(saved);
    static_assert(std::is_base_of_v<Exception, AbortLoginException>);
    static_assert(std::is_base_of_v<Exception, FailLoginException>);
    // A handler for AbortLoginException therefore does not catch a refusal, while one for
    // Exception catches both.
    static_assert(!std::is_base_of_v<AbortLoginException, FailLoginException>);
}

}  // namespace
}  // namespace qk
