#pragma once

// The answer of one identity-provider JSON request, how its "status" decides success, and the
// JSON helpers the operations share (redaction for the log, scalar text).
//
// An answer is accepted when its "status" is a success ("valid", "found", "success",
// "verified"), an adaptive answer ("Continue", "TwoFactor", "Redirect", ...), or, from API v2
// on, an account state ("password_expired", "lock_out", "must_change_password"). The status
// decides before the HTTP status: a 503 answer whose status is "found" succeeds. Anything else
// becomes a qk::Exception whose code refusedStatusCode picks.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/util/JsonErrorText.h"

#include <nlohmann/json.hpp>

#include "network/http/Response.h"

namespace qk {

struct JsonResponse {
    http::Response response;
    // The parsed answer; for a 401 answer, {"status": "authentication_error", "message": ""}.
    nlohmann::json json;
};

// The deepest nesting an answer may have: its top-level array or object is level 1, and the
// members the operations read lie 4 deep at most. The JSON library's writer, copies and
// comparisons recurse once per level, so a deeper answer fails its parse before any tree is made.
inline constexpr std::size_t kMaxJsonDepth = 64;
// The longest body text a DEBUG line shows, and the longest provider "status" or "message" an
// ERROR line or an exception text shows; a longer one is cut and ends in kCutMarker.
inline constexpr std::size_t kLoggedBodyLimit = 65536;
inline constexpr std::size_t kProviderTextLimit = 1024;
inline constexpr const char* kCutMarker = "...[cut]";

// Replaces, in place and at every depth (objects within arrays included), the value of every
// member named "password", "token", "otp", "key", "symbol", "currentPassword" or
// "newPassword" (exact names, with case) by the string "[redacted]"; a replaced string is
// overwritten with zeros first.
void redactJson(nlohmann::json& value);

// The log form of a request or answer body: empty for no bytes, else the body parsed, redacted
// and written compactly; "<ERROR: INVALID JSON STRING>" when it does not parse or is nested
// deeper than kMaxJsonDepth. Cut at kLoggedBodyLimit bytes.
std::string redactedBodyText(std::string_view body);

// The compact JSON text of a tree with the members redactJson replaces written as "[redacted]",
// without changing or copying the tree; longer than `limit` bytes it is cut (never inside a
// UTF-8 sequence) and ends in kCutMarker.
std::string redactedJsonText(const nlohmann::json& value, std::size_t limit);

// A text the provider chose ("status", "message") as log lines and exception texts show it:
// control characters escaped as for user names, cut after kProviderTextLimit bytes with
// kCutMarker.
std::string providerTextForLog(std::string_view text);

// The text of a scalar: "true"/"false", a signed integer as 32-bit "%d", an unsigned one as
// "%lu", a floating-point number as "%f", a string as itself. Null, an object, an array or
// binary data throws the JSON library's type error 302 ("type must be string, but is ...").
std::string jsonToText(const nlohmann::json& value);


// Whether the configured API version is below v2: its number (the digits from the first digit
// on, 0 without digits) is below 2. "v1" and "vX" are; "v2" and "v10" are not.
bool isApiVersionBelowV2(const std::string& version);

// Whether an answer with this status succeeds under the API version.
bool isAcceptedStatus(const std::string& status, bool belowV2);

// The error code of an answer whose status is not accepted, by the first rule that fits (HTTP
// 503 first, then status and lower-cased message), or 0 for "not_found" with the message
// "wrong" in any case, which succeeds.
int refusedStatusCode(int httpStatus, const std::string& status, const std::string& message,
                      bool belowV2);

}  // namespace qk
