#include "services/settings/ConfigurationAttributes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error/Exception.h"

namespace qk {
namespace {

using nlohmann::json;

// Runs `read` and checks that it fails with a JSON validation error carrying exactly `message`.
void expectJsonError(const std::function<void()>& read, const std::string& message) {
    try {
        read();
        ADD_FAILURE() << "no exception, expected: " << message;
    } catch (const JsonException& e) {
        EXPECT_EQ(e.what(), "JSON Validation: " + message);
        EXPECT_EQ(e.code(), 1175);
    }
}

TEST(BoolAttribute, PresentAbsentAndNotAnObject) {
    const json root = {{"on", true}, {"off", false}};
    EXPECT_TRUE(readBoolAttribute(root, "on", false));
    EXPECT_FALSE(readBoolAttribute(root, "off", true));
    EXPECT_TRUE(readBoolAttribute(root, "missing", true));
    EXPECT_FALSE(readBoolAttribute(root, "missing", false));
    // Keys match with case; a value that is not an object holds no key at all.
    EXPECT_FALSE(readBoolAttribute(root, "On", false));
    EXPECT_TRUE(readBoolAttribute(json::array({true}), "on", true));
    EXPECT_TRUE(readBoolAttribute(json("on"), "on", true));
}

TEST(BoolAttribute, EveryOtherTypeIsRefused) {
    for (const json& value : {json(nullptr), json(1), json(0), json("true"), json::array(), json::object(), json(1.0)}) {
        SCOPED_TRACE(value.dump());
        expectJsonError([&] { readBoolAttribute(json{{"Flag", value}}, "Flag", false); },
                        "Flag attribute must be boolean");
    }
}

TEST(IntAttribute, IntegersAndDecimalTexts) {
    struct Case {
        json value;
        std::int32_t expected;
    };
    const std::vector<Case> cases = {
        {json(42), 42},
        {json(-7), -7},
        {json(0), 0},
        {json("45"), 45},
        {json("45 seconds"), 45},  // conversion stops at the first non-digit
        {json("  -12"), -12},      // leading white space and a sign
        {json("+8"), 8},
        {json("007"), 7},
        {json(std::numeric_limits<std::int32_t>::max()), std::numeric_limits<std::int32_t>::max()},
        {json("-2147483648"), std::numeric_limits<std::int32_t>::min()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(readIntAttribute(json{{"n", c.value}}, "n", true, 99), c.expected);
        EXPECT_EQ(readIntAttribute(json{{"n", c.value}}, "n", 99), c.expected);
    }
}

TEST(IntAttribute, AbsentGivesDefaultOrFailsWhenRequired) {
    EXPECT_EQ(readIntAttribute(json::object(), "n", 30), 30);
    EXPECT_EQ(readIntAttribute(json::object(), "n", false, -4), -4);
    EXPECT_EQ(readIntAttribute(json::array({1, 2}), "n", 5), 5);
    expectJsonError([] { readIntAttribute(json::object(), "Level", true, 0); }, "Level attribute must be present");
    // Not an object: the key counts as absent, so a required key is missing.
    expectJsonError([] { readIntAttribute(json(3), "Level", true, 0); }, "Level attribute must be present");
}

TEST(IntAttribute, NonIntegerTypesAreRefused) {
    for (const json& value : {json(true), json(1.5), json(11.0), json(nullptr), json::array({1}), json::object()}) {
        SCOPED_TRACE(value.dump());
        expectJsonError([&] { readIntAttribute(json{{"conf_version", value}}, "conf_version", 0); },
                        "conf_version attribute must be an integer");
    }
}

// Malformed numeric texts escape as the standard conversion errors, not as JSON errors.
TEST(IntAttribute, MalformedTextsRaiseTheStandardConversionErrors) {
    for (const char* text : {"", "abc", " ", "-", "x12"}) {
        SCOPED_TRACE(text);
        try {
            readIntAttribute(json{{"n", text}}, "n", 0);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "stoi");
        }
    }
    for (const char* text : {"2147483648", "-2147483649", "99999999999999999999"}) {
        SCOPED_TRACE(text);
        try {
            readIntAttribute(json{{"n", text}}, "n", 0);
            ADD_FAILURE() << "no exception";
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "stoi");
        }
    }
}

// A JSON integer outside the 32-bit range is not refused: only its low 32 bits are kept.
TEST(IntAttribute, WideIntegersKeepTheirLow32Bits) {
    struct Case {
        json value;
        std::int32_t expected;
    };
    const std::vector<Case> cases = {
        {json(4294967297ULL), 1},  // 2^32 + 1
        {json(4294967326ULL), 30},
        {json(2147483648ULL), std::numeric_limits<std::int32_t>::min()},
        {json(4294967295ULL), -1},
        {json(std::numeric_limits<std::uint64_t>::max()), -1},
        {json(-4294967295LL), 1},
        {json(std::numeric_limits<std::int64_t>::min()), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(jsonValueToInt(c.value), c.expected);
        EXPECT_EQ(readIntAttribute(json{{"n", c.value}}, "n", 0), c.expected);
    }
    // The same numbers parsed from text (non-negative ones come out as unsigned integers).
    EXPECT_EQ(readIntAttribute(json::parse(R"({"n": 4294967307})"), "n", 0), 11);
    EXPECT_EQ(readIntAttribute(json::parse(R"({"n": -4294967285})"), "n", 0), 11);
}

TEST(StringAttribute, PresentAbsentAndDefaults) {
    const json root = {{"name", "value"}, {"blank", ""}};
    EXPECT_EQ(readStringAttribute(root, "name", true, true), "value");
    EXPECT_EQ(readStringAttribute(root, "blank", true, false), "");
    EXPECT_EQ(readStringAttribute(root, "missing", false, true, "en_US"), "en_US");
    EXPECT_EQ(readStringAttribute(root, "missing", false, false), "");
    EXPECT_EQ(readStringAttribute(json::array({"name"}), "name", false, false, "d"), "d");
}

TEST(StringAttribute, Failures) {
    expectJsonError([] { readStringAttribute(json{{"host", ""}}, "host", true, true); },
                    "host attribute must not be empty");
    expectJsonError([] { readStringAttribute(json{{"host", ""}}, "host", false, true, "x"); },
                    "host attribute must not be empty");
    expectJsonError([] { readStringAttribute(json::object(), "host", true, false); },
                    "host attribute must be present");
    for (const json& value : {json(nullptr), json(1), json(true), json::array({"a"}), json::object()}) {
        SCOPED_TRACE(value.dump());
        expectJsonError([&] { readStringAttribute(json{{"proxy_server", value}}, "proxy_server", false, false); },
                        "proxy_server attribute must be a string");
    }
}

TEST(StringArrayAttribute, ElementsInOrderWithEmptyTextsKept) {
    const json root = {{"list", {"b", "", "a", "b"}}, {"none", json::array()}};
    EXPECT_EQ(readStringArrayAttribute(root, "list", true, true), (std::vector<std::string>{"b", "", "a", "b"}));
    EXPECT_TRUE(readStringArrayAttribute(root, "none", true, false).empty());
    EXPECT_TRUE(readStringArrayAttribute(root, "missing", false, true).empty());
    EXPECT_TRUE(readStringArrayAttribute(json("list"), "list", false, false).empty());
}

TEST(StringArrayAttribute, Failures) {
    expectJsonError([] { readStringArrayAttribute(json{{"groups", json::array()}}, "groups", true, true); },
                    "groups array must not be an empty array");
    expectJsonError([] { readStringArrayAttribute(json::object(), "groups", true, false); },
                    "groups attribute must be present");
    expectJsonError([] { readStringArrayAttribute(json{{"user_bypass", {"alice", 7, nullptr}}}, "user_bypass", false, false); },
                    "All array user_bypass elements must be strings");
    for (const json& value : {json(nullptr), json("alice"), json(1), json::object()}) {
        SCOPED_TRACE(value.dump());
        expectJsonError([&] { readStringArrayAttribute(json{{"User_Bypass", value}}, "User_Bypass", false, false); },
                        "User_Bypass attribute must be an array of strings");
    }
}

TEST(JsonValueToInt, OtherTypesAreRefused) {
    EXPECT_THROW(jsonValueToInt(json(1.0)), JsonException);
    EXPECT_THROW(jsonValueToInt(json(nullptr)), JsonException);
    EXPECT_THROW(jsonValueToInt(json(true)), JsonException);
}

}  // namespace
}  // namespace qk
