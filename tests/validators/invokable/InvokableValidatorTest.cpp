/*
 * Checks the two-step passcode flow: the first Validate() after Reset() asks the provider to send
 * a code and returns kInputNeeded, then SetPasscode() supplies what the user typed and the next
 * Validate() has the provider check it. The cases cover repeated checks, an empty passcode,
 * provider errors and a step that does not fit. Return codes 1327 and 1384 surface unchanged in
 * the exception, while 1376 and 1389 become 1425.
 */
#include "validators/InvokableValidator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/validators/ValidatorFixture.h"

namespace qk::test {
namespace {

using ::testing::_;
using ::testing::DoAll;
using ::testing::Return;
using ::testing::SetArgReferee;

class InvokableTest : public ValidatorTest {
protected:
    // Constructed with the fixture object, hence before SetUp() installs the Environment.
    InvokableValidator validator{validatorUser(), "cap-7", "sms", ""};
};

TEST_F(InvokableTest, SendsThenChecksTheTypedPasscodeAgainOnEveryLaterCall) {
    validator.Reset();
    EXPECT_CALL(*idp, Invoke(_, "sms", "cap-7")).WillOnce(Return(0));
    // Two checks after one SetPasscode() show that the passcode is kept after a success and sent
    // again.
    EXPECT_CALL(*idp, ValidateOTP(_, "", BufferIs("123456"), _))
        .Times(2)
        .WillRepeatedly(DoAll(SetArgReferee<3>(true), Return(0)));
    EXPECT_EQ(validator.Validate(), Validator::kInputNeeded);
    validator.SetPasscode(SecureBuffer(std::string_view("123456")));
    EXPECT_EQ(validator.Validate(), Validator::kFinished);
    EXPECT_EQ(validator.Validate(), Validator::kFinished) << "the step stays Invoked";

    // Reset goes back to sending a passcode.
    validator.Reset();
    EXPECT_CALL(*idp, Invoke(_, "sms", "cap-7")).WillOnce(Return(0));
    EXPECT_EQ(validator.Validate(), Validator::kInputNeeded);
}

TEST_F(InvokableTest, EmptyPasscodeFailsBeforeAnyRequest) {
    EXPECT_CALL(*idp, Invoke(_, _, _)).WillOnce(Return(0));
    EXPECT_CALL(*idp, ValidateOTP(_, _, _, _)).Times(0);
    validator.Validate();
    const Outcome o = outcomeOf([&] { return validator.Validate(); });
    EXPECT_EQ(o.kind, Outcome::Abort);
    EXPECT_EQ(o.code, 1431);
    EXPECT_EQ(o.message, credentialError("Field is empty"));
}

TEST_F(InvokableTest, ProviderAnswers) {
    struct Case {
        int invokeRc;
        int checkRc;
        bool valid;
        Outcome::Kind kind;
        int code;
        const char* reason;
    };
    // The return code outranks the flag: 1389 with valid set still aborts. Return code 0 with a
    // false flag is the one row that gives Fail, a wrong code rather than a broken attempt.
    const Case cases[] = {
        {1327, 0, false, Outcome::Abort, 1327, "Invoke failed: 1327."},
        {1376, 0, false, Outcome::Abort, 1425, "Invoke failed: 1376."},  // not a kept code
        {0, 0, false, Outcome::Fail, 1438, "OTP is invalid."},          // the provider's 1378
        {0, 1384, false, Outcome::Abort, 1384, "OTP validation encountered an error: 1384."},
        {0, 1389, true, Outcome::Abort, 1425, "OTP validation encountered an error: 1389."},
    };
    for (const Case& c : cases) {
        InvokableValidator v(validatorUser(), "cap-7", "call", "");
        v.Reset();
        ON_CALL(*idp, Invoke(_, _, _)).WillByDefault(Return(c.invokeRc));
        ON_CALL(*idp, ValidateOTP(_, _, _, _)).WillByDefault(DoAll(SetArgReferee<3>(c.valid), Return(c.checkRc)));
        // With a failing invokeRc the first Validate() throws and the rest of the lambda is
        // skipped, so one outcomeOf() serves both kinds of row.
        const Outcome o = outcomeOf([&] {
            v.Validate();
            v.SetPasscode(SecureBuffer(std::string_view("99")));
            return v.Validate();
        });
        EXPECT_EQ(o.kind, c.kind) << c.reason << ": " << describe(o);
        EXPECT_EQ(o.code, c.code) << c.reason;
        EXPECT_EQ(o.message, credentialError(c.reason));
    }
}

TEST_F(InvokableTest, IncompleteCapabilityAndForeignStep) {
    // An empty capability id is refused with 1430 before the provider is asked for anything.
    InvokableValidator noId(validatorUser(), "", "sms", "");
    EXPECT_CALL(*idp, Invoke(_, _, _)).Times(0);
    EXPECT_EQ(outcomeOf([&] { return noId.Validate(); }).code, 1430);

    // A step that this validator does not use ends in 1425, and the message id stays at 39.
    validator.SetStep(Validator::Step::WaitingForAnswers);
    const Outcome o = outcomeOf([&] { return validator.Validate(); });
    EXPECT_EQ(o.code, 1425);
    EXPECT_EQ(o.message, credentialError("Step WaitingForDeviceConnection is invalid for InvokableValidator."));
    EXPECT_EQ(validator.GetMessageId(), 39);
}

}  // namespace
}  // namespace qk::test
