// The adaptive decision on a login, the notice of its outcome, and the API check of the setup
// helper's connection test.

#include <string>

#include "core/log/Log.h"
#include "core/system/LoginResultNames.h"
#include "core/util/StringUtils.h"
#include "network/idp/AuthenticatorImpl.h"
#include "network/idp/OperationSupport.h"
#include "records/User.h"

namespace qk {
namespace {

using nlohmann::json;

// The result is the place of the text in the caller's list, so the order of that list is part of
// its meaning: inserting or moving an entry changes the numbers handed out. The match is exact and
// case-sensitive, and a text that is not listed, an empty one included, gives -1.
int indexIn(const std::string& text, std::initializer_list<const char*> names) {
    int i = 0;
    for (const char* name : names) {
        if (text == name) return i;
        ++i;
    }
    return -1;
}

int realmWorkflowOf(const std::string& text) {
    return indexIn(text, {"username_2ndfactor_password", "username_password", "2ndfactor",
                          "usernamepassword_2ndfactor", "usernamepassword", "persistent_token"});
}

// Numbered apart from the workflows above: "password" is 1 here but -1 there, while "2ndfactor"
// happens to be 2 in both.
int suggestedActionOf(const std::string& text) {
    return indexIn(text, {"2ndfactor_password", "password", "2ndfactor", "none", "stop", "redirect"});
}

}  // namespace

int AuthenticatorImpl::QueryAdaptive(const User& user, const std::string& ipAddress, AdaptiveResult& result) {
    return runOperation("QueryAdaptive", [&] {
        // The identifier is sent even when it is empty: the provider decides what that means.
        json body = {{"user_id", getApiUserId(user)}};
        if (!ipAddress.empty()) body["parameters"] = {{"ip_address", ipAddress}};
        const JsonResponse answer = jsonRequest("/adaptauth", "POST", body);
        // Filled apart from the caller's result, because at() throws when status or message is
        // missing; the caller then keeps what it had.
        AdaptiveResult read;
        read.status = jsonToText(answer.json.at("status"));
        read.message = jsonToText(answer.json.at("message"));
        read.redirect_url = detail::optionalMemberText(answer.json, "redirect_url");
        // Optional: without the member the field keeps its default, while an unknown text sets it
        // to -1.
        if (answer.json.contains("realm_workflow")) {
            read.realm_workflow = realmWorkflowOf(jsonToText(answer.json["realm_workflow"]));
        }
        if (answer.json.contains("suggested_action")) {
            read.suggested_action = suggestedActionOf(jsonToText(answer.json["suggested_action"]));
        }
        result = std::move(read);
        return 0;
    });
}

int AuthenticatorImpl::NotifyAuthenticationStatus(const User& user, int status, const std::string& method) {
    return runOperation("NotifyAuthenticationStatus", [&] {
        const std::string userId = getApiUserId(user);
        const auto name = loginResultNames.find(status);
        // 0 ("invalid") is no outcome of a login: only 1 to 3 are sent.
        if (userId.empty() || status == 0 || name == loginResultNames.end() || method.empty()) return ZT_EINVAL;
        // The provider gets the name from the table, not the number. The answer is not looked at,
        // so a refusal shows only if jsonRequest throws.
        jsonRequest("/authenticated", "POST",
                    {{"user_id", userId}, {"authenticated", name->second}, {"authregmethod", method}});
        return 0;
    });
}

// Asks for the factors of a made-up user, so "not found" is the expected good answer and counts as
// success.
int AuthenticatorImpl::CheckAPI() {
    return runOperation("CheckAPI", [&] {
        try {
            jsonRequest("/users/" + urlEncode("Korvane_API_Test") + "/factors", "GET", nullptr);
        } catch (const Exception& e) {
            // Every other error leaves unchanged, with its own code, for runOperation to deal
            // with.
            if (e.code() != ZT_AUTH_STATUS_NOT_FOUND) throw;
            // Two causes share the not-found code and only the message text tells them apart, so
            // this check depends on the provider's exact wording.
            if (std::string_view(e.what()).find("The requested resource cannot be found") != std::string_view::npos) {
                logLine(log::ERROR,
                        "API seems to be disabled in this realm, please check that 'Enable API for this realm' is "
                        "checked in IDP web interface.");
                return ZT_HTTP_INVALID_REQUEST;
            }
            // The test user does not exist: the request itself was authenticated.
            logLine(log::TRACE,
                    "We didn't get an authentication error which is sufficient to affirm that API is correctly "
                    "configured.");
        }
        return 0;
    });
}

}  // namespace qk
