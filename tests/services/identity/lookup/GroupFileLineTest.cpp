// The group file's lines are split by hand exactly as the regular expression that did it before
// ("([^:]+):([^:]*):([^:]+):([^:]*)", whole line), and a line far longer than that expression's
// engine can take (one local group with many thousand members) is read on every thread.
#include "services/identity/GroupFileLine.h"

#include <stdexcept>
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "services/identity/Groups.h"
#include "tests/services/identity/lookup/LookupWorld.h"

namespace qk::test {
namespace {

// The four fields as the replaced expression found them, for lines short enough for it.
std::optional<std::vector<std::string>> byRegex(const std::string& line) {
    static const std::regex entry("([^:]+):([^:]*):([^:]+):([^:]*)", std::regex::ECMAScript);
    // The expression recurses once per character: it is only an oracle for short generated lines.
    if (line.size() > 2048) throw std::logic_error("line too long for the reference expression");
    std::smatch match;
    if (!std::regex_match(line, match, entry)) return std::nullopt;
    return std::vector<std::string>{match[1].str(), match[2].str(), match[3].str(), match[4].str()};
}

std::optional<std::vector<std::string>> byHand(const std::string& line) {
    const std::optional<GroupFileLine> entry = splitGroupFileLine(line);
    if (!entry) return std::nullopt;
    return std::vector<std::string>{std::string(entry->name), std::string(entry->password),
                                    std::string(entry->gid), std::string(entry->members)};
}

TEST(GroupFileLine, SplitsEveryLineAsTheExpressionDid) {
    const std::vector<std::string> pieces = {"",   ":",  "::", "wheel", "x", "10", " ",  "\t",
                                             "\r", "\n", "a,b", "é",    "#", std::string(1, '\0')};
    std::mt19937 random(20231226);
    std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1);
    std::uniform_int_distribution<int> length(0, 9);
    for (int i = 0; i < 20000; ++i) {
        std::string line;
        for (int n = length(random); n > 0; --n) line += pieces[piece(random)];
        ASSERT_EQ(byHand(line), byRegex(line)) << "line \"" << line << "\"";
    }
    // The shapes that matter, by name.
    EXPECT_EQ(byHand("wheel:x:10:bob,carol"), (std::vector<std::string>{"wheel", "x", "10", "bob,carol"}));
    EXPECT_EQ(byHand("wheel::10:"), (std::vector<std::string>{"wheel", "", "10", ""}));
    EXPECT_EQ(byHand(" \t:x:1600:bob"), (std::vector<std::string>{" \t", "x", "1600", "bob"}));
    for (const char* rejected : {"", "nogid:x::bob", ":x:1800:bob", "toomany:x:1700:bob:extra", "short:x:10"}) {
        EXPECT_EQ(byHand(rejected), std::nullopt) << rejected;
    }
}

class LongGroupLineTest : public LookupWorldTest {};

// wheel with a mebibyte of members, read on the calling thread and on a worker thread (the
// group policy's worker reads the file too).
TEST_F(LongGroupLineTest, MebibyteLineIsReadOnEveryThread) {
    std::string members = "bob";
    while (members.size() < (1u << 20)) members += ",member" + std::to_string(members.size());
    std::string group = kLocalGroup;
    group.replace(group.find("wheel:x:10:bob,carol@corp.example.com"),
                  std::string("wheel:x:10:bob,carol@corp.example.com").size(), "wheel:x:10:" + members);
    write("/etc/group", group);
    QK_RUN_UNDER_NSS_WRAPPER(nss_);

    const std::set<std::string> expected{"bob", "developers", "wheel"};
    EXPECT_EQ(fetchUserLocalGroups(userWithUid("bob", "1001")), expected);
    std::set<std::string> onWorker;
    std::thread worker([&] { onWorker = fetchUserLocalGroups(userWithUid("bob", "1001")); });
    worker.join();
    EXPECT_EQ(onWorker, expected);
}

}  // namespace
}  // namespace qk::test
