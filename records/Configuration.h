#pragma once

// The module's whole configuration in memory: a plain value record whose public fields are
// named after the configuration JSON keys. The JSON reader is the only producer of filled
// records; everybody else reads a copy (usually the one the process Environment holds).
//
// The default constructor gives the record's own defaults, which are NOT a valid configuration
// (conf_version 1, no servers, no locale): only the reader produces records fit for use.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/MfaPolicy.h"

namespace qk {

// Values of Configuration::access_level. 0 asks for a second factor at every login.
inline constexpr std::int32_t kLocalOnly = 1;   // second factor for local logins only
inline constexpr std::int32_t kRemoteOnly = 2;  // second factor for remote logins only
inline constexpr std::int32_t kGlobalOff = 3;   // never a second factor

// One identity-provider server.
//
// `secret` is the API secret (hexadecimal text) that signs every request. Because the record is
// copied freely, the secret's characters are overwritten with zeros whenever an Api lets go of
// them: on destruction, before an assignment replaces them, and in a moved-from object.
struct Api {
    std::string id;      // API (application) id
    std::string secret;  // API secret, hexadecimal text
    std::string host;    // base URL; its last path segment names the realm

    Api() = default;
    Api(std::string id, std::string secret, std::string host);
    Api(const Api& other) = default;
    Api(Api&& other) noexcept;
    Api& operator=(const Api& other);
    Api& operator=(Api&& other) noexcept;
    ~Api();

    bool operator==(const Api&) const = default;
};

// The fields, in declared order. Configuration adds only the special members that wipe
// `proxy_server`, which may carry proxy credentials as URL user information, the way Api wipes
// its secret.
struct ConfigurationFields {
    std::string version = "v1";        // identity-provider API version, "v1" or "v2"
    std::string platform = "linux";
    std::vector<Api> apis;             // servers in configured order, 1 to 5 once read
    std::int32_t access_level = 0;     // 0, kLocalOnly, kRemoteOnly or kGlobalOff
    bool adaptive_enabled = true;      // use the identity provider's adaptive decision
    bool store_seeds = true;           // keep OATH seeds for offline codes
    std::vector<std::string> user_bypass;  // user names that log in with the password alone
    bool allow_self_signed = false;    // accept a server certificate that does not verify
    std::string proxy_server;          // HTTP proxy URL; empty: no proxy
    std::string proxy_bypass;          // no-proxy list, one text
    std::int32_t conf_version = 1;     // layout of the configuration JSON; 11 once read
    std::string lang_locale;           // language of the message catalog
    std::int64_t bypass_interval = 0;  // recent-login bypass, seconds; 0 disables it (no key fills it)
    bool legacy_http_communication = false;
    std::string ssl_certificate_path;  // CA file or hashed directory; empty: system locations
    std::optional<std::int32_t> ssl_security_level;  // OpenSSL security level
    bool install_without_idp = false;  // installed without a first identity-provider connection
    std::int32_t grace_period = 0;     // days; 0: no grace period
    std::string custom_error_message;  // added after the error texts shown to the user
    bool follow_idp_redirect = false;  // follow the identity provider's redirect decisions
    bool suggest_first_login = false;
    std::int32_t request_timeout = 30;  // seconds, one identity-provider request
    std::int32_t ldap_timeout = 30;     // seconds, the account lookup of the login user
    std::optional<MfaPolicies> mfa_policies;
    std::int64_t login_attempt_timeout = 10;  // minutes

    bool operator==(const ConfigurationFields&) const = default;
};

struct Configuration : ConfigurationFields {
    Configuration() = default;
    Configuration(const Configuration& other) = default;
    Configuration(Configuration&& other) noexcept;
    Configuration& operator=(const Configuration& other);
    Configuration& operator=(Configuration&& other) noexcept;
    ~Configuration();

    bool operator==(const Configuration&) const = default;
};

}  // namespace qk
