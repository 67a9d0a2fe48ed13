/*
 * Checks a table of group names per user, where domain "." marks local groups and any other domain
 * marks directory groups. A replacement reads the stored groups of its kind, compares them with
 * the given ones, and only on a difference deletes and inserts inside one immediate transaction.
 * Tests fill the table through its setters or with raw SQL, then compare the rows in id order, the
 * groups read back, the statements sent and the errors raised. The last tests cover the move from
 * the older usergroup table; those that need a computer domain run the move in a child and look at
 * its result and log.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/error/ErrorCodes.h"
#include "tests/storage/identity_tables/UserTablesSupport.h"
#include "tests/storage/sqlite/SqliteTestHelpers.h"
#include "tests/support/CaptureStderr.h"

namespace qk::test {
namespace {

// user_id ignores letter case but group_domain and group_name do not. Nothing here forbids
// duplicate rows, so keeping them out is up to the code that writes.
const char* const kCreate =
    "CREATE TABLE IF NOT EXISTS usergroups (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id TEXT NOT "
    "NULL COLLATE NOCASE, group_domain TEXT NOT NULL, group_name TEXT NOT NULL);";
const char* const kIndex = "CREATE INDEX IF NOT EXISTS idx_usergroup ON usergroups (user_id);";
// The two values of the IN list are the user's two id forms, uid and domain form, so rows stored
// under either are found. The last value is the local domain: "=" picks local groups and "!="
// picks directory groups.
const char* const kSelectLocal =
    "SELECT group_name FROM usergroups WHERE user_id IN (?, ?) AND group_domain=?;";
const char* const kSelectDirectory =
    "SELECT group_domain, group_name FROM usergroups WHERE user_id IN (?, ?) AND group_domain!=?;";
const char* const kDeleteLocal = "DELETE FROM usergroups WHERE user_id IN (?, ?) AND group_domain=?;";
const char* const kDeleteDirectory = "DELETE FROM usergroups WHERE user_id IN (?, ?) AND group_domain!=?;";
const char* const kInsert = "INSERT INTO usergroups (user_id, group_domain, group_name) VALUES(?, ?, ?);";
const char* const kSelectOld = "SELECT username, domain, usergroup FROM usergroup;";
const char* const kDropOld = "DROP TABLE usergroup;";
// IMMEDIATE takes the write lock at once, so a busy database shows up here, before anything has
// been deleted.
const char* const kBegin = "BEGIN IMMEDIATE TRANSACTION;";
const char* const kCommit = "COMMIT TRANSACTION;";

// Ordering by id shows the order of insertion, which lets tests tell a row that was kept from one
// that was deleted and written again.
const char* const kAllRows = "SELECT user_id, group_domain, group_name FROM usergroups ORDER BY id";
// None of these columns is NOT NULL or has a default, and empty strings are accepted, so the
// migration has to cope with incomplete rows.
const char* const kOldTable = "CREATE TABLE usergroup (username TEXT, domain TEXT, usergroup TEXT)";

using Groups = UserGroupsTable::GroupNames;
using GroupsByDomain = UserGroupsTable::GroupsByDomain;

class UserGroupsTableTest : public UserTablesTest {
 protected:
  // alice, uid 1000, of domain CORP: uid form "1000", domain form "CORP\alice".
  UserGroupsTable table(std::shared_ptr<User> user = makeUser("alice", "1000", "CORP")) {
    // Callers pass nullptr for the schema steps, which work without a user, and to check that the
    // group operations refuse to.
    return UserGroupsTable(db, std::move(user));
  }
  std::string rows() { return dump(*db, kAllRows); }
  // Bypasses the table class, so rows can carry ids that its setters would not write, such as a
  // domain form. The text is pasted into the SQL, so quotes inside values must be doubled by the
  // caller.
  void storeRaw(const std::string& values) {
    exec(*db, "INSERT INTO usergroups (user_id, group_domain, group_name) VALUES " + values);
  }
  void createOldTable(const std::string& values) {
    exec(*db, kOldTable);
    exec(*db, "INSERT INTO usergroup (username, domain, usergroup) VALUES " + values);
  }
};

TEST_F(UserGroupsTableTest, SqlTexts) {
  struct Row {
    const char* what;
    std::function<void()> op;
    std::vector<std::string> expected;
  };
  // Both setters start from a table with no groups of their kind, so they go through the full
  // replacement. Two names under one domain cost two INSERTs but share one DELETE and one
  // transaction.
  const std::vector<Row> ops = {
      {"createSchema", [&] { table(nullptr).createSchema(); }, {kCreate, kIndex}},
      {"getLocalUserGroups", [&] { table().getLocalUserGroups(); }, {kSelectLocal}},
      {"getADUserGroups", [&] { table().getADUserGroups(); }, {kSelectDirectory}},
      {"setLocalUserGroups", [&] { table().setLocalUserGroups({"wheel"}); },
       {kSelectLocal, kBegin, kDeleteLocal, kInsert, kCommit}},
      {"setADUserGroups", [&] { table().setADUserGroups({{"corp.example.com", {"a", "b"}}}); },
       {kSelectDirectory, kBegin, kDeleteDirectory, kInsert, kInsert, kCommit}},
  };
  for (const auto& op : ops) EXPECT_EQ(sentBy(op.op), op.expected) << op.what;

  // The old table is created after the loop because only the migration looks at it. Its single row
  // belongs to the local domain, so no INSERT is expected, yet the old table is dropped.
  createOldTable("('bob', '.', 'users')");
  const std::vector<std::string> sent = sentBy([&] { table(nullptr).migrateSchema(); });
  // Must stop the test when nothing was sent, since begin() + 1 on an empty vector would be
  // invalid.
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(std::vector<std::string>(sent.begin() + 1, sent.end()),
            (std::vector<std::string>{kBegin, kDropOld, kCommit}));
}

TEST_F(UserGroupsTableTest, WithoutAUserNothingRuns) {
  const std::vector<std::pair<const char*, std::function<void()>>> ops = {
      {"getLocalUserGroups", [&] { table(nullptr).getLocalUserGroups(); }},
      {"getADUserGroups", [&] { table(nullptr).getADUserGroups(); }},
      {"setLocalUserGroups", [&] { table(nullptr).setLocalUserGroups({"wheel"}); }},
      {"setADUserGroups", [&] { table(nullptr).setADUserGroups({{"corp.example.com", {"a"}}}); }},
  };
  for (const auto& [what, op] : ops) {
    SqlRecorder recorder(*db);
    expectTableError(op, ZT_EINVAL, "user attribute empty, needs to be setted", what);
    EXPECT_TRUE(recorder.statements.empty()) << what;
  }
}

// A domain is set but neither uid nor name, so no id form can be built. The setters get empty
// groups here, which shows that the user is checked even when there would be nothing to insert.
TEST_F(UserGroupsTableTest, WithoutUidAndNameNothingRuns) {
  const auto nobody = makeUser("", "", "CORP");
  const std::vector<std::pair<const char*, std::function<void()>>> ops = {
      {"getLocalUserGroups", [&] { table(nobody).getLocalUserGroups(); }},
      {"getADUserGroups", [&] { table(nobody).getADUserGroups(); }},
      {"setLocalUserGroups", [&] { table(nobody).setLocalUserGroups({}); }},
      {"setADUserGroups", [&] { table(nobody).setADUserGroups({}); }},
  };
  for (const auto& [what, op] : ops) {
    SqlRecorder recorder(*db);
    expectTableError(op, ZT_EINVAL, "no user identification available", what);
    EXPECT_TRUE(recorder.statements.empty()) << what;
  }
}

TEST_F(UserGroupsTableTest, LocalAndDirectoryGroupsAreKeptApart) {
  table().setLocalUserGroups({"wheel", "users"});
  table().setADUserGroups({{"corp.example.com", {"Domain Users", "vpn"}}, {"sales.example.com", {"crm"}}});

  // Names come out sorted within a domain: "wheel" was given before "users", yet "users" has the
  // lower id.
  EXPECT_EQ(rows(),
            "1000|.|users\n"
            "1000|.|wheel\n"
            "1000|corp.example.com|Domain Users\n"
            "1000|corp.example.com|vpn\n"
            "1000|sales.example.com|crm\n");
  EXPECT_EQ(table().getLocalUserGroups(), (Groups{"users", "wheel"}));
  EXPECT_EQ(table().getADUserGroups(),
            (GroupsByDomain{{"corp.example.com", {"Domain Users", "vpn"}}, {"sales.example.com", {"crm"}}}));

  // Replacing one kind leaves the other alone.
  table().setADUserGroups({{"corp.example.com", {"vpn"}}});
  // The earlier directory replacement removed "Domain Users" and "crm"; this empty set removes
  // both local groups, leaving "vpn" alone.
  table().setLocalUserGroups({});
  EXPECT_EQ(rows(), "1000|corp.example.com|vpn\n");
}

TEST_F(UserGroupsTableTest, RowsAreFoundUnderEitherIdFormInAnyCase) {
  // The default user has the forms "1000" and "CORP\alice". 'corp\ALICE' matches the second
  // because user_id ignores case, while '1001' and 'SALES\alice' match neither.
  storeRaw(
      "('corp\\ALICE', '.', 'from-domain-form'), ('1000', '.', 'from-uid'), "
      "('CORP\\alice', 'corp.example.com', 'vpn'), ('1001', '.', 'someone-else'), "
      "('SALES\\alice', '.', 'other-domain')");
  EXPECT_EQ(table().getLocalUserGroups(), (Groups{"from-domain-form", "from-uid"}));
  EXPECT_EQ(table().getADUserGroups(), (GroupsByDomain{{"corp.example.com", {"vpn"}}}));

  // A user without domain is found under the bare name.
  storeRaw("('bob', '.', 'staff')");
  EXPECT_EQ(table(makeUser("bob", "", "")).getLocalUserGroups(), Groups{"staff"});

  // Replacement deletes the rows of both forms and writes under the uid only.
  table().setLocalUserGroups({"wheel"});
  // The new row stands last because it got the highest id. The 'vpn' row is outside this query,
  // which looks at local groups only.
  EXPECT_EQ(dump(*db, "SELECT user_id, group_name FROM usergroups WHERE group_domain='.' ORDER BY id"),
            "1001|someone-else\n"
            "SALES\\alice|other-domain\n"
            "bob|staff\n"
            "1000|wheel\n");
}

// An account of this computer is case-sensitive: ".\Alice" (uid 1002) neither reads nor
// replaces the rows stored under alice's domain form, and alice still finds her own.
TEST_F(UserGroupsTableTest, TheDomainFormOfALocalAccountMatchesOnlyItsOwnCase) {
  // Builds an account marked as local. The user_id column ignores case, so ".\Alice" and ".\alice"
  // would be equal to plain SQL; telling them apart is the work of the table class.
  const auto local = [](const std::string& name, const std::string& uid) {
    auto user = makeUser(name, uid, ".");
    user->domain.isLocal = true;
    return user;
  };
  storeRaw("('.\\alice', '.', 'wheel'), ('.\\alice', 'corp.example.com', 'vpn')");
  EXPECT_TRUE(table(local("Alice", "1002")).getLocalUserGroups().empty());
  EXPECT_TRUE(table(local("Alice", "1002")).getADUserGroups().empty());
  // The replacement must neither delete alice's rows nor merge with them. It adds 'staff' under
  // 1002, and the empty directory set after it finds nothing of its own to remove.
  table(local("Alice", "1002")).setLocalUserGroups({"staff"});
  table(local("Alice", "1002")).setADUserGroups({});
  // Her rows carry the domain form, not uid 1000, so finding them proves that the exact spelling
  // still matches.
  EXPECT_EQ(table(local("alice", "1000")).getLocalUserGroups(), Groups{"wheel"});
  EXPECT_EQ(table(local("alice", "1000")).getADUserGroups(), (GroupsByDomain{{"corp.example.com", {"vpn"}}}));
}

TEST_F(UserGroupsTableTest, EqualGroupsWriteNothing) {
  table().setLocalUserGroups({"wheel", "users"});
  table().setADUserGroups({{"corp.example.com", {"vpn"}}});
  // The same names in another order are equal, so the call ends after its SELECT, with no
  // transaction opened.
  EXPECT_EQ(sentBy([&] { table().setLocalUserGroups({"users", "wheel"}); }),
            std::vector<std::string>{kSelectLocal});
  EXPECT_EQ(sentBy([&] { table().setADUserGroups({{"corp.example.com", {"vpn"}}}); }),
            std::vector<std::string>{kSelectDirectory});
  // Nothing stored and nothing given is equal too.
  EXPECT_EQ(sentBy([&] { table(makeUser("bob", "1001", "")).setLocalUserGroups({}); }),
            std::vector<std::string>{kSelectLocal});
}

TEST_F(UserGroupsTableTest, GroupNamesDifferingOnlyInCaseAreDifferent) {
  table().setLocalUserGroups({"Wheel"});
  // The comparison is exact, so "Wheel" against "wheel" is a change and takes the full
  // replacement. The DELETE is what keeps both spellings from being stored side by side.
  EXPECT_EQ(sentBy([&] { table().setLocalUserGroups({"wheel"}); }),
            (std::vector<std::string>{kSelectLocal, kBegin, kDeleteLocal, kInsert, kCommit}));
  EXPECT_EQ(table().getLocalUserGroups(), Groups{"wheel"});
}

TEST_F(UserGroupsTableTest, AnEmptySetDeletesTheStoredGroupsInOneTransaction) {
  table().setLocalUserGroups({"wheel"});
  // Delete without insert still goes through BEGIN and COMMIT, the same path as a replacement with
  // names.
  EXPECT_EQ(sentBy([&] { table().setLocalUserGroups({}); }),
            (std::vector<std::string>{kSelectLocal, kBegin, kDeleteLocal, kCommit}));
  EXPECT_EQ(rows(), "");
}

// A "." key given to the directory setter is handled apart from the other domains: its names are
// added to the local groups, and local names already stored stay where they are.
TEST_F(UserGroupsTableTest, LocalDomainInTheDirectoryMapIsStoredAsLocalGroups) {
  const GroupsByDomain groups{{".", {"wheel"}}, {"corp.example.com", {"vpn"}}};
  table().setADUserGroups(groups);
  EXPECT_EQ(table().getLocalUserGroups(), Groups{"wheel"});
  EXPECT_EQ(table().getADUserGroups(), (GroupsByDomain{{"corp.example.com", {"vpn"}}}));
  const std::string stored = rows();
  // The local row has the higher id although "." sorts before the other key, so the directory part
  // is written first.
  EXPECT_EQ(stored, "1000|corp.example.com|vpn\n1000|.|wheel\n");

  // The same call again reads and writes nothing; one more local name is added, once.
  EXPECT_EQ(sentBy([&] { table().setADUserGroups(groups); }),
            (std::vector<std::string>{kSelectLocal, kSelectDirectory}));
  EXPECT_EQ(rows(), stored);
  // "adm" is new among the local names. Comparing "vpn" with itself alone would change nothing,
  // but the whole map differs from what is stored.
  const GroupsByDomain more{{".", {"wheel", "adm"}}, {"corp.example.com", {"vpn"}}};
  table().setADUserGroups(more);
  table().setADUserGroups(more);
  EXPECT_EQ(table().getLocalUserGroups(), (Groups{"adm", "wheel"}));
  // 'vpn' now follows 'wheel', so it was deleted and written again, while 'wheel' kept its row and
  // only 'adm' was added. Had the second call written anything, the order would have changed or a
  // duplicate would show.
  EXPECT_EQ(rows(), "1000|.|wheel\n1000|corp.example.com|vpn\n1000|.|adm\n");
}

// New rows are written under the uid, so without one a replacement that has names to insert must
// fail before it deletes anything. Reading still works through the domain form.
TEST_F(UserGroupsTableTest, WithoutUidTheCachedGroupsAreKept) {
  storeRaw("('CORP\\alice', '.', 'wheel'), ('CORP\\alice', 'corp.example.com', 'vpn')");
  const auto noUid = makeUser("alice", "", "CORP");

  EXPECT_EQ(table(noUid).getLocalUserGroups(), Groups{"wheel"});
  const std::vector<std::pair<const char*, std::function<void()>>> ops = {
      {"setLocalUserGroups", [&] { table(noUid).setLocalUserGroups({"users"}); }},
      {"setADUserGroups", [&] { table(noUid).setADUserGroups({{"corp.example.com", {"vpn", "crm"}}}); }},
  };
  for (const auto& [what, op] : ops) {
    // The rows are compared after each failed setter, so a delete done ahead of the uid check
    // would be caught.
    expectTableError(op, ZT_EINVAL, "no user id", what);
    EXPECT_EQ(rows(), "CORP\\alice|.|wheel\nCORP\\alice|corp.example.com|vpn\n") << what;
  }

  // With nothing to insert, the domain form is enough to delete.
  table(noUid).setADUserGroups({});
  // A domain with an empty set of names counts as nothing to insert, so it is accepted without a
  // uid just like an empty map.
  table(noUid).setADUserGroups({{"corp.example.com", {}}});
  EXPECT_EQ(rows(), "CORP\\alice|.|wheel\n");
}

TEST_F(UserGroupsTableTest, AFailedInsertKeepsTheStoredGroups) {
  table().setLocalUserGroups({"users", "wheel"});
  table().setADUserGroups({{"corp.example.com", {"vpn"}}});
  // The trigger refuses just the name 'bad', so other inserts of the same replacement go through
  // first and there is something to roll back.
  exec(*db,
       "CREATE TRIGGER refuse BEFORE INSERT ON usergroups WHEN new.group_name = 'bad' BEGIN "
       "SELECT RAISE(ABORT, 'no'); END");
  const std::string before = rows();
  const int constraint = ZT_SQLITE_BASE + SQLITE_CONSTRAINT;
  // "admins" sorts before "bad", so the failure comes after the DELETE and one successful INSERT.
  // Both must be undone.
  expectTableError([&] { table().setLocalUserGroups({"admins", "bad"}); }, constraint,
                   "unable to execute statement on usergroups table");
  // The same across two domains: the row for "a.example.com" is in when "b.example.com" fails, and
  // it must not stay.
  expectTableError(
      [&] { table().setADUserGroups({{"a.example.com", {"ok"}}, {"b.example.com", {"bad"}}}); }, constraint,
      "unable to execute statement on usergroups table");
  EXPECT_EQ(rows(), before);
}

TEST_F(UserGroupsTableTest, ABusyDatabaseFailsTheReplacementAtItsBegin) {
  table().setLocalUserGroups({"users"});
  const std::string path = dir.file("tables.db");
  // Closes the fixture's connection before the other holder opens the file; a new one is opened
  // below while the lock is held.
  db.reset();
  {
    WriteLockHolder holder(path, kTestStoreKey);
    // Without the lock the replacement would succeed and the rest of the test would mean nothing,
    // so it stops here.
    ASSERT_TRUE(holder.locked());
    db = openKeyed(path);
    // Reading still works beside the other writer, so the SELECT passes and BEGIN is the step that
    // fails. This error is the plain ZT_EFAIL, not ZT_SQLITE_BASE plus a SQLite code as with a
    // failed INSERT.
    EXPECT_EQ(sentBy([&] {
                expectTableError([&] { table().setLocalUserGroups({"wheel"}); }, ZT_EFAIL,
                                 "unable to begin transaction on usergroups table");
              }),
              (std::vector<std::string>{kSelectLocal, kBegin}));
    // Drops this connection before the holder leaves its scope; the check after the block then
    // uses a connection opened without the lock in place.
    db.reset();
  }
  db = openKeyed(path);
  EXPECT_EQ(table().getLocalUserGroups(), Groups{"users"});
}

TEST_F(UserGroupsTableTest, QuotesPercentSignsAndBackslashesAreStoredAndFoundExactly) {
  // Quotes, a percent sign and a backslash sit in the name, the uid and the domain, so both id
  // forms carry characters that would break SQL built by pasting text.
  const auto odd = makeUser("o'brien%", "1'; DROP TABLE usergroups; --", "CO\\RP");
  const Groups local = {"it's", "100%", "a\\b", "\"q\""};
  const GroupsByDomain directory = {{"corp'%\\.example.com", {"x'y", "50%_off"}}};
  table(odd).setLocalUserGroups(local);
  table(odd).setADUserGroups(directory);
  // What LIKE-style wildcards would match must not be found.
  storeRaw("('1X; DROP TABLE usergroups; --', '.', 'not-mine'), ('CO\\RP\\o''brienX', '.', 'not-mine')");

  EXPECT_EQ(table(odd).getLocalUserGroups(), local);
  EXPECT_EQ(table(odd).getADUserGroups(), directory);
  // Ending after the SELECT shows that the names read back equal the given ones exactly, not just
  // that rows were found.
  EXPECT_EQ(sentBy([&] { table(odd).setLocalUserGroups(local); }), std::vector<std::string>{kSelectLocal});
}

TEST_F(UserGroupsTableTest, MigrateSchemaWithoutTheOldTableDoesNothing) {
  table().setLocalUserGroups({"wheel"});
  const std::string before = rows();
  const std::vector<std::string> sent = sentBy([&] { table(nullptr).migrateSchema(); });
  // A single statement means the migration stops once it has looked for the old table. The
  // assertion also guards the access to sent[0] that follows.
  ASSERT_EQ(sent.size(), 1u) << ::testing::PrintToString(sent);
  EXPECT_EQ(sent[0].rfind("SELECT", 0), 0u) << sent[0];
  EXPECT_EQ(rows(), before);
  // Again, as a retried schema step would.
  table(nullptr).migrateSchema();
  EXPECT_EQ(rows(), before);
}

TEST_F(UserGroupsTableTest, MigrateSchemaWithoutAComputerDomainDropsTheOldTable) {
  // One row of another domain and one local row: neither is moved, and both are lost with the
  // table, for which the log holds just a warning.
  createOldTable("('alice', 'SALES', 'vpn'), ('bob', '.', 'users')");
  // Capturing has to begin before the migration, or the warning would be written before anyone
  // collects it.
  CaptureStderr capture;
  table(nullptr).migrateSchema();
  const std::string log = capture.release();

  EXPECT_TRUE(hasLogLine(log, "WARN", "No computer domain found, unable to migrate usergroup table")) << log;
  EXPECT_FALSE(tableExists("usergroup"));
  EXPECT_EQ(rows(), "");
}

TEST_F(UserGroupsTableTest, MigrateSchemaMovesTheDirectoryRows) {
  // Of these rows alice's and frank's are moved. bob under '.' and carol under 'WS01' leave no
  // row, while dave lacks a domain and erin a group name, so those two are logged as errors.
  createOldTable(
      "('alice', 'SALES', 'vpn'), ('bob', '.', 'users'), ('carol', 'WS01', 'admins'), "
      "('dave', '', 'x'), ('erin', 'CORP', ''), ('frank', 'corp', 'Domain Users')");
  // The migration needs a computer domain, which this helper supplies. The lambda works on the
  // connection handed to it, not on the fixture's db, and its outcome comes back through
  // child.ok().
  const ChildResult child = inJoinedChild("corp.example.com", [](const std::shared_ptr<SqliteDatabase>& own) {
    UserGroupsTable(own, nullptr).migrateSchema();
    // The old domain is not carried over: alice came from 'SALES' but is stored as 'corp\alice',
    // under the domain of the computer.
    EXPECT_EQ(dump(*own, kAllRows),
              "corp\\alice|corp.example.com|vpn\n"
              "corp\\frank|corp.example.com|Domain Users\n");
    EXPECT_EQ(scalar(*own, "SELECT count(*) FROM sqlite_master WHERE name='usergroup'"), 0);
  });
  ASSERT_TRUE(child.ok()) << child.describe();

  EXPECT_TRUE(hasLogLine(child.err, "DEBUG",
                         "Record migrate:{ from:{ username:'alice', domain:'SALES', usergroup:'vpn'}, "
                         "to:{user_id:'corp\\alice', group_domain:'corp.example.com', group_name:'vpn'}}"))
      << child.err;
  // The message puts one quote before each of the three values: dave, nothing and x give 'dave''x,
  // while erin, CORP and nothing give 'erin'CORP' in the next check.
  EXPECT_TRUE(hasLogLine(child.err, "ERROR",
                         "Unable to migrate old usergroup table register because an empty value: 'dave''x"))
      << child.err;
  EXPECT_TRUE(hasLogLine(child.err, "ERROR",
                         "Unable to migrate old usergroup table register because an empty value: 'erin'CORP'"))
      << child.err;
  // A moved row is found by the user's domain form on this computer.
  EXPECT_EQ(table(makeUser("alice", "1000", "CORP")).getADUserGroups(),
            (GroupsByDomain{{"corp.example.com", {"vpn"}}}));
}

TEST_F(UserGroupsTableTest, AFailedMigrationKeepsTheOldTable) {
  // Two rows that would both be moved, the second of which the trigger below refuses, so the
  // migration breaks off partway.
  createOldTable("('alice', 'SALES', 'vpn'), ('bob', 'SALES', 'bad')");
  exec(*db,
       "CREATE TRIGGER refuse BEFORE INSERT ON usergroups WHEN new.group_name = 'bad' BEGIN "
       "SELECT RAISE(ABORT, 'no'); END");
  const ChildResult child = inJoinedChild("corp.example.com", [](const std::shared_ptr<SqliteDatabase>& own) {
    expectTableError([&] { UserGroupsTable(own, nullptr).migrateSchema(); }, ZT_SQLITE_BASE + SQLITE_CONSTRAINT,
                     "unable to execute statement on usergroups table");
  });
  ASSERT_TRUE(child.ok()) << child.describe();
  // Copying and dropping succeed or fail together: the old table keeps both rows and alice's copy
  // is gone, so the step can be run again from the start.
  EXPECT_TRUE(tableExists("usergroup"));
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM usergroup"), 2);
  EXPECT_EQ(rows(), "");
}

}  // namespace
}  // namespace qk::test
