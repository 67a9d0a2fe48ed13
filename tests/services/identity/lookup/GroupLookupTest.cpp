/*
 * Checks how a user's groups are divided: ids named in the computer's group file are local groups,
 * and the remaining ids are looked up by number and filed under a directory domain. Tests that
 * need the account databases set up delays or errors first and then re-run themselves under
 * nss_wrapper, since the re-run gets those settings through its environment. The later tests have
 * no database behind them and cover bad input, an unreadable file and a time-out of zero.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

#include "core/error/ComponentExceptions.h"
#include "services/identity/Groups.h"
#include "tests/services/identity/lookup/LookupWorld.h"
#include "tests/support/CaptureStderr.h"

namespace qk::test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using GroupMap = std::map<std::string, std::set<std::string>>;

class GroupLookupTest : public LookupWorldTest {};

// --- With the account and group databases ---------------------------------------------------

TEST_F(GroupLookupTest, LocalGroupsAreTheUsersGroupsListedInTheGroupFile) {
    QK_RUN_UNDER_NSS_WRAPPER(nss_);
    // 1500 is named twice (the later name wins); 1600 has a blank name there, so it is a
    // directory group.
    EXPECT_EQ(fetchUserLocalGroups(userWithUid("bob", "1001")),
              (std::set<std::string>{"bob", "developers", "wheel"}));
    // The two results complement each other: of bob's ids 1001, 10, 1500 and 1600, the first three
    // are local and only 1600 is left. Its database name "extras" carries no domain, so it goes
    // under the computer's own.
    EXPECT_EQ(fetchUserADGroups(userWithUid("bob", "1001"), 5),
              (GroupMap{{"corp.example.com", {"extras"}}}));
}

TEST_F(GroupLookupTest, DirectoryGroupsAreFiledUnderTheirDomain) {
    QK_RUN_UNDER_NSS_WRAPPER(nss_);
    const auto carol = userWithUid("carol", "200001");
    // Group names are lowercased and a flat domain prefix becomes a DNS name, so "SALES\Europe"
    // turns into "europe" under sales.example.com.
    EXPECT_EQ(fetchUserADGroups(carol, 5),
              (GroupMap{
                  // "Domain Users@Corp.Example.com", "CORP\Sales", "staff",
                  // "Ops\Team@Corp.Example.com" (split at the "@") and a record larger than the
                  // first buffer; BUILTIN\Users is left out.
                  {"corp.example.com", {"bigteam", "domain users", "ops\\team", "sales", "staff"}},
                  {"sales.example.com", {"europe"}},
              }));
    // carol is a directory account, yet wheel counts as local because its id 10 is in the group
    // file. For the same reason it is absent from the map above.
    EXPECT_EQ(fetchUserLocalGroups(carol), (std::set<std::string>{"wheel"}));
}

// erin has ids 200999 and 200102. The first has no entry, which costs only that group and a debug
// line; a database error, tested further down, fails the whole call.
TEST_F(GroupLookupTest, GroupWithoutEntryIsLeftOut) {
    QK_RUN_UNDER_NSS_WRAPPER(nss_);
    CaptureStderr capture;
    const GroupMap groups = fetchUserADGroups(userWithUid("erin", "200002"), 5);
    const std::vector<std::string> lines = levelAndText(capture.release());
    EXPECT_EQ(groups, (GroupMap{{"corp.example.com", {"staff"}}}));
    EXPECT_THAT(lines, Contains("DEBUG Unable to get group info for group id '200999'"));
}

TEST_F(GroupLookupTest, UserWithOnlyLocalGroupsNeedsNoNameLookup) {
    // A name lookup would take 5 s and time out after 1.
    slowDown("getgrgid_r", 5000);
    QK_RUN_UNDER_NSS_WRAPPER(nss_);
    const auto start = std::chrono::steady_clock::now();
    // bobby's single id 1002 is named in the group file, so no id is left to look up and the map
    // is empty, without even an entry for the computer's domain.
    EXPECT_EQ(fetchUserADGroups(userWithUid("bobby", "1002"), 1), GroupMap{});
    EXPECT_LT(msSince(start), 1000);
    EXPECT_EQ(fetchUserLocalGroups(userWithUid("bobby", "1002")), (std::set<std::string>{"bobby"}));
}

TEST_F(GroupLookupTest, UnknownUserIdFails) {
    QK_RUN_UNDER_NSS_WRAPPER(nss_);
    // The uid 4242 is in neither account file, and both functions must report that with the same
    // code and text.
    const auto nobody = userWithUid("nobody", "4242");
    for (int round = 0; round < 2; ++round) {
        try {
            if (round == 0) {
                fetchUserLocalGroups(nobody);
            } else {
                fetchUserADGroups(nobody, 5);
            }
            ADD_FAILURE() << "no exception in round " << round;
        } catch (const Exception& e) {
            EXPECT_EQ(e.code(), 1137);
            EXPECT_STREQ(e.what(), "UserGroups: User not found");
        }
    }
}

TEST_F(GroupLookupTest, GroupNameLookupTimeOutIsAFailure) {
    slowDown("getgrgid_r", 5000);
    QK_RUN_UNDER_NSS_WRAPPER(nss_);
    CaptureStderr capture;
    const auto start = std::chrono::steady_clock::now();
    // Names already found are not returned as a partial result: one slow name lookup makes the
    // whole call throw.
    EXPECT_THROW(fetchUserADGroups(userWithUid("carol", "200001"), 1), TaskTimeOut);
    const long long elapsed = msSince(start);
    const std::vector<std::string> lines = levelAndText(capture.release());
    EXPECT_GE(elapsed, 1000);
    // The lower bound shows that the full time-out was waited for. The upper one, 1750 ms, lies
    // well below the 5 s delay, so the caller gave up instead of waiting for the lookup to end.
    EXPECT_LT(elapsed, 1000 + kMarginMs);
    EXPECT_THAT(lines, Contains("ERROR Timeout when getting group names from AD."));
}

TEST_F(GroupLookupTest, GroupIdLookupTimeOutFailsBothLookups) {
    // Both functions need the user's group ids first, so delaying this one call stalls either of
    // them.
    slowDown("getgrouplist", 5000);
    QK_RUN_UNDER_NSS_WRAPPER(nss_);
    const auto carol = userWithUid("carol", "200001");

    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(fetchUserADGroups(carol, 1), TaskTimeOut);
    long long elapsed = msSince(start);
    EXPECT_GE(elapsed, 1000);
    EXPECT_LT(elapsed, 1000 + kMarginMs);

    // The local lookup's fixed time-out, lowered for the test.
    test::setLocalGroupsTimeoutForTest(1);
    // Restarted so that the second spent in the first call is not counted. TearDown puts the local
    // time-out back to 30.
    start = std::chrono::steady_clock::now();
    EXPECT_THROW(fetchUserLocalGroups(carol), TaskTimeOut);
    elapsed = msSince(start);
    EXPECT_GE(elapsed, 1000);
    EXPECT_LT(elapsed, 1000 + kMarginMs);
}

TEST_F(GroupLookupTest, GroupDatabaseErrorIsAFailure) {
    // Makes the lookup of "staff", one of carol's groups, fail with EIO.
    failGroupLookup(200102);
    QK_RUN_UNDER_NSS_WRAPPER(nss_);
    try {
        fetchUserADGroups(userWithUid("carol", "200001"), 5);
        FAIL() << "no exception";
    } catch (const TaskTimeOut&) {
        // Has its own handler so that a time-out is reported as such and not checked against the
        // database error's code.
        FAIL() << "a time-out instead of the database error";
    } catch (const Exception& e) {
        EXPECT_EQ(e.code(), 1137);
        EXPECT_THAT(e.what(), HasSubstr("UserGroups: Unable to get group info for group id '200102'"));
    }
}

// --- Without any lookup -----------------------------------------------------------------------

TEST_F(GroupLookupTest, UserWithoutIdFailsBeforeAnyLookup) {
    // Not even the group file is read.
    setSystemFilePath(sysfile::kGroup, root_ + "/missing");
    // The missing file set above would give code 1137, so getting 1046 proves that the empty uid
    // is noticed before the file is opened.
    const auto user = userWithUid("bob", "");
    for (int round = 0; round < 2; ++round) {
        try {
            if (round == 0) {
                fetchUserLocalGroups(user);
            } else {
                fetchUserADGroups(user, 5);
            }
            ADD_FAILURE() << "no exception in round " << round;
        } catch (const Exception& e) {
            EXPECT_EQ(e.code(), 1046);
            EXPECT_STREQ(e.what(), "User without id");
        }
    }
}

TEST_F(GroupLookupTest, MissingGroupFileFails) {
    const std::string missing = root_ + "/etc/no-group";
    setSystemFilePath(sysfile::kGroup, missing);
    try {
        // Even with a time-out of 0, which skips the database, the group file is read and has to
        // open.
        fetchUserADGroups(userWithUid("bob", "1001"), 0);
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.code(), 1137);
        EXPECT_EQ(std::string(e.what()), "UserGroups: Failed to open '" + missing + "' file for reading");
    }
}

TEST_F(GroupLookupTest, ZeroTimeOutLooksNothingUp) {
    // No database behind it: only the group file is read.
    EXPECT_EQ(fetchUserADGroups(userWithUid("bob", "1001"), 0), GroupMap{});
    // A leading space in the uid is accepted, and a negative time-out acts like zero.
    EXPECT_EQ(fetchUserADGroups(userWithUid("bob", " 1001"), -1), GroupMap{});
}

TEST_F(GroupLookupTest, BadNumbersFailWithTheConversionError) {
    // The uid is converted even when the time-out rules out any lookup.
    EXPECT_THROW(fetchUserADGroups(userWithUid("bob", "bob"), 0), std::invalid_argument);

    // Lines of the wrong shape, such as "nogid:x::bob", are skipped, but a well-formed line whose
    // id is not a number fails the call. Each write replaces the whole file, so the next case does
    // not see this line.
    write("/etc/group", kLocalGroup + "bad:x:abc:\n");
    EXPECT_THROW(fetchUserADGroups(userWithUid("bob", "1001"), 0), std::invalid_argument);
    write("/etc/group", kLocalGroup + "huge:x:99999999999:\n");
    // 99999999999 is all digits but too large for the conversion, hence a different exception type
    // than for "abc".
    EXPECT_THROW(fetchUserADGroups(userWithUid("bob", "1001"), 0), std::out_of_range);
}

}  // namespace
}  // namespace qk::test
