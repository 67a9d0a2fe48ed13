/*
 * Drives a push-style validator one Validate() call at a time against a mocked identity provider
 * and checks what each call returns, throws, logs or pauses for. The first call after Reset()
 * sends the request and later calls poll for the answer; a final answer is reported as
 * kResultReady first, and the call after that finishes or throws. The reference and cookie that
 * the mock writes into the request's output arguments must come back in the polls. sent() and
 * polls() install those mock defaults, and a case lays EXPECT_CALLs over them where arguments or
 * counts matter.
 */
#include "validators/AcceptableValidator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/support/CaptureStderr.h"
#include "tests/validators/ValidatorFixture.h"

namespace qk::test {
namespace {

using ::testing::_;
using ::testing::DoAll;
using ::testing::ElementsAre;
using ::testing::Return;
using ::testing::SetArgReferee;

// Poll status of a request that has no answer yet. The validator treats -1 the same way, while 0
// to 3, 5, 6 and -2 are tested as final.
constexpr int kPending = 4;

// The two six-argument requests differ in their fifth argument only.
const auto aSymbol = ::testing::An<SecureBuffer&>();   // symbol to accept
const auto aCookie = ::testing::An<std::string&>();    // biometric to accept

class AcceptTest : public ValidatorTest {
protected:
    // A validator whose request went out (reference "ref-1", cookie "cookie-1").
    std::unique_ptr<AcceptableValidator> sent(const std::string& type, const std::string& tokenType = "") {
        auto v = std::make_unique<AcceptableValidator>(validatorUser(), "cap-3", type, tokenType);
        v->Reset();
        // Output arguments 3 and 4 carry the reference and the cookie. As ON_CALL defaults they
        // also supply the action of an EXPECT_CALL that names none, so a case can check the
        // arguments and still get "ref-1" back.
        ON_CALL(*idp, InvokeAccept(_, "cap-3", _, _, _))
            .WillByDefault(DoAll(SetArgReferee<3>("ref-1"), SetArgReferee<4>("cookie-1"), Return(0)));
        // The typed matcher selects the overload with a string in fifth place; a plain _ fits both
        // six-argument overloads and the call would be ambiguous.
        ON_CALL(*idp, InvokeAccept(_, "cap-3", _, _, aCookie, _))
            .WillByDefault(DoAll(SetArgReferee<4>("ref-1"), SetArgReferee<5>("cookie-1"), Return(0)));
        ON_CALL(*idp, InvokeAcceptWithType(_, _, "cap-3", _, _))
            .WillByDefault(DoAll(SetArgReferee<3>("ref-1"), SetArgReferee<4>("cookie-1"), Return(0)));
        return v;
    }
    // Sets answer and return code for both poll calls, so links and the other types can share a
    // case. gmock prefers the newest ON_CALL, so a loop may call this again to replace the earlier
    // answer.
    void polls(int answer, int rc = 0) {
        ON_CALL(*idp, CheckAccept(_, _, _, _)).WillByDefault(DoAll(SetArgReferee<3>(answer), Return(rc)));
        ON_CALL(*idp, CheckAcceptLink(_, _, _, _)).WillByDefault(DoAll(SetArgReferee<3>(answer), Return(rc)));
    }
};

TEST_F(AcceptTest, SymbolIsShownAfterTheRequestAndAfterEveryPendingPollThenWrongIsDenied) {
    auto v = std::make_unique<AcceptableValidator>(validatorUser(), "cap-3", "push_accept_symbol", "");
    v->Reset();
    EXPECT_EQ(v->GetMessageId(), 39);
    EXPECT_CALL(*idp, InvokeAccept(_, "cap-3", _, _, aSymbol, _))
        .WillOnce(DoAll(SetArgReferee<3>("ref-9"), SetArgReferee<4>(SecureBuffer(std::string_view("K"))),
                        SetArgReferee<5>("cookie-9"), Return(0)));
    EXPECT_EQ(v->Validate(), Validator::kShowData);
    EXPECT_EQ(v->GetData().view(), "K");
    EXPECT_EQ(v->GetMessageId(), 122);
    // 4 and -1 lead to another kShowData, 5 to kResultReady. The rejection itself waits for the
    // next call, which throws Fail 1433 without a fourth poll.
    EXPECT_CALL(*idp, CheckAccept("ref-9", _, "cookie-9", _))
        .WillOnce(DoAll(SetArgReferee<3>(kPending), Return(0)))
        .WillOnce(DoAll(SetArgReferee<3>(-1), Return(0)))  // an unknown status: still pending
        .WillOnce(DoAll(SetArgReferee<3>(5), Return(0)));   // WRONG
    EXPECT_EQ(v->Validate(), Validator::kShowData);
    EXPECT_EQ(v->Validate(), Validator::kShowData);
    EXPECT_EQ(v->Validate(), Validator::kResultReady);
    EXPECT_THAT(pauses, ElementsAre(3000, 3000)) << "only pending polls pause";
    const Outcome o = outcomeOf([&] { return v->Validate(); });
    EXPECT_EQ(o.kind, Outcome::Fail);
    EXPECT_EQ(o.code, 1433);
    EXPECT_EQ(o.message, credentialError("Push notification was rejected or invalid."));
}

TEST_F(AcceptTest, FifteenPollsThenTimedOutWithoutASixteenthRequest) {
    auto v = sent("push_accept");
    polls(kPending);
    EXPECT_CALL(*idp, CheckAccept("ref-1", _, "cookie-1", _)).Times(15);
    // One request, then 15 polls with a pause of 3000 ms each, 45 seconds in all. The 17th
    // Validate() throws by its own count; Times(15) would fail on a sixteenth poll.
    EXPECT_EQ(v->Validate(), Validator::kInProgress);  // the request
    for (int i = 0; i < 15; ++i) ASSERT_EQ(v->Validate(), Validator::kInProgress) << "poll " << i + 1;
    const Outcome o = outcomeOf([&] { return v->Validate(); });
    EXPECT_EQ(o.kind, Outcome::Abort);
    EXPECT_EQ(o.code, 1426);
    EXPECT_EQ(o.message, credentialError("Push notification timed out."));
    EXPECT_EQ(pauses.size(), 15u);
    EXPECT_EQ(pauses.front(), 3000);

    // Reset gives a fresh request and a fresh budget.
    ::testing::Mock::VerifyAndClearExpectations(idp.get());
    // The ON_CALL defaults survive the clearing, but the used-up Times(15) is gone, so the polls
    // of the second round are counted afresh.
    v->Reset();
    EXPECT_EQ(v->GetMessageId(), 39);
    EXPECT_CALL(*idp, InvokeAccept(_, _, _, _, _)).WillOnce(Return(0));
    EXPECT_CALL(*idp, CheckAccept(_, _, _, _)).WillOnce(DoAll(SetArgReferee<3>(0), Return(0)));
    EXPECT_EQ(v->Validate(), Validator::kInProgress);
    EXPECT_EQ(v->Validate(), Validator::kResultReady);
    EXPECT_EQ(v->Validate(), Validator::kFinished);
}

TEST_F(AcceptTest, AnswersOfThePoll) {
    struct Case {
        int answer;
        Outcome::Kind kind;
        int code;
        const char* reason;
    };
    // Each row is a final answer. 4 and -1 are absent because they keep the validator polling, and
    // 5 is covered by the symbol case. Row 0 ends without an exception, so its code and reason are
    // not read.
    const Case cases[] = {
        {0, Outcome::None, 0, ""},
        {1, Outcome::Fail, 1433, "Push notification was rejected or invalid."},
        {2, Outcome::Abort, 1426, "Push notification timed out."},
        {3, Outcome::Abort, 1438, "Push notification was invalid or failed."},
        {6, Outcome::Abort, 1425, "Push notification response value was not expected."},
        {-2, Outcome::Abort, 1425, "Push notification response value was not expected."},
    };
    for (const Case& c : cases) {
        auto v = sent("push_accept");
        polls(c.answer);
        // The first call sends and the second polls. The poll gives kResultReady for good and bad
        // answers alike; the third call tells them apart.
        v->Validate();
        ASSERT_EQ(v->Validate(), Validator::kResultReady) << c.answer;
        const Outcome o = outcomeOf([&] { return v->Validate(); });
        EXPECT_EQ(o.kind, c.kind) << c.answer << ": " << describe(o);
        if (c.kind == Outcome::None) {
            EXPECT_EQ(o.result, Validator::kFinished);
        } else {
            EXPECT_EQ(o.code, c.code) << c.answer;
            EXPECT_EQ(o.message, credentialError(c.reason));
        }
    }
}

TEST_F(AcceptTest, PollErrors) {
    // A failed poll other than an unreachable provider counts as pending, whatever it left in the
    // answer, and is logged.
    {
        auto v = sent("push_accept");
        // The first two polls fail but leave a final answer behind, 0 for accepted and 1 for
        // rejected. Both must give kInProgress, which shows that the return code is looked at
        // before the answer.
        EXPECT_CALL(*idp, CheckAccept(_, _, _, _))
            .WillOnce(DoAll(SetArgReferee<3>(0), Return(1137)))
            .WillOnce(DoAll(SetArgReferee<3>(1), Return(1376)))
            .WillOnce(DoAll(SetArgReferee<3>(0), Return(0)));
        v->Validate();
        CaptureStderr capture;
        EXPECT_EQ(v->Validate(), Validator::kInProgress);
        EXPECT_EQ(v->Validate(), Validator::kInProgress);
        const auto lines = levelTexts(capture.release());
        EXPECT_TRUE(hasText(lines, "ERROR Unable to check if notification was accepted: 1137"));
        EXPECT_TRUE(hasText(lines, "ERROR Unable to check if notification was accepted: 1376"));
        EXPECT_EQ(v->Validate(), Validator::kResultReady);
        EXPECT_EQ(v->Validate(), Validator::kFinished);
        ::testing::Mock::VerifyAndClearExpectations(idp.get());
    }
    struct Case {
        const char* type;
        int rc;
        int code;
        const char* reason;
    };
    // The answer is pending in all rows, so the return code alone decides. 1337 is split by type:
    // a link reports it as a timeout with 1426, a plain push keeps 1337 as a connection problem.
    const Case cases[] = {
        {"push_accept", 1327, 1327, "Connection problem."},
        {"push_accept", 1337, 1337, "Connection problem."},
        {"push_accept_biometric", 1326, 1326, "Connection problem."},
        {"push_accept_link", 1337, 1426, "Link to accept timed out."},
        {"push_accept_link", 1328, 1328, "Connection problem."},
    };
    for (const Case& c : cases) {
        auto v = sent(c.type, "face");
        polls(kPending, c.rc);
        v->Validate();
        const Outcome o = outcomeOf([&] { return v->Validate(); });
        EXPECT_EQ(o.kind, Outcome::Abort) << c.type << " " << c.rc;
        EXPECT_EQ(o.code, c.code) << c.type << " " << c.rc;
        EXPECT_EQ(o.message, credentialError(c.reason));
    }
}

TEST_F(AcceptTest, EachTypeSendsItsOwnRequestAndPollsItsOwnWay) {
    {
        auto v = sent("push_accept_biometric", "fingerprint");
        // No action is given, so the default from sent() fills in "ref-1" and "cookie-1", which
        // the poll below must then carry.
        EXPECT_CALL(*idp, InvokeAccept(_, "cap-3", _, "fingerprint", aCookie, _));
        EXPECT_CALL(*idp, CheckAccept("ref-1", _, "cookie-1", _)).WillOnce(DoAll(SetArgReferee<3>(kPending), Return(0)));
        EXPECT_EQ(v->Validate(), Validator::kInProgress);
        EXPECT_EQ(v->GetMessageId(), 123);
        EXPECT_EQ(v->Validate(), Validator::kInProgress);
    }
    {
        auto v = sent("push_accept_link", "email_link");
        EXPECT_CALL(*idp, InvokeAcceptWithType(_, "email_link", "cap-3", _, _));
        EXPECT_CALL(*idp, CheckAcceptLink("ref-1", _, "cookie-1", _)).WillOnce(DoAll(SetArgReferee<3>(0), Return(0)));
        // A link has its own poll call; Times(0) fails the test if the validator uses the push one
        // instead.
        EXPECT_CALL(*idp, CheckAccept(_, _, _, _)).Times(0);
        EXPECT_EQ(v->Validate(), Validator::kInProgress);
        EXPECT_EQ(v->GetMessageId(), 123);
        EXPECT_EQ(v->Validate(), Validator::kResultReady);
        EXPECT_EQ(v->Validate(), Validator::kFinished);
    }
    {
        auto v = sent("push_accept");
        EXPECT_EQ(v->Validate(), Validator::kInProgress);
        EXPECT_EQ(v->GetMessageId(), 57);
        // A plain push has no symbol, so GetData() throws. The lambda returns 0 because
        // outcomeOf() stores the call's result in an int.
        const Outcome o = outcomeOf([&] { v->GetData(); return 0; });
        EXPECT_EQ(o.code, 1425);
        EXPECT_EQ(o.message, credentialError("There is no message for this scenario: isSymbolToAccept=0 symbol= "
                                             "isPushToAccept=1."));
    }
    {
        AcceptableValidator v(validatorUser(), "cap-3", "sms", "");
        const Outcome o = outcomeOf([&] { return v.Validate(); });
        EXPECT_EQ(o.code, 1425);
        EXPECT_EQ(o.message, credentialError("Only push to accept, symbol to accept, biometric to accept and "
                                             "link to accept are supported."));
    }
}

TEST_F(AcceptTest, RequestFailuresKeepTheTableCodeWhenItIsAKeptOne) {
    struct Case {
        const char* type;
        int rc;
        int code;
        const char* text;
    };
    // 1327 and 1384 reach the caller as they are; 1376, 1046 and 99999 turn into 1425. The text
    // follows the type, and biometric shares the wording of the plain push.
    const Case cases[] = {
        {"push_accept", 1327, 1327, "Failed to send push to accept notification."},
        {"push_accept_symbol", 1384, 1384, "Failed to send symbol to accept notification."},
        {"push_accept_link", 1376, 1425, "Failed to send link to accept notification."},
        // The client refuses an empty biometric kind with 1046.
        {"push_accept_biometric", 1046, 1425, "Failed to send push to accept notification."},
        {"push_accept", 99999, 1425, "Failed to send push to accept notification."},  // no table row
    };
    for (const Case& c : cases) {
        AcceptableValidator v(validatorUser(), "cap-3", c.type, "");
        v.Reset();
        ON_CALL(*idp, InvokeAccept(_, _, _, _, _)).WillByDefault(Return(c.rc));
        ON_CALL(*idp, InvokeAccept(_, _, _, _, aSymbol, _)).WillByDefault(Return(c.rc));
        ON_CALL(*idp, InvokeAccept(_, _, _, _, aCookie, _)).WillByDefault(Return(c.rc));
        ON_CALL(*idp, InvokeAcceptWithType(_, _, _, _, _)).WillByDefault(Return(c.rc));
        const Outcome o = outcomeOf([&] { return v.Validate(); });
        EXPECT_EQ(o.kind, Outcome::Abort) << c.type;
        EXPECT_EQ(o.code, c.code) << c.type << " " << c.rc;
        EXPECT_THAT(o.message, ::testing::EndsWith(c.text)) << o.message;
        EXPECT_EQ(v.GetMessageId(), 39) << "still Initial";
    }
}

}  // namespace
}  // namespace qk::test
