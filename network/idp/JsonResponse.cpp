#include "network/idp/JsonResponse.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "core/error/ErrorCodes.h"
#include "core/util/Concat.h"
#include "core/util/ControlCharacters.h"
#include "core/util/StringUtils.h"
#include "core/log/Log.h"
#include "core/log/TraceScope.h"
#include "network/http/Client.h"
#include "network/idp/AuthenticatorImpl.h"
#include "network/idp/OperationSupport.h"

namespace qk {
namespace {

constexpr const char* kRedacted = "[redacted]";
constexpr const char* kInvalidJsonText = "<ERROR: INVALID JSON STRING>";

using StringSet = std::set<std::string, std::less<>>;

// The sets below are read by every request, also by a detached login-flow worker that may still
// be inside a request while the process exits: they are made once and never destroyed.

// The members whose values never reach a log line: every secret an API body or answer carries
// (login password, OTP, OATH code, YubiKey OTP, KBQ answer, PIN and HOTP codes under "token",
// the OATH seed under "key", the push symbol).
const StringSet& redactedKeys() {
    static const StringSet& keys =
        *new StringSet{"password", "token", "otp", "key", "symbol", "currentPassword", "newPassword"};
    return keys;
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Whether a UTF-8 sequence begins at `text[i]` and ends within `text`: the well-formed forms
// only (no overlong form, no surrogate, nothing above U+10FFFF). Gives the sequence's length,
// 0 when it is not well formed.
std::size_t utf8SequenceAt(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (text.size() - i < length) return 0;
    if (byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (std::size_t k = 2; k < length; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    }
    return length;
}

bool isValidUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8SequenceAt(text, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

// The longest prefix of at most `limit` bytes that does not end inside a UTF-8 sequence.
std::string_view utf8Prefix(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    // Back over continuation bytes to the lead byte of a sequence the cut would split.
    std::size_t back = 0;
    while (end > 0 && back < 3 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
        ++back;
    }
    return text.substr(0, end);
}

// A request body goes out only as valid UTF-8. The JSON writer would refuse it anyway, but its
// error names the offending byte and its position: in a password or a code, a byte of the
// secret. The refusal here names the member only.
void refuseInvalidUtf8(const nlohmann::json& body) {
    struct Frame {
        const nlohmann::json* node;
        std::string_view member;
    };
    std::vector<Frame> pending{{&body, std::string_view()}};
    while (!pending.empty()) {
        const Frame frame = pending.back();
        pending.pop_back();
        const nlohmann::json& node = *frame.node;
        if (node.is_string()) {
            if (!isValidUtf8(node.get_ref<const std::string&>())) {
                if (frame.member.empty()) throw std::invalid_argument("Request refused: a value is not valid UTF-8");
                throw std::invalid_argument(concat("Request refused: the value of \"",
                                                   escapeControlCharacters(frame.member), "\" is not valid UTF-8"));
            }
        } else if (node.is_object()) {
            for (auto it = node.begin(); it != node.end(); ++it) {
                if (!isValidUtf8(it.key())) throw std::invalid_argument("Request refused: a member name is not valid UTF-8");
                pending.push_back({&it.value(), it.key()});
            }
        } else if (node.is_array()) {
            for (const auto& element : node) pending.push_back({&element, frame.member});
        }
    }
}

// Whether the JSON text opens more than `limit` arrays or objects within each other. Brackets
// inside strings do not count. A text that is no JSON may be counted wrongly, but it fails the
// parse anyway.
bool nestedDeeperThan(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

constexpr const char* kTooDeepText = "the JSON text is nested deeper than 64 levels";

// A scalar in compact JSON form. Strings from a parsed answer are valid UTF-8; the replacing
// writer keeps any other string from throwing.
void appendScalar(std::string& out, const nlohmann::json& value) {
    out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void appendJsonString(std::string& out, std::string_view text) {
    appendScalar(out, nlohmann::json(std::string(text)));
}

}  // namespace

void redactJson(nlohmann::json& root) {
    const auto& keys = redactedKeys();
    // By hand rather than by recursion: the depth of a tree is not ours to choose.
    std::vector<nlohmann::json*> pending{&root};
    while (!pending.empty()) {
        nlohmann::json& value = *pending.back();
        pending.pop_back();
        if (value.is_object()) {
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (keys.count(it.key()) != 0) {
                    detail::wipeJsonStrings(it.value(), "redacted value");
                    it.value() = kRedacted;
                } else {
                    pending.push_back(&it.value());
                }
            }
        } else if (value.is_array()) {
            for (auto& element : value) pending.push_back(&element);
        }
    }
}

std::string redactedJsonText(const nlohmann::json& root, std::size_t limit) {
    const auto& keys = redactedKeys();
    std::string out;
    struct Frame {
        const nlohmann::json* node;
        nlohmann::json::const_iterator next;
        bool first;
    };
    std::vector<Frame> open;
    const auto write = [&](const nlohmann::json& value) {
        if (value.is_object() || value.is_array()) {
            out += value.is_object() ? '{' : '[';
            open.push_back({&value, value.cbegin(), true});
        } else if (const std::size_t room = out.size() < limit ? limit - out.size() : 0;
                   value.is_string() && value.get_ref<const std::string&>().size() > room) {
            // Only the part that fits is written, not a text copy of the whole string.
            appendJsonString(out, utf8Prefix(value.get_ref<const std::string&>(), room));
        } else {
            appendScalar(out, value);
        }
    };
    write(root);
    while (!open.empty() && out.size() < limit) {
        Frame& frame = open.back();
        if (frame.next == frame.node->cend()) {
            out += frame.node->is_object() ? '}' : ']';
            open.pop_back();
            continue;
        }
        if (!frame.first) out += ',';
        frame.first = false;
        const auto it = frame.next++;
        if (frame.node->is_object()) {
            appendJsonString(out, it.key());
            out += ':';
            if (keys.count(it.key()) != 0) {
                appendJsonString(out, kRedacted);
                continue;
            }
        }
        write(*it);  // may grow `open`: `frame` is not used after it
    }
    if (open.empty() && out.size() <= limit) return out;
    out.resize(utf8Prefix(out, limit).size());
    out += kCutMarker;
    return out;
}

std::string redactedBodyText(std::string_view body) {
    if (body.empty()) return std::string();
    try {
        if (nestedDeeperThan(body, kMaxJsonDepth)) return kInvalidJsonText;
        nlohmann::json parsed = nlohmann::json::parse(body.begin(), body.end());
        redactJson(parsed);
        return redactedJsonText(parsed, kLoggedBodyLimit);
    } catch (...) {
        return kInvalidJsonText;
    }
}

std::string providerTextForLog(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        // A well-formed multi-byte sequence goes whole or not at all; any other byte alone.
        const std::size_t length = std::max<std::size_t>(utf8SequenceAt(text, i), 1);
        const std::string piece = escapeControlCharacters(text.substr(i, length));
        if (out.size() + piece.size() > kProviderTextLimit) break;
        out += piece;
        i += length;
    }
    if (i < text.size()) out += kCutMarker;
    return out;
}

std::string jsonToText(const nlohmann::json& value) {
    char buffer[64];
    switch (value.type()) {
        case nlohmann::json::value_t::boolean:
            return boolText(value.get<bool>());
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
    // Never destroyed, as the redacted keys are.
    static const StringSet& accountStates = *new StringSet{"password_expired", "lock_out", "must_change_password"};
    static const StringSet& adaptive = *new StringSet{"Continue",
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
    return detail::isSuccessStatus(status) || (!belowV2 && accountStates.count(status) != 0) ||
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
        const std::string_view text(reinterpret_cast<const char*>(response.body.data()), response.body.size());
        if (nestedDeeperThan(text, kMaxJsonDepth)) throw std::length_error(kTooDeepText);
        return nlohmann::json::parse(text.begin(), text.end());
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

// The log form of a parsed answer; as for an unparsable body, any failure on the way (memory)
// gives the fixed text rather than failing the call.
std::string loggedAnswerText(const nlohmann::json& answer) {
    try {
        return redactedJsonText(answer, kLoggedBodyLimit);
    } catch (...) {
        return kInvalidJsonText;
    }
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

    if (!body.is_null()) {
        refuseInvalidUtf8(body);
        bodyText = body.dump(4);
    }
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
        // The tree just parsed is written for the log as it stands: no second parse, no second
        // tree. A 401's body was not parsed for the call, so it is for the log.
        logLine(log::DEBUG, method, " ", urlForLog(request->url), ", response: '",
                response.status == 401 ? redactedBodyText(bodyView(response.body)) : loggedAnswerText(result.json),
                "'");
    }

    if (statusOptional && !(result.json.is_object() && result.json.contains("status"))) return result;
    const std::string status = detail::optionalMemberText(result.json, "status");
    const std::string message = detail::optionalMemberText(result.json, "message");
    const bool belowV2 = isApiVersionBelowV2(configuration_.version);
    if (isAcceptedStatus(status, belowV2)) return result;
    const int code = refusedStatusCode(response.status, status, message, belowV2);
    if (code == 0) return result;
    const std::string text = concat(method, " '", fullPath, "': (rval=", code, ", http_code=", response.status,
                                    ", status='", providerTextForLog(status), "', message='",
                                    providerTextForLog(message), "')");
    logLine(log::ERROR, text);
    throw Exception(code, "API_REQUEST", text, exceptionLogLevel);
}

}  // namespace qk
