/*
 * Has the identity provider send a passcode on the first Validate and check the typed one on later
 * calls, with step recording which of the two is due.
 */
#include "validators/InvokableValidator.h"

#include "core/error/ComponentExceptions.h"
#include "core/error/LoginCodes.h"
#include "core/log/TraceScope.h"
#include "core/util/Concat.h"
#include "network/idp/Authenticator.h"
#include "records/Environment.h"

namespace qk {

int InvokableValidator::Validate() {
    TraceScope scope("Validate");
    checkCapabilityData();
    switch (step) {
        case Step::Initial: return Invoke();
        case Step::Invoked: return ValidateOTP();
        default:
            throw AbortLoginException(ZT_VALIDATION_INTERNAL_ERROR,
                                      concat("Step ", step, " is invalid for InvokableValidator."));
    }
}

int InvokableValidator::Invoke() {
    TraceScope scope("Invoke");
    const int rc = identityProvider()->Invoke(*user, cap_type, cap_id);
    if (rc != 0) throw AbortLoginException(rc, concat("Invoke failed: ", rc, "."));
    // Set only after a successful send, so a failed one can be tried again from Initial.
    step = Step::Invoked;
    return kInputNeeded;
}

int InvokableValidator::ValidateOTP() {
    TraceScope scope("ValidateOTP");
    checkRequiredField(passcode, ZT_PASSCODE_FIELD_EMPTY);
    bool valid = false;
    const int rc = identityProvider()->ValidateOTP(*user, "", passcode, valid);
    // Here rc says whether the check could be made and valid whether the passcode was right. An
    // error aborts the login, while a wrong passcode fails it with step still Invoked.
    if (rc != 0) throw AbortLoginException(rc, concat("OTP validation encountered an error: ", rc, "."));
    if (!valid) throw FailLoginException(ZT_CREDENTIAL_REJECTED, "OTP is invalid.");
    return kFinished;
}

}  // namespace qk
