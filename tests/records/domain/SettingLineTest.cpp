// The hand matcher of "key = value" lines answers what the regular expression it replaces
// answered, on every line, and stays on its feet on lines far longer than that expression's
// engine can take.
#include "records/SettingLine.h"

#include <stdexcept>
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "records/ComputerDomain.h"
#include "tests/records/domain/DomainFixture.h"
#include "tests/support/ForkedChild.h"

namespace qk {
namespace {

struct Kind {
    SettingValue value;
    const char* group;  // the value group of the replaced expression
};

const Kind kKinds[] = {
    {SettingValue::Name, "([a-zA-Z0-9._-]+)"},
    {SettingValue::Boolean, "(True|False)"},
    {SettingValue::Text, "(.+)"},
};

// The replaced expression, for lines short enough for it.
std::regex replacedPattern(const std::string& key, const char* group) {
    return std::regex("^\\s*" + key + "\\s*=\\s*" + group + "\\s*$", std::regex::ECMAScript | std::regex::icase);
}

std::optional<std::string> byRegex(const std::string& line, const std::regex& pattern) {
    // The expression recurses once per character: it is only an oracle for short lines.
    if (line.size() > 2048) throw std::logic_error("line too long for the reference expression");
    std::smatch match;
    if (!std::regex_match(line, match, pattern)) return std::nullopt;
    return match[1].str();
}

std::string printable(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c == '\v') out += "\\v";
        else if (c == '\f') out += "\\f";
        else if (c == '\0') out += "\\0";
        else out += c;
    }
    return out;
}

TEST(SettingLine, AnswersWhatTheExpressionAnsweredOnEveryLine) {
    // Lines put together from pieces that each reach one corner of the pattern: blanks of every
    // kind, the key in other cases and a longer one, the values of the three kinds, other text.
    const std::vector<std::string> pieces = {
        "",  " ",   "\t", "\r", "\n", "\v", "\f", "ad_domain", "AD_Domain", "ad_domains", "ad_domai", "=",
        "==", "x",  "Corp.Example-1_x", "true", "FALSE", "Tru", "#", "é", std::string(1, '\0'), "a b"};
    std::mt19937 random(20231226);
    std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1);
    std::uniform_int_distribution<int> length(0, 7);
    std::vector<std::regex> patterns;
    for (const Kind& kind : kKinds) patterns.push_back(replacedPattern("ad_domain", kind.group));
    for (int i = 0; i < 20000; ++i) {
        std::string line;
        for (int n = length(random); n > 0; --n) line += pieces[piece(random)];
        // Most lines start like a setting, so that the value part is reached often.
        if (i % 2 == 0) line = pieces[piece(random)] + "ad_domain" + pieces[piece(random)] + "=" + line;
        for (std::size_t k = 0; k < patterns.size(); ++k) {
            ASSERT_EQ(matchSettingLine(line, "ad_domain", kKinds[k].value), byRegex(line, patterns[k]))
                << "line \"" << printable(line) << "\", value group " << kKinds[k].group;
        }
    }
}

TEST(SettingLine, NamedCases) {
    struct Case {
        const char* line;
        SettingValue value;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"  AD_DOMAIN\t=  Corp.Example \r", SettingValue::Name, "Corp.Example"},
        {"ad_domain = corp example", SettingValue::Name, std::nullopt},
        {"ad_domain =", SettingValue::Text, std::nullopt},
        {"ad_domain = a.example  \r", SettingValue::Text, "a.example  "},  // blanks kept, CR not
        {"ad_domain =  \t\r", SettingValue::Text, "\t"},                   // blanks only: the last one
        {"ad_domain = TRUE ", SettingValue::Boolean, "TRUE"},
        {"ad_domain = truer", SettingValue::Boolean, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(matchSettingLine(c.line, "ad_domain", c.value), c.expected) << printable(c.line);
    }
}

class LongSettingLineTest : public test::DomainFilesTest {};

// One line of a mebibyte before the setting, read on the calling thread and on a worker
// thread (the login flow's lookups run on workers, whose stacks are no larger).
TEST_F(LongSettingLineTest, MebibyteLineIsReadOnEveryThread) {
    const std::string longLine = "ad_domain = " + std::string(1 << 20, 'a') + "\n";
    writeSystemFile(sysfile::kSssdConf, "[sssd]\n" + longLine + "default_domain_suffix = " +
                                            std::string(1 << 20, 'b') + "\nad_domain = corp.example.com\n");
    for (const bool worker : {false, true}) {
        SCOPED_TRACE(worker ? "worker thread" : "calling thread");
        const test::ChildResult child = test::runInChild([worker] {
            const auto lookups = [] {
                EXPECT_EQ(getComputerDomain(), std::string(1 << 20, 'a'));
                EXPECT_EQ(getSssdDefaultDomainSuffix(), std::string(1 << 20, 'b'));
                EXPECT_FALSE(getSssdUseFullyQualifiedNames());
            };
            if (worker) {
                std::thread thread(lookups);
                thread.join();
            } else {
                lookups();
            }
        });
        EXPECT_TRUE(child.ok()) << child.describe().substr(0, 2000);
    }
}

}  // namespace
}  // namespace qk
