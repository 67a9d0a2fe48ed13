/*
 * Converts policy values to their configuration texts and back; writing accepts any value, while
 * reading throws on unknown text.
 */
#include "records/MfaPolicy.h"

#include "core/error/Exception.h"

namespace qk {

std::string policyToString(MfaPolicy policy) {
    return policy == RequestMfa ? "request_mfa" : "bypass_mfa";
}

MfaPolicy policyFromString(const std::string& text) {
    if (text == "bypass_mfa") return BypassMfa;
    if (text == "request_mfa") return RequestMfa;
    throw JsonException(text + " unsupported group policy");
}

}  // namespace qk
