#include "services/settings/ConfigurationReader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error/Exception.h"
#include "tests/services/settings/json_reader/ReaderSupport.h"
#include "tests/support/CaptureStderr.h"

namespace qk::test {
namespace {

using nlohmann::json;

// A change to the minimal configuration and the one message the reader must then fail with.
struct Refusal {
    const char* name;
    std::function<void(json&)> change;
    std::string message;
};

void expectRefusals(const std::vector<Refusal>& refusals) {
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        json root = minimalConfiguration();
        r.change(root);
        expectJsonError([&] { readJson(root); }, r.message);
    }
}

json apiEntry(int n) {
    return {{"id", "app-" + std::to_string(n)}, {"secret", "0a0b0c0d"}, {"host", "https://idp.example.test/r" + std::to_string(n)}};
}

std::string fixtureText(const std::string& name) {
    std::ifstream in(std::string(QK_TEST_SOURCE_DIR) + "/services/settings/fixtures/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

using ConfigurationReader = ReaderTest;

TEST_F(ConfigurationReader, AbsentKeysTakeTheReadersDefaults) {
    const Configuration c = readJson(minimalConfiguration());
    EXPECT_EQ(c.conf_version, 11);
    EXPECT_EQ(c.version, "v2");
    EXPECT_EQ(c.platform, "linux");
    ASSERT_EQ(c.apis.size(), 1u);
    EXPECT_EQ(c.apis[0], (Api{"app-1", "00112233445566778899aabbccddeeff", "https://idp1.example.test/realm"}));
    EXPECT_EQ(c.access_level, 0);
    EXPECT_FALSE(c.allow_self_signed);
    EXPECT_TRUE(c.adaptive_enabled);
    EXPECT_TRUE(c.store_seeds);
    EXPECT_EQ(c.proxy_server, "");
    EXPECT_EQ(c.proxy_bypass, "");
    EXPECT_EQ(c.lang_locale, "en_US");
    EXPECT_TRUE(c.user_bypass.empty());
    EXPECT_FALSE(c.legacy_http_communication);
    EXPECT_EQ(c.ssl_certificate_path, "");
    EXPECT_FALSE(c.ssl_security_level.has_value());
    EXPECT_EQ(c.grace_period, 0);
    EXPECT_FALSE(c.install_without_idp);
    EXPECT_EQ(c.custom_error_message, "");
    EXPECT_FALSE(c.follow_idp_redirect);
    EXPECT_FALSE(c.suggest_first_login);
    EXPECT_EQ(c.request_timeout, 30);
    EXPECT_EQ(c.ldap_timeout, 30);
    EXPECT_FALSE(c.mfa_policies.has_value());
    EXPECT_EQ(c.login_attempt_timeout, 10);
    EXPECT_EQ(c.bypass_interval, 0);
}

TEST_F(ConfigurationReader, EveryKeyIsRead) {
    json root = minimalConfiguration();
    root["version"] = "v1";
    root["apis"] = {apiEntry(1), apiEntry(2)};
    root["access_level"] = 3;
    root["allow_self_signed"] = true;
    root["adaptive_enabled"] = false;
    root["store_seeds"] = false;
    root["proxy_server"] = "http://proxy.example.test:3128";
    root["proxy_bypass"] = "localhost,.example.test";
    root["lang_locale"] = "de_DE";
    root["user_bypass"] = {"alice", "", "EXAMPLE\\bob"};
    root["legacy_http_communication"] = true;
    root["ssl_certificate_path"] = "/srv/ca";
    root["ssl_security_level"] = 0;
    root["grace_period"] = 7;
    root["install_without_idp"] = true;
    root["custom_error_message"] = "Call \"help\" on 1234 \u2013 thanks.";
    root["request_timeout"] = 100;
    root["ldap_timeout"] = 300;
    root["login_attempt_timeout"] = 120;
    root["mfa_policies"] = {{"user_groups", {{"policy", "request_mfa"}, {"groups", {"staff", "wheel", "staff"}}}}};

    const Configuration c = readJson(root);
    EXPECT_EQ(c.version, "v1");
    EXPECT_EQ(c.apis, (std::vector<Api>{{"app-1", "0a0b0c0d", "https://idp.example.test/r1"},
                                        {"app-2", "0a0b0c0d", "https://idp.example.test/r2"}}));
    EXPECT_EQ(c.access_level, 3);
    EXPECT_TRUE(c.allow_self_signed);
    EXPECT_FALSE(c.adaptive_enabled);
    EXPECT_FALSE(c.store_seeds);
    EXPECT_EQ(c.proxy_server, "http://proxy.example.test:3128");
    EXPECT_EQ(c.proxy_bypass, "localhost,.example.test");
    EXPECT_EQ(c.lang_locale, "de_DE");
    EXPECT_EQ(c.user_bypass, (std::vector<std::string>{"alice", "", "EXAMPLE\\bob"}));
    EXPECT_TRUE(c.legacy_http_communication);
    EXPECT_EQ(c.ssl_certificate_path, "/srv/ca");
    EXPECT_EQ(c.ssl_security_level, 0);
    EXPECT_EQ(c.grace_period, 7);
    EXPECT_TRUE(c.install_without_idp);
    EXPECT_EQ(c.custom_error_message, "Call \"help\" on 1234 \u2013 thanks.");
    EXPECT_EQ(c.request_timeout, 100);
    EXPECT_EQ(c.ldap_timeout, 300);
    EXPECT_EQ(c.login_attempt_timeout, 120);
    ASSERT_TRUE(c.mfa_policies.has_value());
    ASSERT_TRUE(c.mfa_policies->user_groups.has_value());
    EXPECT_EQ(c.mfa_policies->user_groups->policy, RequestMfa);
    // Order and duplicates are kept.
    EXPECT_EQ(c.mfa_policies->user_groups->groups, (std::vector<std::string>{"staff", "wheel", "staff"}));
    EXPECT_FALSE(c.mfa_policies->user_organizational_units.has_value());
}

TEST_F(ConfigurationReader, UnknownKeysAndTheOrganizationalUnitPolicyAreIgnored) {
    json root = minimalConfiguration();
    root["bypass_interval"] = 300;
    root["Request_Timeout"] = 0;  // keys match with case
    root["unknown"] = {{"nested", json::array()}};
    root["apis"][0]["extra"] = 1;
    root["mfa_policies"] = {{"user_organizational_units", "not even an object"}};
    const Configuration c = readJson(root);
    EXPECT_EQ(c.bypass_interval, 0);
    EXPECT_EQ(c.request_timeout, 30);
    EXPECT_FALSE(c.mfa_policies.has_value());

    root["mfa_policies"] = json::object();
    EXPECT_FALSE(readJson(root).mfa_policies.has_value());
}

TEST_F(ConfigurationReader, RootAndTextFailures) {
    expectJsonError([] { jsonDeserializeConfiguration("{}"); }, "version attribute must be present");
    for (const char* text : {"[]", "[{}]", "\"text\"", "11", "null", "true"}) {
        SCOPED_TRACE(text);
        expectJsonError([&] { jsonDeserializeConfiguration(text); }, "Expecting an object as root on configuration");
    }
}

TEST_F(ConfigurationReader, TextMustBeStrictJson) {
    const std::string valid = minimalConfiguration().dump();
    EXPECT_NO_THROW(jsonDeserializeConfiguration("\n\t " + valid + " \r\n"));
    const std::vector<std::string> texts = {
        valid.substr(0, valid.size() - 1) + ",}",          // trailing comma
        valid.substr(0, valid.size() - 1) + " /* c */ }",  // comment
        "// c\n" + valid,
        valid + valid,  // two values
        valid + " x",
        "",
        valid.substr(0, valid.size() / 2),
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        try {
            jsonDeserializeConfiguration(text);
            ADD_FAILURE() << "no exception";
        } catch (const JsonException& e) {
            EXPECT_EQ(std::string(e.what()).rfind("JSON Validation: [json.exception.parse_error.101] parse error at ", 0), 0u)
                << e.what();
        }
    }
}

// The library's parse-error text quotes the input near the error, which can be a secret; the
// exception (which logs itself) keeps the library's diagnosis without the quote.
TEST_F(ConfigurationReader, ParseErrorsDoNotRepeatTheInput) {
    const std::string secret = "c0ffee5ecret9a7b";
    struct Case {
        std::string text;
        std::string message;
    };
    const std::string head = R"({"apis": [{"id": "a", "secret": ")";
    const std::vector<Case> cases = {
        {head + secret,
         "[json.exception.parse_error.101] parse error at line 1, column 50: syntax error while parsing value - "
         "invalid string: missing closing quote"},
        {head + secret + "\t\"}]}",
         "[json.exception.parse_error.101] parse error at line 1, column 50: syntax error while parsing value - "
         "invalid string: control character U+0009 (HT) must be escaped to \\u0009 or \\t"},
        {head + secret + "\\q\"}]}",
         "[json.exception.parse_error.101] parse error at line 1, column 51: syntax error while parsing value - "
         "invalid string: forbidden character after backslash"},
        {R"({"apis": [{"id": "a", "secret": )" + secret + "}]}",
         "[json.exception.parse_error.101] parse error at line 1, column 33: syntax error while parsing value - "
         "invalid literal"},
        {R"({"secret": 1} )" + secret,
         "[json.exception.parse_error.101] parse error at line 1, column 15: syntax error while parsing value - "
         "invalid literal; expected end of input"},
        // The quoted input may itself look like the rest of the message: nothing of it is kept.
        {R"({"secret": ")" + secret + "'; expected end of input",
         "[json.exception.parse_error.101] parse error at line 1, column 53: syntax error while parsing value - "
         "invalid string: missing closing quote"},
        {"[1e" + secret + "]",
         "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while parsing value - "
         "invalid number; expected '+', '-', or digit after exponent"},
        {R"({"n": 9)" + std::string(400, '9') + "e999}", "[json.exception.out_of_range.406] number overflow parsing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CaptureStderr capture;
        try {
            jsonDeserializeConfiguration(c.text);
            ADD_FAILURE() << "no exception";
        } catch (const JsonException& e) {
            EXPECT_EQ(e.what(), "JSON Validation: " + c.message);
            EXPECT_EQ(e.code(), 1175);
        }
        const std::string logged = capture.release();
        EXPECT_NE(logged.find("Exception: JSON Validation: [json.exception."), std::string::npos) << logged;
        EXPECT_EQ(logged.find(secret), std::string::npos) << logged;
        EXPECT_EQ(logged.find("last read"), std::string::npos) << logged;
        EXPECT_EQ(logged.find("999'"), std::string::npos) << logged;
    }
}

TEST_F(ConfigurationReader, ConfVersionOutsideTheLayoutsIsAPlainException) {
    for (const auto& [value, shown] : std::vector<std::pair<json, std::string>>{
             {json(12), "12"}, {json(-1), "-1"}, {json("12"), "12"}, {json(4294967295ULL), "-1"}}) {
        SCOPED_TRACE(shown);
        json root = minimalConfiguration();
        root["conf_version"] = value;
        try {
            readJson(root);
            ADD_FAILURE() << "no exception";
        } catch (const JsonException& e) {
            ADD_FAILURE() << "a JSON exception: " << e.what();
        } catch (const Exception& e) {
            EXPECT_EQ(e.code(), 1024);
            EXPECT_EQ(e.what(), "jsonDeserializeConfiguration: Invalid conf_version attribute '" + shown +
                                    "'. Value must be a number between 0 and 11");
        }
    }
}

TEST_F(ConfigurationReader, ConfVersionForms) {
    json root = minimalConfiguration();
    root["conf_version"] = "11";
    EXPECT_EQ(readJson(root).conf_version, 11);
    root["conf_version"] = 4294967307ULL;  // 2^32 + 11: only the low 32 bits count
    EXPECT_EQ(readJson(root).conf_version, 11);
    root["conf_version"] = 11.0;
    expectJsonError([&] { readJson(root); }, "conf_version attribute must be an integer");
    root["conf_version"] = nullptr;
    expectJsonError([&] { readJson(root); }, "conf_version attribute must be an integer");
    root["conf_version"] = "";
    EXPECT_THROW(readJson(root), std::invalid_argument);
}

TEST_F(ConfigurationReader, FixedKeysAndServers) {
    std::vector<json> six;
    for (int n = 1; n <= 6; ++n) six.push_back(apiEntry(n));
    expectRefusals({
        {"no version", [](json& r) { r.erase("version"); }, "version attribute must be present"},
        {"empty version", [](json& r) { r["version"] = ""; }, "version attribute must not be empty"},
        {"version v3", [](json& r) { r["version"] = "v3"; }, "Version specified in version attribute is not supported"},
        {"version V2", [](json& r) { r["version"] = "V2"; }, "Version specified in version attribute is not supported"},
        {"version number", [](json& r) { r["version"] = 2; }, "version attribute must be a string"},
        {"no platform", [](json& r) { r.erase("platform"); }, "platform attribute must be present"},
        {"empty platform", [](json& r) { r["platform"] = ""; }, "platform attribute must not be empty"},
        {"platform Linux", [](json& r) { r["platform"] = "Linux"; }, "platform attribute must be \"linux\""},
        {"no apis", [](json& r) { r.erase("apis"); }, "apis array attribute is expected"},
        {"apis object", [](json& r) { r["apis"] = apiEntry(1); }, "apis array attribute is expected"},
        {"apis null", [](json& r) { r["apis"] = nullptr; }, "apis array attribute is expected"},
        {"empty apis", [](json& r) { r["apis"] = json::array(); }, "apis must contain between 1 and 5 elements"},
        {"six apis", [&](json& r) { r["apis"] = six; }, "apis must contain between 1 and 5 elements"},
        {"api string", [](json& r) { r["apis"] = {apiEntry(1), "x"}; }, "Expecting each Api element to be an object"},
        {"api without id", [](json& r) { r["apis"][0].erase("id"); }, "id attribute must be present"},
        {"empty secret", [](json& r) { r["apis"][0]["secret"] = ""; }, "secret attribute must not be empty"},
        {"host number", [](json& r) { r["apis"][0]["host"] = 1; }, "host attribute must be a string"},
        // id, secret, host are read in that order.
        {"api all empty", [](json& r) { r["apis"][0] = {{"id", ""}, {"secret", ""}, {"host", ""}}; },
         "id attribute must not be empty"},
        {"no access_level", [](json& r) { r.erase("access_level"); }, "access_level attribute must be present"},
        {"access_level true", [](json& r) { r["access_level"] = true; }, "access_level attribute must be an integer"},
    });

    json root = minimalConfiguration();
    std::vector<json> five(six.begin(), six.begin() + 5);
    root["apis"] = five;
    root["access_level"] = 42;  // no range check
    const Configuration c = readJson(root);
    ASSERT_EQ(c.apis.size(), 5u);
    EXPECT_EQ(c.apis[4].host, "https://idp.example.test/r5");
    EXPECT_EQ(c.access_level, 42);
}

TEST_F(ConfigurationReader, OptionalKeyFailures) {
    expectRefusals({
        {"null flag", [](json& r) { r["adaptive_enabled"] = nullptr; }, "adaptive_enabled attribute must be boolean"},
        {"flag as text", [](json& r) { r["allow_self_signed"] = "true"; }, "allow_self_signed attribute must be boolean"},
        {"store_seeds 1", [](json& r) { r["store_seeds"] = 1; }, "store_seeds attribute must be boolean"},
        {"null proxy", [](json& r) { r["proxy_server"] = nullptr; }, "proxy_server attribute must be a string"},
        {"proxy_bypass list", [](json& r) { r["proxy_bypass"] = {"a"}; }, "proxy_bypass attribute must be a string"},
        {"empty locale", [](json& r) { r["lang_locale"] = ""; }, "lang_locale attribute must not be empty"},
        {"number in bypass", [](json& r) { r["user_bypass"] = {"alice", 1}; }, "All array user_bypass elements must be strings"},
        {"bypass text", [](json& r) { r["user_bypass"] = "alice"; }, "user_bypass attribute must be an array of strings"},
        {"legacy null", [](json& r) { r["legacy_http_communication"] = nullptr; },
         "legacy_http_communication attribute must be boolean"},
        {"certificate number", [](json& r) { r["ssl_certificate_path"] = 5; }, "ssl_certificate_path attribute must be a string"},
        {"null security level", [](json& r) { r["ssl_security_level"] = nullptr; },
         "ssl_security_level attribute must be an integer"},
        {"negative grace", [](json& r) { r["grace_period"] = -1; }, "grace_period attribute must be positive"},
        {"grace text", [](json& r) { r["grace_period"] = "-3 days"; }, "grace_period attribute must be positive"},
        {"custom message null", [](json& r) { r["custom_error_message"] = nullptr; },
         "custom_error_message attribute must be a string"},
        {"request timeout bool", [](json& r) { r["request_timeout"] = true; }, "request_timeout attribute must be an integer"},
        {"ldap timeout float", [](json& r) { r["ldap_timeout"] = 30.0; }, "ldap_timeout attribute must be an integer"},
        {"login timeout null", [](json& r) { r["login_attempt_timeout"] = nullptr; },
         "login_attempt_timeout attribute must be an integer"},
    });

    json root = minimalConfiguration();
    root["user_bypass"] = json::array();
    root["proxy_server"] = "";
    root["ssl_security_level"] = "-5";
    root["grace_period"] = "3";
    const Configuration c = readJson(root);
    EXPECT_TRUE(c.user_bypass.empty());
    EXPECT_EQ(c.ssl_security_level, -5);
    EXPECT_EQ(c.grace_period, 3);
}

TEST_F(ConfigurationReader, TimeoutRanges) {
    struct Case {
        const char* key;
        json value;
        bool accepted;
    };
    const std::string requestMessage = "request_timeout attribute must be a number in between 1 and 100 seconds.";
    const std::string ldapMessage = "ldap_timeout attribute must be a number in between 1 and 300 seconds.";
    const std::string loginMessage = "login_attempt_timeout attribute must be a number in between 10 and 120 minutes.";
    const std::vector<Case> cases = {
        {"request_timeout", 0, false},   {"request_timeout", 1, true},    {"request_timeout", 100, true},
        {"request_timeout", 101, false}, {"request_timeout", -30, false}, {"ldap_timeout", 0, false},
        {"ldap_timeout", 1, true},       {"ldap_timeout", 300, true},     {"ldap_timeout", 301, false},
        {"login_attempt_timeout", 9, false},   {"login_attempt_timeout", 10, true},
        {"login_attempt_timeout", 120, true},  {"login_attempt_timeout", 121, false},
        // Wide integers are narrowed to their low 32 bits before the range check.
        {"request_timeout", 4294967326ULL, true}, {"login_attempt_timeout", 4294967297ULL, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.value.dump());
        json root = minimalConfiguration();
        root[c.key] = c.value;
        if (c.accepted) {
            EXPECT_NO_THROW(readJson(root));
        } else {
            const std::string key = c.key;
            expectJsonError([&] { readJson(root); },
                            key == "request_timeout" ? requestMessage : key == "ldap_timeout" ? ldapMessage : loginMessage);
        }
    }
}

TEST_F(ConfigurationReader, IntegersGivenAsText) {
    json root = minimalConfiguration();
    root["request_timeout"] = "45";
    EXPECT_EQ(readJson(root).request_timeout, 45);
    root["request_timeout"] = "45abc";
    EXPECT_EQ(readJson(root).request_timeout, 45);
    root["request_timeout"] = 4294967326ULL;
    EXPECT_EQ(readJson(root).request_timeout, 30);
    root["login_attempt_timeout"] = " 60";
    EXPECT_EQ(readJson(root).login_attempt_timeout, 60);

    root["request_timeout"] = "";
    try {
        readJson(root);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "stoi");
    }
    root["request_timeout"] = "4294967326";
    try {
        readJson(root);
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "stoi");
    }
}

