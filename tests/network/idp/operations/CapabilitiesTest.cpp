/*
 * Checks how RetrieveCapabilities turns the provider's list of factors into Capability records:
 * how one factor fans out into several, which ones merge or drop out, how loosely typed values are
 * read and how the list is sorted. Each test scripts an answer on the mock through Operations,
 * calls the authenticator and looks at the return code, the list and the cloud flag. The list and
 * flag are usually filled with stale values first, so that a result left untouched shows up.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/network/idp/operations/OperationsFixture.h"

namespace qk {
namespace {

using nlohmann::json;
using test::Operations;

// The fields of a Capability that these tests compare. PrintTo and operator== sit in the same
// namespace because gtest finds them there through the argument's type.
struct Row {
    std::string id, name, type, tokenType;
    std::int64_t counter;
};

std::vector<Row> rowsOf(const std::vector<Capability>& capabilities) {
    std::vector<Row> rows;
    for (const Capability& c : capabilities) rows.push_back({c.capability_id, c.name, c.type, c.token_type, c.counter});
    return rows;
}

bool operator==(const Row& a, const Row& b) {
    return a.id == b.id && a.name == b.name && a.type == b.type && a.tokenType == b.tokenType && a.counter == b.counter;
}

void PrintTo(const Row& r, std::ostream* os) {
    *os << "(" << r.id << "," << r.name << "," << r.type << "," << r.tokenType << "," << r.counter << ")";
}

// Eleven factors give eleven records, though not one each. f1 yields three, with sms_link turned
// into push_accept_link; b1 yields two, as iris is dropped; the two yubikeys merge into one; the
// sms entries without an id vanish. k1, a fido2 without a counter, becomes the generic record,
// while k2 with a counter keeps its name. Counters are read leniently: " 7" gives 7, 3.9 gives 3,
// true gives 1 and "-12x" gives -12.
TEST(Capabilities, FanOutGenericRecordsAndSort) {
    Operations ops;
    ops.answer("GET", "/users/alice/factors",
               {{"status", "found"},
                {"factors",
                 json::array({
                     {{"id", "f1"}, {"value", "+15550001"}, {"capabilities", {"sms", "call", "sms_link"}}, {"counter", " 7"}},
                     {{"id", "b1"}, {"value", "Phone"}, {"capabilities", {"push_accept_biometric"}},
                      {"biometricTypes", {"face", "iris", "fingerprint"}}},
                     {{"id", "k1"}, {"value", "Key one"}, {"type", "fido2"}},
                     {{"id", "k2"}, {"value", "Key two"}, {"type", "fido2"}, {"counter", 3.9}},
                     {{"value", "y1"}, {"type", "yubikey"}},
                     {{"value", "y2"}, {"type", "yubikey"}},
                     {{"value", "p"}, {"type", "pin"}, {"counter", true}},
                     {{"id", 42}, {"value", "app"}, {"type", "oath"}},
                     {{"id", "h"}, {"value", "Zed"}, {"type", "oath"}, {"tokentype", "hotp"}, {"counter", "-12x"}},
                     {{"value", "ignored"}, {"type", "sms"}},
                     {{"value", "ignored"}, {"capabilities", {"sms"}}},
                 })}});
    // A stale entry and a true flag go in; the call must replace the list, not append to it, and
    // reset the flag.
    std::vector<Capability> capabilities{Capability("old", "old", "sms", "", 0)};
    bool cloud = true;
    ASSERT_EQ(ops.authenticator->RetrieveCapabilities(*ops.alice, capabilities, cloud), 0);
    EXPECT_FALSE(cloud);
    std::vector<Row> rows = rowsOf(capabilities);
    // The generic records have empty names and come first, in any order among themselves.
    ASSERT_EQ(rows.size(), 11U);
    // The size check above stops the test first if there are fewer rows, so taking the first three
    // is in range.
    std::vector<Row> generic(rows.begin(), rows.begin() + 3);
    std::sort(generic.begin(), generic.end(), [](const Row& a, const Row& b) { return a.id < b.id; });
    EXPECT_EQ(generic, (std::vector<Row>{{"fido2", "", "fido2", "", 0}, {"pin", "", "pin", "", 1}, {"yubikey", "", "yubikey", "", 0}}));
    std::vector<Row> named(rows.begin() + 3, rows.end());
    // Equal names ("+15550001", "Phone") keep no fixed order either.
    std::sort(named.begin(), named.end(), [](const Row& a, const Row& b) { return a.name + a.type + a.tokenType < b.name + b.type + b.tokenType; });
    EXPECT_EQ(named, (std::vector<Row>{{"f1", "+15550001", "call", "", 7},
                                       {"f1", "+15550001", "push_accept_link", "sms_link", 7},
                                       {"f1", "+15550001", "sms", "", 7},
                                       {"k2", "Key two", "fido2", "", 3},
                                       {"b1", "Phone", "push_accept_biometric", "face", 0},
                                       {"b1", "Phone", "push_accept_biometric", "fingerprint", 0},
                                       {"h", "Zed", "oath", "hotp", -12},
                                       {"42", "app", "oath", "totp", 0}}));
    // Byte order of the names: upper case before lower case.
    for (std::size_t i = 1; i < capabilities.size(); ++i) EXPECT_LE(capabilities[i - 1].name, capabilities[i].name);
    EXPECT_EQ(ops.apiRequests().at(0)["target"], "/realm1/api/v2/users/alice/factors");
}

TEST(Capabilities, AnswersWithoutFactorsAndTheCloudFlag) {
    const struct {
        // A missing factors list counts as an empty one. The cloud flag may be absent, which means
        // false, but a value that is not a boolean, such as "yes", fails the call with 1137.
        json answer;
        int code;
        bool cloud;
    } rows[] = {
        {{{"status", "found"}}, 0, false},  // the user has no factors: the stored list is replaced
        {{{"status", "found"}, {"factors", json::array()}, {"cloud_component_error", true}}, 0, true},
        {{{"status", "found"}, {"cloud_component_error", false}}, 0, false},
        {{{"status", "found"}, {"factors", json::array()}, {"cloud_component_error", "yes"}}, 1137, false},
    };
    Operations ops;
    for (const auto& row : rows) {
        ops.answer("GET", "/users/alice/factors", row.answer);
        std::vector<Capability> capabilities{Capability("old", "old", "sms", "", 0)};
        // Starts as the opposite of the expected value, so a flag that was never written is
        // noticed.
        bool cloud = !row.cloud;
        EXPECT_EQ(ops.authenticator->RetrieveCapabilities(*ops.alice, capabilities, cloud), row.code) << row.answer.dump();
        // The old entry is gone in the failing row as well: the list is cleared even when the call
        // ends with 1137.
        EXPECT_TRUE(capabilities.empty());
        // After a failure the flag is not checked, so no caller should take a meaning from this
        // test for that case.
        if (row.code == 0) {
            EXPECT_EQ(cloud, row.cloud);
        }
    }
}

// A bad factor ends the fetch with 1137; what came before it stays, unsorted.
TEST(Capabilities, ABadFactorKeepsThePartialListUnsorted) {
    // Zulu comes before Alpha on purpose, so that a sorted list and an unsorted one differ in
    // their first entry.
    const json good = json::array({{{"id", "z"}, {"value", "Zulu"}, {"type", "sms"}}, {{"id", "a"}, {"value", "Alpha"}, {"type", "sms"}}});
    // Each entry breaks one rule: a missing or null value, no type, not an object, or a counter
    // that is not a number or does not fit. A number is held to the 32-bit limit as strictly as a
    // string: 3e9 is above 2147483647.
    const json bad[] = {
        {{"id", "x"}, {"type", "sms"}},                                  // no value
        {{"id", "x"}, {"value", "v"}},                                   // no type, no capabilities
        "not an object",
        {{"id", "x"}, {"value", "v"}, {"type", "sms"}, {"counter", "abc"}},
        {{"id", "x"}, {"value", "v"}, {"type", "sms"}, {"counter", "99999999999"}},  // beyond 32 bits
        {{"id", "x"}, {"value", "v"}, {"type", "sms"}, {"counter", nullptr}},
        {{"id", "x"}, {"value", "v"}, {"type", "sms"}, {"counter", 3e9}},  // a cast would be undefined
        {{"id", "x"}, {"value", nullptr}, {"type", "sms"}},
    };
    Operations ops;
    for (const json& factor : bad) {
        json factors = good;
        // The bad factor goes last, so the two good ones have been taken over by the time it is
        // met.
        factors.push_back(factor);
        ops.answer("GET", "/users/alice/factors", {{"status", "found"}, {"factors", factors}});
        std::vector<Capability> capabilities;
        bool cloud = false;
        EXPECT_EQ(ops.authenticator->RetrieveCapabilities(*ops.alice, capabilities, cloud), 1137) << factor.dump();
        ASSERT_EQ(capabilities.size(), 2U);
        // Zulu still in front shows that the sort did not run; a sorted list would begin with
        // Alpha.
        EXPECT_EQ(capabilities[0].name, "Zulu");
    }
}

TEST(Capabilities, InputsPathEncodingAndRefusals) {
    Operations ops;
    std::vector<Capability> capabilities;
    bool cloud = false;
    // This user is refused with 1046 before anything is sent, as the empty request list below
    // confirms.
    EXPECT_EQ(ops.authenticator->RetrieveCapabilities(*ops.nobody, capabilities, cloud), 1046);
    EXPECT_TRUE(ops.apiRequests().empty());
    // The name holds a space, a slash and a question mark. They must be sent as %20, %2F and %3F;
    // left raw, the slash would split the path and the question mark would start a query.
    const auto odd = test::userNamed("a b/c?d");
    ops.answer("GET", "/users/a%20b%2Fc%3Fd/factors", {{"status", "found"}, {"factors", json::array()}});
    EXPECT_EQ(ops.authenticator->RetrieveCapabilities(*odd, capabilities, cloud), 0);
    EXPECT_EQ(ops.apiRequests().back()["target"], "/realm1/api/v2/users/a%20b%2Fc%3Fd/factors");
    // Refusals from the provider get codes of their own: 1375 for the unknown user with 404 and
    // 1387 for the error with 503, both distinct from the 1137 of a malformed answer.
    ops.answer("GET", "/users/alice/factors", {{"status", "not_found"}, {"message", "no such user"}}, 404);
    EXPECT_EQ(ops.authenticator->RetrieveCapabilities(*ops.alice, capabilities, cloud), 1375);
    ops.answer("GET", "/users/alice/factors", {{"status", "error"}}, 503);
    EXPECT_EQ(ops.authenticator->RetrieveCapabilities(*ops.alice, capabilities, cloud), 1387);
}

}  // namespace
}  // namespace qk
