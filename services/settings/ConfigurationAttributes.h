#pragma once

// Typed readers of single configuration JSON keys, shared by the configuration reader and its
// layout migrations.
//
//   std::int32_t level = readIntAttribute(root, "access_level", true, 0);
//   std::string locale = readStringAttribute(root, "lang_locale", false, true, "en_US");
//
// Each reader takes the JSON value that should hold the key (normally an object) and the key
// name. When that value is not a JSON object, the key counts as absent. A key present with the
// value null counts as present and fails the reader's type check. Every failure is a
// qk::JsonException whose message begins with the key name exactly as passed (the array-element
// message alone begins "All array "). The readers keep no state.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qk {

// Absent: `defaultValue`. A JSON boolean: its value. Anything else throws
// "<key> attribute must be boolean".
bool readBoolAttribute(const nlohmann::json& value, const std::string& key, bool defaultValue);

// Present: a JSON integer or a JSON string, converted by jsonValueToInt; any other type throws
// "<key> attribute must be an integer". Absent: "<key> attribute must be present" when
// required, else `defaultValue`. A malformed numeric text escapes as std::invalid_argument or
// std::out_of_range (see jsonValueToInt), not as qk::JsonException.
std::int32_t readIntAttribute(const nlohmann::json& value, const std::string& key, bool required,
                              std::int32_t defaultValue);
// The same with `required` false.
std::int32_t readIntAttribute(const nlohmann::json& value, const std::string& key, std::int32_t defaultValue);

// A JSON integer (signed or unsigned) keeps its low 32 bits, as a signed 32-bit value: no range
// check, so 4294967297 reads as 1. A JSON string is converted as std::stoi does (base 10,
// leading white space skipped, optional sign, stops at the first non-digit, so "45s" is 45);
// no leading digits throws std::invalid_argument("stoi"), a value outside the 32-bit range
// std::out_of_range("stoi"). Any other JSON type throws qk::JsonException.
std::int32_t jsonValueToInt(const nlohmann::json& value);

// Present: a JSON string, else "<key> attribute must be a string"; an empty one with
// `notEmpty` set throws "<key> attribute must not be empty". Absent: "<key> attribute must be
// present" when required, else `defaultValue` (returned as it is, whatever `notEmpty` says).
std::string readStringAttribute(const nlohmann::json& value, const std::string& key, bool required, bool notEmpty,
                                const std::string& defaultValue = {});

// Present: a JSON array, else "<key> attribute must be an array of strings"; its elements in
// order, the first non-string one throwing "All array <key> elements must be strings". Empty
// texts stay in the list. An empty list with `notEmpty` set throws
// "<key> array must not be an empty array". Absent: "<key> attribute must be present" when
// required, else an empty list.
std::vector<std::string> readStringArrayAttribute(const nlohmann::json& value, const std::string& key,
                                                  bool required, bool notEmpty);

}  // namespace qk
