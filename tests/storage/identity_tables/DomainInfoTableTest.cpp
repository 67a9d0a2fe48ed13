/*
 * Checks DomainInfoTable against a SQLite database: the exact SQL it sends, the rows it leaves
 * behind and the errors it raises. The fixture creates the schema before a test body runs; the
 * test then calls the table and compares recorded statements, returned names or a text dump of
 * domain_info. A row links a DNS name with a flat name, and both columns are unique without regard
 * to case, which the lookup, replace and remove tests build on.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "core/error/ErrorCodes.h"
#include "storage/tables/DomainInfoTable.h"
#include "tests/storage/tables/TablesFixture.h"

namespace qk::test {
namespace {

// NOCASE sits on the columns, so the plain = comparisons below and the UNIQUE checks both fold
// ASCII case. Each name is unique by itself, which is stricter than the primary key over the pair.
const char* const kCreate =
    "CREATE TABLE IF NOT EXISTS domain_info (dns_name TEXT NOT NULL UNIQUE COLLATE NOCASE, "
    "flat_name TEXT NOT NULL UNIQUE COLLATE NOCASE, PRIMARY KEY(dns_name, flat_name));";
const char* const kFlatByDns = "SELECT flat_name FROM domain_info WHERE dns_name=?;";
const char* const kDnsByFlat = "SELECT dns_name FROM domain_info WHERE flat_name=?;";
const char* const kDeleteByFlat = "DELETE FROM domain_info WHERE flat_name=?;";
const char* const kDeleteByDns = "DELETE FROM domain_info WHERE dns_name=?;";
// Runs before the insert in setDomainInfo, so a pair that is already stored costs one read and no
// write.
const char* const kExists = "SELECT 1 FROM domain_info WHERE dns_name=? AND flat_name=? LIMIT 1;";
// OR REPLACE deletes the rows that collide on either unique column, so one insert can remove up to
// two rows.
const char* const kInsert = "INSERT OR REPLACE INTO domain_info (dns_name, flat_name) VALUES(?, ?);";

class DomainInfoTableTest : public TablesTest {
 protected:
  void SetUp() override {
    TablesTest::SetUp();
    table().createSchema();
  }

  // Builds a new DomainInfoTable for each call, so what carries over between calls lives in the
  // database and not in the object.
  DomainInfoTable table() { return DomainInfoTable(db); }
  // Gives one line per row as dns_name|flat_name, each ended by a newline, and an empty string for
  // an empty table. The ORDER BY keeps the expected texts stable.
  std::string rows() { return dump(*db, "SELECT dns_name, flat_name FROM domain_info ORDER BY dns_name"); }
};

TEST_F(DomainInfoTableTest, SqlTexts) {
  struct Row {
    const char* what;
    std::function<void()> op;
    std::vector<std::string> expected;
  };
  // The entries run in this order on one database and depend on it: the first setDomainInfo stores
  // the pair, so the second finds it and stops after kExists. The removals have to stay behind
  // both.
  const std::vector<Row> rows = {
      {"createSchema", [&] { table().createSchema(); }, {kCreate}},
      {"getFlatName", [&] { table().getFlatName("corp.example"); }, {kFlatByDns}},
      {"getDnsName", [&] { table().getDnsName("CORP"); }, {kDnsByFlat}},
      {"setDomainInfo new", [&] { table().setDomainInfo("CORP", "corp.example"); }, {kExists, kInsert}},
      {"setDomainInfo stored", [&] { table().setDomainInfo("CORP", "corp.example"); }, {kExists}},
      {"removeByFlatName", [&] { table().removeByFlatName("CORP"); }, {kDeleteByFlat}},
      {"removeByDnsName", [&] { table().removeByDnsName("corp.example"); }, {kDeleteByDns}},
  };
  for (const auto& row : rows) EXPECT_EQ(sentBy(row.op), row.expected) << row.what;
  // The lengths guard the constants themselves: an edit made in step here and in the table still
  // fails unless the length stays the same.
  EXPECT_EQ(std::string(kCreate).size(), 167u);
  EXPECT_EQ(std::string(kFlatByDns).size(), 51u);
  EXPECT_EQ(std::string(kDnsByFlat).size(), 51u);
}

// setDomainInfo checks the flat name first: with two empty names the message is the one for the
// flat name.
TEST_F(DomainInfoTableTest, EmptyNamesFailBeforeAnySql) {
  const char* const dnsEmpty = "domain_dns parameter empty";
  const char* const flatEmpty = "domain_flat parameter empty";
  const std::vector<std::tuple<const char*, std::function<void()>, const char*>> cases = {
      {"getFlatName", [&] { table().getFlatName(""); }, dnsEmpty},
      {"getDnsName", [&] { table().getDnsName(""); }, flatEmpty},
      {"removeByFlatName", [&] { table().removeByFlatName(""); }, flatEmpty},
      {"removeByDnsName", [&] { table().removeByDnsName(""); }, dnsEmpty},
      {"setDomainInfo both empty", [&] { table().setDomainInfo("", ""); }, flatEmpty},
      {"setDomainInfo no flat", [&] { table().setDomainInfo("", "corp.example"); }, flatEmpty},
      {"setDomainInfo no dns", [&] { table().setDomainInfo("CORP", ""); }, dnsEmpty},
  };
  for (const auto& [what, op, message] : cases) {
    // A recorder per case keeps the statements of one case out of the next. An empty list shows
    // that the check comes before any SQL is sent.
    SqlRecorder recorder(*db);
    expectTableError(op, ZT_EINVAL, message, what);
    EXPECT_TRUE(recorder.statements.empty()) << what;
  }
  EXPECT_EQ(rows(), "");
}

// The queries differ in case from the stored names, yet the answer has the stored spelling:
// "Corp.Example.COM" yields "CORP".
TEST_F(DomainInfoTableTest, LooksUpEitherNameIgnoringCase) {
  table().setDomainInfo("CORP", "corp.example.com");
  table().setDomainInfo("Lab", "lab.example.com");
  EXPECT_EQ(table().getFlatName("Corp.Example.COM"), "CORP");
  EXPECT_EQ(table().getDnsName("corp"), "corp.example.com");
  EXPECT_EQ(table().getDnsName("LAB"), "lab.example.com");
}

TEST_F(DomainInfoTableTest, UnknownNameIsNotFound) {
  table().setDomainInfo("CORP", "corp.example.com");
  expectTableError([&] { table().getFlatName("other.example.com"); }, ZT_ENOTFOUND,
                   "domain info by domain name not found");
  // A flat name is no DNS name, and the other way round.
  expectTableError([&] { table().getDnsName("corp.example.com"); }, ZT_ENOTFOUND,
                   "domain info by domain name not found");
  expectTableError([&] { table().getFlatName("CORP"); }, ZT_ENOTFOUND,
                   "domain info by domain name not found");
}

// kExists compares under NOCASE, so the pair counts as stored and the insert is skipped. The old
// spelling therefore stays.
TEST_F(DomainInfoTableTest, StoredPairInOtherCaseWritesNothing) {
  table().setDomainInfo("CORP", "corp.example.com");
  EXPECT_EQ(sentBy([&] { table().setDomainInfo("corp", "CORP.EXAMPLE.COM"); }),
            std::vector<std::string>{kExists});
  EXPECT_EQ(rows(), "corp.example.com|CORP\n");
}

TEST_F(DomainInfoTableTest, ANameMovingToAnotherPairLeavesOneRowPerName) {
  table().setDomainInfo("CORP", "corp.example.com");
  table().setDomainInfo("LAB", "lab.example.com");

  // Collides on dns_name only, as the two spellings are equal under NOCASE. The old row goes, and
  // the new one brings its own spelling along.
  table().setDomainInfo("CORPNEW", "Corp.Example.Com");  // the domain got a new flat name
  EXPECT_EQ(rows(), "Corp.Example.Com|CORPNEW\nlab.example.com|LAB\n");

  // A flat name taken over by another DNS name; a pair that shares both names with two rows
  // replaces both.
  table().setDomainInfo("lab", "lab2.example.com");
  EXPECT_EQ(rows(), "Corp.Example.Com|CORPNEW\nlab2.example.com|lab\n");
  // Collides with the first row by flat name and with the second by DNS name, so two rows shrink
  // to one.
  table().setDomainInfo("CORPNEW", "lab2.example.com");
  EXPECT_EQ(rows(), "lab2.example.com|CORPNEW\n");
}

TEST_F(DomainInfoTableTest, RemovesByEitherName) {
  table().setDomainInfo("CORP", "corp.example.com");
  table().setDomainInfo("LAB", "lab.example.com");
  table().removeByDnsName("nowhere.example.com");  // not stored: no error, no change
  table().removeByFlatName("NOWHERE");
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM domain_info"), 2);

  table().removeByFlatName("corp");
  EXPECT_EQ(rows(), "lab.example.com|LAB\n");
  table().removeByDnsName("LAB.example.com");
  EXPECT_EQ(rows(), "");
}

// The quotes would end a string literal if the names were pasted into the SQL. The later lookup
// swaps "%_" for "__", which would match the stored flat name under LIKE but not under =.
TEST_F(DomainInfoTableTest, NamesAreBoundNotInterpreted) {
  const std::string flat = "O'BRIEN\\%_\"";
  const std::string dns = "o'brien.example.com'; DROP TABLE domain_info; --%";
  table().setDomainInfo(flat, dns);
  table().setDomainInfo("OBRIEN", "obrien.example.com");
  EXPECT_EQ(table().getFlatName(dns), flat);
  EXPECT_EQ(table().getDnsName(flat), dns);
  // No pattern matching: "%" and "_" are plain characters.
  expectTableError([&] { table().getDnsName("O'BRIEN\\__\""); }, ZT_ENOTFOUND,
                   "domain info by domain name not found");
  table().removeByFlatName(flat);
  EXPECT_EQ(rows(), "obrien.example.com|OBRIEN\n");
}

// The new pair is not stored, so setDomainInfo gets past kExists to the insert, where the trigger
// aborts. ABORT undoes the whole statement, including a deletion made for OR REPLACE, so the old
// row remains.
TEST_F(DomainInfoTableTest, FailedInsertKeepsTheStoredPair) {
  table().setDomainInfo("CORP", "corp.example.com");
  exec(*db,
       "CREATE TRIGGER refuse BEFORE INSERT ON domain_info BEGIN SELECT RAISE(ABORT, 'no'); END;");
  expectTableError([&] { table().setDomainInfo("CORPNEW", "corp.example.com"); },
                   ZT_SQLITE_BASE + SQLITE_CONSTRAINT, "unable to execute statement on domain info table");
  EXPECT_EQ(rows(), "corp.example.com|CORP\n");
}

// With the table gone, preparing already fails. SQLite's code is passed on as an offset to
// ZT_SQLITE_BASE, and setDomainInfo names the exists statement because it prepares that one first.
TEST_F(DomainInfoTableTest, WrapperFailuresCarryTheWrappersCode) {
  exec(*db, "DROP TABLE domain_info");
  const int error = ZT_SQLITE_BASE + SQLITE_ERROR;
  expectTableError([&] { table().getFlatName("a"); }, error, "unable to prepare statement");
  expectTableError([&] { table().setDomainInfo("A", "a"); }, error,
                   "unable to prepare exists statement");
  expectTableError([&] { table().removeByDnsName("a"); }, error, "unable to prepare statement");
}

// IF NOT EXISTS makes the second call leave the table and its rows alone.
TEST_F(DomainInfoTableTest, CreateSchemaAgainKeepsRows) {
  table().setDomainInfo("CORP", "corp.example.com");
  table().createSchema();
  EXPECT_EQ(rows(), "corp.example.com|CORP\n");
}

}  // namespace
}  // namespace qk::test
