/*
 * Checks how a login's group memberships and the configured group policy turn into an answer of
 * password only, second factor or not enabled. The fixture replaces the operating system lookups
 * with two lambdas that answer from its `lookups` member, so a test fills that member, installs a
 * configuration and runs checkUserGroupsMfaPolicy. Fetched groups are saved for the user and read
 * back when a later lookup fails. With nothing saved, a failed lookup leaves the membership
 * unknown, and the second factor is expected unless another listed group already confirms a
 * bypass.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/error/ErrorCodes.h"
#include "core/error/ComponentExceptions.h"
#include "core/error/Exception.h"
#include "core/log/Log.h"
#include "records/GroupMfaPolicy.h"
#include "tests/services/identity/policy/PolicyFixture.h"
#include "tests/support/Rerun.h"

namespace qk::test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

using GroupNames = std::set<std::string>;
using GroupsByDomain = std::map<std::string, std::set<std::string>>;

// The OU half of MfaPolicies stays empty, so the group policy is the sole one configured and no OU
// setting can influence an answer.
Configuration groupPolicy(MfaPolicy policy, const std::vector<std::string>& groups) {
    Configuration configuration;
    configuration.mfa_policies = MfaPolicies{UserGroupsMfaPolicy{policy, groups}, std::nullopt};
    return configuration;
}

// The operating system's answers for one login: a set of groups, or no value for a lookup
// that fails.
struct FakeLookups {
    // An empty set differs from no value: it is a successful answer of "in no group", while
    // std::nullopt makes the fetcher throw.
    std::optional<GroupNames> local;
    std::optional<GroupsByDomain> directory;
    int localCalls = 0;
    int directoryCalls = 0;
    // Stays at -1 until the directory fetcher runs, so a real timeout cannot be confused with a
    // lookup that did not happen.
    int timeoutSeen = -1;
};

// Installs the fake fetchers once in SetUp. The lambdas capture `this` and read `lookups` when
// they are called, so a test may assign a new FakeLookups between checks without installing them
// again.
class GroupPolicyTest : public PolicyTest {
protected:
    void SetUp() override {
        PolicyTest::SetUp();
        setGroupFetchers(
            [this](const std::shared_ptr<User>&) {
                // Counted before the throw, so a lookup that fails still shows up as a call.
                ++lookups.localCalls;
                if (!lookups.local) throw Exception(ZT_EFAIL, "UserGroups", "User not found", log::DEBUG);
                return *lookups.local;
            },
            [this](const std::shared_ptr<User>&, int timeout) {
                ++lookups.directoryCalls;
                lookups.timeoutSeen = timeout;
                // The two fakes fail with different exception types, the local one with a plain
                // Exception and this one with a timeout; the check has to fall back to the saved
                // groups after either.
                if (!lookups.directory) throw TaskTimeOut();
                return *lookups.directory;
            });
    }

    // Each call installs a new configuration built from its arguments, replacing the one of the
    // call before. Tests that need another setting, such as the LDAP timeout or the Azure join
    // type, install their configuration themselves.
    PolicyAction check(const std::shared_ptr<User>& user, MfaPolicy policy, const std::vector<std::string>& groups) {
        installConfiguration(groupPolicy(policy, groups));
        return checkUserGroupsMfaPolicy(user);
    }

    static void store(const std::shared_ptr<User>& user, const GroupNames& local, const GroupsByDomain& directory) {
        DataStore dataStore;
        UserGroupsTable table(dataStore.db, user);
        table.setLocalUserGroups(local);
        table.setADUserGroups(directory);
    }
    // Reads through a DataStore opened here, so a test sees what the check really wrote to storage
    // and not a value held in memory.
    static GroupNames storedLocal(const std::shared_ptr<User>& user) {
        DataStore dataStore;
        return UserGroupsTable(dataStore.db, user).getLocalUserGroups();
    }
    static GroupsByDomain storedDirectory(const std::shared_ptr<User>& user) {
        DataStore dataStore;
        return UserGroupsTable(dataStore.db, user).getADUserGroups();
    }

    FakeLookups lookups;
};

// Host myhost in corp.example.com.
class JoinedGroupPolicyTest : public GroupPolicyTest {
protected:
    // Tests built directly on GroupPolicyTest skip joinDomain() and so cover a computer without a
    // domain; bare group names get a different answer there.
    void SetUp() override {
        GroupPolicyTest::SetUp();
        joinDomain();
    }
};

// The two policies mirror each other: BypassMfa spares members the second factor and RequestMfa
// demands it of members only, so swapping either the membership or the policy flips the action.
TEST(ResolveToPolicyAction, MembershipAndPolicyGiveTheAction) {
    EXPECT_EQ(resolveToPolicyAction(true, BypassMfa), PasswordOnly);
    EXPECT_EQ(resolveToPolicyAction(false, BypassMfa), SecondFactor);
    EXPECT_EQ(resolveToPolicyAction(true, RequestMfa), SecondFactor);
    EXPECT_EQ(resolveToPolicyAction(false, RequestMfa), PasswordOnly);
}

TEST(ResolveToPolicyAction, AnUnknownPolicyValueThrows) {
    try {
        // The cast reaches the path for a value that matches no known policy; it must end in an
        // exception and not fall through to one of the actions.
        resolveToPolicyAction(true, static_cast<MfaPolicy>(7));
        FAIL() << "no exception";
    } catch (const InvalidArgument& e) {
        EXPECT_EQ(e.code(), ZT_ENOTIMPL);
        EXPECT_THAT(e.what(), HasSubstr("resolveToPolicyAction: "));
    }
}

TEST_F(GroupPolicyTest, WithoutAGroupPolicyNothingIsLookedUp) {
    QK_IN_A_FRESH_PROCESS();
    installConfiguration(Configuration{});
    EXPECT_EQ(checkUserGroupsMfaPolicy(localUser()), NotEnabled);

    // The second way to have no group policy: mfa_policies is present, but its group half is
    // empty. The first configuration above has default settings throughout.
    Configuration ouOnly;
    ouOnly.mfa_policies = MfaPolicies{std::nullopt, UserOuMfaPolicy{RequestMfa, {"OU=a,DC=x"}}};
    installConfiguration(ouOnly);
    EXPECT_EQ(checkUserGroupsMfaPolicy(localUser()), NotEnabled);

    // The counters only go up, so a sum of zero proves that neither fetcher ran.
    EXPECT_EQ(lookups.localCalls + lookups.directoryCalls, 0);
}

TEST_F(GroupPolicyTest, AMissingUserIsAFailureNotACrash) {
    QK_IN_A_FRESH_PROCESS();
    installConfiguration(groupPolicy(BypassMfa, {".\\wheel"}));
    EXPECT_THROW(checkUserGroupsMfaPolicy(nullptr), Exception);
}

// One row of the membership table. `localUser` picks the kind of user that logs in, `local` and
// `directory` are the fake answers, and the last two flags say which fetchers must be called,
// exactly once each.
struct MembershipCase {
    const char* label;
    MfaPolicy policy;
    std::vector<std::string> listed;
    bool localUser;
    GroupNames local;
    GroupsByDomain directory;
    PolicyAction expected;
    bool localLookup;
    bool directoryLookup;
};

TEST_F(JoinedGroupPolicyTest, MembersAndNonMembers) {
    QK_IN_A_FRESH_PROCESS();
    // Directory groups are keyed by domain, with names in lower case. Listed entries are folded
    // before the comparison, which is why CORP\Sales finds "sales".
    const GroupsByDomain inSales = {{kCorp, {"sales", "domain users"}}};
    const GroupsByDomain inStaff = {{kCorp, {"staff"}}};
    // With .\wheel listed for bypass and the user in {users}, no name matches, so the second
    // factor is due after one local call and no directory call. The host name counts as local
    // after the @, as in ops@MYHOST, but as a directory domain before the backslash, as in
    // MyHost\ops. The last two rows expect no call at all: a local user has no directory groups to
    // fetch, and entries lacking a group name leave nothing to look for.
    const std::vector<MembershipCase> cases = {
        {"bypass, member of a local group", BypassMfa, {".\\wheel"}, true, {"users", "wheel"}, {}, PasswordOnly, true, false},
        {"bypass, in no listed local group", BypassMfa, {".\\wheel"}, true, {"users"}, {}, SecondFactor, true, false},
        {"request, member of a local group", RequestMfa, {".\\wheel"}, true, {"wheel"}, {}, SecondFactor, true, false},
        {"request, in no listed local group", RequestMfa, {".\\wheel"}, true, {"users"}, {}, PasswordOnly, true, false},
        {"local names keep their case", BypassMfa, {".\\Wheel"}, true, {"wheel"}, {}, SecondFactor, true, false},
        {"local group named with the host", BypassMfa, {"ops@MYHOST"}, true, {"ops"}, {}, PasswordOnly, true, false},
        {"bypass, directory member", BypassMfa, {"CORP\\Sales"}, false, {}, inSales, PasswordOnly, false, true},
        {"bypass, directory non-member", BypassMfa, {"CORP\\Sales"}, false, {}, inStaff, SecondFactor, false, true},
        {"request, directory member", RequestMfa, {"CORP\\Sales"}, false, {}, inSales, SecondFactor, false, true},
        {"request, directory non-member", RequestMfa, {"CORP\\Sales"}, false, {}, inStaff, PasswordOnly, false, true},
        {"directory names ignore case", BypassMfa, {"corp\\SALES"}, false, {}, inSales, PasswordOnly, false, true},
        {"principal-name entry", BypassMfa, {"Sales@Corp.Example.COM"}, false, {}, inSales, PasswordOnly, false, true},
        {"bare entry is in the computer domain", BypassMfa, {"Staff"}, false, {}, inStaff, PasswordOnly, false, true},
        {"other flat name", BypassMfa, {"OTHER\\Ops"}, false, {}, {{"other.example.com", {"ops"}}}, PasswordOnly, false, true},
        {"host name as flat name is a directory", BypassMfa, {"MyHost\\ops"}, false, {}, {{"myhost.example.com", {"ops"}}}, PasswordOnly, false, true},
        {"a local user is never looked up in the directory", BypassMfa, {"CORP\\Sales"}, true, {}, inSales, SecondFactor, false, false},
        {"entries without a group are skipped", BypassMfa, {"CORP\\", "@corp.example.com"}, false, {}, inSales, SecondFactor, false, false},
    };
    for (const MembershipCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Replacing the whole struct also sets the counters back to zero, so the counts below
        // belong to this row alone.
        lookups = FakeLookups{c.local, c.directory};
        EXPECT_EQ(check(c.localUser ? localUser() : directoryUser(), c.policy, c.listed), c.expected);
        EXPECT_EQ(lookups.localCalls, c.localLookup ? 1 : 0);
        EXPECT_EQ(lookups.directoryCalls, c.directoryLookup ? 1 : 0);
    }
}

TEST_F(JoinedGroupPolicyTest, AMalformedEntryIsLoggedAndTheOthersStillCount) {
    QK_IN_A_FRESH_PROCESS();
    lookups = FakeLookups{GroupNames{}, GroupsByDomain{{kCorp, {"sales"}}}};
    CaptureStderr capture;
    // The malformed entry comes first, so PasswordOnly can be reached only if the check goes on to
    // the valid entry after it.
    EXPECT_EQ(check(directoryUser(), BypassMfa, {"CORP\\", "CORP\\Sales"}), PasswordOnly);
    EXPECT_THAT(levelAndText(capture.release()), Contains("WARN Format error on group name to bypass: 'CORP\\'"));
}

TEST_F(JoinedGroupPolicyTest, TheDirectoryLookupGetsTheLdapTimeout) {
    QK_IN_A_FRESH_PROCESS();
    lookups = FakeLookups{GroupNames{}, GroupsByDomain{}};
    Configuration configuration = groupPolicy(BypassMfa, {"CORP\\Sales"});
    // check() would build its own configuration and lose this value, so the test installs one by
    // hand. The number only has to differ from the initial -1.
    configuration.ldap_timeout = 7;
    installConfiguration(configuration);
    checkUserGroupsMfaPolicy(directoryUser());
    EXPECT_EQ(lookups.timeoutSeen, 7);
}

TEST_F(JoinedGroupPolicyTest, BothChecksRunAndBothResultsAreSaved) {
    QK_IN_A_FRESH_PROCESS();
    const auto user = directoryUser();
    lookups = FakeLookups{GroupNames{"wheel"}, GroupsByDomain{{kCorp, {"sales"}}}};
    // The local match alone would settle the answer. The directory lookup must run all the same,
    // because its result is saved for a later login whose lookup may fail.
    EXPECT_EQ(check(user, BypassMfa, {".\\wheel", "CORP\\Sales"}), PasswordOnly);
    EXPECT_EQ(lookups.localCalls, 1);
    EXPECT_EQ(lookups.directoryCalls, 1);
    EXPECT_EQ(storedLocal(user), GroupNames{"wheel"});
    EXPECT_EQ(storedDirectory(user), (GroupsByDomain{{kCorp, {"sales"}}}));
}

TEST_F(JoinedGroupPolicyTest, AFailedLookupUsesTheGroupsSavedByAnEarlierLogin) {
    QK_IN_A_FRESH_PROCESS();
    const auto user = directoryUser();
    lookups = FakeLookups{GroupNames{"wheel"}, GroupsByDomain{{kCorp, {"sales"}}}};
    // Run for its side effect: naming one group of each kind makes both lookups run, so {wheel}
    // and {sales} are saved for this user. The answer itself is not looked at.
    check(user, RequestMfa, {".\\wheel", "CORP\\Sales"});

    struct Case {
        const char* label;
        MfaPolicy policy;
        std::vector<std::string> listed;
        PolicyAction expected;
    };
    // Saved groups count as known, so a non-member is treated as one. With {wheel} saved and .\adm
    // listed, RequestMfa gives PasswordOnly, whereas the same lookup failure with nothing saved
    // has to give SecondFactor.
    const std::vector<Case> cases = {
        {"bypass, saved local member", BypassMfa, {".\\wheel"}, PasswordOnly},
        {"request, saved local member", RequestMfa, {".\\wheel"}, SecondFactor},
        {"bypass, saved local non-member", BypassMfa, {".\\adm"}, SecondFactor},
        {"request, saved local non-member", RequestMfa, {".\\adm"}, PasswordOnly},
        {"bypass, saved directory member", BypassMfa, {"CORP\\Sales"}, PasswordOnly},
        {"request, saved directory member", RequestMfa, {"CORP\\Sales"}, SecondFactor},
        {"bypass, saved directory non-member", BypassMfa, {"CORP\\Ops"}, SecondFactor},
        {"request, saved directory non-member", RequestMfa, {"CORP\\Ops"}, PasswordOnly},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Without values both fetchers throw, so the answer can come only from the groups saved
        // above.
        lookups = FakeLookups{};
        CaptureStderr capture;
        EXPECT_EQ(check(user, c.policy, c.listed), c.expected);
        const auto lines = levelAndText(capture.release());
        // The log lines confirm the path taken; the action alone would not tell a live answer from
        // a stored one.
        EXPECT_THAT(lines, Contains("INFO Getting user groups from storage"));
        EXPECT_THAT(lines, Contains(HasSubstr("getting groups from db")));
    }
    // The failed lookups left the saved groups as they were.
    EXPECT_EQ(storedLocal(user), GroupNames{"wheel"});
    EXPECT_EQ(storedDirectory(user), (GroupsByDomain{{kCorp, {"sales"}}}));
}

// A membership that cannot be known never lets a listed user in with the password alone.
TEST_F(JoinedGroupPolicyTest, AFailedLookupWithNothingSavedAsksForASecondFactor) {
    // Unlike the test before, no earlier login has saved groups here, so the fallback to storage
    // finds nothing and the membership remains unknown.
    QK_IN_A_FRESH_PROCESS();
    struct Case {
        const char* label;
        MfaPolicy policy;
        std::vector<std::string> listed;
        std::optional<GroupNames> local;
        std::optional<GroupsByDomain> directory;
        PolicyAction expected;
        const char* debugLine;
    };
    const char* localLine = "DEBUG Error trying to fetch local groups for user, getting groups from db";
    const char* directoryLine = "DEBUG Error trying to fetch AD groups for user, getting groups from db";
    // Unknown is neither member nor non-member. With RequestMfa, local groups {users} and an
    // unknown directory, the user is not in wheel but may be in Sales, so the second factor is
    // asked for. With BypassMfa and unknown local groups, the confirmed membership in Sales is
    // enough for the password alone.
    const std::vector<Case> cases = {
        {"request, local unknown", RequestMfa, {".\\wheel"}, std::nullopt, GroupsByDomain{}, SecondFactor, localLine},
        {"bypass, local unknown", BypassMfa, {".\\wheel"}, std::nullopt, GroupsByDomain{}, SecondFactor, localLine},
        {"request, directory unknown", RequestMfa, {"CORP\\Sales"}, GroupNames{}, std::nullopt, SecondFactor,
         directoryLine},
        {"bypass, directory unknown", BypassMfa, {"CORP\\Sales"}, GroupNames{}, std::nullopt, SecondFactor,
         directoryLine},
        {"request, local non-member and directory unknown", RequestMfa, {".\\wheel", "CORP\\Sales"},
         GroupNames{"users"}, std::nullopt, SecondFactor, directoryLine},
        {"bypass, local unknown and directory member", BypassMfa, {".\\wheel", "CORP\\Sales"}, std::nullopt,
         GroupsByDomain{{kCorp, {"sales"}}}, PasswordOnly, localLine},
    };
    // Incremented before use, giving 2001 to 2006. A row whose other lookup succeeds may save
    // groups, and a shared user would carry them into the next row.
    int uid = 2000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto user = directoryUser(std::to_string(++uid));  // nothing saved for this uid
        lookups = FakeLookups{c.local, c.directory};
        CaptureStderr capture;
        EXPECT_EQ(check(user, c.policy, c.listed), c.expected);
        const auto lines = levelAndText(capture.release());
        EXPECT_THAT(lines, Contains(c.debugLine));
        EXPECT_THAT(lines, Contains("INFO Getting user groups from storage"));
    }
}

TEST_F(JoinedGroupPolicyTest, StorageFailuresAreLoggedAndTheFetchedGroupsStillDecide) {
    QK_IN_A_FRESH_PROCESS();
    // A file where the application-data directory should be: no datastore can be opened.
    std::ofstream(dataDirectory()) << "not a directory";
    const auto user = directoryUser();

    // Both lookups succeed while saving fails, so the fetched groups have to decide without a
    // round trip through storage.
    lookups = FakeLookups{GroupNames{"wheel"}, GroupsByDomain{{kCorp, {"sales"}}}};
    {
        // The inner block ends this capture before the second one starts.
        CaptureStderr capture;
        EXPECT_EQ(check(user, BypassMfa, {".\\wheel"}), PasswordOnly);
        EXPECT_EQ(check(user, BypassMfa, {"CORP\\Sales"}), PasswordOnly);
        const auto lines = levelAndText(capture.release());
        EXPECT_THAT(lines, Contains("ERROR Failed to save user groups on storage: corp\\carol"));
    }

    // Now neither the lookups nor the storage can answer. RequestMfa is the telling policy here: a
    // user wrongly taken for a non-member would get PasswordOnly, while under BypassMfa both cases
    // give SecondFactor.
    lookups = FakeLookups{};
    CaptureStderr capture;
    EXPECT_EQ(check(user, RequestMfa, {".\\wheel"}), SecondFactor);
    EXPECT_EQ(check(user, RequestMfa, {"CORP\\Sales"}), SecondFactor);
    EXPECT_THAT(levelAndText(capture.release()),
                Contains("ERROR Failed to retrieve user groups from storage: corp\\carol"));
}

TEST_F(JoinedGroupPolicyTest, AComputerJoinedToAzureOnlyChecksLocalGroupsAlone) {
    QK_IN_A_FRESH_PROCESS();
    lookups = FakeLookups{GroupNames{"wheel"}, GroupsByDomain{{kCorp, {"sales"}}}};
    // The fake directory would confirm CORP\Sales, so only the zero directory count below shows
    // that the directory entries were passed over and that .\wheel gave the bypass.
    installConfiguration(groupPolicy(BypassMfa, {"CORP\\Sales", "Staff", ".\\wheel"}), Azure);
    EXPECT_EQ(checkUserGroupsMfaPolicy(directoryUser()), PasswordOnly);
    EXPECT_EQ(lookups.localCalls, 1);
    EXPECT_EQ(lookups.directoryCalls, 0);
}

TEST_F(GroupPolicyTest, WithoutAComputerDomainBareNamesNeverMatch) {
    QK_IN_A_FRESH_PROCESS();
    // "staff" is offered as a local group and as a directory group under an empty domain, so a
    // bare name that resolved to either one would match and wrongly give PasswordOnly.
    lookups = FakeLookups{GroupNames{"staff"}, GroupsByDomain{{"", {"staff"}}}};
    CaptureStderr capture;
    EXPECT_EQ(check(localUser(), BypassMfa, {"staff"}), SecondFactor);
    EXPECT_THAT(levelAndText(capture.release()), Contains("WARN Failed to retrieve computer domain information"));
    // Checked before the next two calls, which do look up local groups and raise the counter.
    EXPECT_EQ(lookups.localCalls + lookups.directoryCalls, 0);

    // A local group of a computer without a domain is named with the point or the host name.
    EXPECT_EQ(check(localUser(), BypassMfa, {"staff@myhost"}), PasswordOnly);
    EXPECT_EQ(check(localUser(), BypassMfa, {".\\staff"}), PasswordOnly);
}

// The real lookup: the group file of the fixture names the primary group of the account
// running the test.
TEST_F(GroupPolicyTest, TheRealLocalLookupIsUsedAndSaved) {
    QK_IN_A_FRESH_PROCESS();
    // SetUp has installed the fakes for this test too, so they must be removed before the first
    // check.
    resetGroupFetchers();
    // getpwuid returns null for a uid without an account, and otherwise points to static storage
    // that later passwd calls may overwrite. The group id is therefore read before the check runs.
    const struct passwd* account = ::getpwuid(::getuid());
    ASSERT_NE(account, nullptr);
    // The member list after the last colon is empty, so the account belongs to this group only
    // through its primary group id. For a gid of 1000 the line reads policytest:x:1000: and a
    // lookup that read member lists alone would miss it.
    writeSystemFile(sysfile::kGroup, "policytest:x:" + std::to_string(account->pw_gid) + ":\n");

    // The user carries the uid of the running process, so that the real lookup finds the account
    // whose primary group was just written.
    auto user = localUser(std::to_string(::getuid()));
    EXPECT_EQ(check(user, BypassMfa, {".\\policytest"}), PasswordOnly);
    // A group missing from the file must not match, which rules out a lookup that confirms any
    // name.
    EXPECT_EQ(check(user, BypassMfa, {".\\other"}), SecondFactor);
    EXPECT_EQ(storedLocal(user), GroupNames{"policytest"});
}

TEST_F(GroupPolicyTest, NormalizeKeepsTheCaseOfLocalGroupsOnly) {
    QK_IN_A_FRESH_PROCESS();
    // The domain is folded in each row, the group only when its domain is neither the point nor
    // the host name. MyHost with Wheel becomes myhost with Wheel, while an empty domain still
    // folds Staff to staff.
    const struct {
        std::string domain, group, foldedDomain, foldedGroup;
    } cases[] = {
        {".", "Wheel", ".", "Wheel"},
        {"MyHost", "Wheel", "myhost", "Wheel"},
        {"Corp.Example.COM", "Domain Users", "corp.example.com", "domain users"},
        {"", "Staff", "", "staff"},
    };
    for (const auto& c : cases) {
        // normalizeGroupName changes its arguments in place, so it gets copies and the row keeps
        // the original domain for the failure message.
        std::string domain = c.domain, group = c.group;
        normalizeGroupName(domain, group);
        EXPECT_EQ(domain, c.foldedDomain) << c.domain;
        EXPECT_EQ(group, c.foldedGroup) << c.domain;
    }
}

TEST_F(GroupPolicyTest, BypassListsNamingAzureGroupsAreRefused) {
    QK_IN_A_FRESH_PROCESS();
    // Each refused entry gets its own warning: azuread\Sales, staff, AZUREAD\Ops gives two, so
    // validation does not stop at the first. The domain must equal AzureAD as a whole, ignoring
    // case; a longer name that merely contains it is accepted, and so is an empty entry.
    const struct {
        std::vector<std::string> names;
        bool valid;
        int warnings;
    } cases[] = {
        {{}, true, 0},
        {{"staff", "CORP\\Sales", ".\\wheel", ""}, true, 0},
        {{"AzureAD\\Sales"}, false, 1},
        {{"azuread\\Sales", "staff", "AZUREAD\\Ops"}, false, 2},
        {{"AzureADX\\Sales", "xAzureAD\\Sales"}, true, 0},
    };
    for (const auto& c : cases) {
        CaptureStderr capture;
        EXPECT_EQ(validateGroupBypassList(c.names), c.valid);
        int warnings = 0;
        for (const std::string& line : levelAndText(capture.release())) {
            // rfind with position 0 can match only at the start of the line, which makes it a
            // prefix test.
            if (line.rfind("WARN AzureAD groups are not supported for group bypass: ", 0) == 0) ++warnings;
        }
        EXPECT_EQ(warnings, c.warnings);
    }
}

}  // namespace
}  // namespace qk::test
