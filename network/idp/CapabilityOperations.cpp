// The user's second-factor methods as the identity provider lists them.

#include <algorithm>
#include <string>
#include <vector>

#include "core/util/StringUtils.h"
#include "network/idp/AuthenticatorImpl.h"
#include "network/idp/OperationSupport.h"
#include "records/User.h"

namespace qk {
namespace {

using nlohmann::json;

// The records one factor of the answer gives. `fidoSeen`, `yubikeySeen` and `pinSeen` say
// whether the generic record of that kind was made by an earlier factor.
struct FanOut {
    std::vector<Capability>& out;
    bool fidoSeen = false;
    bool yubikeySeen = false;
    bool pinSeen = false;

    void factor(const json& factor) {
        if (!factor.is_object()) throw std::invalid_argument("a factor is not an object");
        const auto idMember = factor.find("id");
        const std::string id = idMember == factor.end() ? std::string() : jsonToText(*idMember);
        const std::string value = jsonToText(factor.at("value"));
        std::string tokenType = detail::optionalMemberText(factor, "tokentype");
        const auto counterMember = factor.find("counter");
        const std::int64_t counter = counterMember == factor.end() ? 0 : detail::readInt32(*counterMember);

        if (const auto capabilities = factor.find("capabilities"); capabilities != factor.end()) {
            if (id.empty()) return;
            for (const json& entry : capabilities->get_ref<const json::array_t&>()) {
                const std::string type = jsonToText(entry);
                if (type == "email_link" || type == "sms_link") {
                    out.emplace_back(id, value, "push_accept_link", type, counter);
                } else if (type == "push_accept_biometric") {
                    const auto kinds = factor.find("biometricTypes");
                    if (kinds == factor.end() || !kinds->is_array()) continue;
                    for (const json& kind : *kinds) {
                        if (kind == "fingerprint" || kind == "face") {
                            out.emplace_back(id, value, "push_accept_biometric", kind.get<std::string>(), counter);
                        }
                    }
                } else {
                    out.emplace_back(id, value, type, tokenType, counter);
                }
            }
            return;
        }

        const std::string type = jsonToText(factor.at("type"));
        if (type == "oath" && tokenType.empty()) tokenType = "totp";
        if (!id.empty()) {
            if (type == "fido2" && !fidoSeen) {
                // Every key of the user is offered as one generic entry; the device says which.
                fidoSeen = true;
                out.emplace_back("fido2", "", "fido2", tokenType, counter);
            } else {
                out.emplace_back(id, value, type, tokenType, counter);
            }
        } else if (type == "yubikey" && !yubikeySeen) {
            yubikeySeen = true;
            out.emplace_back("yubikey", "", "yubikey", tokenType, counter);
        } else if (type == "pin" && !pinSeen) {
            pinSeen = true;
            out.emplace_back("pin", "", "pin", tokenType, counter);
        }
    }
};

}  // namespace

int AuthenticatorImpl::RetrieveCapabilities(const User& user, std::vector<Capability>& capabilities,
                                            bool& cloudComponentError) {
    return runOperation("RetrieveCapabilities", [&] {
        const std::string userId = getApiUserId(user);
        if (userId.empty()) return ZT_EINVAL;
        capabilities.clear();
        const JsonResponse answer = jsonRequest("/users/" + urlEncode(userId) + "/factors", "GET", nullptr);
        const json& body = answer.json;
        // No "factors" is the provider's word that the user has none: the caller then replaces
        // what it stored (a revoked factor loses its cached seed that way).
        if (body.is_object()) {
            if (const auto factors = body.find("factors"); factors != body.end()) {
                FanOut fanOut{capabilities};
                for (const json& factor : factors->get_ref<const json::array_t&>()) fanOut.factor(factor);
                // Not stable: the generic records, whose names are empty, come first.
                std::sort(capabilities.begin(), capabilities.end(),
                          [](const Capability& a, const Capability& b) { return a.name < b.name; });
            }
        }
        cloudComponentError = false;
        if (body.is_object()) {
            if (const auto flag = body.find("cloud_component_error"); flag != body.end()) {
                cloudComponentError = flag->get<bool>();
            }
        }
        return 0;
    });
}

}  // namespace qk
