// The SQL texts the tables send are part of the datastore's file format (schema) and of its
// behaviour (the queries); a changed blank or keyword is a slip. These tests watch the text
// SQLite actually receives.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/storage/tables/TablesFixture.h"

namespace qk::test {
namespace {

// Compares what sentBy() recorded with fixed expectations, so the number and order of statements
// are checked along with their text.
class TablesSql : public TablesTest {
 protected:
  // Sizes are in bytes and keep the order of the statements, so one added or lost blank changes
  // the result.
  static std::vector<size_t> lengths(const std::vector<std::string>& texts) {
    std::vector<size_t> out;
    for (const auto& t : texts) out.push_back(t.size());
    return out;
  }
};

TEST_F(TablesSql, CapabilitiesAndOtpUsageTextLengths) {
  // Shared by the rows that update, store and remove a capability.
  const Capability cap("id1", "name", "sms", "", 0);
  struct Row {
    const char* what;
    std::function<void()> op;
    std::vector<size_t> expected;
  };
  // The rows run in this order on one database, so the capability stored by SetCapability is the
  // one RemoveCapability deletes. SetUp has already created the schemas, so the createSchema rows
  // show what a repeated call sends. Filtering the list by type makes its query 11 bytes longer,
  // 160 against 149.
  const std::vector<Row> rows = {
      {"capabilities createSchema", [&] { CapabilitiesTable(db, "").createSchema(); }, {328, 99, 147}},
      {"GetCapabilitiesList all", [&] { CapabilitiesTable(db, "u").GetCapabilitiesList(""); }, {149}},
      {"GetCapabilitiesList type", [&] { CapabilitiesTable(db, "u").GetCapabilitiesList("oath"); }, {160}},
      {"GetLastUsedCapability", [&] { CapabilitiesTable(db, "u").GetLastUsedCapability(); }, {210}},
      {"GetLastKnownUser", [&] { CapabilitiesTable(db, "").GetLastKnownUser(); }, {114}},
      {"UpdateCapabilityUsedTime", [&] { CapabilitiesTable(db, "u").UpdateCapabilityUsedTime(cap, ""); }, {134}},
      {"SetCapability", [&] { CapabilitiesTable(db, "u").SetCapability(cap); }, {164}},
      {"RemoveCapability", [&] { CapabilitiesTable(db, "u").RemoveCapability(cap); }, {73}},
      {"otp_usage createSchema", [&] { OTPUsageTable(db, "").createSchema(); }, {146, 84}},
      {"PruneUsedOTPs", [&] { OTPUsageTable(db, "u").PruneUsedOTPs(3); }, {54}},
      {"IsOTPUsed", [&] { OTPUsageTable(db, "u").IsOTPUsed("123456"); }, {59}},
      {"StoreUsedOTPRow", [&] { OTPUsageTable(db, "u").StoreUsedOTPRow("123456", 3); }, {63}},
  };
  for (const auto& row : rows) {
    // Several lookups run before anything is stored. sentBy() swallows the table error they may
    // raise, and the text still counts.
    const auto sent = sentBy(row.op);
    // Prints the full texts on a mismatch, as two differing lengths would not show where the
    // change is.
    EXPECT_EQ(lengths(sent), row.expected) << row.what << ": " << ::testing::PrintToString(sent);
  }
}

TEST_F(TablesSql, CapabilitiesSchemaStepTexts) {
  // The column probe and the ALTER of the schema step to version 2, on a table that lacks the
  // column.
  SqliteDatabase& raw = *db;
  // The table made by SetUp has to go first, or the CREATE below would fail because the name is
  // taken.
  exec(raw, "DROP TABLE capabilities");
  exec(raw,
       "CREATE TABLE capabilities (id INTEGER PRIMARY KEY, capability_id TEXT NOT NULL, username "
       "TEXT NOT NULL COLLATE NOCASE, name TEXT NOT NULL, type TEXT NOT NULL, token_type TEXT NOT "
       "NULL, counter INTEGER DEFAULT 0, used_times INTEGER DEFAULT 0, last_time_used INTEGER "
       "DEFAULT 0)");
  // The probe has to come before the ALTER, because SQLite refuses to add a column that already
  // exists. Here it finds last_domain_used missing, so both statements are sent.
  EXPECT_EQ(sentBy([&] { CapabilitiesTable(db, "").addLastDomainUsedColumn(); }),
            (std::vector<std::string>{
                "PRAGMA table_info(capabilities);",
                "ALTER TABLE capabilities ADD last_domain_used TEXT COLLATE NOCASE;"}));
}

TEST_F(TablesSql, SetCapabilitiesListRunsInsideOneImmediateTransaction) {
  // Stored outside the recorded part. As the new list lacks "old", the call has something to
  // delete as well as something to insert.
  CapabilitiesTable(db, "u").SetCapability(Capability("old", "n", "sms", "", 0));
  // Statements run by a delete trigger are recorded apart and do not count towards the five.
  const auto sent = sentBy([&] {
    CapabilitiesTable(db, "u").SetCapabilitiesList({Capability("new", "n", "sms", "", 0)});
  });
  // An assertion that stops the test, because the checks below index into the list.
  ASSERT_EQ(sent.size(), 5u) << ::testing::PrintToString(sent);
  // IMMEDIATE takes the write lock at the start, so no other connection can change the stored list
  // between reading it and applying the differences.
  EXPECT_EQ(sent.front(), "BEGIN IMMEDIATE TRANSACTION;");
  EXPECT_EQ(sent[1].size(), 149u);  // the stored list
  EXPECT_EQ(sent[2].size(), 73u);   // the vanished one removed
  EXPECT_EQ(sent[3].size(), 164u);  // the new one inserted
  EXPECT_EQ(sent.back(), "COMMIT TRANSACTION;");
}

// These texts are compared in full. The question marks stay in them because SQLite reports a
// statement as prepared, without the bound values, so no seed appears in the recorded text.
TEST_F(TablesSql, OathTexts) {
  // Being a totp row, it is not matched by the UpdateHOTPCounter statement below, yet the
  // statement is still sent and recorded.
  const OATHSettings settings("GEZDGNBVGY3TQOJQ", 30, 1, 6, "c", "totp");
  struct Row {
    const char* what;
    std::function<void()> op;
    std::vector<std::string> expected;
  };
  // GetOATHSettings finds the row stored just before it, and the removals come after the reads.
  // createSchema repeats what SetUp did, which IF NOT EXISTS makes harmless.
  const std::vector<Row> rows = {
      {"createSchema", [&] { OATHTable(db, "").createSchema(); },
       {"CREATE TABLE IF NOT EXISTS oath (capability_id TEXT PRIMARY KEY, seed TEXT NOT NULL, "
        "interval_counter INTEGER DEFAULT 0, offset INTEGER DEFAULT 0, length INTEGER DEFAULT 0, "
        "token_type TEXT NOT NULL);",
        "CREATE UNIQUE INDEX IF NOT EXISTS idx_oath ON oath (capability_id);"}},
      {"SetOATHSettings", [&] { OATHTable(db, "c").SetOATHSettings(settings); },
       {"INSERT OR REPLACE INTO oath (capability_id, seed, interval_counter, offset, length, "
        "token_type) VALUES(?, ?, ?, ?, ?, ?);"}},
      {"GetOATHSettings", [&] { OATHTable(db, "c").GetOATHSettings(); },
       {"SELECT seed, interval_counter, offset, length, token_type, capability_id FROM oath "
        "WHERE capability_id=?;"}},
      {"UpdateHOTPCounter", [&] { OATHTable(db, "c").UpdateHOTPCounter(9); },
       {"UPDATE oath set interval_counter=? WHERE token_type='hotp' AND capability_id=?;"}},
      {"RemoveOATHSettings", [&] { OATHTable(db, "c").RemoveOATHSettings(); },
       {"DELETE FROM oath WHERE capability_id=?;"}},
      {"RemoveAllOATHSettings", [&] { OATHTable(db, "").RemoveAllOATHSettings(); },
       {"DELETE FROM oath;"}},
      {"GetUserOATHSettings", [&] { OATHTable(db, "").GetUserOATHSettings("u"); },
       {"SELECT seed, interval_counter, offset, length, token_type, capability_id FROM oath "
        "WHERE capability_id in (SELECT capability_id FROM capabilities where username=?);"}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(sentBy(row.op), row.expected) << row.what;
  }
}

}  // namespace
}  // namespace qk::test
