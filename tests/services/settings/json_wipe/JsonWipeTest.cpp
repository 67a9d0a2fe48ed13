// The wipe of a JSON tree's strings reaches every depth, names kept, sizes kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "services/settings/JsonWipe.h"

namespace qk {
namespace {

using json = nlohmann::json;

// A chain of arrays and objects far deeper than a recursive walk's stack allows, with a string
// at the top, in the middle and at the bottom.
json deepTree(int levels) {
    json root = json::object({{"secret", "TOP"}, {"next", json::array()}});
    json* inner = &root["next"];
    for (int i = 0; i < levels; ++i) {
        if (i == levels / 2) inner->push_back("MIDDLE");
        inner->push_back(i % 2 == 0 ? json::array() : json::object({{"k", json::array()}}));
        inner = &inner->back();
        if (inner->is_object()) inner = &(*inner)["k"];
    }
    inner->push_back("BOTTOM");
    return root;
}

std::vector<std::string> strings(const json& root) {
    std::vector<std::string> found;
    std::vector<const json*> pending{&root};
    while (!pending.empty()) {
        const json& value = *pending.back();
        pending.pop_back();
        if (value.is_string()) found.push_back(value.get<std::string>());
        if (value.is_structured()) {
            for (const auto& child : value) pending.push_back(&child);
        }
    }
    return found;
}

std::vector<std::string> seen;
void recordingWipe(const char* what, void* data, std::size_t size) noexcept {
    seen.emplace_back(std::string(what) + ":" + std::string(static_cast<const char*>(data), size));
    std::fill_n(static_cast<char*>(data), size, '\0');
}

TEST(JsonWipe, EveryStringOfADeepTreeIsZeroed) {
    json root = deepTree(300000);
    wipeJsonStrings(root);
    std::vector<std::string> left = strings(root);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{std::string(3, '\0'), std::string(6, '\0'), std::string(6, '\0')}));
    EXPECT_TRUE(root.contains("secret"));
}

TEST(JsonWipe, AGivenWipeSeesEveryStringWithTheCallersName) {
    json root = deepTree(1000);
    seen.clear();
    wipeJsonStrings(root, recordingWipe, "answer");
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"answer:BOTTOM", "answer:MIDDLE", "answer:TOP"}));
    EXPECT_EQ(strings(root).size(), 3U);
}

TEST(JsonWipe, TheGuardWipesUnlessDismissed) {
    json wiped = {{"secret", "s3cr3t"}, {"list", {"a", 1, {{"b", "c"}}}}};
    json kept = wiped;
    {
        const JsonWipeGuard guard(wiped);
        JsonWipeGuard dismissed(kept);
        dismissed.dismiss();
    }
    EXPECT_EQ(wiped["secret"], std::string(6, '\0'));
    EXPECT_EQ(wiped["list"][2]["b"], std::string(1, '\0'));
    EXPECT_EQ(kept["secret"], "s3cr3t");
}

}  // namespace
}  // namespace qk
