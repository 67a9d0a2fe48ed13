#pragma once

// A PIN that the identity provider checks. Every Validate sends the PIN set last; nothing is
// sent before and nothing is kept after.

#include "validators/Validator.h"

namespace qk {

class PINValidator : public Validator {
public:
    using Validator::Validator;
    ~PINValidator() override = default;

    int Validate() override;
};

}  // namespace qk
