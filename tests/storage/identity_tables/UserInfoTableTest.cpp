/*
 * Checks a table that ties an account's SID to its domain, user name, UPN and an optional local
 * bind account SID. SetUserInfo writes a row after taking the bind SID away from whichever row
 * held it, and the lookups find rows by SID, by domain and name, by UPN or by bind SID. Tests
 * compare statements, returned values, errors and a dump of the rows sorted by SID. The later ones
 * cover the schema steps: adding the upn column, and updateSchemaV2, which rebuilds the table in
 * one transaction and rewrites its rows in a second one.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/error/ErrorCodes.h"
#include "tests/storage/identity_tables/UserTablesSupport.h"
#include "tests/support/CaptureStderr.h"

namespace qk::test {
namespace {

// NOCASE on the text columns is what lets lookups ignore letter case. On the UNIQUE sid it also
// makes two spellings of one SID collide, so that OR REPLACE replaces the row.
const char* const kCreate =
    "CREATE TABLE IF NOT EXISTS userinfo (id INTEGER PRIMARY KEY AUTOINCREMENT, sid TEXT NOT NULL "
    "UNIQUE COLLATE NOCASE, domain TEXT NOT NULL COLLATE NOCASE, username TEXT NOT NULL COLLATE "
    "NOCASE, upn TEXT DEFAULT '' COLLATE NOCASE, local_bind_account_sid TEXT COLLATE NOCASE);";
const char* const kIndex = "CREATE UNIQUE INDEX IF NOT EXISTS idx_userinfo ON userinfo (sid);";
const char* const kTableInfo = "PRAGMA table_info(userinfo);";
// The added column has no NOCASE, unlike upn in kCreate; a table gets that rule when kRebuild
// creates it anew. The default '' gives existing rows an empty UPN instead of NULL.
const char* const kAddUpn = "ALTER TABLE userinfo ADD upn TEXT DEFAULT '';";
// The comparison follows the column's NOCASE rule, so a reference stored in another letter case is
// cleared too.
const char* const kClear =
    "UPDATE userinfo SET local_bind_account_sid = NULL WHERE local_bind_account_sid=?;";
const char* const kInsert =
    "INSERT OR REPLACE INTO userinfo (sid, domain, username, upn, local_bind_account_sid) "
    "VALUES(?, ?, ?, ?, ?);";
const char* const kDelete = "DELETE FROM userinfo WHERE sid=?;";
// The copy leaves out local_bind_account_sid, so the rebuilt rows have NULL there, and it leaves
// out id, so rows are numbered afresh. The run of blanks inside the SELECT belongs to the expected
// text and must stay.
const char* const kRebuild =
    "ALTER TABLE userinfo RENAME TO _userinfo_old; CREATE TABLE IF NOT EXISTS userinfo (id "
    "INTEGER PRIMARY KEY AUTOINCREMENT, sid TEXT NOT NULL UNIQUE COLLATE NOCASE, domain TEXT NOT "
    "NULL COLLATE NOCASE, username TEXT NOT NULL COLLATE NOCASE, upn TEXT DEFAULT '' COLLATE "
    "NOCASE, local_bind_account_sid TEXT COLLATE NOCASE); INSERT INTO userinfo (sid, domain, "
    "username, upn) SELECT _userinfo_old.sid, _userinfo_old.domain, _userinfo_old.username,        "
    "_userinfo_old.upn FROM _userinfo_old; DROP TABLE _userinfo_old;";
const char* const kSelectAll = "SELECT sid, domain, username, upn FROM userinfo;";

const char* const kEmptySid = "sid attribute empty, needs to be setted";
const char* const kEmptyDomain = "domain attribute empty, needs to be setted";
const char* const kEmptyUserName = "username attribute empty, needs to be setted";
const char* const kEmptyUpn = "upn attribute empty, needs to be setted";

// Sorted by sid and not by id, because INSERT OR REPLACE gives a replaced row a new id.
const char* const kAllRows =
    "SELECT sid, domain, username, upn, local_bind_account_sid FROM userinfo ORDER BY sid";

// A table as schema version 5 made it: no upn, no local bind account.
const char* const kVersion5Table =
    "CREATE TABLE userinfo (id INTEGER PRIMARY KEY AUTOINCREMENT, sid TEXT NOT NULL UNIQUE COLLATE "
    "NOCASE, domain TEXT NOT NULL COLLATE NOCASE, username TEXT NOT NULL COLLATE NOCASE)";

class UserInfoTableTest : public UserTablesTest {
 protected:
  UserInfoTable table() { return UserInfoTable(db); }
  std::string rows() { return dump(*db, kAllRows); }

  // Rows written as an older agent left them, local bind account SIDs included.
  void storeRaw(const std::string& values) {
    // Raw SQL skips the checks of SetUserInfo, so a row may have an empty user name or a bind SID
    // next to any domain.
    exec(*db, "INSERT INTO userinfo (sid, domain, username, upn, local_bind_account_sid) VALUES " + values);
  }
};

TEST_F(UserInfoTableTest, SqlTexts) {
  // Gives the lookups below a row to find; the entries then change it step by step.
  table().SetUserInfo("S-1", "CORP", "alice", "alice@corp.example.com", "L-1");
  struct Row {
    const char* what;
    std::function<void()> op;
    std::vector<std::string> expected;
  };
  // The entries share one row and run in order. The two SetUserInfo calls set the UPN to "u",
  // which the later UPN lookups use, and the unbound one leaves out kClear because there is no
  // bind SID to take away. RemoveUserInfo names a SID that is not stored, so "S-1" survives for
  // the lookups after it.
  const std::vector<Row> ops = {
      {"createSchema", [&] { table().createSchema(); }, {kCreate, kIndex}},
      {"addUpnColumn", [&] { table().addUpnColumn(); }, {kTableInfo}},
      {"SetUserInfo bound", [&] { table().SetUserInfo("S-1", "CORP", "alice", "u", "L-1"); }, {kClear, kInsert}},
      {"SetUserInfo unbound", [&] { table().SetUserInfo("S-1", "CORP", "alice", "u", ""); }, {kInsert}},
      {"CleanLocalBindAccountSidReferences", [&] { table().CleanLocalBindAccountSidReferences("L-1"); }, {kClear}},
      {"RemoveUserInfo", [&] { table().RemoveUserInfo("S-9"); }, {kDelete}},
      {"GetDomainUsernameAndUpn", [&] { table().GetDomainUsernameAndUpn("S-1"); },
       {"SELECT domain, username, upn FROM userinfo WHERE sid=?;"}},
      {"GetUserSid by name", [&] { table().GetUserSid("CORP", "alice"); },
       {"SELECT sid FROM userinfo WHERE domain=? AND username=?;"}},
      {"GetUserSid by upn", [&] { table().GetUserSid("u"); }, {"SELECT sid FROM userinfo WHERE upn=?;"}},
      {"GetUserUPN by name", [&] { table().GetUserUPN("CORP", "alice"); },
       {"SELECT upn FROM userinfo WHERE domain=? AND username=?;"}},
      {"GetUserUPN by sid", [&] { table().GetUserUPN("S-1"); }, {"SELECT upn FROM userinfo WHERE sid=?;"}},
      {"GetUserInfoByLocalBindAccountSid", [&] { table().GetUserInfoByLocalBindAccountSid("L-1"); },
       {"SELECT sid, username, domain, upn FROM userinfo WHERE local_bind_account_sid=?;"}},
      {"GetDomainAndUsernameByUPN", [&] { table().GetDomainAndUsernameByUPN("u"); },
       {"SELECT domain, username FROM userinfo WHERE upn=?;"}},
  };
  for (const auto& op : ops) EXPECT_EQ(sentBy(op.op), op.expected) << op.what;

  // The lengths guard the literals themselves against a small slip, above all the blanks where
  // pieces join.
  const std::vector<std::pair<std::string, size_t>> lengths = {
      {kCreate, 272}, {kIndex, 65}, {kAddUpn, 45}, {kClear, 81}, {kInsert, 107}, {kDelete, 33}, {kRebuild, 511}};
  for (const auto& [text, length] : lengths) EXPECT_EQ(text.size(), length) << text;
}

TEST_F(UserInfoTableTest, EmptyKeysFailBeforeAnyStatement) {
  struct Row {
    const char* what;
    std::function<void()> op;
    const char* message;
  };
  // Where several values are empty, the message shows which is tested first: SetUserInfo reports
  // the SID, then the domain, then the user name. GetUserSid and GetUserUPN with two arguments
  // report the domain before the name.
  const std::vector<Row> ops = {
      {"SetUserInfo sid", [&] { table().SetUserInfo("", "", "", "u", "L"); }, kEmptySid},
      {"SetUserInfo domain", [&] { table().SetUserInfo("S", "", "", "u", "L"); }, kEmptyDomain},
      {"SetUserInfo user", [&] { table().SetUserInfo("S", "D", "", "u", "L"); }, kEmptyUserName},
      {"CleanLocalBindAccountSidReferences", [&] { table().CleanLocalBindAccountSidReferences(""); }, kEmptySid},
      {"RemoveUserInfo", [&] { table().RemoveUserInfo(""); }, kEmptySid},
      {"GetDomainUsernameAndUpn", [&] { table().GetDomainUsernameAndUpn(""); }, kEmptySid},
      {"GetUserSid domain", [&] { table().GetUserSid("", ""); }, kEmptyDomain},
      {"GetUserSid user", [&] { table().GetUserSid("D", ""); }, kEmptyUserName},
      {"GetUserSid upn", [&] { table().GetUserSid(""); }, kEmptyUpn},
      {"GetUserUPN domain", [&] { table().GetUserUPN("", "u"); }, kEmptyDomain},
      {"GetUserUPN user", [&] { table().GetUserUPN("D", ""); }, kEmptyUserName},
      {"GetUserUPN sid", [&] { table().GetUserUPN(""); }, kEmptySid},
      {"GetUserInfoByLocalBindAccountSid", [&] { table().GetUserInfoByLocalBindAccountSid(""); }, kEmptySid},
      {"GetDomainAndUsernameByUPN", [&] { table().GetDomainAndUsernameByUPN(""); }, kEmptyUpn},
  };
  for (const auto& op : ops) {
    // Recording starts anew for each call, so an empty list proves that this call failed before it
    // sent anything.
    SqlRecorder recorder(*db);
    expectTableError(op.op, ZT_EINVAL, op.message, op.what);
    EXPECT_TRUE(recorder.statements.empty()) << op.what;
  }
}

TEST_F(UserInfoTableTest, EveryLookupFindsTheRowWhateverTheLetterCase) {
  table().SetUserInfo("S-1-5-21-7", "CORP", "Alice", "Alice@Corp.Example.com", "S-1-5-21-L1");

  // The search ignores case, but the result has the spelling that was stored, not the one that was
  // asked for.
  EXPECT_EQ(table().GetDomainUsernameAndUpn("s-1-5-21-7"),
            std::make_tuple(std::string("CORP"), std::string("Alice"), std::string("Alice@Corp.Example.com")));
  EXPECT_EQ(table().GetUserSid("corp", "ALICE"), "S-1-5-21-7");
  EXPECT_EQ(table().GetUserSid("alice@corp.example.com"), "S-1-5-21-7");
  EXPECT_EQ(table().GetUserUPN("Corp", "alice"), "Alice@Corp.Example.com");
  EXPECT_EQ(table().GetUserUPN("S-1-5-21-7"), "Alice@Corp.Example.com");
  // This tuple has the user name before the domain, unlike the other results with both, so a
  // caller that unpacks it by habit would swap them.
  EXPECT_EQ(table().GetUserInfoByLocalBindAccountSid("s-1-5-21-l1"),
            std::make_tuple(std::string("S-1-5-21-7"), std::string("Alice"), std::string("CORP"),
                            std::string("Alice@Corp.Example.com")));
  EXPECT_EQ(table().GetDomainAndUsernameByUPN("ALICE@CORP.EXAMPLE.COM"),
            std::make_pair(std::string("CORP"), std::string("Alice")));
}

TEST_F(UserInfoTableTest, LookupsOfWhatIsNotStored) {
  // The row has no bind SID, so the search for "L-1" further down must fail even though the table
  // is not empty.
  table().SetUserInfo("S-1", "CORP", "alice", "alice@corp", "");
  struct Row {
    const char* what;
    std::function<void()> op;
    const char* message;
  };
  // The error code is the same throughout and only the text differs between lookups. "OTHER" with
  // "alice" shows that domain and name must both match.
  const std::vector<Row> ops = {
      {"GetDomainUsernameAndUpn", [&] { table().GetDomainUsernameAndUpn("S-2"); }, "user info by sid not found"},
      {"GetUserSid by name", [&] { table().GetUserSid("CORP", "bob"); }, "user sid not found"},
      {"GetUserSid by upn", [&] { table().GetUserSid("bob@corp"); }, "user info by upn not found"},
      {"GetUserUPN by name", [&] { table().GetUserUPN("OTHER", "alice"); }, "user SID not found"},
      {"GetUserUPN by sid", [&] { table().GetUserUPN("S-2"); }, "user info by sid not found"},
      {"GetUserInfoByLocalBindAccountSid", [&] { table().GetUserInfoByLocalBindAccountSid("L-1"); },
       "user info by local bind account sid not found"},
      {"GetDomainAndUsernameByUPN", [&] { table().GetDomainAndUsernameByUPN("bob@corp"); },
       "user info by upn not found"},
  };
  for (const auto& op : ops) expectTableError(op.op, ZT_ENOTFOUND, op.message, op.what);
}

TEST_F(UserInfoTableTest, AnEmptyStoredUpnIsNotFoundByTheUpnLookupsOnly) {
  table().SetUserInfo("S-1", "CORP", "alice", "", "");
  // The two empty arguments are stored differently: the UPN as an empty string, the bind SID as
  // NULL.
  EXPECT_EQ(rows(), "S-1|CORP|alice||<null>\n");
  // By SID, a row without a UPN gets its own message. By name, the next check expects the same
  // text as for a user who is not stored, so the two cases cannot be told apart there.
  expectTableError([&] { table().GetUserUPN("S-1"); }, ZT_ENOTFOUND, "user upn not found");
  expectTableError([&] { table().GetUserUPN("CORP", "alice"); }, ZT_ENOTFOUND, "user SID not found");
  // This lookup hands the empty UPN back as it is, so callers that can do without one should not
  // expect an error.
  EXPECT_EQ(std::get<2>(table().GetDomainUsernameAndUpn("S-1")), "");
}

TEST_F(UserInfoTableTest, SetUserInfoReplacesTheRowOfTheSidInAnyCase) {
  table().SetUserInfo("S-1-ABC", "CORP", "alice", "alice@corp", "");
  // The same SID in lower case replaces the whole row, and the SID is then kept in its new
  // spelling.
  table().SetUserInfo("s-1-abc", "SALES", "bob", "bob@sales", "");
  EXPECT_EQ(rows(), "s-1-abc|SALES|bob|bob@sales|<null>\n");
  table().RemoveUserInfo("S-1-Abc");
  table().RemoveUserInfo("S-1-ABC");  // already gone: no failure
  EXPECT_EQ(rows(), "");
}

TEST_F(UserInfoTableTest, ALocalBindAccountSidMovesToTheAccountStoredLast) {
  // A bind SID belongs to one account at a time. Storing bob with "l-1" clears alice's "L-1"
  // despite the different case, and carol's empty one leaves bob's alone.
  table().SetUserInfo("S-A", "CORP", "alice", "a@corp", "L-1");
  table().SetUserInfo("S-B", "CORP", "bob", "b@corp", "l-1");
  table().SetUserInfo("S-C", "CORP", "carol", "c@corp", "");
  EXPECT_EQ(rows(),
            "S-A|CORP|alice|a@corp|<null>\n"
            "S-B|CORP|bob|b@corp|l-1\n"
            "S-C|CORP|carol|c@corp|<null>\n");
  EXPECT_EQ(std::get<0>(table().GetUserInfoByLocalBindAccountSid("L-1")), "S-B");

  table().CleanLocalBindAccountSidReferences("L-1");
  // Clearing a bind SID that no row holds is not an error.
  table().CleanLocalBindAccountSidReferences("L-unknown");
  expectTableError([&] { table().GetUserInfoByLocalBindAccountSid("L-1"); }, ZT_ENOTFOUND,
                   "user info by local bind account sid not found");
}

TEST_F(UserInfoTableTest, AFailedInsertLeavesTheClearedReferenceCleared) {
  table().SetUserInfo("S-A", "CORP", "alice", "a@corp", "L-1");
  // Refuses every insert from here on, while the UPDATE that clears references still works.
  exec(*db, "CREATE TRIGGER refuse BEFORE INSERT ON userinfo BEGIN SELECT RAISE(ABORT, 'no'); END");
  expectTableError([&] { table().SetUserInfo("S-B", "CORP", "bob", "b@corp", "L-1"); },
                   ZT_SQLITE_BASE + SQLITE_CONSTRAINT, "unable to execute statement on userinfo table");
  // Clearing and inserting are not one transaction: alice has lost "L-1" and bob was not stored,
  // so after such a failure the bind SID belongs to no account.
  EXPECT_EQ(rows(), "S-A|CORP|alice|a@corp|<null>\n");
}

TEST_F(UserInfoTableTest, AMissingTableFailsAtPrepare) {
  exec(*db, "DROP TABLE userinfo");
  // The table is gone, so SQLite refuses the statement when it is prepared, and its code arrives
  // added to ZT_SQLITE_BASE. This is not mistaken for "not found".
  expectTableError([&] { table().GetUserSid("u@corp"); }, ZT_SQLITE_BASE + SQLITE_ERROR,
                   "unable to prepare statement");
  expectTableError([&] { table().RemoveUserInfo("S-1"); }, ZT_SQLITE_BASE + SQLITE_ERROR,
                   "unable to prepare statement");
}

TEST_F(UserInfoTableTest, QuotesPercentSignsAndBackslashesAreStoredAndFoundExactly) {
  const std::string sid = "S-1'; DROP TABLE userinfo; --";
  const std::string domain = "CO\\RP%";
  const std::string user = "o'brien_\"x\"";
  const std::string upn = "o'brien%@corp\\x";
  // The values hold quotes, backslashes and the wildcards of LIKE, so a lookup by pattern or by
  // pasted text would return the wrong row or fail.
  table().SetUserInfo(sid, domain, user, upn, "L'%\\");
  table().SetUserInfo("S-2", "COXRPX", "oXbrienXXxX", "oXbrienX@corpXx", "");  // what wildcards would match

  EXPECT_EQ(table().GetUserSid(domain, user), sid);
  EXPECT_EQ(table().GetUserSid(upn), sid);
  EXPECT_EQ(table().GetUserUPN(sid), upn);
  EXPECT_EQ(table().GetDomainAndUsernameByUPN(upn), std::make_pair(domain, user));
  EXPECT_EQ(std::get<0>(table().GetUserInfoByLocalBindAccountSid("L'%\\")), sid);
  table().RemoveUserInfo(sid);
  // The lookalike row is untouched, so the removal matched the SID exactly and its DROP TABLE text
  // was never run.
  EXPECT_EQ(rows(), "S-2|COXRPX|oXbrienXXxX|oXbrienX@corpXx|<null>\n");
}

TEST_F(UserInfoTableTest, SchemaStepsOnATableThatHasEveryColumn) {
  table().SetUserInfo("S-1", "CORP", "alice", "a@corp", "");
  table().createSchema();
  // The column list already has upn, so the step ends after reading it. Adding the column again
  // would fail in SQLite.
  EXPECT_EQ(sentBy([&] { table().addUpnColumn(); }), std::vector<std::string>{kTableInfo});
  EXPECT_EQ(rows(), "S-1|CORP|alice|a@corp|<null>\n");
}

TEST_F(UserInfoTableTest, AddUpnColumnToAVersion5Table) {
  // The fixture's table already has the newer columns and must go before the old layout can be
  // made under the same name.
  exec(*db, "DROP TABLE userinfo");
  exec(*db, kVersion5Table);
  exec(*db, "INSERT INTO userinfo (sid, domain, username) VALUES ('S-1', 'CORP', 'alice')");
  EXPECT_EQ(sentBy([&] { table().addUpnColumn(); }), (std::vector<std::string>{kTableInfo, kAddUpn}));
  // The row stored before the change reads as an empty UPN and not as <null>, through the column's
  // default.
  EXPECT_EQ(dump(*db, "SELECT sid, upn FROM userinfo"), "S-1|\n");
  // The second run sees the column and sends no ALTER, so the step can be repeated.
  EXPECT_EQ(sentBy([&] { table().addUpnColumn(); }), std::vector<std::string>{kTableInfo});
}

TEST_F(UserInfoTableTest, UpdateSchemaV2RunsTwoImmediateTransactions) {
  // The table is empty, so the second transaction holds just its SELECT and the count of
  // statements is fixed: six for the rebuild and three for the rewrite.
  const std::vector<std::string> sent = sentBy([&] { table().updateSchemaV2(); });
  // Stops the test on any other count, because the checks below index up to sent[8].
  ASSERT_EQ(sent.size(), 9u) << ::testing::PrintToString(sent);
  EXPECT_EQ(sent[0], "BEGIN IMMEDIATE TRANSACTION;");
  // The rebuild is one script; SQLite reports its statements one by one.
  EXPECT_EQ(sent[1] + " " + sent[2] + " " + sent[3] + " " + sent[4], kRebuild);
  EXPECT_EQ(sent[5], "COMMIT TRANSACTION;");
  EXPECT_EQ(sent[6], "BEGIN IMMEDIATE TRANSACTION;");
  EXPECT_EQ(sent[7], kSelectAll);
  EXPECT_EQ(sent[8], "COMMIT TRANSACTION;");
}

TEST_F(UserInfoTableTest, UpdateSchemaV2WithoutAComputerDomainKeepsOnlyLocalAccounts) {
  // Local rows under '.' and under 'WS01' stand next to two of other domains. Some have a UPN or a
  // bind SID, to show that neither saves a row or is kept as it was.
  storeRaw(
      "('S-1', '.', 'root', '', 'L-1'), ('S-2', 'WS01', 'admin', 'admin@ws01', NULL), "
      "('S-3', 'CORP', 'alice', 'alice@corp.example.com', 'L-2'), ('S-4', 'OTHER', 'bob', '', NULL)");
  CaptureStderr capture;
  table().updateSchemaV2();
  const std::string log = capture.release();

  EXPECT_TRUE(hasLogLine(log, "WARN", "No computer domain found, unable to migrate user info table")) << log;
  // Local accounts end up with domain "." and their user name as UPN: 'WS01' with 'admin@ws01'
  // becomes "." with "admin". The bind SID of 'S-1' was dropped by the rebuild.
  const std::string expected =
      "S-1|.|root|root|<null>\n"
      "S-2|.|admin|admin|<null>\n";
  EXPECT_EQ(rows(), expected);
  // Run again (the schema step is retried after a failure): same rows.
  table().updateSchemaV2();
  EXPECT_EQ(rows(), expected);
}

TEST_F(UserInfoTableTest, UpdateSchemaV2OnAJoinedComputer) {
  // 'Ws01' and 'Corp' are in mixed case to show that both names are matched without regard to
  // case. carol is in the right domain but has no UPN, and bob has a UPN but is in another domain,
  // so each lacks one of the two conditions.
  storeRaw(
      "('S-1', '.', 'root', '', 'L-1'), ('S-2', 'Ws01', 'admin', 'x', NULL), "
      "('S-3', 'Corp', 'alice', 'alice@corp.example.com', 'L-2'), ('S-4', 'CORP', 'carol', '', NULL), "
      "('S-5', 'OTHER', 'bob', 'bob@other.example.com', NULL)");
  const ChildResult child = inJoinedChild("corp.example.com", [](const std::shared_ptr<SqliteDatabase>& own) {
    UserInfoTable(own).updateSchemaV2();
    // Rows of the computer's domain that have a UPN stay; the rest but local accounts have no
    // UPN to be found for them here and go.
    EXPECT_EQ(dump(*own, kAllRows),
              "S-1|.|root|root|<null>\n"
              "S-2|.|admin|admin|<null>\n"
              "S-3|Corp|alice|alice@corp.example.com|<null>\n");
  });
  EXPECT_TRUE(child.ok()) << child.describe();
  // The computer domain was found in the child, so the warning of the run without one must not
  // appear.
  EXPECT_FALSE(hasLogLine(child.err, "WARN", "No computer domain found, unable to migrate user info table"))
      << child.err;
}

TEST_F(UserInfoTableTest, AFailedRewriteKeepsTheRebuiltRowsAsCopied) {
  // The empty user name of 'S-2' cannot be written back, so the rewrite fails after the rebuild
  // has been committed.
  storeRaw("('S-1', '.', 'root', '', 'L-1'), ('S-2', '.', '', '', NULL)");
  expectTableError([&] { table().updateSchemaV2(); }, ZT_EINVAL, kEmptyUserName);
  // The rewrite is undone as a whole: 'S-1' still has an empty UPN, not "root". The rebuild before
  // it stays, which is why 'L-1' is gone.
  EXPECT_EQ(rows(),
            "S-1|.|root||<null>\n"
            "S-2|.|||<null>\n");
}

}  // namespace
}  // namespace qk::test
