/*
 * Typed access to one key of a configuration JSON object. The readers look the key up through one
 * helper, decide there what absence means (an error or the default), check the JSON type and only
 * then convert the value. Integers share a single conversion that accepts both JSON numbers and
 * numeric text. Nothing is kept between calls, so the readers can be used in any order.
 */
#include "services/settings/ConfigurationAttributes.h"

#include "core/error/Exception.h"

namespace qk {
namespace {

// The key's value, or null when `value` is not an object or has no such key.
const nlohmann::json* findAttribute(const nlohmann::json& value, const std::string& key) {
    // A non-object behaves like an object without the key: a required read reports the key as
    // missing, an optional one falls back to its default.
    if (!value.is_object()) return nullptr;
    const auto it = value.find(key);
    // The pointer leads into the caller's tree, so it is valid only while that tree stays alive
    // and unchanged.
    return it == value.end() ? nullptr : &*it;
}

[[noreturn]] void throwMissing(const std::string& key) { throw JsonException(key + " attribute must be present"); }

}  // namespace

bool readBoolAttribute(const nlohmann::json& value, const std::string& key, bool defaultValue) {
    const nlohmann::json* attribute = findAttribute(value, key);
    if (attribute == nullptr) return defaultValue;
    // There is no coercion: 0, 1 and "true" are all refused.
    if (!attribute->is_boolean()) throw JsonException(key + " attribute must be boolean");
    return attribute->get<bool>();
}

std::int32_t readIntAttribute(const nlohmann::json& value, const std::string& key, bool required,
                              std::int32_t defaultValue) {
    const nlohmann::json* attribute = findAttribute(value, key);
    if (attribute == nullptr) {
        // With `required` set the default is never looked at, which is why callers can pass any
        // filler such as 0.
        if (required) throwMissing(key);
        return defaultValue;
    }
    // is_number_integer covers both the signed and the unsigned integer kinds; floating-point
    // numbers are refused even when they hold a whole value (11.0).
    if (!attribute->is_number_integer() && !attribute->is_string()) {
        throw JsonException(key + " attribute must be an integer");
    }
    return jsonValueToInt(*attribute);
}

std::int32_t readIntAttribute(const nlohmann::json& value, const std::string& key, std::int32_t defaultValue) {
    return readIntAttribute(value, key, false, defaultValue);
}

std::int32_t jsonValueToInt(const nlohmann::json& value) {
    // Integers keep their low 32 bits (the conversion of an unsigned value to a signed type is
    // modular since C++20), so a large number is narrowed, not refused.
    if (value.is_number_unsigned()) {
        // The first cast drops the high 32 bits, the second reads the rest as signed: 3000000000
        // becomes -1294967296. This branch comes first because is_number_integer is also true for
        // unsigned values.
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(value.get<std::uint64_t>()));
    }
    if (value.is_number_integer()) {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(value.get<std::int64_t>()));
    }
    if (value.is_string()) return std::stoi(value.get_ref<const std::string&>());
    throw JsonException("JSON value is not an integer");
}

std::string readStringAttribute(const nlohmann::json& value, const std::string& key, bool required, bool notEmpty,
                                const std::string& defaultValue) {
    const nlohmann::json* attribute = findAttribute(value, key);
    if (attribute == nullptr) {
        if (required) throwMissing(key);
        return defaultValue;
    }
    if (!attribute->is_string()) throw JsonException(key + " attribute must be a string");
    const auto& text = attribute->get_ref<const std::string&>();
    // Only a text of length zero is refused; a single space passes.
    if (notEmpty && text.empty()) throw JsonException(key + " attribute must not be empty");
    return text;
}

std::vector<std::string> readStringArrayAttribute(const nlohmann::json& value, const std::string& key,
                                                  bool required, bool notEmpty) {
    std::vector<std::string> result;
    const nlohmann::json* attribute = findAttribute(value, key);
    if (attribute == nullptr) {
        if (required) throwMissing(key);
        return result;
    }
    if (!attribute->is_array()) throw JsonException(key + " attribute must be an array of strings");
    result.reserve(attribute->size());
    for (const auto& element : *attribute) {
        if (!element.is_string()) throw JsonException("All array " + key + " elements must be strings");
        result.push_back(element.get<std::string>());
    }
    // The test counts elements, not characters: [] is refused, while [""] passes.
    if (notEmpty && result.empty()) throw JsonException(key + " array must not be an empty array");
    return result;
}

}  // namespace qk
