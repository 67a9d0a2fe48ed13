/*
 * Turns configuration text into a validated record. The text is parsed strictly, the tree is
 * migrated to the current layout, and then the keys are read one after another with their type,
 * range and cross-field checks. The first violation throws, so a caller gets a complete record or
 * none. The order of the reads matters, because several checks use fields filled in earlier. The
 * parsed tree is wiped on the way out, and errors of the JSON library are rethrown as the
 * project's own type.
 */
#include "services/settings/ConfigurationReader.h"

#include <array>
#include <string_view>
#include <utility>

#include "core/error/ErrorCodes.h"
#include "core/error/Exception.h"
#include "core/util/Concat.h"
#include "core/util/JsonErrorText.h"
#include "records/ComputerDomain.h"
#include "records/GroupMfaPolicy.h"
#include "records/UserOuMfaPolicy.h"
#include "services/settings/ConfigurationAttributes.h"
#include "services/settings/ConfigurationMigrations.h"
#include "services/settings/JsonWipe.h"

namespace qk {
namespace {

constexpr const char* kRootNotObject = "Expecting an object as root on configuration";


// Brings the root up to the current layout, one migration step at a time.
void migrateToCurrentLayout(nlohmann::json& root) {
    // The layout is read again after each pass, and a pass raises it by one: an object at 9 takes
    // two passes, a legacy one eleven (the conversion and ten steps).
    for (std::int32_t layout = readIntAttribute(root, "conf_version", 0); layout != kCurrentConfigurationLayout;
         layout = readIntAttribute(root, "conf_version", 0)) {
        if (layout == 0) {
            nlohmann::json converted = convertLegacyConfigurationJson(root);
            // The assignment below releases the old tree, so its strings are wiped first. If the
            // conversion throws, `root` is untouched and the caller's guard wipes it. The new tree
            // lands in the same variable, so that guard covers it as well.
            wipeJsonStrings(root);
            root = std::move(converted);
        } else if (layout > 0 && layout < kCurrentConfigurationLayout) {
            migrateConfigurationJson(layout, root);
        } else {
            // Catches values such as -1 and 12. No step leads from them to the current layout, so
            // the loop could not end without this throw.
            throw Exception(ZT_ERRNO_BASE, "jsonDeserializeConfiguration",
                            concat("Invalid conf_version attribute '", layout,
                                   "'. Value must be a number between 0 and ", kCurrentConfigurationLayout),
                            exceptionLogLevel);
        }
    }
}

std::vector<Api> readApis(const nlohmann::json& root) {
    const auto it = root.find("apis");
    if (it == root.end() || !it->is_array()) throw JsonException("apis array attribute is expected");
    std::vector<Api> apis;
    for (const auto& element : *it) {
        if (!element.is_object()) throw JsonException("Expecting each Api element to be an object");
        std::string id = readStringAttribute(element, "id", true, true);
        std::string secret = readStringAttribute(element, "secret", true, true);
        std::string host = readStringAttribute(element, "host", true, true);
        apis.emplace_back(std::move(id), std::move(secret), std::move(host));
    }
    // Checked after the loop, so a malformed element is reported before a wrong count: six servers
    // with a bad third one give the error of the third.
    if (apis.empty() || apis.size() > 5) throw JsonException("apis must contain between 1 and 5 elements");
    return apis;
}

// The policy object `key` of "mfa_policies", or null when either is absent.
const nlohmann::json* findPolicyObject(const nlohmann::json& root, const std::string& key,
                                       bool refuseOnAzure) {
    if (!root.is_object()) return nullptr;
    const auto policies = root.find("mfa_policies");
    // An absent "mfa_policies" means that no policy is set, while one of the wrong type is an
    // error.
    if (policies == root.end()) return nullptr;
    if (!policies->is_object()) throw JsonException("Expecting 'mfa_policies' element to be an object");
    const auto policy = policies->find(key);
    if (policy == policies->end()) return nullptr;
    // Tested only once the key is known to be present, so a configuration without it does not ask
    // for the join type. It also comes before the type check, so the platform refusal wins over a
    // malformed value.
    if (refuseOnAzure && getDomainJoinType() == Azure) {
        throw JsonException(concat("The setting '", key, "' it's not supported for AzureAD's computers."));
    }
    if (!policy->is_object()) throw JsonException(concat("Expecting '", key, "' element to be an object"));
    // Points into `root`; use it only while the tree lives and is not modified.
    return &*policy;
}

}  // namespace

// No value means that the policy is not configured. Once the object exists, both "groups" and
// "policy" are mandatory and non-empty, and the groups are judged before the policy name is read.
std::optional<UserGroupsMfaPolicy> readGroupPolicies(const nlohmann::json& root) {
    const nlohmann::json* object = findPolicyObject(root, "user_groups", false);
    if (object == nullptr) return std::nullopt;
    UserGroupsMfaPolicy result;
    result.groups = readStringArrayAttribute(*object, "groups", true, true);
    if (!validateGroupBypassList(result.groups)) throw JsonException("user_groups unsupported group");
    result.policy = policyFromString(readStringAttribute(*object, "policy", true, true));
    return result;
}

std::optional<UserOuMfaPolicy> readOrganizationalUnits(const nlohmann::json& root) {
    // Passing true makes this setting an error on an Azure-joined computer, unlike the group
    // policy above.
    const nlohmann::json* object = findPolicyObject(root, "user_organizational_units", true);
    if (object == nullptr) return std::nullopt;
    UserOuMfaPolicy result;
    result.organizational_units = readStringArrayAttribute(*object, "organizational_units", true, true);
    if (!user_ou_mfa_policy::validateUserOrganizationalUnits(result.organizational_units)) {
        throw JsonException(
            "user_organizational_units invalid format: Unable to parse User Organizational Unit from configuration");
    }
    result.policy = policyFromString(readStringAttribute(*object, "policy", true, true));
    return result;
}

Configuration jsonDeserializeConfiguration(const std::string& text) {
    // Filled step by step inside the try block; when a check throws, the half-filled record is
    // dropped with the stack frame.
    Configuration configuration;
    try {
        // Strict: no comments; a text that is not exactly one JSON value throws.
        nlohmann::json root = nlohmann::json::parse(text, nullptr, true, false);
        // The tree holds the API secrets and the proxy URL until it goes, on every way out.
        const JsonWipeGuard wipeRoot(root);
        if (!root.is_object()) throw JsonException(kRootNotObject);
        // Has to run before the reads below, which expect the key names and structure of the
        // current layout.
        migrateToCurrentLayout(root);

        configuration.conf_version = readIntAttribute(root, "conf_version", true, 0);

        configuration.version = readStringAttribute(root, "version", true, true);
        // The comparison is exact, so "V1" or "1" is refused.
        if (configuration.version != "v1" && configuration.version != "v2") {
            throw JsonException("Version specified in version attribute is not supported");
        }
        configuration.platform = readStringAttribute(root, "platform", true, true);
        if (configuration.platform != "linux") throw JsonException("platform attribute must be \"linux\"");

        configuration.apis = readApis(root);
        configuration.access_level = readIntAttribute(root, "access_level", true, 0);

        // These defaults still matter after migration: an object already at the current layout
        // runs no step and may leave optional keys out.
        configuration.allow_self_signed = readBoolAttribute(root, "allow_self_signed", false);
        configuration.adaptive_enabled = readBoolAttribute(root, "adaptive_enabled", true);
        configuration.store_seeds = readBoolAttribute(root, "store_seeds", true);
        configuration.proxy_server = readStringAttribute(root, "proxy_server", false, false);
        configuration.proxy_bypass = readStringAttribute(root, "proxy_bypass", false, false);
        // Absent gives "en_US", but a key present with an empty text is an error, because the
        // non-empty rule applies only to present values.
        configuration.lang_locale = readStringAttribute(root, "lang_locale", false, true, "en_US");
        configuration.user_bypass = readStringArrayAttribute(root, "user_bypass", false, false);
        configuration.legacy_http_communication = readBoolAttribute(root, "legacy_http_communication", false);
        configuration.ssl_certificate_path = readStringAttribute(root, "ssl_certificate_path", false, false);
        // The presence test keeps the field's initial value when the key is absent, so no number
        // here has to stand for "not set".
        if (root.contains("ssl_security_level")) {
            configuration.ssl_security_level = readIntAttribute(root, "ssl_security_level", true, 0);
        }

        configuration.grace_period = readIntAttribute(root, "grace_period", 0);
        // Zero is accepted and is also the default.
        if (configuration.grace_period < 0) throw JsonException("grace_period attribute must be positive");

        configuration.install_without_idp = readBoolAttribute(root, "install_without_idp", false);
        // Needs grace_period and access_level, so both must be read before this point. Either a
        // grace period of at least 1 or an access level above kRemoteOnly satisfies it; with
        // grace_period 0 and access_level equal to kRemoteOnly it throws.
        if (configuration.install_without_idp && configuration.grace_period <= 0 &&
            configuration.access_level <= kRemoteOnly) {
            throw JsonException(
                "A valid 'grace_period' or 'access_level' attribute must be configured to use the attribute "
                "install_without_idp");
        }

        configuration.custom_error_message = readStringAttribute(root, "custom_error_message", false, false);

        configuration.follow_idp_redirect = readBoolAttribute(root, "follow_idp_redirect", false);
        // Since adaptive_enabled defaults to true, setting follow_idp_redirect alone passes; the
        // conflict arises only when adaptive_enabled is false.
        if (configuration.follow_idp_redirect && !configuration.adaptive_enabled) {
            throw JsonException("adaptive_enabled can not be disabled if follow_idp_redirect is enabled");
        }

        configuration.suggest_first_login = readBoolAttribute(root, "suggest_first_login", false);
        // The related fields are examined only when the option is on; it then needs
        // adaptive_enabled and store_seeds both true and an access level no higher than
        // kRemoteOnly.
        if (configuration.suggest_first_login) {
            if (!configuration.adaptive_enabled || !configuration.store_seeds) {
                throw JsonException(
                    "suggest_first_login can not be enabled if adaptive_enabled or store_seeds are disabled");
            }
            if (configuration.access_level > kRemoteOnly) {
                throw JsonException("suggest_first_login can not be enabled if access_level is above 2");
            }
        }

        configuration.request_timeout = readIntAttribute(root, "request_timeout", 30);
        // Both ends are allowed: 1 and 100 pass, 0 and 101 throw. The two timeouts further down
        // follow the same pattern with their own limits.
        if (configuration.request_timeout < 1 || configuration.request_timeout > 100) {
            throw JsonException("request_timeout attribute must be a number in between 1 and 100 seconds.");
        }
        configuration.ldap_timeout = readIntAttribute(root, "ldap_timeout", 30);
        if (configuration.ldap_timeout < 1 || configuration.ldap_timeout > 300) {
            throw JsonException("ldap_timeout attribute must be a number in between 1 and 300 seconds.");
        }

        if (std::optional<UserGroupsMfaPolicy> groups = readGroupPolicies(root)) {
            // The outer optional is engaged only when a group policy exists, so an empty
            // mfa_policies means that none was configured. It has to be created before its member
            // can be assigned.
            configuration.mfa_policies.emplace();
            configuration.mfa_policies->user_groups = std::move(groups);
        }

        configuration.login_attempt_timeout = readIntAttribute(root, "login_attempt_timeout", 10);
        if (configuration.login_attempt_timeout < 10 || configuration.login_attempt_timeout > 120) {
            throw JsonException("login_attempt_timeout attribute must be a number in between 10 and 120 minutes.");
        }
    } catch (const nlohmann::json::exception& e) {
        // The library's parse messages can quote the text they stopped at, and this text may hold
        // secrets, so the message goes through jsonErrorWithoutInput first. Only the library's
        // exceptions are translated; a std::out_of_range from numeric text, for example, leaves
        // unchanged.
        throw JsonException(jsonErrorWithoutInput(e.what()));
    }
    return configuration;
}

}  // namespace qk
