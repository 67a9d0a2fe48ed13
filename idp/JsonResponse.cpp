#include "idp/JsonResponse.h"

#include <array>
#include <cstdio>
#include <set>
#include <string_view>

#include "core/error/ErrorCodes.h"
#include "core/util/Concat.h"
#include "core/util/StringUtils.h"
#include "core/log/Log.h"
#include "core/log/TraceScope.h"
#include "http/Client.h"
#include "idp/AuthenticatorImpl.h"
#include "idp/OperationSupport.h"

namespace qk {
namespace {

constexpr const char* kRedacted = "[redacted]";
constexpr const char* kInvalidJsonText = "<ERROR: INVALID JSON STRING>";

// The members whose values never reach a log line: every secret an API body or answer carries
// (login password, OTP, OATH code, YubiKey OTP, KBQ answer, PIN and HOTP codes under "token",
// the OATH seed under "key", the push symbol).
const std::set<std::string, std::less<>>& redactedKeys() {
    static const std::set<std::string, std::less<>> keys = {
        "password", "token", "otp", "key", "symbol", "currentPassword", "newPassword"};
    return keys;
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

void redactJson(nlohmann::json& value) {
    const auto& keys = redactedKeys();
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (keys.count(it.key()) != 0) {
                detail::wipeJsonStrings(it.value(), "redacted value");
                it.value() = kRedacted;
            } else {
                redactJson(it.value());
            }
        }
    } else if (value.is_array()) {
        for (auto& element : value) redactJson(element);
    }
}

std::string redactedBodyText(std::string_view body) {
    if (body.empty()) return std::string();
    try {
        nlohmann::json parsed = nlohmann::json::parse(body.begin(), body.end());
        redactJson(parsed);
        return parsed.dump();
    } catch (...) {
        return kInvalidJsonText;
    }
}

std::string jsonToText(const nlohmann::json& value) {
    char buffer[64];
    switch (value.type()) {
        case nlohmann::json::value_t::boolean:
            return value.get<bool>() ? "true" : "false";
        case nlohmann::json::value_t::number_integer:
            // Read as a 32-bit integer, as the provider's status numbers always are.
            std::snprintf(buffer, sizeof buffer, "%d", static_cast<int>(value.get<std::int64_t>()));
            return buffer;
        case nlohmann::json::value_t::number_unsigned:
            std::snprintf(buffer, sizeof buffer, "%lu", static_cast<unsigned long>(value.get<std::uint64_t>()));
            return buffer;
        case nlohmann::json::value_t::number_float:
            std::snprintf(buffer, sizeof buffer, "%f", value.get<double>());
            return buffer;
        default:
            // A string gives itself; null, objects, arrays and binary data get the library's
            // type error 302, "type must be string, but is <type>".
            return value.get<std::string>();
    }
}


bool isApiVersionBelowV2(const std::string& version) { return extractNumber(version) < 2; }

bool isAcceptedStatus(const std::string& status, bool belowV2) {
    static const std::set<std::string, std::less<>> success = {"valid", "found", "success", "verified"};
    static const std::set<std::string, std::less<>> accountStates = {
        "password_expired", "lock_out", "must_change_password"};
    static const std::set<std::string, std::less<>> adaptive = {
        "Continue",
        "SkipTwoFactor",
        "TwoFactor",
        "Authenticated",
        "HardStop",
        "Redirect",
        "HighUserReputationRedirect",
        "MediumUserReputationRedirect",
        "LowUserReputationRedirect",
        "NoUserReputationRedirect",
        "ExtremeRiskRedirect",
        "HighRiskRedirect",
        "MediumRiskRedirect",
        "UnavailableRedirect"};
    return success.count(status) != 0 || (!belowV2 && accountStates.count(status) != 0) ||
           adaptive.count(status) != 0;
}

int refusedStatusCode(int httpStatus, const std::string& status, const std::string& message,
                      bool belowV2) {
    if (httpStatus == 503) return ZT_AUTH_STATUS_SERVICE_UNAVAILABLE;
    const std::string lower = lowerCased(message);
    if (status == "invalid") {
        if (startsWith(lower, "otp is invalid")) return ZT_AUTH_STATUS_INVALID_OTP;
        if (startsWith(lower, "user id or password is invalid")) return ZT_AUTH_STATUS_INVALID_USER_PASS;
        if (startsWith(lower, "knowledge base answer is incorrect")) return ZT_AUTH_STATUS_INVALID_KBA;
        if (startsWith(lower, "pin is invalid")) return ZT_AUTH_STATUS_INVALID_PIN;
        return ZT_AUTH_STATUS_INVALID;
    }
    if (status == "invalid_group") return ZT_AUTH_STATUS_INVALID_GROUP;
    if (status == "account_expired") return ZT_AUTH_STATUS_ACCOUNT_EXPIRED;
    // How the provider answers the poll of a push whose symbol was tapped wrongly: the call
    // succeeds, and the operation reads the state from the answer.
    if (status == "not_found") return lower == "wrong" ? 0 : ZT_AUTH_STATUS_NOT_FOUND;
    if (belowV2) {
        if (status == "password_expired") return ZT_AUTH_STATUS_PASS_EXPIRED;
        if (status == "must_change_password") return ZT_AUTH_STATUS_PASS_MUST_CHANGE;
        if (status == "lock_out") return ZT_AUTH_STATUS_LOCK_OUT;
    }
    if (status == "server_error") return ZT_AUTH_STATUS_SERVER_ERROR;
    if (status == "disabled") return ZT_AUTH_STATUS_DISABLED;
    if (status == "authentication_error") return ZT_HTTP_AUTHENTICATION_ERROR;
    return ZT_AUTH_STATUS_UNKNOWN;
}

namespace {

// The answer's body as JSON, by its HTTP status: 200, 400, 404 and 503 carry the provider's
// JSON; a 401 means the request's signature or credentials were refused; anything else is no
// answer of the API at all.
nlohmann::json parseAnswer(const http::Response& response) {
    if (response.status == 401) return {{"status", "authentication_error"}, {"message", ""}};
    if (response.status != 200 && response.status != 400 && response.status != 404 && response.status != 503) {
        throw Exception(ZT_AUTH_STATUS_UNKNOWN, "HTTP_REQUEST",
                        concat("Error on request - HTTP response: ", response.status, " ", response.reason),
                        exceptionLogLevel);
    }
    const std::string prefix = concat("-> ", response.status, " ", response.reason);
    try {
        return nlohmann::json::parse(response.body.begin(), response.body.end());
    } catch (const std::exception& e) {
        // The library quotes the input near the error: it is the server's answer, which may
        // hold a secret (a truncated /oath answer holds the seed), so the quote goes.
        const std::string text = jsonErrorWithoutInput(e.what());
        logLine(log::ERROR, prefix, " Exception caught: ", text);
        throw Exception(ZT_AUTH_STATUS_UNKNOWN, "HTTP_REQUEST", concat(prefix, " Invalid JSON parse: ", text),
                        exceptionLogLevel);
    } catch (...) {
        logLine(log::ERROR, prefix, " Unknown Exception caught ...");
        throw Exception(ZT_AUTH_STATUS_UNKNOWN, "HTTP_REQUEST", concat(prefix, " Invalid JSON parse ..."),
                        exceptionLogLevel);
    }
}

// The text of a member of an object answer; empty when the answer is no object or lacks it.
std::string memberText(const nlohmann::json& json, const char* name) {
    if (!json.is_object()) return std::string();
    const auto it = json.find(name);
    return it == json.end() ? std::string() : jsonToText(*it);
}

std::string_view bodyView(const http::Body& body) {
    return std::string_view(reinterpret_cast<const char*>(body.data()), body.size());
}

}  // namespace

JsonResponse AuthenticatorImpl::jsonRequest(const std::string& path, const std::string& method,
                                            const nlohmann::json& body, bool statusOptional,
                                            const QueryMap& query, const CookieList& cookies) {
    TraceScope scope("jsonRequest");
    const std::string fullPath = concat("/api/", configuration_.version, path);
    std::string bodyText;
    std::optional<http::Request> request;
    // The body text and the request's copy of it may hold secrets: both are wiped on every way
    // out, once the request has gone.
    struct Wipe {
        std::string& bodyText;
        std::optional<http::Request>& request;
        ~Wipe() {
            detail::wipeSecret("body text", bodyText.data(), bodyText.size());
            if (request) detail::wipeSecret("request body", request->body.data(), request->body.size());
        }
    } wipe{bodyText, request};

    if (!body.is_null()) bodyText = body.dump(4);
    const std::shared_ptr<http::Client> client = newClient();
    request.emplace(MakeRequest(method, fullPath, query, cookies, bodyText));
    if (log::getLevel() >= log::DEBUG) {
        logLine(log::DEBUG, method, " ", urlForLog(request->url), ", content: '",
                redactedBodyText(bodyView(request->body)), "'");
    }

    JsonResponse result{client->SendRequest(*request), nullptr};
    const http::Response& response = result.response;
    result.json = parseAnswer(response);
    if (log::getLevel() >= log::DEBUG) {
        logLine(log::DEBUG, method, " ", urlForLog(request->url), ", response: '",
                redactedBodyText(bodyView(response.body)), "'");
    }

    if (statusOptional && !(result.json.is_object() && result.json.contains("status"))) return result;
    const std::string status = memberText(result.json, "status");
    const std::string message = memberText(result.json, "message");
    const bool belowV2 = isApiVersionBelowV2(configuration_.version);
    if (isAcceptedStatus(status, belowV2)) return result;
    const int code = refusedStatusCode(response.status, status, message, belowV2);
    if (code == 0) return result;
    const std::string text = concat(method, " '", fullPath, "': (rval=", code, ", http_code=", response.status,
                                    ", status='", status, "', message='", message, "')");
    logLine(log::ERROR, text);
    throw Exception(code, "API_REQUEST", text, exceptionLogLevel);
}

}  // namespace qk
