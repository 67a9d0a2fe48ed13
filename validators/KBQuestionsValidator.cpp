/*
 * Checks the user's answers to knowledge questions against the identity provider. The first
 * Validate only asks for input; the next one sends each question with the answer at the same index
 * and gives a single verdict for the whole set.
 */
#include "validators/KBQuestionsValidator.h"

#include "core/error/ComponentExceptions.h"
#include "core/error/LoginCodes.h"
#include "core/log/TraceScope.h"
#include "core/util/Concat.h"
#include "network/idp/Authenticator.h"
#include "records/Environment.h"

namespace qk {

int KBQuestionsValidator::Validate() {
    TraceScope scope("Validate");
    checkCapabilityData();
    switch (step) {
        case Step::Initial:
            step = Step::WaitingForAnswers;
            return kInputNeeded;
        case Step::WaitingForAnswers: return ValidateAnswers();
        default:
            throw AbortLoginException(ZT_VALIDATION_INTERNAL_ERROR,
                                      concat("Step ", step, " is invalid for KBQuestionsValidator."));
    }
}

int KBQuestionsValidator::ValidateAnswers() {
    const size_t questionCount = questions.size();
    const size_t answerCount = answers.size();
    // Without this test the loop could read past the end of answers. Three questions with two
    // answers are refused; two questions with three answers pass, and the third answer is ignored.
    if (questionCount == 0 || answerCount == 0 || answerCount < questionCount) {
        throw AbortLoginException(ZT_VALIDATION_INTERNAL_ERROR,
                                  concat("Invalid required data to perform validation. ",
                                         "question's vector size: ", questionCount,
                                         "answer's vector size: ", answerCount));
    }
    const std::shared_ptr<Authenticator> idp = identityProvider();
    bool allValid = true;
    for (size_t i = 0; i < questionCount; ++i) {
        // Each answer is tested just before its own request, so the answers ahead of an empty one
        // have already been sent.
        checkRequiredField(answers[i], ZT_ANSWER_FIELD_EMPTY);
        bool valid = false;
        const int rc = idp->ValidateKBQuestion(*user, questions[i], answers[i], valid);
        // A provider error stops the loop at once, unlike a wrong answer, which only clears
        // allValid.
        if (rc != 0) {
            throw AbortLoginException(
                rc, concat("Validate KBQ: '", questions[i].text(), "' :  ret=", rc, "."));
        }
        if (!valid) allValid = false;
    }
    if (!allValid) {
        throw FailLoginException(ZT_CREDENTIAL_REJECTED, "Some of the answers provided were invalid.");
    }
    return kFinished;
}

}  // namespace qk
