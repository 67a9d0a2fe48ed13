#include "services/settings/ConfigurationWriter.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qk {
namespace {

// A record the way the reader leaves one: every key of the layout set, nothing optional missing.
Configuration fullRecord() {
    Configuration c;
    c.version = "v2";
    c.apis = {Api{"app-1", "00112233445566778899aabbccddeeff", "https://idp1.example.test/realm"},
              Api{"app-2", "ffeeddccbbaa99887766554433221100", "https://idp2.example.test/realm"}};
    c.access_level = 2;
    c.adaptive_enabled = true;
    c.store_seeds = false;
    c.user_bypass = {"alice", "EXAMPLE\\bob"};
    c.allow_self_signed = true;
    c.proxy_server = "http://proxy.example.test:3128";
    c.proxy_bypass = "localhost,.example.test";
    c.conf_version = 11;
    c.lang_locale = "en_US";
    c.bypass_interval = 600;
    c.legacy_http_communication = true;
    c.ssl_certificate_path = "/srv/ca/bundle.pem";
    c.ssl_security_level = 1;
    c.install_without_idp = true;
    c.grace_period = 7;
    c.custom_error_message = "Call \"help\" on 1234.";
    c.follow_idp_redirect = true;
    c.suggest_first_login = false;
    c.request_timeout = 45;
    c.ldap_timeout = 120;
    c.mfa_policies = MfaPolicies{UserGroupsMfaPolicy{RequestMfa, {"wheel", "admins"}},
                                 UserOuMfaPolicy{BypassMfa, {"OU=Lab,DC=example,DC=test"}}};
    c.login_attempt_timeout = 60;
    return c;
}

// The normal form, byte for byte: keys sorted at every level, 4 blanks per level, no final
// line break, the organizational-unit policy and bypass_interval left out.
TEST(ConfigurationWriter, FullRecordInNormalForm) {
    const std::string expected = R"({
    "access_level": 2,
    "adaptive_enabled": true,
    "allow_self_signed": true,
    "apis": [
        {
            "host": "https://idp1.example.test/realm",
            "id": "app-1",
            "secret": "00112233445566778899aabbccddeeff"
        },
        {
            "host": "https://idp2.example.test/realm",
            "id": "app-2",
            "secret": "ffeeddccbbaa99887766554433221100"
        }
    ],
    "conf_version": 11,
    "custom_error_message": "Call \"help\" on 1234.",
    "follow_idp_redirect": true,
    "grace_period": 7,
    "install_without_idp": true,
    "lang_locale": "en_US",
    "ldap_timeout": 120,
    "legacy_http_communication": true,
    "login_attempt_timeout": 60,
    "mfa_policies": {
        "user_groups": {
            "groups": [
                "wheel",
                "admins"
            ],
            "policy": "request_mfa"
        }
    },
    "platform": "linux",
    "proxy_bypass": "localhost,.example.test",
    "proxy_server": "http://proxy.example.test:3128",
    "request_timeout": 45,
    "ssl_certificate_path": "/srv/ca/bundle.pem",
    "ssl_security_level": 1,
    "store_seeds": false,
    "suggest_first_login": false,
    "user_bypass": [
        "alice",
        "EXAMPLE\\bob"
    ],
    "version": "v2"
})";
    EXPECT_EQ(jsonSerializeConfiguration(fullRecord()), expected);
}

// A default-constructed record: only the sixteen keys that are always written, "apis" empty.
TEST(ConfigurationWriter, DefaultRecordHasOnlyTheAlwaysWrittenKeys) {
    const std::string expected = R"({
    "access_level": 0,
    "adaptive_enabled": true,
    "apis": [],
    "conf_version": 1,
    "custom_error_message": "",
    "follow_idp_redirect": false,
    "grace_period": 0,
    "install_without_idp": false,
    "lang_locale": "",
    "ldap_timeout": 30,
    "login_attempt_timeout": 10,
    "platform": "linux",
    "request_timeout": 30,
    "store_seeds": true,
    "suggest_first_login": false,
    "version": "v1"
})";
    EXPECT_EQ(jsonSerializeConfiguration(Configuration{}), expected);
}

// Each conditional key appears exactly when its field is set, with the field's value.
TEST(ConfigurationWriter, ConditionalKeysFollowTheirFields) {
    struct Case {
        const char* key;
        std::function<void(Configuration&)> set;
        nlohmann::json value;
    };
    const std::vector<Case> cases = {
        {"allow_self_signed", [](Configuration& c) { c.allow_self_signed = true; }, true},
        {"legacy_http_communication", [](Configuration& c) { c.legacy_http_communication = true; }, true},
        {"proxy_bypass", [](Configuration& c) { c.proxy_bypass = "*.lan"; }, "*.lan"},
        {"proxy_server", [](Configuration& c) { c.proxy_server = "http://p:8080"; }, "http://p:8080"},
        {"ssl_certificate_path", [](Configuration& c) { c.ssl_certificate_path = "/ca"; }, "/ca"},
        {"ssl_security_level", [](Configuration& c) { c.ssl_security_level = 0; }, 0},
        {"user_bypass", [](Configuration& c) { c.user_bypass = {""}; }, nlohmann::json::array({""})},
        {"mfa_policies",
         [](Configuration& c) { c.mfa_policies = MfaPolicies{UserGroupsMfaPolicy{BypassMfa, {"g"}}, {}}; },
         {{"user_groups", {{"groups", {"g"}}, {"policy", "bypass_mfa"}}}}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.key);
        Configuration c;
        const nlohmann::json unset = nlohmann::json::parse(jsonSerializeConfiguration(c));
        EXPECT_FALSE(unset.contains(test.key));

        test.set(c);
        const nlohmann::json set = nlohmann::json::parse(jsonSerializeConfiguration(c));
        ASSERT_TRUE(set.contains(test.key));
        EXPECT_EQ(set.at(test.key), test.value);
        EXPECT_EQ(set.size(), unset.size() + 1);
    }
}

