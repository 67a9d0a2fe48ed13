#include "records/Configuration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace qk {
namespace {

bool allZero(const char* bytes, std::size_t count) {
    return std::all_of(bytes, bytes + count, [](char c) { return c == '\0'; });
}

TEST(ConfigurationRecord, DefaultsOfTheRecord) {
    const Configuration c;
    EXPECT_EQ(c.version, "v1");
    EXPECT_EQ(c.platform, "linux");
    EXPECT_TRUE(c.apis.empty());
    EXPECT_EQ(c.access_level, 0);
    EXPECT_TRUE(c.adaptive_enabled);
    EXPECT_TRUE(c.store_seeds);
    EXPECT_TRUE(c.user_bypass.empty());
    EXPECT_FALSE(c.allow_self_signed);
    EXPECT_EQ(c.proxy_server, "");
    EXPECT_EQ(c.proxy_bypass, "");
    EXPECT_EQ(c.conf_version, 1);
    EXPECT_EQ(c.lang_locale, "");
    EXPECT_EQ(c.bypass_interval, 0);
    EXPECT_FALSE(c.legacy_http_communication);
    EXPECT_EQ(c.ssl_certificate_path, "");
    EXPECT_FALSE(c.ssl_security_level.has_value());
    EXPECT_FALSE(c.install_without_idp);
    EXPECT_EQ(c.grace_period, 0);
    EXPECT_EQ(c.custom_error_message, "");
    EXPECT_FALSE(c.follow_idp_redirect);
    EXPECT_FALSE(c.suggest_first_login);
    EXPECT_EQ(c.request_timeout, 30);
    EXPECT_EQ(c.ldap_timeout, 30);
    EXPECT_FALSE(c.mfa_policies.has_value());
    EXPECT_EQ(c.login_attempt_timeout, 10);
}

TEST(ConfigurationRecord, AccessLevelNames) {
    EXPECT_EQ(kLocalOnly, 1);
    EXPECT_EQ(kRemoteOnly, 2);
    EXPECT_EQ(kGlobalOff, 3);
}

Configuration filledRecord() {
    Configuration c;
    c.version = "v2";
    c.apis = {Api{"id-1", "00aabbccddeeff00112233445566778899", "https://idp.example.test/realm1"},
              Api{"id-2", "0f", "https://idp2.example.test/realm2"}};
    c.access_level = kRemoteOnly;
    c.adaptive_enabled = false;
    c.user_bypass = {"alice", "EXAMPLE\\bob"};
    c.proxy_server = "http://user:pass@proxy.example.test:3128";
    c.proxy_bypass = "localhost,.example.test";
    c.conf_version = 11;
    c.lang_locale = "en_US";
    c.ssl_security_level = 1;
    c.grace_period = 3;
    c.custom_error_message = "Call the help desk.";
    c.request_timeout = 100;
    c.mfa_policies = MfaPolicies{UserGroupsMfaPolicy{RequestMfa, {"admins", "ops"}},
                                 UserOuMfaPolicy{BypassMfa, {"OU=Lab,DC=example,DC=test"}}};
    c.login_attempt_timeout = 120;
    return c;
}

TEST(ConfigurationRecord, CopyIsIndependentAndEqual) {
    const Configuration original = filledRecord();
    Configuration copy(original);
    EXPECT_EQ(copy, original);

    copy.apis[0].secret = "ff";
    copy.mfa_policies->user_groups->groups.push_back("extra");
    EXPECT_EQ(original.apis[0].secret, "00aabbccddeeff00112233445566778899");
    EXPECT_EQ(original.mfa_policies->user_groups->groups.size(), 2U);
}

TEST(ConfigurationRecord, CopyKeepsOnlyThePoliciesPresent) {
    Configuration original;
    original.mfa_policies = MfaPolicies{UserGroupsMfaPolicy{BypassMfa, {"wheel"}}, std::nullopt};

    const Configuration copy(original);
    ASSERT_TRUE(copy.mfa_policies.has_value());
    ASSERT_TRUE(copy.mfa_policies->user_groups.has_value());
    EXPECT_FALSE(copy.mfa_policies->user_organizational_units.has_value());
    EXPECT_EQ(copy.mfa_policies->user_groups->groups, std::vector<std::string>{"wheel"});

    const Configuration none;
    EXPECT_FALSE(Configuration(none).mfa_policies.has_value());
    EXPECT_FALSE(Configuration(none).ssl_security_level.has_value());
}

// Assignments of every kind must leave the target equal to the source: the wiping done on the
// way must never touch the value being taken over.
TEST(ConfigurationRecord, AssignmentsKeepTheValue) {
    const Configuration reference = filledRecord();

    Configuration copied;
    copied = reference;
    EXPECT_EQ(copied, reference);

    Configuration self = filledRecord();
    Configuration& alias = self;
    self = alias;
    EXPECT_EQ(self, reference);
    self = std::move(alias);
    EXPECT_EQ(self, reference);

    Configuration source = filledRecord();
    Configuration moved;
    moved = std::move(source);
    EXPECT_EQ(moved, reference);

    Configuration source2 = filledRecord();
    const Configuration constructed(std::move(source2));
    EXPECT_EQ(constructed, reference);
}

TEST(ApiRecord, AssignmentsKeepTheValue) {
    const Api reference{"id", "0123456789abcdef0123456789abcdef", "https://h.example.test/r"};

    Api self = reference;
    Api& alias = self;
    self = alias;
    EXPECT_EQ(self, reference);
    self = std::move(alias);
    EXPECT_EQ(self, reference);

    Api target{"x", "y", "z"};
    target = reference;
    EXPECT_EQ(target, reference);

    Api source = reference;
    Api moved;
    moved = std::move(source);
    EXPECT_EQ(moved, reference);

    // Growing a list moves its entries; every secret must survive the moves.
    std::vector<Api> apis;
    for (int i = 0; i < 20; ++i) apis.push_back(Api{"id", std::string(i + 1, 'a'), "h"});
    for (int i = 0; i < 20; ++i) EXPECT_EQ(apis[i].secret, std::string(i + 1, 'a'));
}

// The buffers checked below still belong to live strings, so reading them is well defined.
TEST(ApiRecord, SecretCharactersDoNotOutliveTheirValue) {
    Api source{"id", "c0ffee", "h"};  // short enough for the string's own inline buffer
    const char* inlineBuffer = source.secret.data();
    const Api taken(std::move(source));
    EXPECT_EQ(taken.secret, "c0ffee");
    ASSERT_EQ(source.secret.data(), inlineBuffer);
    EXPECT_TRUE(allZero(inlineBuffer, 6));

    Api target{"id", std::string(64, 'f'), "h"};
    const char* heapBuffer = target.secret.data();
    const Api shorter{"id", "ab", "h"};
    target = shorter;  // fits the buffer already held, so the same buffer is reused
    ASSERT_EQ(target.secret.data(), heapBuffer);
    EXPECT_EQ(target.secret, "ab");
    EXPECT_TRUE(allZero(heapBuffer + 2, 62));
}

TEST(ConfigurationRecord, ProxyCredentialsDoNotOutliveTheirValue) {
    Configuration source;
    source.proxy_server = "http://u:p@px";  // inline buffer
    const char* inlineBuffer = source.proxy_server.data();
    const Configuration taken(std::move(source));
    EXPECT_EQ(taken.proxy_server, "http://u:p@px");
    ASSERT_EQ(source.proxy_server.data(), inlineBuffer);
    EXPECT_TRUE(allZero(inlineBuffer, 13));
}

}  // namespace
}  // namespace qk
