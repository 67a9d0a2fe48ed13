#pragma once

// Passcodes the identity provider sends out (call, sms, email, push, help_desk): the first
// Validate has the provider send one and answers kInputNeeded; once the dialogue has set the
// typed passcode, every later Validate has the provider check it. Only Reset goes back to
// sending.

#include "validators/Validator.h"

namespace qk {

class InvokableValidator : public Validator {
public:
    using Validator::Validator;
    ~InvokableValidator() override = default;

    int Validate() override;

private:
    int Invoke();
    int ValidateOTP();
};

}  // namespace qk
