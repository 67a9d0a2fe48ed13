#pragma once

// The group and organizational-unit MFA policies of the configuration, and the texts by which
// the configuration names a policy value.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qk {

// What membership in a listed group (or organizational unit) means for a login.
enum MfaPolicy : std::int32_t {
    BypassMfa = 0,   // members log in with the password alone, everybody else gives a second factor
    RequestMfa = 1,  // members give a second factor, everybody else logs in with the password alone
};

// "request_mfa" for RequestMfa; "bypass_mfa" for BypassMfa and for any other value.
std::string policyToString(MfaPolicy policy);

// "bypass_mfa" -> BypassMfa, "request_mfa" -> RequestMfa, compared exactly (case included).
// Any other text throws qk::JsonException "<text> unsupported group policy".
MfaPolicy policyFromString(const std::string& text);

// The group MFA policy ("user_groups" of "mfa_policies"): at least one group once read.
struct UserGroupsMfaPolicy {
    MfaPolicy policy = BypassMfa;
    std::vector<std::string> groups;

    bool operator==(const UserGroupsMfaPolicy&) const = default;
};

// The organizational-unit MFA policy: each entry a distinguished-name text.
struct UserOuMfaPolicy {
    MfaPolicy policy = BypassMfa;
    std::vector<std::string> organizational_units;

    bool operator==(const UserOuMfaPolicy&) const = default;
};

// Both policies, each only when configured. Members are destroyed in reverse order, so the
// organizational-unit policy goes before the group policy.
struct MfaPolicies {
    std::optional<UserGroupsMfaPolicy> user_groups;
    std::optional<UserOuMfaPolicy> user_organizational_units;

    bool operator==(const MfaPolicies&) const = default;
};

}  // namespace qk
