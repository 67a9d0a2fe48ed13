/*
 * Checks SmartCardsTable, which keeps smart card entries per user principal name together with the
 * time of their last use. The fixture creates the schema, and tests store entries, report uses and
 * read them back through the table or through direct SQL. Two rules with different keys shape many
 * of the cases: storing treats cards as the same by user, reader, card and container, while
 * reporting a use must match the provider too. A time of 0 stands for a card not used yet, and
 * storing a card sets it back to that.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "core/error/ErrorCodes.h"
#include "storage/tables/SmartCardsTable.h"
#include "tests/storage/tables/TablesFixture.h"

namespace qk::test {
namespace {

// instance_id is the one text column that may be NULL. The defaults of 0 make a row inserted
// without the last two columns a card that is not virtual and not used yet.
const char* const kCreate =
    "CREATE TABLE IF NOT EXISTS smartcards (id INTEGER PRIMARY KEY AUTOINCREMENT, userupn TEXT "
    "NOT NULL, reader TEXT NOT NULL, card TEXT NOT NULL, provider TEXT NOT NULL, container TEXT "
    "NOT NULL, instance_id TEXT, is_virtual BIT DEFAULT 0, last_time_used INTEGER DEFAULT 0);";
// Decides which cards count as the same. provider is left out, so entries of one user that differ
// only in provider collide. Without a COLLATE clause the names are compared exactly, case
// included.
const char* const kCreateIndex =
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_smartcards ON smartcards (userupn, reader, card, "
    "container);";
// Writes last_time_used as a literal 0, so storing a card again wipes the mark of its last use.
const char* const kInsert =
    "INSERT OR REPLACE INTO smartcards (userupn, reader, card, provider, container, instance_id, "
    "is_virtual, last_time_used) VALUES(?, ?, ?, ?, ?, ?, ?, 0);";
// Matches provider as well, unlike the unique index, so a use reported with another provider hits
// no row. instance_id and is_virtual are not compared.
const char* const kUpdate =
    "UPDATE smartcards SET last_time_used=? WHERE userupn=? AND reader=? AND card=? AND "
    "provider=? AND container=?;";
const char* const kDelete = "DELETE FROM smartcards WHERE userupn=?;";
// The <> 0 filter is needed because a user may have only unused cards; the ORDER BY alone would
// then return one of them as last used.
const char* const kSelectLastUsed =
    "SELECT reader, card, provider, container, instance_id, is_virtual FROM smartcards WHERE "
    "userupn=? AND last_time_used <> 0 ORDER BY last_time_used DESC LIMIT 1;";
const char* const kSelectAll =
    "SELECT reader, card, provider, container, instance_id, is_virtual FROM smartcards WHERE "
    "userupn=?;";

const char* const kAlice = "alice@corp.example";
const char* const kBob = "bob@corp.example";

// All rows, every column but the id, in a fixed order.
const char* const kAllRows =
    "SELECT userupn, reader, card, provider, container, instance_id, is_virtual, last_time_used "
    "FROM smartcards ORDER BY userupn, reader, card, container";

// Lets a test name only the fields it cares about. The container default is part of the unique
// index, so two default entries of one user replace each other unless reader or card differs.
SmartcardEntry entry(const std::string& reader, const std::string& card,
                     const std::string& provider = "Microsoft Base Smart Card Crypto Provider",
                     const std::string& container = "ctr-1", const std::string& instanceId = "inst-1",
                     bool isVirtual = false) {
  return SmartcardEntry{reader, card, provider, container, instanceId, isVirtual};
}

// Compares field by field, so a failure shows which one is off; what tells the entries apart when
// a test checks several.
void expectEntry(const SmartcardEntry& e, const SmartcardEntry& expected, const std::string& what = "") {
  EXPECT_EQ(e.reader, expected.reader) << what;
  EXPECT_EQ(e.card, expected.card) << what;
  EXPECT_EQ(e.provider, expected.provider) << what;
  EXPECT_EQ(e.container, expected.container) << what;
  EXPECT_EQ(e.instance_id, expected.instance_id) << what;
  EXPECT_EQ(e.is_virtual, expected.is_virtual) << what;
}

class SmartCardsTableTest : public TablesTest {
 protected:
  void SetUp() override {
    TablesTest::SetUp();
    // The schema belongs to no user, so createSchema accepts the empty name that the card
    // operations refuse.
    cards("").createSchema();
  }

  SmartCardsTable cards(const std::string& upn) { return SmartCardsTable(db, upn); }
  // Leaving the id out of the dump matters because a row written by OR REPLACE gets a new id.
  std::string rows() { return dump(*db, kAllRows); }
};

TEST_F(SmartCardsTableTest, SqlTexts) {
  const SmartcardEntry e = entry("r", "c");
  struct Row {
    const char* what;
    std::function<void()> op;
    std::vector<std::string> expected;
  };
  // The entries share one database and run in order, so the card is stored and used before it is
  // queried, and removed last.
  const std::vector<Row> rows = {
      {"createSchema", [&] { cards("").createSchema(); }, {kCreate, kCreateIndex}},
      {"SetSmartcard", [&] { cards(kAlice).SetSmartcard(e); }, {kInsert}},
      {"updateLastTimeUsed", [&] { cards(kAlice).updateLastTimeUsed(e); }, {kUpdate}},
      {"getLastUsedSmartcard", [&] { cards(kAlice).getLastUsedSmartcard(); }, {kSelectLastUsed}},
      {"getSmartcards", [&] { cards(kAlice).getSmartcards(); }, {kSelectAll}},
      {"removeValues", [&] { cards(kAlice).removeValues(); }, {kDelete}},
  };
  for (const auto& row : rows) EXPECT_EQ(sentBy(row.op), row.expected) << row.what;
  EXPECT_EQ(std::string(kCreate).size(), 269u);
  EXPECT_EQ(std::string(kCreateIndex).size(), 98u);
}

// A card is stored first so that the final comparison can show that the refused calls,
// removeValues among them, changed nothing.
TEST_F(SmartCardsTableTest, EmptyUpnFailsBeforeAnySql) {
  cards(kAlice).SetSmartcard(entry("r", "c"));
  const std::string before = rows();
  const SmartcardEntry e = entry("r", "c");
  const std::vector<std::pair<const char*, std::function<void()>>> ops = {
      {"SetSmartcard", [&] { cards("").SetSmartcard(e); }},
      {"updateLastTimeUsed", [&] { cards("").updateLastTimeUsed(e); }},
      {"removeValues", [&] { cards("").removeValues(); }},
      {"getLastUsedSmartcard", [&] { cards("").getLastUsedSmartcard(); }},
      {"getSmartcards", [&] { cards("").getSmartcards(); }},
  };
  for (const auto& [what, op] : ops) {
    SqlRecorder recorder(*db);
    expectTableError(op, ZT_EINVAL, "userupn attribute empty, needs to be setted", what);
    EXPECT_TRUE(recorder.statements.empty()) << what;
  }
  EXPECT_EQ(rows(), before);
}

TEST_F(SmartCardsTableTest, LastUsedOnlyAfterAUse) {
  const SmartcardEntry e = entry("Reader 0", "Card A");
  cards(kAlice).SetSmartcard(e);
  expectTableError([&] { cards(kAlice).getLastUsedSmartcard(); }, ZT_ENOTFOUND,
                   "last used smartcard not found");

  // The clock is read on both sides of the call because the exact second is unknown: with before
  // 100 and after 101, a stored time of 100 or 101 passes.
  const int64_t before = static_cast<int64_t>(std::time(nullptr));
  cards(kAlice).updateLastTimeUsed(e);
  const int64_t after = static_cast<int64_t>(std::time(nullptr));
  expectEntry(cards(kAlice).getLastUsedSmartcard(), e);
  const int64_t used = scalar(*db, "SELECT last_time_used FROM smartcards");
  EXPECT_GE(used, before);
  EXPECT_LE(used, after);
}

TEST_F(SmartCardsTableTest, LastUsedIsTheNewestUse) {
  const SmartcardEntry older = entry("Reader 0", "Old");
  const SmartcardEntry newer = entry("Reader 1", "New", "Other Provider", "ctr-2", "inst-2", true);
  cards(kAlice).SetSmartcard(older);
  cards(kAlice).SetSmartcard(newer);
  cards(kAlice).SetSmartcard(entry("Reader 2", "Never used"));
  // The times are set by direct SQL because two real uses within one second would get the same
  // value and leave the order open. Here 2000 beats 1000, and the third card stays at 0 and is
  // filtered out.
  exec(*db, "UPDATE smartcards SET last_time_used=1000 WHERE card='Old'");
  exec(*db, "UPDATE smartcards SET last_time_used=2000 WHERE card='New'");
  expectEntry(cards(kAlice).getLastUsedSmartcard(), newer);
}

TEST_F(SmartCardsTableTest, StoringTheSameCardReplacesItAsNeverUsed) {
  cards(kAlice).SetSmartcard(entry("r", "c", "Provider A", "ctr", "i1", false));
  // Passes the default "inst-1" although "i1" is stored; the row still matches, as kUpdate does
  // not compare the instance id.
  cards(kAlice).updateLastTimeUsed(entry("r", "c", "Provider A", "ctr"));
  // Same reader, card and container, so this replaces the row despite the new provider. The dump
  // ends in 1|0: virtual, and not used.
  cards(kAlice).SetSmartcard(entry("r", "c", "Provider B", "ctr", "i2", true));
  EXPECT_EQ(rows(), std::string(kAlice) + "|r|c|Provider B|ctr|i2|1|0\n");
}

// Neither call matches a row, the first because of the provider and the second because of the
// card. Both pass without an error, and the time stays 0.
TEST_F(SmartCardsTableTest, UseWithAnotherProviderChangesNothing) {
  cards(kAlice).SetSmartcard(entry("r", "c", "Provider A"));
  cards(kAlice).updateLastTimeUsed(entry("r", "c", "Provider B"));
  cards(kAlice).updateLastTimeUsed(entry("r", "other card", "Provider A"));  // not stored
  EXPECT_EQ(scalar(*db, "SELECT last_time_used FROM smartcards"), 0);
}

// Each text in the first entry is different, so two columns read in the wrong order would show up.
TEST_F(SmartCardsTableTest, EveryFieldComesFromItsOwnColumn) {
  const SmartcardEntry a = entry("the reader", "the card", "the provider", "the container", "the instance", true);
  const SmartcardEntry b = entry("reader 2", "card 2", "provider 2", "container 2", "", false);
  cards(kAlice).SetSmartcard(a);
  cards(kAlice).SetSmartcard(b);
  auto list = cards(kAlice).getSmartcards();
  ASSERT_EQ(list.size(), 2u);
  // kSelectAll has no ORDER BY, so the list is sorted here. Descending by reader puts "the reader"
  // before "reader 2", hence a at index 0.
  std::sort(list.begin(), list.end(),
            [](const SmartcardEntry& x, const SmartcardEntry& y) { return x.reader > y.reader; });
  expectEntry(list[0], a, "a");
  expectEntry(list[1], b, "b");
  // An empty instance identifier is stored as an empty text, not NULL.
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM smartcards WHERE instance_id = ''"), 1);
}

TEST_F(SmartCardsTableTest, NullInstanceIdReadsAsEmpty) {
  // Direct SQL leaves out instance_id to get a NULL, and is_virtual to get its default. The time
  // of 5 makes the row visible to getLastUsedSmartcard too.
  exec(*db,
       "INSERT INTO smartcards (userupn, reader, card, provider, container, last_time_used) "
       "VALUES('alice@corp.example', 'r', 'c', 'p', 'ctr', 5)");
  const auto list = cards(kAlice).getSmartcards();
  ASSERT_EQ(list.size(), 1u);
  expectEntry(list[0], entry("r", "c", "p", "ctr", "", false));
  expectEntry(cards(kAlice).getLastUsedSmartcard(), entry("r", "c", "p", "ctr", "", false));
}

TEST_F(SmartCardsTableTest, NoCardsIsAnEmptyList) { EXPECT_TRUE(cards(kAlice).getSmartcards().empty()); }

TEST_F(SmartCardsTableTest, OtherUsersCardsAreNeverTouched) {
  const SmartcardEntry e = entry("r", "c");
  cards(kBob).SetSmartcard(e);
  cards(kAlice).SetSmartcard(entry("r2", "c2"));
  // Alice reports a use of a card that only Bob has stored. The user name in the WHERE clause
  // keeps his time at 0, as the dump below shows.
  cards(kAlice).updateLastTimeUsed(e);
  cards("Bob@corp.example").removeValues();  // UPNs compare exactly
  cards(kAlice).removeValues();
  EXPECT_TRUE(cards(kAlice).getSmartcards().empty());
  EXPECT_EQ(rows(), std::string(kBob) + "|r|c|Microsoft Base Smart Card Crypto Provider|ctr-1|inst-1|0|0\n");
  expectTableError([&] { cards(kAlice).getLastUsedSmartcard(); }, ZT_ENOTFOUND,
                   "last used smartcard not found");
}

// The three later entries each change the case of one indexed name, and the result is four rows.
// The use in capitals then matches none of them.
TEST_F(SmartCardsTableTest, NamesDifferingInCaseAreDifferentCards) {
  cards(kAlice).SetSmartcard(entry("Reader", "Card", "p", "Ctr"));
  cards(kAlice).SetSmartcard(entry("reader", "Card", "p", "Ctr"));
  cards(kAlice).SetSmartcard(entry("Reader", "card", "p", "Ctr"));
  cards(kAlice).SetSmartcard(entry("Reader", "Card", "p", "ctr"));
  EXPECT_EQ(cards(kAlice).getSmartcards().size(), 4u);
  cards(kAlice).updateLastTimeUsed(entry("READER", "CARD", "p", "CTR"));
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM smartcards WHERE last_time_used <> 0"), 0);
}

TEST_F(SmartCardsTableTest, NamesAreBoundNotInterpreted) {
  // The name is also checked against patterns: "o'brien%" and "%" would both find it under LIKE,
  // but = finds nothing.
  const std::string upn = "o'brien%_\\@corp.example";
  // The explicit length of 5 keeps the zero byte and the "st" behind it; built from the plain
  // literal, the string would end after "in". The comparison below shows that the whole value
  // comes back.
  const SmartcardEntry e = entry("Reader 'x' \"0\"", "Card%_", "Prov\\ider", "ctr'); DROP TABLE smartcards; --",
                                 std::string("in\0st", 5));
  cards(upn).SetSmartcard(e);
  cards(upn).updateLastTimeUsed(e);
  expectEntry(cards(upn).getLastUsedSmartcard(), e);
  EXPECT_TRUE(cards("o'brien%").getSmartcards().empty());
  EXPECT_TRUE(cards("%").getSmartcards().empty());
  cards(upn).removeValues();
  EXPECT_EQ(rows(), "");
}

// The second entry collides with the stored one, so a successful insert would replace it. ABORT
// undoes the statement, and Provider A stays.
TEST_F(SmartCardsTableTest, FailedStoreKeepsTheStoredCard) {
  cards(kAlice).SetSmartcard(entry("r", "c", "Provider A"));
  const std::string before = rows();
  exec(*db,
       "CREATE TRIGGER refuse BEFORE INSERT ON smartcards BEGIN SELECT RAISE(ABORT, 'no'); END;");
  expectTableError([&] { cards(kAlice).SetSmartcard(entry("r", "c", "Provider B")); },
                   ZT_SQLITE_BASE + SQLITE_CONSTRAINT, "unable to execute insert statement on smartcards table");
  EXPECT_EQ(rows(), before);
}

TEST_F(SmartCardsTableTest, WrapperFailuresCarryTheWrappersCode) {
  exec(*db, "DROP TABLE smartcards");
  const int error = ZT_SQLITE_BASE + SQLITE_ERROR;
  const SmartcardEntry e = entry("r", "c");
  expectTableError([&] { cards(kAlice).SetSmartcard(e); }, error,
                   "unable to prepare insert sql smartcards table");
  expectTableError([&] { cards(kAlice).updateLastTimeUsed(e); }, error, "unable to prepare statement");
  expectTableError([&] { cards(kAlice).getSmartcards(); }, error, "unable to prepare statement");
  // A statement with no row ready: the first column read fails.
  SqliteStatement empty;
  // Reads the entry straight from a cursor that was not stepped. The message names reader because
  // that is the first column of both selects, and the code is ZT_EINVAL with no SQLite code added.
  expectTableError([&] { cards(kAlice).getSmartcardEntryFromCursor(empty); }, ZT_EINVAL,
                   "unable to get reader value");
}

// Both the table and the index are created with IF NOT EXISTS, so a second call keeps the stored
// card.
TEST_F(SmartCardsTableTest, CreateSchemaAgainKeepsRows) {
  cards(kAlice).SetSmartcard(entry("r", "c"));
  cards("").createSchema();
  EXPECT_EQ(cards(kAlice).getSmartcards().size(), 1u);
}

}  // namespace
}  // namespace qk::test
