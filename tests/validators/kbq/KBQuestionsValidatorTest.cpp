/*
 * Checks how question and answer lists are paired by index and sent to the provider one pair at a
 * time. After a plain Reset() the first Validate() asks for input; ready() skips that call by
 * filling both lists and setting the step itself. A wrong answer does not stop the sending and the
 * verdict comes at the end, whereas an empty answer or a provider error throws at once. Fewer
 * answers than questions are refused before a request, and surplus answers are ignored.
 */
#include "validators/KBQuestionsValidator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/validators/ValidatorFixture.h"

namespace qk::test {
namespace {

using ::testing::_;
using ::testing::DoAll;
using ::testing::InSequence;
using ::testing::Return;
using ::testing::SetArgReferee;

std::vector<SecureBuffer> buffers(const std::vector<std::string>& texts) {
    std::vector<SecureBuffer> out;
    for (const std::string& t : texts) out.emplace_back(std::string_view(t));
    return out;
}

class KbqTest : public ValidatorTest {
protected:
    KBQuestionsValidator validator{validatorUser(), "q-1", "kbq", ""};
    void ready(const std::vector<std::string>& questions, const std::vector<std::string>& answers) {
        // Reset() puts the step back to the start, so SetStep() has to come after it.
        validator.Reset();
        validator.SetQuestions(buffers(questions));
        validator.SetAnswers(buffers(answers));
        validator.SetStep(Validator::Step::WaitingForAnswers);
    }
};

TEST_F(KbqTest, AFreshValidatorAsksForAnswersWithoutARequest) {
    EXPECT_CALL(*idp, ValidateKBQuestion(_, _, _, _)).Times(0);
    validator.Reset();
    EXPECT_EQ(validator.Validate(), Validator::kInputNeeded);
    // Now waiting for answers: with none set, the check refuses.
    const Outcome o = outcomeOf([&] { return validator.Validate(); });
    // Two empty lists are equally long but are refused all the same.
    EXPECT_EQ(o.code, 1425);
    EXPECT_EQ(o.message, credentialError("Invalid required data to perform validation. question's vector size: "
                                         "0answer's vector size: 0"));
    EXPECT_EQ(validator.GetMessageId(), 39);
}

TEST_F(KbqTest, EveryAnswerIsSentEvenAfterAWrongOne) {
    // The third answer has no question. Two requests are expected, and a third would fail the
    // test.
    ready({"q-1", "q-2"}, {"wrong", "right", "extra"});
    {
        InSequence order;
        EXPECT_CALL(*idp, ValidateKBQuestion(_, BufferIs("q-1"), BufferIs("wrong"), _))
            .WillOnce(DoAll(SetArgReferee<3>(false), Return(0)));
        EXPECT_CALL(*idp, ValidateKBQuestion(_, BufferIs("q-2"), BufferIs("right"), _))
            .WillOnce(DoAll(SetArgReferee<3>(true), Return(0)));
    }
    // The right second answer does not make up for the wrong first one.
    const Outcome o = outcomeOf([&] { return validator.Validate(); });
    EXPECT_EQ(o.kind, Outcome::Fail);
    EXPECT_EQ(o.code, 1438);
    EXPECT_EQ(o.message, credentialError("Some of the answers provided were invalid."));

    ::testing::Mock::VerifyAndClearExpectations(idp.get());
    EXPECT_CALL(*idp, ValidateKBQuestion(_, _, _, _)).Times(2).WillRepeatedly(DoAll(SetArgReferee<3>(true), Return(0)));
    // The same validator passes after ready(), so the earlier wrong answer leaves no trace in the
    // verdict.
    ready({"q-1", "q-2"}, {"a", "b"});
    EXPECT_EQ(validator.Validate(), Validator::kFinished);
}

TEST_F(KbqTest, FailuresStopAtTheAnswerConcerned) {
    // An empty second answer: the first is sent, then 1432.
    ready({"q-1", "q-2"}, {"a", ""});
    EXPECT_CALL(*idp, ValidateKBQuestion(_, BufferIs("q-1"), _, _)).WillOnce(DoAll(SetArgReferee<3>(true), Return(0)));
    Outcome o = outcomeOf([&] { return validator.Validate(); });
    EXPECT_EQ(o.code, 1432);
    EXPECT_EQ(o.message, credentialError("Field is empty"));
    ::testing::Mock::VerifyAndClearExpectations(idp.get());

    struct Case {
        int rc;
        int code;
    };
    // 1327 is passed on and 1379 becomes 1425, but the text names the question and the provider's
    // own return code in both rows.
    for (const Case c : {Case{1327, 1327}, Case{1379, 1425}}) {
        ready({"q-9"}, {"a"});
        ON_CALL(*idp, ValidateKBQuestion(_, _, _, _)).WillByDefault(Return(c.rc));
        o = outcomeOf([&] { return validator.Validate(); });
        EXPECT_EQ(o.kind, Outcome::Abort);
        EXPECT_EQ(o.code, c.code);
        EXPECT_EQ(o.message, credentialError("Validate KBQ: 'q-9' :  ret=" + std::to_string(c.rc) + "."));
    }

    // The mock still returns 1379 by default, so a request for q-1 would give the "Validate KBQ"
    // text. The size message shows that the lists are compared first.
    ready({"q-1", "q-2"}, {"a"});
    o = outcomeOf([&] { return validator.Validate(); });
    EXPECT_EQ(o.code, 1425);
    EXPECT_EQ(o.message, credentialError("Invalid required data to perform validation. question's vector size: "
                                         "2answer's vector size: 1"));

    // These lists would be refused too, yet the message is about the step, so the step is looked
    // at before them.
    validator.SetStep(Validator::Step::Invoked);
    o = outcomeOf([&] { return validator.Validate(); });
    EXPECT_EQ(o.message, credentialError("Step Invoked is invalid for KBQuestionsValidator."));
}

}  // namespace
}  // namespace qk::test
