/*
 * Drives readOrganizationalUnits with small JSON documents and checks its three outcomes: no value
 * when the policy is absent, a filled policy, or a JSON validation error with an exact message.
 * The fixture starts each test on a computer joined to no domain. Tests that need another computer
 * write a system file or force the join type before they read, because the same document can be
 * accepted on one computer and refused on another.
 */
#include "services/settings/ConfigurationReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/services/settings/json_reader/ReaderSupport.h"

namespace qk::test {
namespace {

using nlohmann::json;

// Each inner two-element list that starts with a string becomes a key and value, so this builds
// nested objects. The policy goes in unchecked, which lets tests pass an array or a number.
json withOuPolicy(const json& policy) { return {{"mfa_policies", {{"user_organizational_units", policy}}}}; }

// Expected texts omit the "JSON Validation: " prefix, which expectJsonError adds before comparing.
const std::string kInvalidFormat =
    "user_organizational_units invalid format: Unable to parse User Organizational Unit from configuration";
const std::string kAzure = "The setting 'user_organizational_units' it's not supported for AzureAD's computers.";

using OrganizationalUnitsReader = ReaderTest;

TEST_F(OrganizationalUnitsReader, AbsentPolicy) {
    EXPECT_FALSE(readOrganizationalUnits(json::object()).has_value());
    EXPECT_FALSE(readOrganizationalUnits(json{{"mfa_policies", json::object()}}).has_value());
    // A malformed sibling policy doesn't disturb this reader.
    EXPECT_FALSE(readOrganizationalUnits(json{{"mfa_policies", {{"user_groups", 1}}}}).has_value());
    EXPECT_FALSE(readOrganizationalUnits(json::array()).has_value());
}

TEST_F(OrganizationalUnitsReader, ReadsPolicyAndListAsWritten) {
    // The last two entries differ only in case and spacing, so a reader that normalized or merged
    // names would fail the comparison below.
    const auto policy = readOrganizationalUnits(withOuPolicy(
        {{"policy", "request_mfa"},
         {"organizational_units", {"OU=Sales,OU=Staff,DC=corp,DC=example,DC=com", "ou = Lab , dc=Corp", "OU=Lab,DC=corp"}}}));
    // Stops the test here, since the next lines dereference the optional.
    ASSERT_TRUE(policy.has_value());
    EXPECT_EQ(policy->policy, RequestMfa);
    EXPECT_EQ(policy->organizational_units,
              (std::vector<std::string>{"OU=Sales,OU=Staff,DC=corp,DC=example,DC=com", "ou = Lab , dc=Corp", "OU=Lab,DC=corp"}));
}

TEST_F(OrganizationalUnitsReader, Refusals) {
    struct Case {
        const char* name;
        json root;
        std::string message;
    };
    // In the "DC before OU" row the first entry is well formed, so one bad entry is enough to
    // refuse the whole list.
    const std::vector<Case> cases = {
        {"policies not an object", {{"mfa_policies", "x"}}, "Expecting 'mfa_policies' element to be an object"},
        {"policy not an object", withOuPolicy(json::array()), "Expecting 'user_organizational_units' element to be an object"},
        {"no list", withOuPolicy({{"policy", "bypass_mfa"}}), "organizational_units attribute must be present"},
        {"empty list", withOuPolicy({{"policy", "bypass_mfa"}, {"organizational_units", json::array()}}),
         "organizational_units array must not be an empty array"},
        {"CN in the strict form", withOuPolicy({{"policy", "bypass_mfa"}, {"organizational_units", {"CN=Ann,OU=Sales,DC=corp"}}}),
         kInvalidFormat},
        {"DC before OU", withOuPolicy({{"policy", "bypass_mfa"}, {"organizational_units", {"OU=a,DC=x", "DC=corp,OU=Sales"}}}),
         kInvalidFormat},
        // Without DC the computer's domain would complete the DN, but this computer has none.
        {"no DC, not joined", withOuPolicy({{"policy", "bypass_mfa"}, {"organizational_units", {"OU=Sales"}}}), kInvalidFormat},
        // The list is checked before the policy.
        {"list before policy", withOuPolicy({{"policy", "Bypass"}, {"organizational_units", {"x"}}}), kInvalidFormat},
        {"bad policy", withOuPolicy({{"policy", "Bypass"}, {"organizational_units", {"OU=Sales,DC=corp"}}}),
         "Bypass unsupported group policy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectJsonError([&] { readOrganizationalUnits(c.root); }, c.message);
    }
}

TEST_F(OrganizationalUnitsReader, DnWithoutDcOnJoinedComputer) {
    // Must come before the read: this file gives the computer the domain that the "no DC, not
    // joined" case lacks.
    writeSystemFile("/etc/sssd/sssd.conf", "[domain/corp]\nad_domain = corp.example.com\n");
    const auto policy =
        readOrganizationalUnits(withOuPolicy({{"policy", "bypass_mfa"}, {"organizational_units", {"OU=Sales"}}}));
    ASSERT_TRUE(policy.has_value());
    // The domain only helps validation; the result stays "OU=Sales", with no DC parts appended.
    EXPECT_EQ(policy->organizational_units, std::vector<std::string>{"OU=Sales"});
}

// A computer joined to AzureAD only takes no OU policy at all, whatever the policy holds.
TEST_F(OrganizationalUnitsReader, RefusedOnAzureJoinedComputer) {
    const json valid = withOuPolicy({{"policy", "bypass_mfa"}, {"organizational_units", {"OU=Sales,DC=corp"}}});
    // Shows that the document is acceptable by itself, so the refusal below comes from the join
    // type alone.
    ASSERT_TRUE(readOrganizationalUnits(valid).has_value());
    setDomainJoinTypeOverride(Azure);
    expectJsonError([&] { readOrganizationalUnits(valid); }, kAzure);
    // The number 5 would otherwise give the "to be an object" error, so the join type is checked
    // before the policy's shape.
    expectJsonError([&] { readOrganizationalUnits(withOuPolicy(5)); }, kAzure);
    // With no policy present, even this join type gives an empty result and no error.
    EXPECT_FALSE(readOrganizationalUnits(json{{"mfa_policies", json::object()}}).has_value());
    setDomainJoinTypeOverride(Hybrid);
    EXPECT_TRUE(readOrganizationalUnits(valid).has_value());
}

}  // namespace
}  // namespace qk::test
