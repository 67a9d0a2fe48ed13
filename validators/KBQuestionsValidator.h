#pragma once

// Knowledge-base questions: the dialogue stores the ids of the questions it asked (SetQuestions)
// and the answers in the same order (SetAnswers), sets WaitingForAnswers and calls Validate once.
// The identity provider checks every answer, even after a wrong one, so the user learns nothing
// about which answer was wrong.

#include "validators/Validator.h"

namespace qk {

class KBQuestionsValidator : public Validator {
public:
    using Validator::Validator;
    ~KBQuestionsValidator() override = default;

    // Initial: WaitingForAnswers and kInputNeeded, without a request. WaitingForAnswers: the
    // check.
    int Validate() override;

private:
    int ValidateAnswers();
};

}  // namespace qk
