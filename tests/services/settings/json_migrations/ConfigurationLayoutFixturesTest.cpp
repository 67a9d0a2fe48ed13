#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "records/Configuration.h"
#include "services/settings/ConfigurationReader.h"

namespace qk {
namespace {

std::string fixture(const std::string& name) {
    std::ifstream in(std::string(QK_TEST_SOURCE_DIR) + "/services/settings/fixtures/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

const Api kApp1{"app-1", "00112233445566778899aabbccddeeff", "https://idp1.example.test/realm"};
const Api kApp2{"app-2", "ffeeddccbbaa99887766554433221100", "https://idp2.example.test/realm"};

// What every fixture reads to unless its case says otherwise: the values the migration steps
// give the keys of the later layouts.
Configuration migratedRecord() {
    Configuration c;
    c.conf_version = 11;
    c.apis = {kApp1};
    c.lang_locale = "en_US";
    return c;
}

MfaPolicies groupPolicy(MfaPolicy policy, std::vector<std::string> groups) {
    return MfaPolicies{UserGroupsMfaPolicy{policy, std::move(groups)}, std::nullopt};
}

// One text per older layout, each holding the keys its layout had, read through the reader
// (which migrates it) and compared with the record field by field.
TEST(ConfigurationLayouts, EveryOlderLayoutReadsToItsRecord) {
    const struct {
        const char* file;
        std::function<void(Configuration&)> expect;
    } cases[] = {
        {"layout-00.json",
         [](Configuration& c) {
             // Keys beyond the legacy ones (lang_locale, request_timeout) were dropped.
             c.apis = {Api{"legacy-app", "0a1b2c3d4e5f60718293a4b5c6d7e8f9", "https://idp.example.test/legacy"}};
             c.access_level = 1;
             c.allow_self_signed = true;
             c.proxy_server = "http://proxy.example.test:3128";
             c.proxy_bypass = "localhost,.example.test";
             c.mfa_policies = groupPolicy(BypassMfa, {"wheel"});
         }},
        {"layout-00-apis.json",
         [](Configuration& c) {
             c.version = "v2";
             c.apis = {kApp1, kApp2};
             c.access_level = 2;
         }},
        {"layout-01.json", [](Configuration& c) { c.mfa_policies = groupPolicy(BypassMfa, {"developers", "ops"}); }},
        {"layout-02.json",
         [](Configuration& c) {
             c.version = "v2";
             c.access_level = 3;
             c.adaptive_enabled = false;
             c.store_seeds = false;
             c.custom_error_message = "Call the help desk on 1234.";
         }},
        {"layout-03.json",
         [](Configuration& c) {
             c.access_level = 1;
             c.lang_locale = "fr_FR";
         }},
        {"layout-04.json",
         [](Configuration& c) {
             c.version = "v2";
             c.access_level = 2;
             c.store_seeds = false;
             c.lang_locale = "es_ES";
             c.legacy_http_communication = true;
         }},
        {"layout-05.json",
         [](Configuration& c) {
             c.version = "v2";
             c.install_without_idp = true;
             c.grace_period = 5;
             c.follow_idp_redirect = true;
         }},
        {"layout-06.json",
         [](Configuration& c) {
             c.version = "v2";
             c.suggest_first_login = true;
             c.request_timeout = 45;
         }},
        {"layout-07.json",
         [](Configuration& c) {
             c.version = "v2";
             c.access_level = 1;
             c.grace_period = 2;
             c.ldap_timeout = 120;
             c.user_bypass = {"alice", "bob"};
         }},
        {"layout-08.json",
         [](Configuration& c) {
             // The legacy group list replaces a policy object that had no group policy.
             c.version = "v2";
             c.ssl_certificate_path = "/srv/ca/bundle.pem";
             c.mfa_policies = groupPolicy(BypassMfa, {"admins"});
         }},
        {"layout-09.json", [](Configuration& c) { c.mfa_policies = groupPolicy(RequestMfa, {"staff", "contractors"}); }},
        {"layout-10.json",
         [](Configuration& c) {
             c.version = "v2";
             c.apis = {kApp1, kApp2};
             c.access_level = 2;
             c.user_bypass = {"root"};
             c.ssl_security_level = 1;
             c.mfa_policies = groupPolicy(BypassMfa, {"wheel"});
         }},
        {"layout-11.json",
         [](Configuration& c) {
             c.version = "v2";
             c.access_level = 3;
             c.allow_self_signed = true;
             c.adaptive_enabled = false;
             c.proxy_server = "http://user:pass@proxy.example.test:3128";
             c.proxy_bypass = "localhost";
             c.lang_locale = "de_DE";
             c.user_bypass = {"alice"};
             c.legacy_http_communication = true;
             c.ssl_certificate_path = "/srv/ca";
             c.ssl_security_level = 2;
             c.install_without_idp = true;
             c.custom_error_message = "Bitte wenden Sie sich an den Helpdesk \xE2\x80\x93 Durchwahl 1234.";
             c.request_timeout = 100;
             c.ldap_timeout = 300;
             c.login_attempt_timeout = 120;
             c.mfa_policies = groupPolicy(RequestMfa, {"staff", "staff"});
         }},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.file);
        Configuration expected = migratedRecord();
        test.expect(expected);
        const Configuration read = jsonDeserializeConfiguration(fixture(test.file));
        EXPECT_EQ(read, expected);
        EXPECT_EQ(read.bypass_interval, 0);
    }
}

}  // namespace
}  // namespace qk
