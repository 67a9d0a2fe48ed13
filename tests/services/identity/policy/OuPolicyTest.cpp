/*
 * Checks the multi-factor policy by organizational unit, from the text of a distinguished name up
 * to the final answer. The parser turns a DN into a map from lower-case attribute type to its
 * values in written order, and the matcher compares two such maps. The policy check takes the
 * units from the installed configuration and the user's DN from the datastore, then answers a
 * PolicyAction or throws. A DN without DC components is completed from the computer's domain, so
 * the joined and the unjoined fixture can give different results for the same text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error/ComponentExceptions.h"
#include "core/error/ErrorCodes.h"
#include "core/fs/Files.h"
#include "records/UserOuMfaPolicy.h"
#include "storage/DataStoreExceptions.h"
#include "tests/services/identity/policy/PolicyFixture.h"
#include "tests/support/Rerun.h"

namespace qk::test {
namespace {

using ::testing::Contains;
using user_ou_mfa_policy::RdnMap;
using user_ou_mfa_policy::UserOuMfaPolicyException;
using user_ou_mfa_policy::UserOuMfaPolicyFormatException;
using user_ou_mfa_policy::checkUserOuMfaPolicy;
using user_ou_mfa_policy::getUserDN;
using user_ou_mfa_policy::isUserInOrganizationalUnit;
using user_ou_mfa_policy::parseRDN;
using user_ou_mfa_policy::validateUserOrganizationalUnits;

// A DN names the deepest unit first: Ann is in Sales, which lies inside Staff. The top of her OU
// path is therefore the last OU, Staff.
const std::string kAnnDn = "CN=Ann,OU=Sales,OU=Staff,DC=corp,DC=example,DC=com";

RdnMap parsed(const std::string& dn, bool strict) {
    RdnMap map;
    parseRDN(map, dn, strict);
    return map;
}

// The message of the format error that parsing `dn` raises, or "" when it parses.
std::string formatError(const std::string& dn, bool strict) {
    // Only the format error is turned into text. Another exception type leaves this helper and
    // fails the calling test. The code check does not stop the test, so the message is still
    // returned for comparison.
    try {
        parsed(dn, strict);
    } catch (const UserOuMfaPolicyFormatException& e) {
        EXPECT_EQ(e.code(), ZT_EINVAL) << dn;
        return e.what();
    }
    return "";
}

// The first slot of MfaPolicies holds the groups policy. It stays empty here, so the answer under
// test can come from the OU policy alone.
Configuration ouPolicy(MfaPolicy policy, const std::vector<std::string>& units) {
    Configuration configuration;
    configuration.mfa_policies = MfaPolicies{std::nullopt, UserOuMfaPolicy{policy, units}};
    return configuration;
}

// The DataStore is local and is gone when this returns, before the code under test looks the DN
// up. Calling it again for the same user replaces the earlier DN.
void storeDn(const std::shared_ptr<User>& user, const std::string& dn) {
    DataStore dataStore;
    UserDNTable(dataStore.db, user).SetUserDN(dn);
}

// The unjoined computer: joinDomain() is not called, so there is no domain to complete a DN with.
class OuPolicyTest : public PolicyTest {};

// Host myhost in corp.example.com.
class JoinedOuPolicyTest : public PolicyTest {
protected:
    // The base SetUp has to come first, because it prepares the private root into which
    // joinDomain() writes the sssd configuration.
    void SetUp() override {
        PolicyTest::SetUp();
        joinDomain();
    }
};

// Types and values come out in lower case, blanks around them are dropped and a trailing comma is
// accepted. Surrounding quotes are removed, while an escaped character keeps its backslash in the
// map. Repeated types collect their values in written order, so "DC=corp,DC=com" gives {"corp",
// "com"}.
TEST_F(JoinedOuPolicyTest, DistinguishedNamesThatParse) {
    QK_IN_A_FRESH_PROCESS();
    const struct {
        const char* dn;
        // Strict parsing admits only OU and DC. These tests use it for configured units and the
        // loose form, which also takes CN, for the DN of a user.
        bool strict;
        RdnMap expected;
    } cases[] = {
        {"OU=Sales,DC=corp,DC=com", true, {{"ou", {"sales"}}, {"dc", {"corp", "com"}}}},
        {"ou = Sales , dc=Corp", true, {{"ou", {"sales"}}, {"dc", {"corp"}}}},
        {"OU=Sales,OU=Staff,DC=corp,", true, {{"ou", {"sales", "staff"}}, {"dc", {"corp"}}}},
        {"OU=,DC=x", true, {{"ou", {""}}, {"dc", {"x"}}}},
        {"OU=a\\+b,DC=x", true, {{"ou", {"a\\+b"}}, {"dc", {"x"}}}},
        {"OU=a\\,b\\=c,DC=x", true, {{"ou", {"a\\,b\\=c"}}, {"dc", {"x"}}}},
        {"OU=\"a,b\",DC=x", true, {{"ou", {"a,b"}}, {"dc", {"x"}}}},
        {"OU=\"A;B#\\+\",DC=x", true, {{"ou", {"a;b#\\+"}}, {"dc", {"x"}}}},
        {"OU=\"a\"", true, {{"ou", {"a"}}, {"dc", {"corp", "example", "com"}}}},
        // Without DC components the computer's own domain completes the DN.
        {"OU=Sales", true, {{"ou", {"sales"}}, {"dc", {"corp", "example", "com"}}}},
        {"CN=Ann,OU=Sales,DC=corp", false, {{"cn", {"ann"}}, {"ou", {"sales"}}, {"dc", {"corp"}}}},
        {"CN=Ann", false, {{"cn", {"ann"}}, {"dc", {"corp", "example", "com"}}}},
    };
    for (const auto& c : cases) {
        // Goes first so that a DN that fails to parse shows its message before parsed() throws and
        // ends the test.
        EXPECT_EQ(formatError(c.dn, c.strict), "") << c.dn;
        EXPECT_EQ(parsed(c.dn, c.strict), c.expected) << c.dn;
    }
}

// OU must come before DC, and a DN that has DC components needs an OU even in the loose form. An
// empty value passes when a comma follows ("OU=,DC=x" in the table above) but not at the end of
// the text. Two backslashes in these literals are one in the DN.
TEST_F(JoinedOuPolicyTest, DistinguishedNamesThatBreakTheGrammar) {
    QK_IN_A_FRESH_PROCESS();
    const struct {
        const char* dn;
        bool strict;
        // The text after the prefix "invalid format: ", which the loop adds. It is compared whole,
        // spelling included, so changing a parser message means changing this table too.
        const char* message;
    } cases[] = {
        {"", true, "empty value"},
        {"OU=", true, "invalid value 'OU='"},
        {"abcd", true, "no attribute type and '=' found"},
        {"OU=Sales,DC=", true, "no attribute value found after '='"},
        {"=Sales", true, "no attribute type found before '='"},
        {"OU=a,=b,DC=c", false, "no attribute type found before '='"},
        {"CN=Ann,OU=Sales,DC=corp", true, "unexpected attribute type 'CN'"},
        {" cn =Ann,OU=x", true, "unexpected attribute type ' cn '"},
        {"DC=corp,OU=Sales", true, "invalid attrubute type 'OU' order"},
        {"DC=corp,DC=com", true, "Not existing attrubutes of type 'OU'"},
        {"CN=Ann,DC=corp", false, "Not existing attrubutes of type 'OU'"},
        {"OU=a+b,DC=x", true, "invalid character: '+'"},
        {"OU=a\"b,DC=x", true, "invalid character: '\"'"},
        {"OU=a;b,DC=x", true, "invalid character: ';'"},
        {"OU=a\nb,DC=x", true, "invalid character: '\n'"},
        {"OU=Sales\\", true, "need scape character after '\\'"},
        {"OU=a\\b,DC=x", true, "invalid scape character: '\\b'"},
        {"OU=a\\\\,DC=x", true, "invalid scape character: '\\\\'"},
        {"OU=\"", true, "expecting value after \""},
        {"OU=\"abc,DC=x", true, "expecting final \" on value"},
        {"OU=\"a\\\"b\",DC=x", true, "invalid scape character: '\\\"'"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatError(c.dn, c.strict), std::string("invalid format: ") + c.message) << c.dn;
    }
}

// A caller may pass a map that was used before. If the parse merged instead of replacing, "cn"
// would survive and "ou" would hold both "old" and "new", which would change later matches.
TEST_F(JoinedOuPolicyTest, AParseReplacesTheWholeMap) {
    QK_IN_A_FRESH_PROCESS();
    RdnMap map = {{"cn", {"old"}}, {"ou", {"old"}}};
    parseRDN(map, "OU=New,DC=x", true);
    EXPECT_EQ(map, (RdnMap{{"ou", {"new"}}, {"dc", {"x"}}}));
}

TEST_F(OuPolicyTest, WithoutADirectoryEveryDnNeedsItsDcComponents) {
    QK_IN_A_FRESH_PROCESS();
    EXPECT_EQ(formatError("OU=Sales", true),
              "invalid format: Computer is not joined to A.D. you must add the 'DC' attribute type");
    EXPECT_EQ(formatError("OU=Sales,DC=corp", true), "");
}

// The unit's OU list must equal the end of the user's OU list, and the DC lists must be equal.
// With the user's list {a, b, a}, the unit {b, a} matches as the last two entries, while {a, b}
// does not. A unit path longer than the user's cannot match.
TEST_F(JoinedOuPolicyTest, AUserIsInAnOuWhenTheOuPathIsTheTopOfTheUsersPath) {
    QK_IN_A_FRESH_PROCESS();
    const struct {
        std::string user;
        std::string ou;
        bool in;
    } cases[] = {
        {kAnnDn, "OU=Staff,DC=corp,DC=example,DC=com", true},
        {kAnnDn, "ou=sales, ou=staff, dc=CORP, dc=example, dc=com", true},
        {kAnnDn, "OU=Sales,DC=corp,DC=example,DC=com", false},
        {kAnnDn, "OU=Staff,DC=example,DC=com", false},
        {kAnnDn, "OU=Staff,DC=corp,DC=example,DC=org", false},
        {kAnnDn, "OU=Sales,OU=Staff,OU=All,DC=corp,DC=example,DC=com", false},
        {kAnnDn, "OU=Staff", true},  // completed with the computer domain
        // An OU name that also occurs lower in the user's path.
        {"CN=Ann,OU=A,OU=B,OU=A,DC=x", "OU=A,DC=x", true},
        {"CN=Ann,OU=A,OU=B,OU=A,DC=x", "OU=B,OU=A,DC=x", true},
        {"CN=Ann,OU=A,OU=B,OU=A,DC=x", "OU=A,OU=B,DC=x", false},
        {"CN=Ann,DC=x", "OU=A,DC=x", false},  // never parses: no OU
    };
    for (const auto& c : cases) {
        RdnMap user;
        // Only the last case reaches the catch. The matcher still has to answer false for a user
        // map that has no "ou" key.
        try {
            parseRDN(user, c.user, false);
        } catch (const UserOuMfaPolicyFormatException&) {
            user = {{"cn", {"ann"}}, {"dc", {"x"}}};  // the same DN built by hand
        }
        EXPECT_EQ(isUserInOrganizationalUnit(parsed(c.ou, true), user), c.in) << c.user << " in " << c.ou;
    }
    // A missing key gives false instead of an exception. The last line shows that equal OUs are
    // not enough when neither side has a "dc" entry.
    EXPECT_FALSE(isUserInOrganizationalUnit({}, parsed(kAnnDn, false)));
    EXPECT_FALSE(isUserInOrganizationalUnit(parsed("OU=Staff,DC=corp", true), {}));
    EXPECT_FALSE(isUserInOrganizationalUnit({{"ou", {"staff"}}}, {{"ou", {"staff"}}}));
}

// One bad entry refuses the whole list. Entries are parsed strictly, so a CN is refused here
// although it is fine in a user's DN. The empty list passes, yet checkUserOuMfaPolicy throws on it
// when the policy is evaluated.
TEST_F(JoinedOuPolicyTest, ValidationOfTheConfiguredList) {
    QK_IN_A_FRESH_PROCESS();
    EXPECT_TRUE(validateUserOrganizationalUnits({}));
    EXPECT_TRUE(validateUserOrganizationalUnits({"OU=Sales,DC=corp", "OU=Staff"}));
    EXPECT_FALSE(validateUserOrganizationalUnits({"OU=Sales,DC=corp", "CN=Ann,OU=Sales,DC=corp"}));
    EXPECT_FALSE(validateUserOrganizationalUnits({"DC=corp"}));
}

// The same text makes parseRDN raise a format error on this computer; the validation turns that
// error into false.
TEST_F(OuPolicyTest, ValidationNeverThrows) {
    QK_IN_A_FRESH_PROCESS();
    EXPECT_FALSE(validateUserOrganizationalUnits({"OU=Sales"}));  // not joined: needs its DC
}

// A missing row and an empty DN are told apart by exception type and code. A stored DN comes back
// exactly as written, with its letter case, because lower-casing belongs to the parser.
TEST_F(JoinedOuPolicyTest, TheStoredDnOfTheUser) {
    QK_IN_A_FRESH_PROCESS();
    const auto user = directoryUser();
    try {
        getUserDN(user);
        ADD_FAILURE() << "no exception without a stored DN";
    } catch (const DataStoreTableException& e) {
        EXPECT_EQ(e.code(), ZT_ENOTFOUND);
    }

    storeDn(user, kAnnDn);
    EXPECT_EQ(getUserDN(user), kAnnDn);

    storeDn(user, "");
    try {
        getUserDN(user);
        ADD_FAILURE() << "no exception for an empty DN";
    } catch (const UserOuMfaPolicyException& e) {
        EXPECT_EQ(e.code(), ZT_EFAIL);
        EXPECT_STREQ(e.what(), "Unable to get user name fully qualified DN for user.");
    }
}

// No DN is stored for this user, and looking one up would throw, so NotEnabled also shows that
// this answer is given before the lookup.
TEST_F(JoinedOuPolicyTest, WithoutAnOuPolicyOrOnAzureItIsNotEnabled) {
    QK_IN_A_FRESH_PROCESS();
    const auto user = directoryUser();
    installConfiguration(Configuration{});
    EXPECT_EQ(checkUserOuMfaPolicy(user), NotEnabled);

    Configuration groupsOnly;
    groupsOnly.mfa_policies = MfaPolicies{UserGroupsMfaPolicy{BypassMfa, {"staff"}}, std::nullopt};
    installConfiguration(groupsOnly);
    EXPECT_EQ(checkUserOuMfaPolicy(user), NotEnabled);

    installConfiguration(ouPolicy(RequestMfa, {"OU=Staff"}), Azure);
    EXPECT_EQ(checkUserOuMfaPolicy(user), NotEnabled);
    // Still under the Azure configuration: the null user is not looked at once the policy is found
    // not enabled. With an enabled policy the same call throws "Empty user".
    EXPECT_EQ(checkUserOuMfaPolicy(nullptr), NotEnabled);
}

// Being in no OU counts as "no match", so the two policies give opposite answers: RequestMfa asks
// for the password only, BypassMfa keeps the second factor.
TEST_F(JoinedOuPolicyTest, ALocalUserIsInNoOuAndHasNoDnLookup) {
    QK_IN_A_FRESH_PROCESS();
    const struct {
        MfaPolicy policy;
        PolicyAction expected;
    } cases[] = {{RequestMfa, PasswordOnly}, {BypassMfa, SecondFactor}};
    for (const auto& c : cases) {
        installConfiguration(ouPolicy(c.policy, {"OU=Staff"}));
        CaptureStderr capture;
        EXPECT_EQ(checkUserOuMfaPolicy(localUser()), c.expected);
        EXPECT_THAT(levelAndText(capture.release()),
                    Contains("DEBUG Local users dont have DN, the user organizational unit policy it's "
                             "evaluated as false"));
    }
    // The datastore file does not exist, so neither check opened the store for a local user.
    EXPECT_FALSE(fileExists(dataDirectory() + "/.ztdata"));
}

// A match gives PasswordOnly under BypassMfa and SecondFactor under RequestMfa; no match gives the
// reverse. One matching unit in the list is enough. "OU=Sales" does not match, since Ann's top
// unit is Staff.
TEST_F(JoinedOuPolicyTest, ADirectoryUserByTheStoredDn) {
    QK_IN_A_FRESH_PROCESS();
    const auto user = directoryUser();
    storeDn(user, kAnnDn);
    const struct {
        MfaPolicy policy;
        std::vector<std::string> units;
        PolicyAction expected;
    } cases[] = {
        {BypassMfa, {"OU=Staff"}, PasswordOnly},
        {BypassMfa, {"OU=Lab", "OU=Sales,OU=Staff,DC=corp,DC=example,DC=com"}, PasswordOnly},
        {BypassMfa, {"OU=Lab", "OU=Sales"}, SecondFactor},
        {RequestMfa, {"OU=Staff,DC=corp,DC=example,DC=com"}, SecondFactor},
        {RequestMfa, {"OU=Staff,DC=other,DC=com"}, PasswordOnly},
        // The first match ends the walk: a broken entry after it is not read.
        {RequestMfa, {"OU=Staff", "CN=broken"}, SecondFactor},
    };
    for (const auto& c : cases) {
        installConfiguration(ouPolicy(c.policy, c.units));
        // The last unit labels a failure, so a case in this table needs at least one unit.
        EXPECT_EQ(checkUserOuMfaPolicy(user), c.expected) << c.units.back();
    }
}

TEST_F(JoinedOuPolicyTest, ChecksThatCannotBeDecidedThrow) {
    QK_IN_A_FRESH_PROCESS();
    const auto user = directoryUser();

    installConfiguration(ouPolicy(BypassMfa, {"OU=Staff"}));
    try {
        checkUserOuMfaPolicy(nullptr);
        ADD_FAILURE() << "no exception for an empty user";
    } catch (const UserOuMfaPolicyException& e) {
        EXPECT_STREQ(e.what(), "Empty user");
    }
    EXPECT_THROW(checkUserOuMfaPolicy(user), DataStoreTableException);  // no stored DN

    // The user still has no stored DN, yet the error is about the list: an empty list is refused
    // before the DN is looked up.
    installConfiguration(ouPolicy(BypassMfa, {}));
    try {
        checkUserOuMfaPolicy(user);
        ADD_FAILURE() << "no exception for an empty list";
    } catch (const UserOuMfaPolicyException& e) {
        EXPECT_EQ(e.code(), ZT_EFAIL);
        EXPECT_STREQ(e.what(), "Empty user organizational units");
    }

    // A user DN with DC components but no OU, and a configured OU that breaks the grammar.
    storeDn(user, "CN=Ann,DC=corp,DC=example,DC=com");
    installConfiguration(ouPolicy(BypassMfa, {"OU=Staff"}));
    EXPECT_THROW(checkUserOuMfaPolicy(user), UserOuMfaPolicyFormatException);
    // Puts a good DN back, so that the configured unit is the only thing left that can fail to
    // parse.
    storeDn(user, kAnnDn);
    installConfiguration(ouPolicy(RequestMfa, {"CN=Staff"}));
    EXPECT_THROW(checkUserOuMfaPolicy(user), UserOuMfaPolicyFormatException);
}

// Builds exceptions only and reads no computer domain, so it needs neither a fixture nor a fresh
// process.
TEST(OuPolicyExceptions, CodesAndTexts) {
    const UserOuMfaPolicyFormatException format("invalid format: empty value");
    EXPECT_EQ(format.code(), ZT_EINVAL);
    EXPECT_STREQ(format.what(), "invalid format: empty value");
    const UserOuMfaPolicyException policy("Empty user");
    EXPECT_EQ(policy.code(), ZT_EFAIL);
    EXPECT_STREQ(policy.what(), "Empty user");
    const domain::DomainException domain(ZT_EFAIL, "Unable to get Computer Domain Dns Name");
    EXPECT_EQ(domain.code(), ZT_EFAIL);
    EXPECT_STREQ(domain.what(), "Domain: Unable to get Computer Domain Dns Name");
}

}  // namespace
}  // namespace qk::test
