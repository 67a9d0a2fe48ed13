#pragma once

// The identity provider's answer to the start of a FIDO2 assertion, as texts, the way
// FidoAssertBegin hands it to the FIDO2 validator, which builds its own assertion request
// from it.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qk::fido::webauthn {

struct AssertBeginRecord {
    // The credentials the user may sign with, in the provider's order: (id in base64, type).
    std::vector<std::pair<std::string, std::string>> allowCredentials;
    std::string challenge;
    std::string rpId;              // the host name of the identity-provider server in use
    std::string userVerification;  // "discouraged", "preferred" or "required"
    std::string sessionId;
    std::int64_t timeout = 0;      // as the provider sends it
};

}  // namespace qk::fido::webauthn
