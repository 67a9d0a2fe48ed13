/*
 * Checks a YubiKey password by handing the provider's matching call to the shared
 * validatePasscodeRemotely.
 */
#include "validators/YubicoValidator.h"

#include "core/log/TraceScope.h"
#include "network/idp/Authenticator.h"

namespace qk {

int YubicoValidator::Validate() {
    TraceScope scope("Validate");
    return validatePasscodeRemotely("YubicoOTP", &Authenticator::ValidateYubicoOTP);
}

}  // namespace qk
