#pragma once

// What the API operations share besides the catch-all: reading members of an answer, and
// keeping the secrets an operation sends or receives out of freed memory.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "network/http/Response.h"
#include "network/idp/JsonResponse.h"

namespace qk {

// The (name, value) cookies a response sets, in header order: only fields named exactly
// "Set-Cookie"; each value cut at its first ";" and kept only when the rest splits at "=" into
// exactly two pieces (both trimmed), so "a=" gives (a, "") and "a=b=c" is left out.
std::vector<std::pair<std::string, std::string>> parseSetCookieHeaders(const http::Response& response);

}  // namespace qk

namespace qk::detail {

// Sets member `name` of `object` to a string holding `value`, written straight into the
// tree's own string, so no temporary copy of a secret is left behind.
void setSecretMember(nlohmann::json& object, const char* name, std::string_view value);
// Appends a string holding `value` to the array `array`, in the same way.
void appendSecretElement(nlohmann::json& array, std::string_view value);

// Overwrites every string at every depth of the tree with zeros ("request json" or "answer"
// for the test observer).
void wipeJsonStrings(nlohmann::json& value, const char* what) noexcept;

// Wipes a tree on every way out of the scope that built it.
class WipedJson {
public:
    explicit WipedJson(nlohmann::json& value, const char* what) : value_(value), what_(what) {}
    ~WipedJson() { wipeJsonStrings(value_, what_); }
    WipedJson(const WipedJson&) = delete;
    WipedJson& operator=(const WipedJson&) = delete;

private:
    nlohmann::json& value_;
    const char* what_;
};

// Wipes an answer that held a secret (the OATH seed, the push symbol): its body bytes and every
// string of its parsed tree.
class WipedAnswer {
public:
    explicit WipedAnswer(JsonResponse& answer) : answer_(answer) {}
    ~WipedAnswer();
    WipedAnswer(const WipedAnswer&) = delete;
    WipedAnswer& operator=(const WipedAnswer&) = delete;

private:
    JsonResponse& answer_;
};

// Copies the text of a scalar member into `out` (a string member goes straight from the tree,
// any other scalar through jsonToText, whose temporary is wiped).
void assignText(std::string& out, const nlohmann::json& value);

// The text of member `name` when `json` is an object that has it, else empty.
std::string optionalMemberText(const nlohmann::json& json, const char* name);

// A 64-bit integer from a JSON number (a fraction cut off), a boolean (0 or 1) or a decimal text
// as std::stoll reads it (leading blanks and a sign allowed, stops at the first non-digit). No
// digit, a value outside the 64-bit range (a floating-point one included) or any other type
// throws a standard exception.
std::int64_t readInt64(const nlohmann::json& value);

// A 32-bit integer the same way (a text as std::stoi reads it; an integer number is taken modulo
// 2^32, a floating-point one outside the 32-bit range throws).
std::int32_t readInt32(const nlohmann::json& value);

// Whether a status is one of the success set: "valid", "found", "success", "verified".
bool isSuccessStatus(const std::string& status);

}  // namespace qk::detail