TEST_F(ConfigurationReader, CrossFieldRules) {
    const std::string ruleA =
        "A valid 'grace_period' or 'access_level' attribute must be configured to use the attribute install_without_idp";
    const std::string ruleB = "adaptive_enabled can not be disabled if follow_idp_redirect is enabled";
    const std::string ruleC = "suggest_first_login can not be enabled if adaptive_enabled or store_seeds are disabled";
    const std::string ruleD = "suggest_first_login can not be enabled if access_level is above 2";
    struct Case {
        const char* name;
        json keys;
        std::string message;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"A: no grace, access 2", {{"install_without_idp", true}, {"grace_period", 0}, {"access_level", 2}}, ruleA},
        {"A: access 3", {{"install_without_idp", true}, {"grace_period", 0}, {"access_level", 3}}, ""},
        {"A: grace 1", {{"install_without_idp", true}, {"grace_period", 1}, {"access_level", 0}}, ""},
        {"A: off", {{"install_without_idp", false}, {"grace_period", 0}, {"access_level", 0}}, ""},
        {"B: adaptive off", {{"follow_idp_redirect", true}, {"adaptive_enabled", false}}, ruleB},
        {"B: adaptive on", {{"follow_idp_redirect", true}, {"adaptive_enabled", true}}, ""},
        {"B: off", {{"follow_idp_redirect", false}, {"adaptive_enabled", false}}, ""},
        {"C: seeds off", {{"suggest_first_login", true}, {"store_seeds", false}}, ruleC},
        {"C: adaptive off", {{"suggest_first_login", true}, {"adaptive_enabled", false}}, ruleC},
        // D is tested only once C passes.
        {"C before D", {{"suggest_first_login", true}, {"store_seeds", false}, {"access_level", 3}}, ruleC},
        {"D: access 3", {{"suggest_first_login", true}, {"access_level", 3}}, ruleD},
        {"D: access 2", {{"suggest_first_login", true}, {"access_level", 2}}, ""},
        {"C and D off", {{"suggest_first_login", false}, {"store_seeds", false}, {"access_level", 3}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json root = minimalConfiguration();
        root.update(c.keys);
        if (c.message.empty()) {
            EXPECT_NO_THROW(readJson(root));
        } else {
            expectJsonError([&] { readJson(root); }, c.message);
        }
    }
}

// The steps run in a fixed order and the first failure wins.
TEST_F(ConfigurationReader, FirstFailureWins) {
    expectRefusals({
        {"version before apis", [](json& r) { r["version"] = "v9"; r.erase("apis"); },
         "Version specified in version attribute is not supported"},
        {"platform before apis", [](json& r) { r["platform"] = "win"; r["apis"] = json::array(); },
         "platform attribute must be \"linux\""},
        {"element before count", [](json& r) {
             r["apis"] = json::array();
             for (int n = 0; n < 6; ++n) r["apis"].push_back(apiEntry(n));
             r["apis"][5]["host"] = "";
         },
         "host attribute must not be empty"},
        {"apis before access_level", [](json& r) { r["apis"] = {}; r.erase("access_level"); },
         "apis array attribute is expected"},
        {"grace before rule A", [](json& r) { r["grace_period"] = -1; r["install_without_idp"] = true; },
         "grace_period attribute must be positive"},
        {"rule A before a bad custom message", [](json& r) { r["install_without_idp"] = true; r["custom_error_message"] = 1; },
         "A valid 'grace_period' or 'access_level' attribute must be configured to use the attribute install_without_idp"},
        {"rule B before rule C", [](json& r) {
             r["follow_idp_redirect"] = true; r["adaptive_enabled"] = false; r["suggest_first_login"] = true;
         },
         "adaptive_enabled can not be disabled if follow_idp_redirect is enabled"},
        {"rule D before request_timeout", [](json& r) {
             r["suggest_first_login"] = true; r["access_level"] = 3; r["request_timeout"] = 0;
         },
         "suggest_first_login can not be enabled if access_level is above 2"},
        {"request before ldap", [](json& r) { r["request_timeout"] = 0; r["ldap_timeout"] = 0; },
         "request_timeout attribute must be a number in between 1 and 100 seconds."},
        {"ldap before groups", [](json& r) { r["ldap_timeout"] = 0; r["mfa_policies"] = 1; },
         "ldap_timeout attribute must be a number in between 1 and 300 seconds."},
        {"groups before login timeout", [](json& r) { r["mfa_policies"] = 1; r["login_attempt_timeout"] = 0; },
         "Expecting 'mfa_policies' element to be an object"},
        {"locale before bypass list", [](json& r) { r["lang_locale"] = ""; r["user_bypass"] = 1; },
         "lang_locale attribute must not be empty"},
    });
}

TEST_F(ConfigurationReader, GroupPolicy) {
    const auto withGroups = [](json userGroups) {
        return [userGroups](json& r) { r["mfa_policies"] = {{"user_groups", userGroups}}; };
    };
    expectRefusals({
        {"policies array", [](json& r) { r["mfa_policies"] = json::array(); }, "Expecting 'mfa_policies' element to be an object"},
        {"policies null", [](json& r) { r["mfa_policies"] = nullptr; }, "Expecting 'mfa_policies' element to be an object"},
        {"user_groups text", withGroups("wheel"), "Expecting 'user_groups' element to be an object"},
        {"no groups", withGroups({{"policy", "bypass_mfa"}}), "groups attribute must be present"},
        {"empty groups", withGroups({{"policy", "bypass_mfa"}, {"groups", json::array()}}),
         "groups array must not be an empty array"},
        {"number group", withGroups({{"policy", "bypass_mfa"}, {"groups", {"wheel", 3}}}),
         "All array groups elements must be strings"},
        {"azure group", withGroups({{"policy", "bypass_mfa"}, {"groups", {"wheel", "azuread\\Sales"}}}),
         "user_groups unsupported group"},
        // The groups are read and checked before the policy.
        {"groups before policy", withGroups({{"policy", "nope"}, {"groups", json::array()}}),
         "groups array must not be an empty array"},
        {"no policy", withGroups({{"groups", {"wheel"}}}), "policy attribute must be present"},
        {"empty policy", withGroups({{"policy", ""}, {"groups", {"wheel"}}}), "policy attribute must not be empty"},
        {"policy case", withGroups({{"policy", "Request_mfa"}, {"groups", {"wheel"}}}), "Request_mfa unsupported group policy"},
    });

    json root = minimalConfiguration();
    root["mfa_policies"] = {{"user_groups", {{"policy", "bypass_mfa"}, {"groups", {"", ".\\wheel", "CORP\\Admins"}}}}};
    const Configuration c = readJson(root);
    ASSERT_TRUE(c.mfa_policies && c.mfa_policies->user_groups);
    EXPECT_EQ(c.mfa_policies->user_groups->policy, BypassMfa);
    EXPECT_EQ(c.mfa_policies->user_groups->groups, (std::vector<std::string>{"", ".\\wheel", "CORP\\Admins"}));
}

// On a computer joined to AzureAD only, every group name without a domain is an AzureAD group.
TEST_F(ConfigurationReader, GroupPolicyOnAzureJoinedComputer) {
    json root = minimalConfiguration();
    root["mfa_policies"] = {{"user_groups", {{"policy", "request_mfa"}, {"groups", {"CORP\\Admins", "wheel"}}}}};
    EXPECT_NO_THROW(readJson(root));
    setDomainJoinTypeOverride(Azure);
    expectJsonError([&] { readJson(root); }, "user_groups unsupported group");
    root["mfa_policies"]["user_groups"]["groups"] = {"CORP\\Admins"};
    EXPECT_NO_THROW(readJson(root));
    setDomainJoinTypeOverride(Hybrid);
    root["mfa_policies"]["user_groups"]["groups"] = {"wheel"};
    EXPECT_NO_THROW(readJson(root));
}

// Older layouts are migrated inside the read; the layout fixtures all come out at layout 11.
TEST_F(ConfigurationReader, OlderLayoutsAreMigratedFirst) {
    const Configuration legacy = jsonDeserializeConfiguration(fixtureText("layout-00.json"));
    EXPECT_EQ(legacy.conf_version, 11);
    EXPECT_EQ(legacy.apis, (std::vector<Api>{{"legacy-app", "0a1b2c3d4e5f60718293a4b5c6d7e8f9",
                                              "https://idp.example.test/legacy"}}));
    EXPECT_EQ(legacy.access_level, 1);
    EXPECT_TRUE(legacy.allow_self_signed);
    EXPECT_EQ(legacy.lang_locale, "en_US");  // dropped by the legacy conversion, then set by a step
    EXPECT_EQ(legacy.request_timeout, 30);
    ASSERT_TRUE(legacy.mfa_policies && legacy.mfa_policies->user_groups);
    EXPECT_EQ(legacy.mfa_policies->user_groups->groups, std::vector<std::string>{"wheel"});
    EXPECT_EQ(legacy.mfa_policies->user_groups->policy, BypassMfa);

    for (const auto& entry : std::filesystem::directory_iterator(std::string(QK_TEST_SOURCE_DIR) + "/services/settings/fixtures")) {
        if (entry.path().extension() != ".json") continue;
        SCOPED_TRACE(entry.path().filename().string());
        EXPECT_EQ(jsonDeserializeConfiguration(fixtureText(entry.path().filename().string())).conf_version, 11);
    }

    // A layout given as text is migrated the same way.
    json root = minimalConfiguration();
    root["conf_version"] = "5";
    root["request_timeout"] = 60;
    EXPECT_EQ(readJson(root).request_timeout, 30);  // step 5 sets it
}

}  // namespace
}  // namespace qk::test