TEST(ConfigurationWriter, PoliciesWithoutTheGroupPolicyAreNotWritten) {
    Configuration c;
    c.mfa_policies = MfaPolicies{};
    EXPECT_FALSE(nlohmann::json::parse(jsonSerializeConfiguration(c)).contains("mfa_policies"));

    c.mfa_policies = MfaPolicies{std::nullopt, UserOuMfaPolicy{RequestMfa, {"OU=A,DC=x"}}};
    EXPECT_FALSE(nlohmann::json::parse(jsonSerializeConfiguration(c)).contains("mfa_policies"));
}

// An out-of-range policy value is written the way policyToString names it, never as a number.
TEST(ConfigurationWriter, UnknownPolicyValueIsWrittenAsBypass) {
    Configuration c;
    c.mfa_policies = MfaPolicies{UserGroupsMfaPolicy{static_cast<MfaPolicy>(7), {"g"}}, {}};
    const nlohmann::json written = nlohmann::json::parse(jsonSerializeConfiguration(c));
    EXPECT_EQ(written["mfa_policies"]["user_groups"]["policy"], "bypass_mfa");
}

TEST(ConfigurationWriter, IntegersKeepTheirWidth) {
    Configuration c;
    c.access_level = -5;
    c.login_attempt_timeout = 5'000'000'000;  // beyond 32 bits
    c.ssl_security_level = -1;
    const nlohmann::json written = nlohmann::json::parse(jsonSerializeConfiguration(c));
    EXPECT_EQ(written["access_level"], -5);
    EXPECT_EQ(written["login_attempt_timeout"].get<std::int64_t>(), 5'000'000'000);
    EXPECT_EQ(written["ssl_security_level"], -1);
}

TEST(ConfigurationWriter, TextsAreUtf8WithOnlyTheNecessaryEscapes) {
    Configuration c;
    c.custom_error_message = "Zugriff verweigert \xE2\x80\x93 \xC3\xBC \"q\" \\ \t\n\x01";
    const std::string text = jsonSerializeConfiguration(c);
    EXPECT_NE(text.find(R"("custom_error_message": "Zugriff verweigert )"
                        "\xE2\x80\x93 \xC3\xBC"
                        R"( \"q\" \\ \t\n\u0001",)"),
              std::string::npos)
        << text;
    EXPECT_EQ(nlohmann::json::parse(text)["custom_error_message"], c.custom_error_message);
}

TEST(ConfigurationWriter, InvalidUtf8IsTheLibraryTypeError) {
    const std::vector<std::function<void(Configuration&)>> invalid = {
        [](Configuration& c) { c.lang_locale = "en_\xFF"; },
        [](Configuration& c) { c.apis = {Api{"id", "s\xC3", "h"}}; },
        [](Configuration& c) { c.user_bypass = {"ok", "\x80"}; },
    };
    for (std::size_t i = 0; i < invalid.size(); ++i) {
        SCOPED_TRACE(i);
        Configuration c;
        invalid[i](c);
        try {
            (void)jsonSerializeConfiguration(c);
            ADD_FAILURE() << "no exception";
        } catch (const nlohmann::json::type_error& e) {
            EXPECT_EQ(e.id, 316);
        }
    }
}

// A text far longer than the writer's first buffer comes out whole.
TEST(ConfigurationWriter, LongTextsComeOutWhole) {
    Configuration c = fullRecord();
    c.custom_error_message = std::string(20000, 'x') + "\xC3\xA9";
    for (int i = 0; i < 500; ++i) c.user_bypass.push_back("user" + std::to_string(i));
    const std::string text = jsonSerializeConfiguration(c);
    const nlohmann::json written = nlohmann::json::parse(text);
    EXPECT_EQ(written["custom_error_message"], c.custom_error_message);
    EXPECT_EQ(written["user_bypass"].get<std::vector<std::string>>(), c.user_bypass);
    EXPECT_EQ(text.back(), '}');
}

TEST(ConfigurationWriter, SameRecordSameBytes) {
    const Configuration c = fullRecord();
    EXPECT_EQ(jsonSerializeConfiguration(c), jsonSerializeConfiguration(Configuration(c)));
}

}  // namespace
}  // namespace qk
