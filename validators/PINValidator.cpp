/*
 * Checks a PIN by handing the identity provider's PIN call to the shared validatePasscodeRemotely.
 */
#include "validators/PINValidator.h"

#include "core/log/TraceScope.h"
#include "network/idp/Authenticator.h"

namespace qk {

int PINValidator::Validate() {
    TraceScope scope("Validate");
    return validatePasscodeRemotely("PIN", &Authenticator::ValidatePIN);
}

}  // namespace qk
