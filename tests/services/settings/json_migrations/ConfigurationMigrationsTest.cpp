#include "services/settings/ConfigurationMigrations.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error/Exception.h"

namespace qk {
namespace {

using nlohmann::json;

// The JSON exceptions carry their component in front of the text.
std::string jsonMessage(const std::string& text) { return "JSON Validation: " + text; }

// Runs `action` and gives the message of the qk::JsonException it throws ("" when none).
std::string jsonFailure(const std::function<void()>& action) {
    try {
        action();
    } catch (const JsonException& e) {
        EXPECT_EQ(e.code(), 1175);
        return e.what();
    }
    ADD_FAILURE() << "no qk::JsonException";
    return "";
}

// Brings an object of any layout up to the current one, the way the reader does.
json upgraded(json root) {
    for (int guard = 0; guard < 20; ++guard) {
        const json& version = root.is_object() && root.contains("conf_version") ? root["conf_version"] : json(0);
        const int layout = version.is_string() ? std::stoi(version.get<std::string>()) : version.get<int>();
        if (layout == kCurrentConfigurationLayout) return root;
        if (layout == 0) {
            root = convertLegacyConfigurationJson(root);
        } else {
            migrateConfigurationJson(layout, root);
        }
    }
    ADD_FAILURE() << "the migration loop does not end";
    return root;
}

const json kServer = {{"id", "app-1"}, {"secret", "00112233445566778899aabbccddeeff"},
                      {"host", "https://idp1.example.test/realm"}};

json legacySingleServer() {
    return {{"version", "v1"},
            {"platform", "linux"},
            {"api_id", "legacy-app"},
            {"api_secret", "0a1b2c3d4e5f60718293a4b5c6d7e8f9"},
            {"host", "https://idp.example.test/legacy"},
            {"access_level", 1}};
}

// ---- legacy conversion ----

TEST(LegacyConfiguration, SingleServerKeysBecomeOneServerEntry) {
    json legacy = legacySingleServer();
    legacy["lang_locale"] = "de_DE";  // not a legacy key: dropped
    legacy["allow_self_signed"] = true;
    legacy["proxy_server"] = "http://proxy.example.test:3128";

    const json expected = {
        {"conf_version", 1},
        {"version", "v1"},
        {"platform", "linux"},
        {"apis", json::array({{{"id", "legacy-app"},
                               {"secret", "0a1b2c3d4e5f60718293a4b5c6d7e8f9"},
                               {"host", "https://idp.example.test/legacy"}}})},
        {"access_level", 1},
        {"group_bypass", json::array()},
        {"allow_self_signed", true},
        {"proxy_server", "http://proxy.example.test:3128"},
        {"proxy_bypass", ""},
    };
    EXPECT_EQ(convertLegacyConfigurationJson(legacy), expected);
}

TEST(LegacyConfiguration, ServerArrayIsCopiedWithTheThreeKeysOnly) {
    json extra = kServer;
    extra["comment"] = "dropped";
    const json legacy = {{"version", "v2"},      {"platform", "linux"},
                         {"apis", {extra, kServer}}, {"access_level", "3"},
                         {"group_bypass", {"", "wheel"}}};

    const json converted = convertLegacyConfigurationJson(legacy);
    EXPECT_EQ(converted["apis"], json::array({kServer, kServer}));
    EXPECT_EQ(converted["access_level"], 3);
    EXPECT_EQ(converted["group_bypass"], json::array({"", "wheel"}));  // empty texts stay until layout 9
    EXPECT_EQ(converted["allow_self_signed"], false);
}

// The single-server keys win over an "apis" value that is not an array.
TEST(LegacyConfiguration, ServerKeysAreUsedWhenApisIsNoArray) {
    json legacy = legacySingleServer();
    legacy["apis"] = {{"id", "x"}};
    EXPECT_EQ(convertLegacyConfigurationJson(legacy)["apis"][0]["id"], "legacy-app");
}

TEST(LegacyConfiguration, Failures) {
    const auto without = [](std::initializer_list<const char*> keys) {
        json legacy = legacySingleServer();
        for (const char* key : keys) legacy.erase(key);
        return legacy;
    };
    const auto with = [](const char* key, json value) {
        json legacy = legacySingleServer();
        legacy[key] = std::move(value);
        return legacy;
    };
    const auto servers = [](json apis) {
        json legacy = legacySingleServer();
        legacy.erase("api_id");
        legacy.erase("api_secret");
        legacy.erase("host");
        legacy["apis"] = std::move(apis);
        return legacy;
    };
    json emptySecret = kServer;
    emptySecret["secret"] = "";

    const struct {
        const char* name;
        json legacy;
        const char* message;
    } cases[] = {
        {"empty object", json::object(), "version attribute must be present"},
        {"array root", json::array({1}), "Expecting an object as root on configuration"},
        {"no platform", without({"platform"}), "platform attribute must be present"},
        {"empty version", with("version", ""), "version attribute must not be empty"},
        {"no secret", without({"api_secret"}), "All api_id, api_secret and host attributes are expected"},
        {"only host", without({"api_id", "api_secret"}), "All api_id, api_secret and host attributes are expected"},
        {"no server", without({"api_id", "api_secret", "host"}), "apis array attribute is expected"},
        {"empty api_id", with("api_id", ""), "api_id attribute must not be empty"},
        {"element not object", servers({kServer, "app-2"}), "Expecting each Api element to be an object"},
        {"element empty secret", servers({emptySecret}), "secret attribute must not be empty"},
        {"no servers", servers(json::array()), "apis must contain between 1 and 5 elements"},
        {"six servers", servers({kServer, kServer, kServer, kServer, kServer, kServer}),
         "apis must contain between 1 and 5 elements"},
        {"no access level", without({"access_level"}), "access_level attribute must be present"},
        {"bad group_bypass", with("group_bypass", "wheel"), "group_bypass attribute must be an array of strings"},
        {"bad allow_self_signed", with("allow_self_signed", 1), "allow_self_signed attribute must be boolean"},
        {"bad proxy_bypass", with("proxy_bypass", json()), "proxy_bypass attribute must be a string"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(jsonFailure([&] { (void)convertLegacyConfigurationJson(test.legacy); }),
                  jsonMessage(test.message));
    }
    EXPECT_NO_THROW((void)convertLegacyConfigurationJson(servers({kServer, kServer, kServer, kServer, kServer})));
}

// ---- steps 1 to 10 ----

// What each step sets, checked on an object of the step's own layout whose keys hold other
// values: they must all be replaced, and nothing else may change.
TEST(ConfigurationMigrationSteps, EachStepSetsItsKeysAndLayout) {
    const struct {
        int layout;
        json keys;
    } steps[] = {
        {1, {{"adaptive_enabled", true}, {"store_seeds", true}, {"custom_error_message", ""}}},
        {2, {{"lang_locale", "en_US"}}},
        {3, json::object()},
        {4, {{"install_without_idp", false}, {"grace_period", 0}, {"follow_idp_redirect", false}}},
        {5, {{"suggest_first_login", false}, {"request_timeout", 30}}},
        {6, {{"ldap_timeout", 30}, {"user_bypass", json::array()}}},
        {7, json::object()},
        {8, json::object()},  // no group_bypass: no mfa_policies
        {9, json::object()},
        {10, {{"login_attempt_timeout", 10}}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE("step " + std::to_string(step.layout));
        json before = {{"conf_version", step.layout}, {"version", "v2"}, {"unrelated", {1, 2}}};
        for (const auto& [key, value] : step.keys.items()) before[key] = "old value";

        json expected = before;
        expected["conf_version"] = step.layout + 1;
        for (const auto& [key, value] : step.keys.items()) expected[key] = value;

        json object = before;
        migrateConfigurationJson(step.layout, object);
        EXPECT_EQ(object, expected);
        // The values have the JSON types of the layout, not just equal-looking ones.
        for (const auto& [key, value] : step.keys.items()) EXPECT_EQ(object[key].type(), value.type()) << key;

        // At or above the target layout, the step changes nothing.
        for (const json& later : {json(step.layout + 1), json(11), json(std::to_string(step.layout + 1))}) {
            json current = before;
            current["conf_version"] = later;
            const json unchanged = current;
            migrateConfigurationJson(step.layout, current);
            EXPECT_EQ(current, unchanged);
        }
    }
}

// A step only looks at whether the object is below its target, so an object without
// "conf_version" counts as layout 0 and takes the step's keys.
TEST(ConfigurationMigrationSteps, MissingLayoutCountsAsZero) {
    json object = {{"request_timeout", 60}};
    migrateConfigurationJson5(object);
    EXPECT_EQ(object, json({{"conf_version", 6}, {"suggest_first_login", false}, {"request_timeout", 30}}));
}

TEST(ConfigurationMigrationSteps, NamedStepsAreTheNumberedOnes) {
    const std::vector<void (*)(json&)> named = {
        migrateConfigurationJson1, migrateConfigurationJson2, migrateConfigurationJson3,
        migrateConfigurationJson4, migrateConfigurationJson5, migrateConfigurationJson6,
        migrateConfigurationJson7, migrateConfigurationJson8, migrateConfigurationJson9,
        migrateConfigurationJson10,
    };
    for (int layout = 1; layout <= 10; ++layout) {
        json byName = {{"conf_version", layout}, {"group_bypass", {"g"}}};
        json byNumber = byName;
        named[layout - 1](byName);
        migrateConfigurationJson(layout, byNumber);
        EXPECT_EQ(byName, byNumber) << layout;
        EXPECT_EQ(byName["conf_version"], layout + 1);
    }
}

TEST(ConfigurationMigrationSteps, NoStepOutsideOneToTen) {
    for (const int layout : {-1, 0, 11, 12}) {
        json object = {{"conf_version", layout}};
        EXPECT_THROW(migrateConfigurationJson(layout, object), std::out_of_range) << layout;
        EXPECT_EQ(object, json({{"conf_version", layout}}));
    }
}

TEST(ConfigurationMigrationSteps, RootMustBeAnObject) {
    for (int layout = 1; layout <= 10; ++layout) {
        for (json root : {json::array(), json(5), json(), json("text")}) {
            EXPECT_EQ(jsonFailure([&] { migrateConfigurationJson(layout, root); }),
                      jsonMessage("Expecting an object as root on configuration"))
                << layout;
        }
    }
}

TEST(ConfigurationMigrationSteps, UnreadableLayoutFails) {
    json floating = {{"conf_version", 3.0}};
    EXPECT_EQ(jsonFailure([&] { migrateConfigurationJson3(floating); }),
              jsonMessage("conf_version attribute must be an integer"));
    json noDigits = {{"conf_version", "three"}};
    EXPECT_THROW(migrateConfigurationJson3(noDigits), std::invalid_argument);
}

// ---- step 8 and the legacy group list ----

TEST(ConfigurationMigrationSteps, GroupBypassBecomesTheGroupPolicy) {
    const json groupPolicy = {{"policy", "bypass_mfa"}, {"groups", {"admins"}}};
    const json ouOnly = {{"user_organizational_units", {{"policy", "request_mfa"}, {"organizational_units", {"OU=A,DC=x"}}}}};
    const json existing = {{"user_groups", {{"policy", "request_mfa"}, {"groups", {"staff"}}}}};

    const struct {
        const char* name;
        json groupBypass;    // null: absent
        json mfaPolicies;    // null: absent
        json expected;       // "mfa_policies" afterwards, null: absent
    } cases[] = {
        {"one name among empty texts", {"", "admins", ""}, nullptr, {{"user_groups", groupPolicy}}},
        {"only empty texts", {"", ""}, nullptr, nullptr},
        {"empty list", json::array(), nullptr, nullptr},
        {"absent", nullptr, nullptr, nullptr},
        {"group policy already there", {"admins"}, existing, existing},
        {"group policy already there, no groups", nullptr, existing, existing},
        {"organizational units only", {"admins"}, ouOnly, {{"user_groups", groupPolicy}}},
        {"organizational units only, no groups", json::array(), ouOnly, ouOnly},
        {"policies not an object", {"admins"}, "text", {{"user_groups", groupPolicy}}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        json object = {{"conf_version", 8}};
        if (!test.groupBypass.is_null()) object["group_bypass"] = test.groupBypass;
        if (!test.mfaPolicies.is_null()) object["mfa_policies"] = test.mfaPolicies;
        migrateConfigurationJson8(object);

        EXPECT_EQ(object["conf_version"], 9);
        if (test.expected.is_null()) {
            EXPECT_FALSE(object.contains("mfa_policies"));
        } else {
            EXPECT_EQ(object["mfa_policies"], test.expected);
        }
        // The legacy key stays; the reader ignores it.
        EXPECT_EQ(object.contains("group_bypass"), !test.groupBypass.is_null());
    }
}

TEST(ConfigurationMigrationSteps, GroupBypassKeepsOrderAndDuplicates) {
    const json object = {{"group_bypass", {"b", "", "a", "b"}}};
    EXPECT_EQ(readGroupBypass(object), json({{"policy", "bypass_mfa"}, {"groups", {"b", "a", "b"}}}));
}

TEST(ConfigurationMigrationSteps, GroupBypassMustBeStrings) {
    json object = {{"conf_version", 8}, {"group_bypass", {"admins", 3}}};
    EXPECT_EQ(jsonFailure([&] { migrateConfigurationJson8(object); }),
              jsonMessage("All array group_bypass elements must be strings"));
    // The layout was raised before the failure; the reader throws the object away.
    EXPECT_EQ(object["conf_version"], 9);
}

// ---- the whole chain ----

TEST(ConfigurationMigrationChain, LegacyObjectReachesTheCurrentLayout) {
    const json expected = {
        {"conf_version", 11},
        {"version", "v1"},
        {"platform", "linux"},
        {"apis", json::array({{{"id", "legacy-app"},
                               {"secret", "0a1b2c3d4e5f60718293a4b5c6d7e8f9"},
                               {"host", "https://idp.example.test/legacy"}}})},
        {"access_level", 1},
        {"group_bypass", json::array()},
        {"allow_self_signed", false},
        {"proxy_server", ""},
        {"proxy_bypass", ""},
        {"adaptive_enabled", true},
        {"store_seeds", true},
        {"custom_error_message", ""},
        {"lang_locale", "en_US"},
        {"install_without_idp", false},
        {"grace_period", 0},
        {"follow_idp_redirect", false},
        {"suggest_first_login", false},
        {"request_timeout", 30},
        {"ldap_timeout", 30},
        {"user_bypass", json::array()},
        {"login_attempt_timeout", 10},
    };
    EXPECT_EQ(upgraded(legacySingleServer()), expected);
}

// Keys that an older layout already had keep their values; only the later layouts' keys are
// set.
TEST(ConfigurationMigrationChain, EarlierKeysSurvive) {
    json layout5 = {{"conf_version", 5}, {"lang_locale", "fr_FR"}, {"grace_period", 4}, {"request_timeout", 60}};
    const json result = upgraded(layout5);
    EXPECT_EQ(result["lang_locale"], "fr_FR");
    EXPECT_EQ(result["grace_period"], 4);
    EXPECT_EQ(result["request_timeout"], 30);  // introduced by step 5: replaced
    EXPECT_EQ(result["login_attempt_timeout"], 10);
}

TEST(ConfigurationMigrationChain, CurrentLayoutPassesThroughNoStep) {
    const json current = {{"conf_version", 11}, {"request_timeout", 99}, {"group_bypass", {"g"}}};
    for (int layout = 1; layout <= 10; ++layout) {
        json object = current;
        migrateConfigurationJson(layout, object);
        EXPECT_EQ(object, current) << layout;
    }
    EXPECT_EQ(upgraded(current), current);
}

}  // namespace
}  // namespace qk
