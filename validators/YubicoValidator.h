#pragma once

// The one-time password a YubiKey types, checked by the identity provider. Every Validate sends
// the OTP set last; nothing is sent before and nothing is kept after.

#include "validators/Validator.h"

namespace qk {

class YubicoValidator : public Validator {
public:
    using Validator::Validator;
    ~YubicoValidator() override = default;

    int Validate() override;
};

}  // namespace qk
