#include "validators/PINValidator.h"

#include "core/error/ComponentExceptions.h"
#include "core/error/LoginCodes.h"
#include "core/log/TraceScope.h"
#include "core/util/Concat.h"
#include "idp/Authenticator.h"

namespace qk {

int PINValidator::Validate() {
    TraceScope scope("Validate");
    checkCapabilityData();
    checkRequiredField(passcode, ZT_PASSCODE_FIELD_EMPTY);
    bool valid = false;
    const int rc = identityProvider().ValidatePIN(*user, passcode, valid);
    if (rc != 0) throw AbortLoginException(rc, concat("Failed to validate PIN: ret=", rc, "."));
    if (!valid) throw FailLoginException(ZT_CREDENTIAL_REJECTED, "Failed to validate PIN: valid_otp=0.");
    return kFinished;
}

}  // namespace qk
