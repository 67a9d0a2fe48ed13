/*
 * Raises a parsed configuration from an older layout to the current one, a layout at a time. A
 * legacy object is rebuilt from scratch as layout 1; later layouts are edited in place by small
 * steps that share one frame for the version check and the version bump. A table maps a layout
 * number to its step, and the caller repeats until the current layout is reached. Trees that hold
 * server secrets are guarded so that a failure part-way wipes what was already copied.
 */
#include "services/settings/ConfigurationMigrations.h"

#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/error/Exception.h"
#include "services/settings/ConfigurationAttributes.h"
#include "services/settings/JsonWipe.h"

namespace qk {

namespace {

using nlohmann::json;

const char* const kNotAnObject = "Expecting an object as root on configuration";

void requireObject(const json& root) {
    if (!root.is_object()) throw JsonException(kNotAnObject);
}

// The common frame of steps 1 to 10: the keys of layout `target` are set only when the object
// is still below it. The keys are set after "conf_version" has been raised.
template <class SetKeys>
void step(json& root, std::int32_t target, SetKeys setKeys) {
    // Must precede the version read, which takes a non-object for layout 0; a null root would then
    // silently turn into an object at the assignment below.
    requireObject(root);
    // With target 5, an object at 4 or lower goes on, while one at 5 or 7 is left alone.
    if (readIntAttribute(root, "conf_version", 0) >= target) return;
    // If setKeys throws, the object already carries the new number, and a second run would skip
    // the step. Discard an object whose step failed.
    root["conf_version"] = target;
    setKeys(root);
}

void noKeys(json&) {}

json stringArray(const std::vector<std::string>& texts) {
    // Starting from an explicit array makes an empty list come out as [] and not as null.
    json array = json::array();
    for (const std::string& text : texts) array.push_back(text);
    return array;
}

// The server list of a legacy object: its "apis" array, or the three single-server keys.
json legacyServers(const json& legacy) {
    const auto found = legacy.find("apis");
    // An "apis" array takes precedence over the single-server keys, even when those are present
    // too. An "apis" value of another type is passed over and the single keys decide.
    if (found != legacy.end() && found->is_array()) {
        // The secrets read so far are wiped when a later element fails.
        json apis = json::array();
        JsonWipeGuard wipeApis(apis);
        for (const json& element : *found) {
            if (!element.is_object()) throw JsonException("Expecting each Api element to be an object");
            json api = json::object();
            const JsonWipeGuard wipeApi(api);
            api["id"] = readStringAttribute(element, "id", true, true, "");
            api["secret"] = readStringAttribute(element, "secret", true, true, "");
            api["host"] = readStringAttribute(element, "host", true, true, "");
            // The move leaves `api` null, so its guard finds no secret to wipe at the end of the
            // pass.
            apis.push_back(std::move(api));
        }
        if (apis.empty() || apis.size() > 5) throw JsonException("apis must contain between 1 and 5 elements");
        // Dismiss only after the count check, and before returning: the guard would otherwise wipe
        // the very servers being handed back.
        wipeApis.dismiss();
        return apis;
    }

    // The sum separates three cases: 3 is a complete server, 1 or 2 an incomplete one with its own
    // message, and 0 means that no server was given at all.
    const int singleKeys = static_cast<int>(legacy.contains("api_id")) +
                           static_cast<int>(legacy.contains("api_secret")) +
                           static_cast<int>(legacy.contains("host"));
    if (singleKeys == 3) {
        json api = json::object();
        const JsonWipeGuard wipeApi(api);  // moved out below; wiped only on a failure
        api["id"] = readStringAttribute(legacy, "api_id", true, true, "");
        api["secret"] = readStringAttribute(legacy, "api_secret", true, true, "");
        api["host"] = readStringAttribute(legacy, "host", true, true, "");
        return json::array({std::move(api)});
    }
    if (singleKeys > 0) throw JsonException("All api_id, api_secret and host attributes are expected");
    throw JsonException("apis array attribute is expected");
}

}  // namespace

json convertLegacyConfigurationJson(const json& legacy) {
    requireObject(legacy);
    json converted = json::object();
    // The converted servers are wiped when a later key fails.
    JsonWipeGuard wipeConverted(converted);
    converted["conf_version"] = 1;
    converted["version"] = readStringAttribute(legacy, "version", true, true, "");
    converted["platform"] = readStringAttribute(legacy, "platform", true, true, "");
    converted["apis"] = legacyServers(legacy);
    converted["access_level"] = readIntAttribute(legacy, "access_level", true, 0);
    // Carried over unchanged, or as [] when absent; the step from layout 8 to 9 later derives
    // "mfa_policies" from it.
    converted["group_bypass"] = stringArray(readStringArrayAttribute(legacy, "group_bypass", false, false));
    converted["allow_self_signed"] = readBoolAttribute(legacy, "allow_self_signed", false);
    converted["proxy_server"] = readStringAttribute(legacy, "proxy_server", false, false, "");
    converted["proxy_bypass"] = readStringAttribute(legacy, "proxy_bypass", false, false, "");
    // Stays last, since each read above can throw while `converted` already holds secrets.
    wipeConverted.dismiss();
    return converted;
}

void migrateConfigurationJson1(json& root) {
    step(root, 2, [](json& r) {
        r["adaptive_enabled"] = true;
        r["store_seeds"] = true;
        r["custom_error_message"] = "";
    });
}

void migrateConfigurationJson2(json& root) {
    step(root, 3, [](json& r) { r["lang_locale"] = "en_US"; });
}

void migrateConfigurationJson3(json& root) { step(root, 4, noKeys); }

void migrateConfigurationJson4(json& root) {
    step(root, 5, [](json& r) {
        // With these flags false, the reader's cross-checks on them pass whatever access level the
        // old object had.
        r["install_without_idp"] = false;
        r["grace_period"] = 0;
        r["follow_idp_redirect"] = false;
    });
}

void migrateConfigurationJson5(json& root) {
    step(root, 6, [](json& r) {
        r["suggest_first_login"] = false;
        // New fixed values must lie within the reader's limits, or a migrated configuration would
        // be refused; here 30 lies within 1 to 100.
        r["request_timeout"] = 30;
    });
}

void migrateConfigurationJson6(json& root) {
    step(root, 7, [](json& r) {
        r["ldap_timeout"] = 30;
        r["user_bypass"] = json::array();
    });
}

void migrateConfigurationJson7(json& root) { step(root, 8, noKeys); }

void migrateConfigurationJson8(json& root) {
    step(root, 9, [](json& r) {
        json groupPolicy = readGroupBypass(r);
        // For example, "group_bypass" of ["admins", ""] gives "user_groups" with groups ["admins"]
        // and policy "bypass_mfa". A null result adds no key, so the reader sees no group policy.
        if (!groupPolicy.is_null()) r["mfa_policies"] = json{{"user_groups", std::move(groupPolicy)}};
    });
}

void migrateConfigurationJson9(json& root) { step(root, 10, noKeys); }

void migrateConfigurationJson10(json& root) {
    step(root, 11, [](json& r) { r["login_attempt_timeout"] = 10; });
}

void migrateConfigurationJson(std::int32_t layout, json& root) {
    using Step = void (*)(json&);
    static constexpr Step kSteps[] = {
        migrateConfigurationJson1, migrateConfigurationJson2, migrateConfigurationJson3,
        migrateConfigurationJson4, migrateConfigurationJson5, migrateConfigurationJson6,
        migrateConfigurationJson7, migrateConfigurationJson8, migrateConfigurationJson9,
        migrateConfigurationJson10,
    };
    // Raising the current layout without adding a step here stops the build: ten steps lead from
    // layout 1 to 11.
    static_assert(std::size(kSteps) == kCurrentConfigurationLayout - 1);
    if (layout < 1 || layout >= kCurrentConfigurationLayout) {
        throw std::out_of_range("no configuration migration step starts at layout " + std::to_string(layout));
    }
    // Layout 8 picks index 7, migrateConfigurationJson8. Pass the object's own "conf_version": a
    // lower number makes the step do nothing, and a higher one would skip the keys of the layouts
    // in between.
    kSteps[layout - 1](root);
}

json readGroupBypass(const json& root) {
    if (root.is_object()) {
        const auto policies = root.find("mfa_policies");
        // Presence alone decides; the content of "user_groups" is left for the reader to judge.
        if (policies != root.end() && policies->is_object() && policies->contains("user_groups")) return nullptr;
    }

    std::vector<std::string> groups;
    for (std::string& group : readStringArrayAttribute(root, "group_bypass", false, false)) {
        if (!group.empty()) groups.push_back(std::move(group));
    }
    // A policy with an empty group list would be refused by readGroupPolicies, so a list such as
    // [""] must yield no policy at all.
    if (groups.empty()) return nullptr;
    return json{{"policy", "bypass_mfa"}, {"groups", stringArray(groups)}};
}

}  // namespace qk
