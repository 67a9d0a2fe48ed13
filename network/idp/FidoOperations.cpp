// The two halves of a FIDO2 assertion whose relying party is the identity provider.

#include <string>
#include <utility>
#include <vector>

#include "core/error/ComponentExceptions.h"
#include "core/util/Encoding.h"
#include "network/http/Url.h"
#include "network/idp/AuthenticatorImpl.h"
#include "network/idp/OperationSupport.h"

namespace qk {
namespace {

using nlohmann::json;

// The relying party is the host name of the server in use.
std::string relyingPartyId(AuthenticatorImpl& self) {
    // Being offline and having no cached status throw the same exception, so both callers see one
    // failure for "no server to name".
    const auto noHost = [] { return http::ConnectionException("No host available, not IsOnline!"); };
    if (!self.IsOnline()) throw noHost();
    const std::optional<Authenticator::ConnectionStatus> cached = self.getCachedConnectionStatus();
    // A separate check from IsOnline: the optional may still be empty here, and it must hold a
    // value before `cached->api.host` is read.
    if (!cached) throw noHost();
    return Url(cached->api.host).host;
}

}  // namespace

// Asks the provider for a challenge and copies it into `record`. An answer without "publicKey"
// also gives 0 and leaves `record` as the caller passed it.
int AuthenticatorImpl::FidoAssertBegin(const std::string& userId, fido::webauthn::AssertBeginRecord& record) {
    return runOperation("FidoAssertBegin", [&] {
        if (userId.empty()) return ZT_EINVAL;
        const std::string rpId = relyingPartyId(*this);
        const JsonResponse answer = jsonRequest("/fido/login/begin", "POST", {{"user_id", userId}, {"rp_id", rpId}});
        if (!answer.json.is_object() || !answer.json.contains("publicKey")) return 0;
        const json& publicKey = answer.json.at("publicKey");
        // Collected aside, so a malformed entry throws before any field of `record` changes.
        std::vector<std::pair<std::string, std::string>> credentials;
        // get_ref throws unless the member is an array; a plain loop would also walk an object's
        // values or pass over null.
        for (const json& credential : publicKey.at("allowCredentials").get_ref<const json::array_t&>()) {
            credentials.emplace_back(jsonToText(credential.at("id")), jsonToText(credential.at("type")));
        }
        record.challenge = jsonToText(publicKey.at("challenge"));
        record.userVerification = jsonToText(publicKey.at("userVerification"));
        record.rpId = jsonToText(publicKey.at("rpId"));
        record.allowCredentials = std::move(credentials);
        // The session id lies beside "publicKey", not inside it. FidoAssertFinish sends it back as
        // "session_id".
        record.sessionId = jsonToText(answer.json.at("session_id"));
        record.timeout = detail::readInt64(publicKey.at("timeout"));
        return 0;
    });
}

// A return of 0 only says that the exchange went through; `verified` holds the outcome. The four
// converted arguments, `clientDataJson` included, are expected as base64 text.
int AuthenticatorImpl::FidoAssertFinish(const std::string& userId, const std::string& clientDataJson,
                                        const std::string& authenticatorData, const std::string& signature,
                                        const std::string& credentialId, const std::string& sessionId,
                                        bool& verified) {
    return runOperation("FidoAssertFinish", [&] {
        if (userId.empty()) return ZT_EINVAL;
        // Cleared before the steps that can throw, so a failed request cannot leave an earlier
        // true behind. An empty `userId` returns above and leaves it untouched.
        verified = false;
        const std::string rpId = relyingPartyId(*this);
        const std::string id = base64ToBase64Url(credentialId);
        const json body = {{"user_id", userId},
                           {"rp_id", rpId},
                           {"response",
                            {{"clientDataJSON", base64ToBase64Url(clientDataJson)},
                             {"authenticatorData", base64ToBase64Url(authenticatorData)},
                             {"signature", base64ToBase64Url(signature)},
                             {"userHandle", ""}}},
                           {"type", "public-key"},
                           {"id", id},
                           {"rawId", id},
                           {"session_id", sessionId}};
        const JsonResponse answer = jsonRequest("/fido/login/complete", "POST", body);
        // Stricter than jsonRequest, which also returns normally for statuses such as "TwoFactor":
        // that one gives 0 with `verified` false.
        verified = detail::optionalMemberText(answer.json, "status") == "found";
        return 0;
    });
}

}  // namespace qk
