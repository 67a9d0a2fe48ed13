/*
 * Checks the users_alias_mapping table, which maps a user name in any letter case to one sid,
 * through the UsersAliasMapping wrapper. The tests store names with setUserAlias, read them back
 * with getSid, and look at the table itself through rows() or scalar where the wrapper would not
 * show a leftover row. The fixture creates the schema before each test, and the tests share
 * nothing but that database. Refused arguments, missing names and SQLite failures each have to
 * come out with their own code and message.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "core/error/ErrorCodes.h"
#include "core/log/Log.h"
#include "storage/tables/UsersAliasMapping.h"
#include "tests/storage/tables/TablesFixture.h"
#include "tests/support/CaptureStderr.h"

namespace qk::test {
namespace {

// UNIQUE together with NOCASE makes "Alice" and "alice" the same name, and INSERT OR REPLACE needs
// that conflict to overwrite a row instead of adding a second one.
const char* const kCreate =
    "CREATE TABLE IF NOT EXISTS users_alias_mapping (sid TEXT NOT NULL COLLATE NOCASE, "
    "username_desc TEXT NOT NULL UNIQUE COLLATE NOCASE);";
// The index on sid is not unique, because one sid may have several names.
const char* const kCreateIndex =
    "CREATE INDEX IF NOT EXISTS idx_username_inputs ON users_alias_mapping(sid);";
const char* const kSelect = "SELECT sid FROM users_alias_mapping WHERE username_desc=?;";
const char* const kInsert =
    "INSERT OR REPLACE INTO users_alias_mapping (sid, username_desc) VALUES(?, ?);";

const char* const kSidA = "S-1-5-21-1004336348-1177238915-682003330-1001";
const char* const kSidB = "S-1-5-21-1004336348-1177238915-682003330-1002";

class UsersAliasMappingTest : public TablesTest {
 protected:
  void SetUp() override {
    TablesTest::SetUp();
    aliases().createSchema();
  }

  // Each call builds a new wrapper over the same connection, so what a test reads back has come
  // from the table and not from an object kept between calls.
  UsersAliasMapping aliases() { return UsersAliasMapping(db); }
  std::string rows() {
    return dump(*db, "SELECT username_desc, sid FROM users_alias_mapping ORDER BY username_desc");
  }
};

TEST_F(UsersAliasMappingTest, SqlTexts) {
  struct Row {
    const char* what;
    std::function<void()> op;
    std::vector<std::string> expected;
  };
  // The texts are compared whole and in the order sent, so createSchema must send the table before
  // its index, even when both already exist.
  const std::vector<Row> rows = {
      {"createSchema", [&] { aliases().createSchema(); }, {kCreate, kCreateIndex}},
      {"getSid", [&] { aliases().getSid("alice"); }, {kSelect}},
      {"setUserAlias", [&] { aliases().setUserAlias(kSidA, "alice"); }, {kInsert}},
  };
  for (const auto& row : rows) EXPECT_EQ(sentBy(row.op), row.expected) << row.what;
  EXPECT_EQ(std::string(kCreate).size(), 133u);
  EXPECT_EQ(std::string(kCreateIndex).size(), 75u);
}

TEST_F(UsersAliasMappingTest, EmptyArgumentsFailBeforeAnySql) {
  // With both arguments empty the sid is the one reported, which fixes the order of the two checks
  // in setUserAlias.
  const std::vector<std::tuple<const char*, std::function<void()>, const char*>> cases = {
      {"getSid", [&] { aliases().getSid(""); }, "username parameter empty"},
      {"setUserAlias both empty", [&] { aliases().setUserAlias("", ""); }, "sid parameter empty"},
      {"setUserAlias no sid", [&] { aliases().setUserAlias("", "alice"); }, "sid parameter empty"},
      {"setUserAlias no name", [&] { aliases().setUserAlias(kSidA, ""); }, "username parameter empty"},
  };
  for (const auto& [what, op, message] : cases) {
    // A new recorder for each case keeps statements of an earlier case out of the check below.
    SqlRecorder recorder(*db);
    expectTableError(op, ZT_EINVAL, message, what);
    EXPECT_TRUE(recorder.statements.empty()) << what;
  }
  EXPECT_EQ(rows(), "");
}

TEST_F(UsersAliasMappingTest, TracedEvenWhenTheArgumentIsRefused) {
  // The trace lines are looked for at DEBUG level, and the capture has to be in place before the
  // calls to catch them.
  log::setLevel(log::DEBUG);
  CaptureStderr capture;
  EXPECT_THROW(aliases().getSid(""), DataStoreTableException);
  EXPECT_THROW(aliases().setUserAlias("", ""), DataStoreTableException);
  const std::string logged = capture.release();
  EXPECT_NE(logged.find("> getSid("), std::string::npos) << logged;
  EXPECT_NE(logged.find("> setUserAlias("), std::string::npos) << logged;
}

TEST_F(UsersAliasMappingTest, NameMatchesIgnoringCase) {
  aliases().setUserAlias(kSidA, "CORP\\Alice");
  EXPECT_EQ(aliases().getSid("corp\\ALICE"), kSidA);
  expectTableError([&] { aliases().getSid("CORP\\bob"); }, ZT_ENOTFOUND,
                   "sid value by username_desc not found");
}

TEST_F(UsersAliasMappingTest, NameMovedToAnotherSidLeavesOneRow) {
  aliases().setUserAlias(kSidA, "alice@corp.example");
  aliases().setUserAlias(kSidA, "CORP\\alice");
  // This differs from the first name only in letter case, so it replaces that row: both the sid
  // and the stored spelling become the new ones, while "CORP\alice" keeps kSidA.
  aliases().setUserAlias(kSidB, "Alice@Corp.Example");
  EXPECT_EQ(rows(), std::string("Alice@Corp.Example|") + kSidB + "\nCORP\\alice|" + kSidA + "\n");
  EXPECT_EQ(aliases().getSid("alice@corp.example"), kSidB);
}

TEST_F(UsersAliasMappingTest, SeveralNamesForOneSid) {
  aliases().setUserAlias(kSidA, "alice");
  aliases().setUserAlias(kSidA, "CORP\\alice");
  aliases().setUserAlias(kSidA, "alice@corp.example");
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM users_alias_mapping"), 3);
  // Two of the three lookups use another letter case than the stored name.
  for (const char* name : {"alice", "corp\\alice", "ALICE@corp.example"}) {
    EXPECT_EQ(aliases().getSid(name), kSidA) << name;
  }
}

TEST_F(UsersAliasMappingTest, NamesAreBoundNotInterpreted) {
  // The quote would end an SQL literal, and the DROP would follow if the name were pasted into the
  // statement.
  const std::string name = "CORP\\o'brien%_\"x\"'; DROP TABLE users_alias_mapping; --";
  aliases().setUserAlias("S-1-'%", name);
  aliases().setUserAlias(kSidB, "CORP\\obrien");
  EXPECT_EQ(aliases().getSid(name), "S-1-'%");
  // No pattern matching: "%" matches only itself.
  expectTableError([&] { aliases().getSid("CORP\\o'brien%"); }, ZT_ENOTFOUND,
                   "sid value by username_desc not found");
  // As a LIKE pattern this would match both stored names; compared with "=" it matches neither.
  expectTableError([&] { aliases().getSid("CORP\\%"); }, ZT_ENOTFOUND,
                   "sid value by username_desc not found");
}

TEST_F(UsersAliasMappingTest, FailedStoreKeepsTheMapping) {
  aliases().setUserAlias(kSidA, "alice");
  // The trigger aborts the whole INSERT OR REPLACE, so the old row must not be lost as the first
  // half of a failed replacement.
  exec(*db,
       "CREATE TRIGGER refuse BEFORE INSERT ON users_alias_mapping BEGIN SELECT RAISE(ABORT, "
       "'no'); END;");
  expectTableError([&] { aliases().setUserAlias(kSidB, "alice"); }, ZT_SQLITE_BASE + SQLITE_CONSTRAINT,
                   "unable to execute statement on users_alias_mapping table");
  EXPECT_EQ(aliases().getSid("alice"), kSidA);
}

TEST_F(UsersAliasMappingTest, WrapperFailuresCarryTheWrappersCode) {
  // Without the table the statement cannot even be prepared, so the message differs from the one
  // for a failed execution.
  exec(*db, "DROP TABLE users_alias_mapping");
  expectTableError([&] { aliases().getSid("alice"); }, ZT_SQLITE_BASE + SQLITE_ERROR,
                   "unable to prepare statement");
  expectTableError([&] { aliases().setUserAlias(kSidA, "alice"); }, ZT_SQLITE_BASE + SQLITE_ERROR,
                   "unable to prepare statement");
}

TEST_F(UsersAliasMappingTest, CreateSchemaAgainKeepsRows) {
  aliases().setUserAlias(kSidA, "alice");
  // IF NOT EXISTS turns the second run into a no-op on the existing table.
  aliases().createSchema();
  EXPECT_EQ(aliases().getSid("alice"), kSidA);
}

}  // namespace
}  // namespace qk::test
