#include "validators/YubicoValidator.h"

#include "core/error/ComponentExceptions.h"
#include "core/error/LoginCodes.h"
#include "core/log/TraceScope.h"
#include "core/util/Concat.h"
#include "idp/Authenticator.h"

namespace qk {

int YubicoValidator::Validate() {
    TraceScope scope("Validate");
    checkCapabilityData();
    checkRequiredField(passcode, ZT_PASSCODE_FIELD_EMPTY);
    bool valid = false;
    const int rc = identityProvider().ValidateYubicoOTP(*user, passcode, valid);
    if (rc != 0) throw AbortLoginException(rc, concat("Failed to validate YubicoOTP: ret=", rc, "."));
    if (!valid) {
        throw FailLoginException(ZT_CREDENTIAL_REJECTED, "Failed to validate YubicoOTP: valid_otp=0.");
    }
    return kFinished;
}

}  // namespace qk
