/*
 * Checks that the PIN and Yubico validators turn provider replies into the right login outcomes.
 * The mock provider supplies a return code and a validity flag, and both classes go through the
 * same table of cases by way of Kind, which pairs a name and capability type with a factory. The
 * expected error text is built from that name. Each validator is built and reset first, then given
 * its passcode, then validated.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/validators/ValidatorFixture.h"
#include "validators/PINValidator.h"
#include "validators/YubicoValidator.h"

namespace qk::test {
namespace {

using ::testing::_;
using ::testing::DoAll;
using ::testing::Return;
using ::testing::SetArgReferee;

class PinYubicoTest : public ValidatorTest {
protected:
    // The provider's answer to both checks.
    void answers(int rc, bool valid) {
        ON_CALL(*idp, ValidatePIN(_, _, _)).WillByDefault(DoAll(SetArgReferee<2>(valid), Return(rc)));
        ON_CALL(*idp, ValidateYubicoOTP(_, _, _)).WillByDefault(DoAll(SetArgReferee<2>(valid), Return(rc)));
    }
};

struct Kind {
    const char* name;
    const char* type;
    std::unique_ptr<Validator> (*make)(const char* type);
};
// Reset comes before the caller's SetPasscode, since a later Reset would wipe the passcode.
// Passing an empty type gives a validator with incomplete capability data.
template <class V>
std::unique_ptr<Validator> make(const char* type) {
    auto v = std::make_unique<V>(validatorUser(), "cap-5", type, "");
    v->Reset();
    return v;
}
const Kind kinds[] = {{"PIN", "pin", &make<PINValidator>}, {"YubicoOTP", "yubikey", &make<YubicoValidator>}};

TEST_F(PinYubicoTest, EachCallChecksTheInputSetLast) {
    // Two Validate calls must send the same passcode twice, so a finished check does not use up
    // the input.
    EXPECT_CALL(*idp, ValidatePIN(_, BufferIs("4711"), _)).Times(2).WillRepeatedly(DoAll(SetArgReferee<2>(true), Return(0)));
    EXPECT_CALL(*idp, ValidateYubicoOTP(_, BufferIs("cccjgjgkhcbb"), _)).WillOnce(DoAll(SetArgReferee<2>(true), Return(0)));
    auto pin = make<PINValidator>("pin");
    pin->SetPasscode(SecureBuffer(std::string_view("4711")));
    EXPECT_EQ(pin->Validate(), Validator::kFinished);
    EXPECT_EQ(pin->Validate(), Validator::kFinished);
    auto yubikey = make<YubicoValidator>("yubikey");
    yubikey->SetPasscode(SecureBuffer(std::string_view("cccjgjgkhcbb")));
    EXPECT_EQ(yubikey->Validate(), Validator::kFinished);
    EXPECT_EQ(yubikey->GetMessageId(), 39);
}

TEST_F(PinYubicoTest, FailuresOfBothClasses) {
    struct Case {
        int rc;
        bool valid;
        Outcome::Kind kind;
        int code;
        std::string reason;  // after "Failed to validate <name>: "
    };
    // A non-zero return code decides before the flag: 1384 aborts although valid is true. 1380 is
    // not a login code, so the outcome's code becomes 1425 while the text still says ret=1380.
    const Case cases[] = {
        {0, false, Outcome::Fail, 1438, "valid_otp=0."},  // the provider's invalid answer
        {1327, false, Outcome::Abort, 1327, "ret=1327."},
        {1384, true, Outcome::Abort, 1384, "ret=1384."},   // a locked-out account
        {1380, false, Outcome::Abort, 1425, "ret=1380."},
    };
    for (const Kind& k : kinds) {
        for (const Case& c : cases) {
            answers(c.rc, c.valid);
            auto v = k.make(k.type);
            v->SetPasscode(SecureBuffer(std::string_view("1")));
            const Outcome o = outcomeOf([&] { return v->Validate(); });
            EXPECT_EQ(o.kind, c.kind) << k.name << " " << c.rc << ": " << describe(o);
            EXPECT_EQ(o.code, c.code) << k.name << " " << c.rc;
            EXPECT_EQ(o.message, credentialError(std::string("Failed to validate ") + k.name + ": " + c.reason));
        }
        // Empty input and incomplete data fail before any request.
        EXPECT_CALL(*idp, ValidatePIN(_, _, _)).Times(0);
        // Left in place, these expectations would fail the next kind's requests, so they are
        // cleared at the end of the pass.
        EXPECT_CALL(*idp, ValidateYubicoOTP(_, _, _)).Times(0);
        auto empty = k.make(k.type);
        EXPECT_EQ(outcomeOf([&] { return empty->Validate(); }).code, 1431) << k.name;
        auto noType = k.make("");
        noType->SetPasscode(SecureBuffer(std::string_view("1")));
        EXPECT_EQ(outcomeOf([&] { return noType->Validate(); }).code, 1430) << k.name;
        ::testing::Mock::VerifyAndClearExpectations(idp.get());
    }
}

}  // namespace
}  // namespace qk::test
