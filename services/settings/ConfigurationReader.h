#pragma once

// Configuration JSON text -> qk::Configuration: the system's only validation of a
// configuration. The setup helper runs it on the administrator's file before anything is
// stored, and the configuration store runs it on every text it saves or hands out, so the PAM
// module never sees a configuration that this reader refuses.
//
//   qk::Configuration configuration = qk::jsonDeserializeConfiguration(text);
//
// The text is parsed strictly (one JSON value, no comments). An object of an older layout (a
// "conf_version" below 11, or none) is first brought up to layout 11 by the migration steps;
// then every key is read in a fixed order and the cross-field rules are checked. The first
// failure ends the read. Keys the reader does not know are ignored.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "records/Configuration.h"
#include "records/MfaPolicy.h"

namespace qk {

// Throws:
// - qk::JsonException (1175) for every rule of the layout, and for any error of the JSON
//   library during the read, with the library's own text minus the input it quotes (a parse
//   error's "last read" excerpt can be part of an API secret);
// - qk::Exception (1024, "jsonDeserializeConfiguration") for a "conf_version" outside 0..11;
// - std::invalid_argument / std::out_of_range ("stoi") for an integer given as a string that
//   has no leading decimal digits or lies outside the 32-bit range.
// The record returned always has conf_version 11, 1 to 5 servers, a non-empty lang_locale, the
// time-outs in range, bypass_interval 0 and no organizational-unit policy.
Configuration jsonDeserializeConfiguration(const std::string& text);

// The group policy of "mfa_policies"/"user_groups" of the root object; absent when either key
// is missing. Throws qk::JsonException when either is not an object, for an empty or
// non-string "groups" list, for AzureAD group names ("user_groups unsupported group") and for
// a "policy" other than "bypass_mfa" or "request_mfa".
std::optional<UserGroupsMfaPolicy> readGroupPolicies(const nlohmann::json& root);

// The organizational-unit policy of "mfa_policies"/"user_organizational_units", read the same
// way (list key "organizational_units", each entry a distinguished name in the strict form).
// Refused outright on a computer joined to AzureAD only. jsonDeserializeConfiguration does not
// call it: no configuration key enables this policy.
std::optional<UserOuMfaPolicy> readOrganizationalUnits(const nlohmann::json& root);

}  // namespace qk
