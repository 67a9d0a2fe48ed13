/*
 * Runs a table that keeps one DN per user id against a SQLite database and checks the SQL it
 * sends, the rows it leaves and the errors it raises. Calls through the fixture's table() helper
 * get a new table object and a new user, so what one call leaves for the next lives in the shared
 * db alone. A write first reads the stored DN, then inserts only if the row is absent or differs,
 * which is why many tests expect a lone SELECT.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error/ErrorCodes.h"
#include "records/User.h"
#include "storage/tables/UserDNTable.h"
#include "tests/storage/tables/TablesFixture.h"

namespace qk::test {
namespace {

// NOCASE on the primary key makes two ids that differ only in ASCII letter case the same user,
// while user_dn has no such rule and compares exactly.
const char* const kCreate =
    "CREATE TABLE IF NOT EXISTS users_dn (user_id TEXT NOT NULL COLLATE NOCASE, user_dn TEXT NOT "
    "NULL, PRIMARY KEY(user_id));";
const char* const kSelect = "SELECT user_dn FROM users_dn WHERE user_id=?;";
// OR REPLACE leans on the primary key: a second DN for the same user_id takes the place of the
// first row instead of failing.
const char* const kInsert = "INSERT OR REPLACE INTO users_dn (user_id, user_dn) VALUES(?, ?);";
const char* const kDelete = "DELETE FROM users_dn WHERE user_id=?;";

// The name is the same for all users made here, so the uid alone tells them apart.
std::shared_ptr<User> userWithUid(const std::string& uid) {
  auto user = std::make_shared<User>();
  user->name = "alice";
  user->uid = uid;
  return user;
}

class UserDNTableTest : public TablesTest {
 protected:
  // The schema step works on db, so it has to follow the base class's SetUp.
  void SetUp() override {
    TablesTest::SetUp();
    UserDNTable(db).createSchema();
  }

  UserDNTable table(const std::string& uid) { return UserDNTable(db, userWithUid(uid)); }
  // Sorting by user_id keeps the expected text independent of the order of the writes.
  std::string rows() { return dump(*db, "SELECT user_id, user_dn FROM users_dn ORDER BY user_id"); }
};

TEST_F(UserDNTableTest, SqlTexts) {
  struct Row {
    const char* what;
    std::function<void()> op;
    std::vector<std::string> expected;
  };
  // The order of these entries matters: "SetUserDN new" stores the row that "SetUserDN unchanged"
  // then finds equal. GetStoredUserDN runs before any row exists, and its SELECT is expected all
  // the same.
  const std::vector<Row> rows = {
      {"createSchema", [&] { UserDNTable(db).createSchema(); }, {kCreate}},
      {"GetStoredUserDN", [&] { table("1000").GetStoredUserDN(); }, {kSelect}},
      {"SetUserDN new", [&] { table("1000").SetUserDN("CN=a"); }, {kSelect, kInsert}},
      {"SetUserDN unchanged", [&] { table("1000").SetUserDN("CN=a"); }, {kSelect}},
      {"RemoveUserDN", [&] { table("1000").RemoveUserDN(); }, {kDelete}},
  };
  for (const auto& row : rows) EXPECT_EQ(sentBy(row.op), row.expected) << row.what;
  // Pinning the lengths catches a slip in the literals themselves, such as a blank lost where two
  // pieces are joined.
  EXPECT_EQ(std::string(kCreate).size(), 120u);
  EXPECT_EQ(std::string(kInsert).size(), 64u);
}

TEST_F(UserDNTableTest, NoUserOrNoUidFailsBeforeAnySql) {
  struct Case {
    std::shared_ptr<User> user;
    const char* message;
  };
  // The second user still has the name "alice", so this shows that a name is not accepted in place
  // of the uid.
  const std::vector<Case> cases = {
      {nullptr, "user attribute empty, needs to be setted"},
      {userWithUid(""), "no user identification available"},
  };
  for (const auto& c : cases) {
    UserDNTable t(db, c.user);
    const std::vector<std::pair<const char*, std::function<void()>>> ops = {
        {"GetStoredUserDN", [&] { t.GetStoredUserDN(); }},
        {"SetUserDN", [&] { t.SetUserDN("CN=a"); }},
        {"RemoveUserDN", [&] { t.RemoveUserDN(); }},
    };
    for (const auto& [what, op] : ops) {
      // A new recorder for each operation keeps statements of an earlier one out of the check; an
      // empty list means the argument test came before any SQL.
      SqlRecorder recorder(*db);
      expectTableError(op, ZT_EINVAL, c.message, what);
      EXPECT_TRUE(recorder.statements.empty()) << what;
    }
  }
  EXPECT_EQ(rows(), "");
}

TEST_F(UserDNTableTest, MissingRowIsNotFound) {
  // Another user's row is present so that a lookup ignoring the id would return "CN=other" and be
  // noticed.
  table("1001").SetUserDN("CN=other");
  expectTableError([&] { table("1000").GetStoredUserDN(); }, ZT_ENOTFOUND, "user_dn not found");
}

TEST_F(UserDNTableTest, StoresReplacesAndKeepsUsersApart) {
  table("1000").SetUserDN("CN=Alice,OU=Staff,DC=corp");
  table("1001").SetUserDN("CN=Bob,DC=corp");
  EXPECT_EQ(table("1000").GetStoredUserDN(), "CN=Alice,OU=Staff,DC=corp");

  // Letter case counts in the DN: the same DN in another case is a change.
  table("1000").SetUserDN("cn=alice,ou=staff,dc=corp");
  EXPECT_EQ(rows(), "1000|cn=alice,ou=staff,dc=corp\n1001|CN=Bob,DC=corp\n");
}

TEST_F(UserDNTableTest, UidIsReadAtEveryOperation) {
  auto user = userWithUid("1000");
  UserDNTable t(db, user);
  t.SetUserDN("CN=first");
  // The table shares this user object, so the change reaches it without a new table. The next read
  // looks for 2000, and the next write adds a second row instead of replacing "CN=first".
  user->uid = "2000";
  expectTableError([&] { t.GetStoredUserDN(); }, ZT_ENOTFOUND, "user_dn not found");
  t.SetUserDN("CN=second");
  EXPECT_EQ(rows(), "1000|CN=first\n2000|CN=second\n");
}

// An empty DN is a value, not the lack of one: the first write must insert it, and the second must
// find it equal and stop after the SELECT.
TEST_F(UserDNTableTest, EmptyDnIsStoredOnce) {
  const auto first = sentBy([&] { table("1000").SetUserDN(""); });
  EXPECT_EQ(first, (std::vector<std::string>{kSelect, kInsert}));
  EXPECT_EQ(table("1000").GetStoredUserDN(), "");
  EXPECT_EQ(sentBy([&] { table("1000").SetUserDN(""); }), std::vector<std::string>{kSelect});
  EXPECT_EQ(rows(), "1000|\n");
}

TEST_F(UserDNTableTest, DnComesBackByteForByte) {
  std::string dn = "CN=O'Brien\\, Pat \"x\",OU=100%_off,DC=corp'; DROP TABLE users_dn; --";
  // The explicit length of 3 is needed because a string built from a plain char pointer would end
  // at the leading zero byte.
  dn += std::string("\0\xc3\xa9", 3);
  table("1000").SetUserDN(dn);
  EXPECT_EQ(table("1000").GetStoredUserDN(), dn);
  EXPECT_EQ(sentBy([&] { table("1000").SetUserDN(dn); }), std::vector<std::string>{kSelect});
  // The count also proves that the DROP TABLE text was bound as data, since the table still
  // answers.
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM users_dn"), 1);
}

TEST_F(UserDNTableTest, FailedWriteKeepsTheStoredDn) {
  table("1000").SetUserDN("CN=kept");
  // The trigger comes after the first write, which it would refuse too. ABORT undoes the whole
  // INSERT OR REPLACE, so the old row is still there afterwards.
  exec(*db,
       "CREATE TRIGGER refuse BEFORE INSERT ON users_dn BEGIN SELECT RAISE(ABORT, 'no'); END;");
  expectTableError([&] { table("1000").SetUserDN("CN=new"); }, ZT_SQLITE_BASE + SQLITE_CONSTRAINT,
                   "unable to execute statement on users_dn table");
  EXPECT_EQ(table("1000").GetStoredUserDN(), "CN=kept");
}

TEST_F(UserDNTableTest, ReadFailureOtherThanNotFoundPassesOn) {
  exec(*db, "DROP TABLE users_dn");
  // The leading read already fails while being prepared. A failure other than "not found" must not
  // be taken for an absent row, and no statement counts as sent.
  const auto sent = sentBy([&] {
    expectTableError([&] { table("1000").SetUserDN("CN=a"); }, ZT_SQLITE_BASE + SQLITE_ERROR,
                     "unable to prepare statement");
  });
  EXPECT_TRUE(sent.empty());
}

TEST_F(UserDNTableTest, RemoveDeletesOnlyThatUser) {
  table("1000").SetUserDN("CN=a");
  table("1001").SetUserDN("CN=b");
  table("1000").RemoveUserDN();
  table("1000").RemoveUserDN();  // nothing left to delete: no error
  EXPECT_EQ(rows(), "1001|CN=b\n");
}

// Creating the schema twice must be harmless to stored data, which IF NOT EXISTS provides.
TEST_F(UserDNTableTest, CreateSchemaAgainKeepsRows) {
  table("1000").SetUserDN("CN=a");
  UserDNTable(db).createSchema();
  EXPECT_EQ(rows(), "1000|CN=a\n");
}

}  // namespace
}  // namespace qk::test
