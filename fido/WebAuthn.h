#pragma once

// The WebAuthn client side of a login assertion, with the identity provider as the relying
// party: assert_begin asks it for a request, assert_get has one key sign it, assert_finish
// sends the signature back for the provider to check.
//
//   auto begin = qk::fido::webauthn::assert_begin("alice");
//   auto signed_ = qk::fido::webauthn::assert_get(begin, *client.device, pin);
//   bool accepted = qk::fido::webauthn::assert_finish(signed_, "alice");
//
// Every buffer that held a challenge, credential id, PIN or assertion part is a SecureBuffer,
// wiped when released, also when an exception leaves.

#include <cstdint>
#include <string>
#include <vector>

#include "core/util/SecureBuffer.h"
#include "fido/Device.h"

namespace qk::fido {

enum class UserVerification : std::int32_t { Discouraged = 0, Preferred = 1, Required = 2 };

namespace webauthn {

struct AssertBeginResponse {
    // Keeps copies and builds the client data JSON; an empty result throws qk::Exception 1024
    // "AssertBeginResponse: Failed to generate client data json.".
    AssertBeginResponse(const std::string& rpId, const SecureBuffer& challenge, UserVerification userVerification,
                        const std::vector<SecureBuffer>& allowedCredentials, const SecureBuffer& sessionId,
                        std::int64_t timeout);

    SecureBuffer challenge;  // base64, as the provider sent it
    std::string rp_id;
    UserVerification user_verification = UserVerification::Required;
    std::vector<SecureBuffer> allowed_credentials;  // base64 ids, in the provider's order
    SecureBuffer client_data_json;                  // never empty
    SecureBuffer session_id;
    std::int64_t timeout = 0;  // carried, not applied
};

struct AssertGetResponse {
    SecureBuffer credential_id;       // base64 with padding
    SecureBuffer authenticator_data;  // base64 of the raw bytes
    SecureBuffer client_data_json;    // base64
    SecureBuffer signature;           // base64
    SecureBuffer session_id;
};

// {"challenge":"<base64url>","origin":"<origin>","type":"<type>"}: compact, members in this
// order, no newline. The origin gets "https://" unless it already starts with "http://" or
// "https://".
SecureBuffer get_client_data_json(const std::string& type, const SecureBuffer& challenge, const std::string& origin);

// "discouraged", "preferred", "required"; any other text throws qk::Exception 1024.
UserVerification translateUserVerification(const std::string& text);

// FidoAssertBegin of the environment's identity-provider client; a non-zero result throws
// WebAuthnException with that code ("assert_begin: Failed trying to do FIDO init.").
AssertBeginResponse assert_begin(const std::string& userName);

// Signs the request on a connected key; an empty PIN buffer means no PIN.
AssertGetResponse assert_get(const AssertBeginResponse& begin, Fido2Device& device, const SecureBuffer& pin);
// The same on a key it opens itself.
AssertGetResponse assert_get(const AssertBeginResponse& begin, const DeviceInfo& info, const SecureBuffer& pin);

// Whether the identity provider accepted the assertion; a non-zero result throws
// WebAuthnException ("assert_finish: Failed trying to do FIDO finish.").
bool assert_finish(const AssertGetResponse& result, const std::string& userName);

void cancel(Fido2Device& device);

}  // namespace webauthn
}  // namespace qk::fido
