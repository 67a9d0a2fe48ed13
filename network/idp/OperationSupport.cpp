/*
 * Reads loosely typed members of a provider's answer and keeps secrets from lingering in memory.
 * Secrets are written directly into the strings of a JSON tree, and the scope guards later zero
 * those strings in place, so both halves rely on no stray copy being made in between. The number
 * readers accept several JSON types and report unusable input by throwing, which leaves the
 * handling to the calling operation.
 */
#include "network/idp/OperationSupport.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/util/SecureBuffer.h"
#include "network/idp/AuthenticatorImpl.h"
#include "services/settings/JsonWipe.h"

namespace qk::detail {

void setSecretMember(nlohmann::json& object, const char* name, std::string_view value) {
    // Creates the member if it is absent. It must become a string before get_ref, which throws on
    // any other type.
    nlohmann::json& member = object[name];
    member = nlohmann::json::string_t();
    member.get_ref<std::string&>().assign(value.data(), value.size());
}

void appendSecretElement(nlohmann::json& array, std::string_view value) {
    array.push_back(nlohmann::json::string_t());
    array.back().get_ref<std::string&>().assign(value.data(), value.size());
}

void wipeJsonStrings(nlohmann::json& value, const char* what) noexcept {
    // The qk:: is needed: inside this namespace the plain name finds only the two-argument
    // function being defined.
    qk::wipeJsonStrings(value, &wipeSecret, what);
}

// Body and tree are wiped separately because parsing copied the strings. The guard holds a
// reference, so it must be declared after the answer and destroyed before it.
WipedAnswer::~WipedAnswer() {
    wipeSecret("answer body", answer_.response.body.data(), answer_.response.body.size());
    wipeJsonStrings(answer_.json, "answer");
}

void assignText(std::string& out, const nlohmann::json& value) {
    if (value.is_string()) {
        out.assign(value.get_ref<const std::string&>());
        return;
    }
    std::string text = jsonToText(value);
    out.assign(text);
    secureWipe(text.data(), text.size());
}

std::string optionalMemberText(const nlohmann::json& json, const char* name) {
    // An array or a scalar is treated like an object without the member, not as an error.
    if (!json.is_object()) return std::string();
    const auto it = json.find(name);
    return it == json.end() ? std::string() : jsonToText(*it);
}

namespace {

// A floating-point number cut to an integer of type T; outside T's range it is an error (the
// conversion itself would be undefined there).
template <class T>
T truncated(double number) {
    const double cut = std::trunc(number);
    // 2^63 and 2^31 are exact in a double; the lowest value is exact too.
    if (!(cut >= static_cast<double>(std::numeric_limits<T>::min()) &&
          cut < -static_cast<double>(std::numeric_limits<T>::min()))) {
        // The test is written as a negated "in range" so that NaN, which fails every comparison,
        // also lands here. For 32 bits, 2147483647.9 is cut to 2147483647 and passes, while
        // 2147483648.0 throws.
        throw std::out_of_range("number out of range");
    }
    return static_cast<T>(cut);
}

}  // namespace

std::int64_t readInt64(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::number_integer:
            return value.get<std::int64_t>();
        case nlohmann::json::value_t::number_unsigned: {
            // The parser stores integers without a minus sign as unsigned, so an ordinary 30 comes
            // this way and -30 through the case above.
            const std::uint64_t number = value.get<std::uint64_t>();
            if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                throw std::out_of_range("number out of range");
            }
            return static_cast<std::int64_t>(number);
        }
        case nlohmann::json::value_t::number_float:
            return truncated<std::int64_t>(value.get<double>());
        case nlohmann::json::value_t::boolean:
            return value.get<bool>() ? 1 : 0;
        case nlohmann::json::value_t::string:
            return std::stoll(value.get_ref<const std::string&>(), nullptr, 10);
        default:
            throw std::invalid_argument("not a number, a boolean or a decimal text");
    }
}

std::int32_t readInt32(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::number_integer:
            // Keeps the low 32 bits instead of throwing: 4294967297 becomes 1.
            return static_cast<std::int32_t>(value.get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned:
            return static_cast<std::int32_t>(value.get<std::uint64_t>());
        case nlohmann::json::value_t::number_float:
            return truncated<std::int32_t>(value.get<double>());
        case nlohmann::json::value_t::boolean:
            return value.get<bool>() ? 1 : 0;
        case nlohmann::json::value_t::string:
            // Stricter than the number cases: the text "3000000000" throws, while the number
            // 3000000000 wraps to -1294967296.
            return std::stoi(value.get_ref<const std::string&>(), nullptr, 10);
        default:
            throw std::invalid_argument("not a number, a boolean or a decimal text");
    }
}

// Exact, case-sensitive match: "Valid" or an empty status is no success.
bool isSuccessStatus(const std::string& status) {
    return status == "valid" || status == "found" || status == "success" || status == "verified";
}

}  // namespace qk::detail
