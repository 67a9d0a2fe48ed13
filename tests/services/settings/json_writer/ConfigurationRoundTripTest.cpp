#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "services/settings/ConfigurationReader.h"
#include "services/settings/ConfigurationWriter.h"

namespace qk {
namespace {

using nlohmann::json;

std::string fixture(const std::string& name) {
    std::ifstream in(std::string(QK_TEST_SOURCE_DIR) + "/services/settings/fixtures/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Reading the writer's text of an accepted record gives the same record, and writing that
// again gives the same bytes.
void expectRoundTrip(const std::string& source) {
    const Configuration record = jsonDeserializeConfiguration(source);
    const std::string written = jsonSerializeConfiguration(record);
    const Configuration again = jsonDeserializeConfiguration(written);
    EXPECT_EQ(again, record) << written;
    EXPECT_EQ(jsonSerializeConfiguration(again), written);
}

TEST(ConfigurationRoundTrip, EveryFixture) {
    for (const char* name : {"layout-00.json", "layout-00-apis.json", "layout-01.json", "layout-02.json",
                             "layout-03.json", "layout-04.json", "layout-05.json", "layout-06.json",
                             "layout-07.json", "layout-08.json", "layout-09.json", "layout-10.json",
                             "layout-11.json"}) {
        SCOPED_TRACE(name);
        expectRoundTrip(fixture(name));
    }
}

TEST(ConfigurationRoundTrip, UnknownKeysAreNotWrittenBack) {
    const std::string source = fixture("layout-11.json");
    ASSERT_NE(source.find("unknown_key"), std::string::npos);
    const json written = json::parse(jsonSerializeConfiguration(jsonDeserializeConfiguration(source)));
    EXPECT_FALSE(written.contains("unknown_key"));
    EXPECT_FALSE(written.contains("bypass_interval"));
    EXPECT_FALSE(written["mfa_policies"].contains("user_organizational_units"));
    EXPECT_EQ(written.begin().key(), "access_level");
    EXPECT_EQ((--written.end()).key(), "version");
}

// Random accepted configurations: each optional key present or not, values from small pools
// (numbers as JSON integers or as decimal text, texts with escapes and non-ASCII letters),
// some of them at an older layout. What the reader refuses is skipped.
json randomConfiguration(std::mt19937& random) {
    const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    const auto coin = [&] { return pick(2) == 0; };
    const std::vector<std::string> texts = {"", "a", "en_US", "de_DE", "x y", "tab\there", "quote\"back\\slash",
                                            "\xC3\xA9t\xC3\xA9", "\xE2\x82\xAC 5", "line\nbreak",
                                            "https://idp.example.test/realm", "\x7F"};
    const auto text = [&](bool nonEmpty) {
        std::string t;
        do t = texts[pick(texts.size())];
        while (nonEmpty && t.empty());
        return t;
    };
    const auto integer = [&](int low, int high) -> json {
        const int value = std::uniform_int_distribution<int>(low, high)(random);
        return coin() ? json(value) : json(std::to_string(value) + (coin() ? "" : "min"));
    };
    const auto textArray = [&](std::size_t max) {
        json array = json::array();
        for (std::size_t i = pick(max + 1); i > 0; --i) array.push_back(text(false));
        return array;
    };

    json root = json::object();
    root["conf_version"] = coin() ? json(11) : integer(1, 11);
    root["version"] = coin() ? "v1" : "v2";
    root["platform"] = "linux";
    json apis = json::array();
    for (std::size_t i = pick(5) + 1; i > 0; --i) {
        apis.push_back({{"id", text(true)}, {"secret", text(true)}, {"host", text(true)}});
    }
    root["apis"] = apis;
    root["access_level"] = integer(-3, 5);
    for (const char* flag : {"allow_self_signed", "adaptive_enabled", "store_seeds", "legacy_http_communication",
                             "install_without_idp", "follow_idp_redirect", "suggest_first_login"}) {
        if (coin()) root[flag] = coin();
    }
    for (const char* key : {"proxy_server", "proxy_bypass", "ssl_certificate_path", "custom_error_message"}) {
        if (coin()) root[key] = text(false);
    }
    if (coin()) root["lang_locale"] = text(true);
    if (coin()) root["user_bypass"] = textArray(3);
    if (coin()) root["ssl_security_level"] = integer(-1, 5);
    if (coin()) root["grace_period"] = integer(0, 30);
    if (coin()) root["request_timeout"] = integer(1, 100);
    if (coin()) root["ldap_timeout"] = integer(1, 300);
    if (coin()) root["login_attempt_timeout"] = integer(10, 120);
    if (coin()) root["group_bypass"] = textArray(3);
    if (coin()) {
        json policies = json::object();
        if (coin()) {
            json groups = json::array();
            for (std::size_t i = pick(3) + 1; i > 0; --i) groups.push_back(text(false));
            policies["user_groups"] = {{"policy", coin() ? "bypass_mfa" : "request_mfa"}, {"groups", groups}};
        }
        if (coin()) policies["user_organizational_units"] = {{"policy", "bypass_mfa"}, {"organizational_units", {"OU=A,DC=x"}}};
        root["mfa_policies"] = policies;
    }
    if (coin()) root["bypass_interval"] = 30;
    return root;
}

TEST(ConfigurationRoundTrip, RandomAcceptedConfigurations) {
    std::mt19937 random(20230904);
    int accepted = 0;
    for (int i = 0; i < 3000; ++i) {
        const json source = randomConfiguration(random);
        const std::string text = source.dump(i % 2 == 0 ? -1 : 2);
        Configuration record;
        try {
            record = jsonDeserializeConfiguration(text);
        } catch (const std::exception&) {
            continue;  // refused: not a record the writer ever sees
        }
        ++accepted;
        SCOPED_TRACE(text);
        expectRoundTrip(text);
    }
    RecordProperty("accepted", accepted);
    // The generator must mostly produce acceptable texts, or this test proves little.
    EXPECT_GT(accepted, 1000);
}

}  // namespace
}  // namespace qk
