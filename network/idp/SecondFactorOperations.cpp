// Passcodes sent, pushes started and polled, and credentials checked by the identity provider.

#include <string>
#include <utility>
#include <vector>

#include "core/log/Log.h"
#include "core/util/StringUtils.h"
#include "network/idp/AuthenticatorImpl.h"
#include "network/idp/OperationSupport.h"
#include "records/User.h"

namespace qk {

// Reads the cookies out of an answer's Set-Cookie headers; invokeAccept uses it to find
// INGRESSCOOKIE. The text is cut at its first ";", so attributes fall away, and the rest must
// split at "=" into exactly a name and a value, or the header is skipped. For example
// "INGRESSCOOKIE=abc; Path=/" is cut to "INGRESSCOOKIE=abc" and gives the pair ("INGRESSCOOKIE",
// "abc").
std::vector<std::pair<std::string, std::string>> parseSetCookieHeaders(const http::Response& response) {
    std::vector<std::pair<std::string, std::string>> cookies;
    for (const auto& [name, value] : response.headers) {
        if (name != "Set-Cookie") continue;
        // Without a ";" find gives npos, and substr then keeps the whole value.
        const std::vector<std::string> pieces = split(value.substr(0, value.find(';')), '=');
        if (pieces.size() == 2) cookies.emplace_back(trim(pieces[0]), trim(pieces[1]));
    }
    return cookies;
}

namespace {

using nlohmann::json;

// The states a poll answer's "message" names; -1 for anything else.
int acceptStateOf(const std::string& message) {
    // The index in this list is the state handed to callers, so the order must stay: "ACCEPTED" is
    // 0, which checkAccept compares against, and "PENDING" is 4. The loop bound must change with
    // the list.
    static const char* const kStates[] = {"ACCEPTED", "DENIED", "EXPIRED", "FAILED", "PENDING", "WRONG"};
    for (int i = 0; i < 6; ++i) {
        if (message == kStates[i]) return i;
    }
    return -1;
}

// The codes by which the provider refuses the credential itself: the check answers "not valid".
auto mapping(int refusedCredential) {
    // The one given code becomes 0 and other codes pass unchanged. The checks that use this set
    // `valid` to false before they send, so a refusal turned into 0 reads as a finished check with
    // a negative result, not as an error.
    return [refusedCredential](int code) { return code == refusedCredential ? 0 : code; };
}

// The one body of the four accept-style requests. `biometricType` is sent for the biometric
// form only; `symbol` is filled for the symbol form only.
int invokeAccept(AuthenticatorImpl& self, const User& user, const std::string& type, const std::string& factorId,
                                    const std::string& endUserIp, const std::string* biometricType,
                                    std::string& referenceId, SecureBuffer* symbol, std::string& ingressCookie) {
    return runOperation("InvokeAccept", [&] {
        const std::string userId = getApiUserId(user);
        // A null biometricType means that the form has none, whereas an empty one is a biometric
        // request without its type and is refused, as is a user without an API id. Nothing has
        // been sent at this point.
        if (userId.empty() || (biometricType != nullptr && biometricType->empty())) return ZT_EINVAL;
        json body = {{"user_id", userId},
                     {"type", type},
                     {"factor_id", factorId},
                     {"push_accept_details",
                      {{"company_name", ""}, {"application_description", ""}, {"enduser_ip", endUserIp}}}};
        if (biometricType != nullptr) body["biometricType"] = *biometricType;
        JsonResponse answer = self.jsonRequest("/auth", "POST", body);
        // The answer may carry the symbol the user must pick.
        const detail::WipedAnswer wipe(answer);
        // The reference id names the started push in the later polls, so an answer without it is a
        // failure even though the request itself went through.
        if (!answer.json.is_object() || !answer.json.contains("reference_id")) return ZT_EFAIL;
        referenceId = jsonToText(answer.json["reference_id"]);
        // The cookie goes back to the caller, who can pass it to CheckAccept, where it is sent
        // with the poll. If several headers carry the name, the last one stays.
        for (const auto& [name, value] : parseSetCookieHeaders(answer.response)) {
            if (name == "INGRESSCOOKIE") ingressCookie = value;
        }
        if (ingressCookie.empty() && log::getLevel() >= log::WARN) {
            logLine(log::WARN,
                    "IdP is not sending INGRESSCOOKIE. This should not happen when IdP is on cloud. If IdP is "
                    "Hybrid, you can ignore this message");
        }
        if (symbol != nullptr) {
            if (const auto it = answer.json.find("symbol"); it != answer.json.end()) {
                // The symbol passes through a plain string on its way into the SecureBuffer; that
                // string is overwritten at once, since its destructor would only release the
                // memory.
                std::string text;
                detail::assignText(text, *it);
                symbol->assign(text);
                secureWipe(text.data(), text.size());
            } else {
                // Drops what the caller's buffer held, so that an old symbol is not taken for the
                // one of this push.
                symbol->clear();
            }
        }
        return 0;
    });
}

// After an accepted push the user's counter of failed attempts starts again. Nothing here
// changes the poll's result.
void resetThrottle(AuthenticatorImpl& self, const std::string& userId) {
    // Exceptions of all types end here as warnings: checkAccept calls this inside its runOperation
    // body after the state is set, where an escaping exception would replace its return of 0.
    try {
        // The id is encoded for the path but goes into the body as it is.
        const JsonResponse answer =
            self.jsonRequest("/users/" + urlEncode(userId) + "/throttle", "PUT", {{"user_id", userId}});
        const std::string status = detail::optionalMemberText(answer.json, "status");
        if (status != "found") {
            const std::string message = detail::optionalMemberText(answer.json, "message");
            logLine(log::WARN, "Throttle reset counter failed with status: ", providerTextForLog(status), "   message: ",
                    providerTextForLog(message));
        }
    } catch (const std::exception& e) {
        logLine(log::WARN, "Throttle reset counter failed, error: ", e.what());
    } catch (...) {
        logLine(log::WARN, "Throttle reset counter failed with unknown exception");
    }
}

// Polls once and reports in two ways: the return value says whether the poll worked, acceptState
// what became of the push. A "DENIED" answer thus returns 0 with acceptState 1, and a "PENDING"
// one returns 0 with 4, so the caller must look at both.
int checkAccept(AuthenticatorImpl& self, const std::string& pollPath, const User& user, const std::string& ingressCookie,
                                   int& acceptState) {
    return runOperation("CheckAccept", [&] {
        const std::string userId = getApiUserId(user);
        // Without a user there is nobody whose throttle an accepted push could reset.
        if (userId.empty()) return ZT_EINVAL;
        // Set before the request, so a poll that fails or brings no "message" leaves -1 and not
        // the state of an earlier poll. The ZT_EINVAL return above leaves the caller's value
        // alone.
        acceptState = -1;
        CookieList cookies;
        if (!ingressCookie.empty()) cookies.emplace_back("INGRESSCOOKIE", ingressCookie);
        const JsonResponse answer = self.jsonRequest(pollPath, "GET", nullptr, false, {}, cookies);
        if (!answer.json.is_object() || !answer.json.contains("message")) return ZT_EFAIL;
        acceptState = acceptStateOf(jsonToText(answer.json["message"]));
        // State 0 is "ACCEPTED"; a denied, expired or pending push leaves the counter as it is.
        if (acceptState == 0) resetThrottle(self, userId);
        return 0;
    });
}

}  // namespace

// Asks the provider to start a factor and hands nothing back from the answer: a request that
// returns without throwing counts as success. An empty user id or type is refused before sending,
// while an empty factorId is sent as it is.
int AuthenticatorImpl::Invoke(const User& user, const std::string& type, const std::string& factorId) {
    return runOperation("Invoke", [&] {
        const std::string userId = getApiUserId(user);
        if (userId.empty() || type.empty()) return ZT_EINVAL;
        jsonRequest("/auth", "POST", {{"user_id", userId}, {"type", type}, {"factor_id", factorId}});
        return 0;
    });
}

// Biometric form: passing the address of biometricType makes invokeAccept require and send it, so
// an empty one gives ZT_EINVAL.
int AuthenticatorImpl::InvokeAccept(const User& user, const std::string& factorId, const std::string& endUserIp,
                                    const std::string& biometricType, std::string& referenceId,
                                    std::string& ingressCookie) {
    return invokeAccept(*this, user, "push_accept_biometric", factorId, endUserIp, &biometricType, referenceId, nullptr,
                        ingressCookie);
}

// Symbol form: the non-null buffer makes invokeAccept fill it from the answer's "symbol", or clear
// it when the answer has none.
int AuthenticatorImpl::InvokeAccept(const User& user, const std::string& factorId, const std::string& endUserIp,
                                    std::string& referenceId, SecureBuffer& symbol, std::string& ingressCookie) {
    return invokeAccept(*this, user, "push_accept_symbol", factorId, endUserIp, nullptr, referenceId, &symbol,
                        ingressCookie);
}

// Plain form: with both optional pointers null, no biometric type is sent and no symbol is read.
int AuthenticatorImpl::InvokeAccept(const User& user, const std::string& factorId, const std::string& endUserIp,
                                    std::string& referenceId, std::string& ingressCookie) {
    return invokeAccept(*this, user, "push_accept", factorId, endUserIp, nullptr, referenceId, nullptr, ingressCookie);
}

// The caller names the request type here, and "enduser_ip" goes out empty because there is no
// address to give. A symbol in the answer is not handed back.
int AuthenticatorImpl::InvokeAcceptWithType(const User& user, const std::string& type, const std::string& factorId,
                                            std::string& referenceId, std::string& ingressCookie) {
    return invokeAccept(*this, user, type, factorId, "", nullptr, referenceId, nullptr, ingressCookie);
}

int AuthenticatorImpl::CheckAccept(const std::string& referenceId, const User& user,
                                   const std::string& ingressCookie, int& acceptState) {
    // Encoded, so "/", "?", "#" and blanks of the id stay within its one path segment.
    return checkAccept(*this, "/auth/" + urlEncode(referenceId), user, ingressCookie, acceptState);
}

// Same poll as CheckAccept, with the same states and throttle reset, on another path: the id "a/b"
// is polled as "/auth/link/a%2Fb".
int AuthenticatorImpl::CheckAcceptLink(const std::string& referenceId, const User& user,
                                       const std::string& ingressCookie, int& acceptState) {
    return checkAccept(*this, "/auth/link/" + urlEncode(referenceId), user, ingressCookie, acceptState);
}

// Checks a passcode by user and domain, without a factor id, on an endpoint of its own. The
// outcome is in `valid`, while the return value tells whether the check took place: a wrong
// passcode can come back as another status or as the mapped ZT_AUTH_STATUS_INVALID_OTP, and both
// give 0 with `valid` false.
int AuthenticatorImpl::ValidateOTP(const User& user, const std::string& domain, const SecureBuffer& passcode,
                                   bool& valid) {
    return runOperation(
        "ValidateOTP",
        [&] {
            const std::string userId = getApiUserId(user);
            if (userId.empty() || passcode.data == nullptr) return ZT_EINVAL;
            valid = false;
            json body = {{"user_id", userId}, {"domain", domain}};
            // Created before the passcode enters the body, so its destructor covers every way out
            // from there, a throwing jsonRequest included. The other checks keep the same order.
            const detail::WipedJson wipe(body, "request json");
            detail::setSecretMember(body, "otp", passcode.text());
            const JsonResponse answer = jsonRequest("/otp/validate", "POST", body);
            // at() throws when "status" is missing, so such an answer ends as an error and not as
            // a refused passcode.
            valid = jsonToText(answer.json.at("status")) == "valid";
            return 0;
        },
        mapping(ZT_AUTH_STATUS_INVALID_OTP));
}

// Here the passcode is tied to one factor through factor_id. No refusal code is mapped in this
// check: a negative result with return value 0 comes from the status alone.
int AuthenticatorImpl::ValidateOATH(const User& user, const std::string& factorId, const SecureBuffer& passcode,
                                    bool& valid) {
    return runOperation("ValidateOATH", [&] {
        const std::string userId = getApiUserId(user);
        if (userId.empty() || passcode.data == nullptr) return ZT_EINVAL;
        valid = false;
        json body = {{"user_id", userId}, {"type", "oath"}, {"factor_id", factorId}};
        const detail::WipedJson wipe(body, "request json");
        detail::setSecretMember(body, "token", passcode.text());
        const JsonResponse answer = jsonRequest("/auth", "POST", body, true);
        valid = jsonToText(answer.json.at("status")) == "valid";
        return 0;
    });
}

// The three checks below count only a success status as a valid credential: the account states
// and the adaptive answers pass the request too, and so does a not_found "wrong", yet none of
// them says that the credential was right.
int AuthenticatorImpl::ValidateYubicoOTP(const User& user, const SecureBuffer& passcode, bool& valid) {
    return runOperation(
        "ValidateYubicoOTP",
        [&] {
            const std::string userId = getApiUserId(user);
            // A passcode buffer without data is refused before anything is sent; `valid` then
            // stays as the caller had it.
            if (userId.empty() || passcode.data == nullptr) return ZT_EINVAL;
            valid = false;
            json body = {{"user_id", userId}, {"type", "yubikey"}};
            const detail::WipedJson wipe(body, "request json");
            detail::setSecretMember(body, "token", passcode.text());
            const JsonResponse answer = jsonRequest("/auth", "POST", body);
            valid = detail::isSuccessStatus(detail::optionalMemberText(answer.json, "status"));
            return 0;
        },
        mapping(ZT_AUTH_STATUS_INVALID_OTP));
}

int AuthenticatorImpl::ValidateKBQuestion(const User& user, const SecureBuffer& questionId,
                                          const SecureBuffer& answerText, bool& valid) {
    return runOperation(
        "ValidateKBQuestion",
        [&] {
            const std::string userId = getApiUserId(user);
            if (userId.empty()) return ZT_EINVAL;
            valid = false;
            // The question's id travels as the factor id and goes in as ordinary text; the answer
            // goes in through setSecretMember. The request type is "kba", while the capability
            // type in GetValidatorForCapability is "kbq", so the two must not be mixed up.
            json body = {{"user_id", userId}, {"type", "kba"}, {"factor_id", std::string(questionId.text())}};
            const detail::WipedJson wipe(body, "request json");
            detail::setSecretMember(body, "token", answerText.text());
            const JsonResponse answer = jsonRequest("/auth", "POST", body);
            valid = detail::isSuccessStatus(detail::optionalMemberText(answer.json, "status"));
            return 0;
        },
        mapping(ZT_AUTH_STATUS_INVALID_KBA));
}

// Sends the user and the PIN without a factor id. ZT_AUTH_STATUS_INVALID_PIN becomes 0 with
// `valid` false, and other error codes are returned unchanged, so the caller can tell a wrong PIN
// from a check that did not happen.
int AuthenticatorImpl::ValidatePIN(const User& user, const SecureBuffer& pin, bool& valid) {
    return runOperation(
        "ValidatePIN",
        [&] {
            const std::string userId = getApiUserId(user);
            if (userId.empty()) return ZT_EINVAL;
            valid = false;
            json body = {{"user_id", userId}, {"type", "pin"}};
            const detail::WipedJson wipe(body, "request json");
            detail::setSecretMember(body, "token", pin.text());
            const JsonResponse answer = jsonRequest("/auth", "POST", body);
            valid = detail::isSuccessStatus(detail::optionalMemberText(answer.json, "status"));
            return 0;
        },
        mapping(ZT_AUTH_STATUS_INVALID_PIN));
}

}  // namespace qk
