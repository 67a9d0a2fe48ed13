#pragma once

// Bringing a configuration JSON object of an older layout up to the current one.
//
// The layout of a configuration is its "conf_version" key: 0 (the legacy layout, which has no
// such key) to 11. Each step works on the parsed JSON value, never on the record: it sets the
// keys of the next layout to fixed values, replacing what they held, and raises "conf_version"
// by one. The reader runs them in a loop until the object is at layout 11:
//
//     v = readIntAttribute(root, "conf_version", 0);
//     while (v != kCurrentConfigurationLayout) {
//         if (v == 0) root = convertLegacyConfigurationJson(root);
//         else if (v >= 1 && v < kCurrentConfigurationLayout) migrateConfigurationJson(v, root);
//         else fail;
//         v = readIntAttribute(root, "conf_version", 0);
//     }
//
// Every failure is a qk::JsonException (or one of the attribute readers' conversion errors);
// the object is left as far as the failing step got.

#include <cstdint>

#include <nlohmann/json.hpp>

namespace qk {

// The layout that the reader reads and the writer writes.
inline constexpr std::int32_t kCurrentConfigurationLayout = 11;

// Layout 0 -> a new object of layout 1. Only "version", "platform", the server list (an "apis"
// array, or the single-server keys "api_id", "api_secret" and "host"), "access_level",
// "group_bypass", "allow_self_signed", "proxy_server" and "proxy_bypass" are carried over;
// every other key of the old object is dropped.
nlohmann::json convertLegacyConfigurationJson(const nlohmann::json& legacy);

// Step n takes an object of layout n to layout n + 1, in place. A step runs only when the
// object's "conf_version" (absent counts as 0) is below n + 1; otherwise it changes nothing.
// The root must be a JSON object.
void migrateConfigurationJson1(nlohmann::json& root);   // adaptive_enabled, store_seeds, custom_error_message
void migrateConfigurationJson2(nlohmann::json& root);   // lang_locale
void migrateConfigurationJson3(nlohmann::json& root);   // layout number only
void migrateConfigurationJson4(nlohmann::json& root);   // install_without_idp, grace_period, follow_idp_redirect
void migrateConfigurationJson5(nlohmann::json& root);   // suggest_first_login, request_timeout
void migrateConfigurationJson6(nlohmann::json& root);   // ldap_timeout, user_bypass
void migrateConfigurationJson7(nlohmann::json& root);   // layout number only
void migrateConfigurationJson8(nlohmann::json& root);   // mfa_policies from group_bypass
void migrateConfigurationJson9(nlohmann::json& root);   // layout number only
void migrateConfigurationJson10(nlohmann::json& root);  // login_attempt_timeout

// Runs the step that starts at `layout` (1 to 10) on the object. Any other layout throws
// std::out_of_range: layout 0 needs convertLegacyConfigurationJson, whose result replaces the
// object, and anything else is not a layout that can be migrated.
void migrateConfigurationJson(std::int32_t layout, nlohmann::json& root);

// The group policy that the legacy key "group_bypass" stands for: null when the object already
// holds "mfa_policies" with "user_groups", or when "group_bypass" names no group (empty texts
// are dropped); otherwise {"groups": [...], "policy": "bypass_mfa"}.
nlohmann::json readGroupBypass(const nlohmann::json& root);

}  // namespace qk
