/*
 * Tests which host texts isLocalHost accepts as this machine. A table covers names, the display
 * and both address families, a generated set compares the IPv6 step with a reference regex, and
 * very long inputs check that length does no harm.
 */
#include "services/identity/LocalHost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

namespace qk {
namespace {

TEST(LocalHost, NamesAndAddresses) {
    const struct {
        const char* host;
        bool local;
    } cases[] = {
        {"", false},
        {"localhost", true},
        {"LocalHost", true},
        {"LOCALHOST", true},
        {"localhost.localdomain", false},
        {"localhos", false},
        {"myhost", false},
        {":0", true},
        {":0.0", false},
        {":1", false},
        {"::1", true},
        {"0:0:0:0:0:0:0:1", true},
        {"0000:0000:0000:0000:0000:0000:0000:0001", true},
        {"::0:1", true},
        {"0::1", true},
        {"::0001", true},
        {"0:0:0:0:0:0:0:0:1", false},
        {"0:0:0:0:0:0:1", false},
        {":::1", false},
        {"::ffff:127.0.0.1", false},
        {"::2", false},
        {"fe80::1", false},
        // Bare texts that the loopback pattern would take: host names, not addresses.
        {"1", false},
        {"01", false},
        {"0:1", false},
        {"127.0.0.1", true},
        {"127.255.10.2", true},
        {"127.1", false},
        {"127.0.0.01", false},
        {"127.000.0.1", false},
        {"127.0.0.256", false},
        {"128.0.0.1", false},
        {"127.0.0.1 ", false},
        {" 127.0.0.1", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isLocalHost(c.host), c.local) << "'" << c.host << "'";
    }
}

// The IPv6 step against its definition, on every text of up to nine characters made of the
// characters that matter: the loopback pattern, and only texts with "::" or seven colons.
TEST(LocalHost, Ipv6StepAgreesWithTheLoopbackPatternOnAllShortTexts) {
    const std::regex pattern("^(:|(0+:)*):{0,1}(0+:)*0*1$", std::regex::ECMAScript);
    const std::string alphabet = "01:";
    std::vector<std::string> texts = {""};
    int compared = 0;
    for (int length = 1; length <= 9; ++length) {
        std::vector<std::string> longer;
        for (const std::string& text : texts) {
            for (char c : alphabet) longer.push_back(text + c);
        }
        // `texts` now holds the texts of exactly this length, 3 at length one and 19683 at length
        // nine.
        texts.swap(longer);
        for (const std::string& text : texts) {
            if (text == ":0") continue;  // the display, local by its own rule
            const auto colons = std::count(text.begin(), text.end(), ':');
            // The pattern alone is too generous: it takes "0:1", which has one colon and no "::",
            // so the colon conditions turn that into false. "::1" meets both.
            const bool expected = colons <= 7 && (colons == 7 || text.find("::") != std::string::npos) &&
                                  std::regex_match(text, pattern);
            ASSERT_EQ(isLocalHost(text), expected) << "'" << text << "'";
            ++compared;
        }
    }
    // Guards against a loop that compared nothing and passed.
    EXPECT_GT(compared, 0);
}

TEST(LocalHost, LongTextsAreAnsweredWithoutDeepRecursion) {
    // About a million characters; a matcher that recurses once per character, as std::regex may,
    // could exhaust the stack here.
    const std::string zeros(1 << 20, '0');
    EXPECT_TRUE(isLocalHost("::" + zeros + "1"));
    EXPECT_FALSE(isLocalHost("::" + zeros + "2"));
    EXPECT_FALSE(isLocalHost(zeros + "1"));
    EXPECT_FALSE(isLocalHost("127.0.0.1" + zeros));
    EXPECT_FALSE(isLocalHost(std::string(1 << 20, 'l')));
}

}  // namespace
}  // namespace qk
