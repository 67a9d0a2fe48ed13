// The re-encryption must never swap a store under a connection of another process: each step
// waits for no one, and runs only while no connection has the store open, else answers busy
// having touched nothing. Every case ends with every row of the store intact.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <string>

#include "core/error/ErrorCodes.h"
#include "storage/CipherMigration.h"
#include "storage/sqlite/SqliteDatabase.h"
#include "tests/storage/cipher_migration/MigrationStores.h"
#include "tests/storage/sqlite/SqliteTestHelpers.h"
#include "tests/support/ForkedChild.h"
#include "tests/support/PausedChild.h"
#include "tests/support/TempDir.h"

namespace qk {
namespace {

using test::copyLeftovers;
using test::Kdf;
using test::kStoreKey;
using test::StoreShape;

constexpr int storeRows = 50;

// A connection opened the way the system opens one (so it holds the store's shared lock),
// keyed with SQLCipher's default derivation as the stores are before their migration, and read.
int openOldStore(SqliteDatabase& db, const std::string& path) {
  int rc = db.Open(path, SqliteDatabase::OpenReadWrite);
  if (rc == 0) rc = db.Exec("PRAGMA key = '" + kStoreKey + "';");
  if (rc == 0) rc = db.Exec("SELECT count(*) FROM t;");
  return rc;
}

int insertRow(SqliteDatabase& db, int x) {
  return db.Exec("INSERT INTO t(payload) SELECT " + test::payloadSql() + " FROM (SELECT " +
                 std::to_string(x) + " AS x);");
}

std::string described(const char* what, int rc) {
  return rc == 0 ? std::string() : std::string(what) + " answered " + std::to_string(rc);
}

// The store under whichever derivation it has: sound, with exactly `rows` rows, each holding
// what was written into it.
void expectEveryRowIntact(const std::string& path, int rows, Kdf kdf) {
  test::RawConnection db;
  ASSERT_EQ(db.open(path, kStoreKey, kdf, false, SQLITE_OPEN_READWRITE), SQLITE_OK)
      << "the store is not readable with the " << (kdf == Kdf::System ? "system's" : "default")
      << " key derivation";
  EXPECT_EQ(db.text("PRAGMA integrity_check;"), "ok");
  EXPECT_EQ(db.text("SELECT count(*) FROM t;"), std::to_string(rows));
  const std::string written = "printf('row-%06d-', id) || hex(zeroblob(100))";
  EXPECT_EQ(db.text("SELECT count(*) FROM t WHERE payload = " + written + ";"), std::to_string(rows))
      << "rows that differ: " << db.text("SELECT group_concat(id || ':' || substr(payload, 1, 12)) FROM t WHERE payload <> " + written + ";");
}

class CipherMigrationRaceTest : public ::testing::Test {
 protected:
  void SetUp() override { test::makeStore(path, kStoreKey, StoreShape{Kdf::Default, "WAL", storeRows, 7}); }
  void TearDown() override { test_hooks::clearCipherMigrationFaults(); }

  // Once the holder is gone, the migration goes through and keeps every row.
  void expectLaterMigrationKeepsEveryRow(int rows) {
    EXPECT_EQ(SqliteDatabase::MigrateCiphersKdfIter(path, kStoreKey), 0);
    EXPECT_TRUE(copyLeftovers(path).empty());
    expectEveryRowIntact(path, rows, Kdf::System);
  }

  test::TempDir dir;
  std::string path = dir.file("store.db");
};

// A connection that has only read keeps an empty "-wal": that is no sign that the store is free.
TEST_F(CipherMigrationRaceTest, HolderThatOnlyReadKeepsTheStoreFromBothSteps) {
  SqliteDatabase db;
  test::PausedChild holder([&] { return described("open", openOldStore(db, path)); },
                           [&] { return described("insert", insertRow(db, storeRows + 1)); });
  ASSERT_EQ(holder.firstPart(), "");

  EXPECT_EQ(SqliteDatabase::MigrateCiphers(path, kStoreKey), ZT_SQLITE_DATABASE_BUSY);
  EXPECT_EQ(SqliteDatabase::MigrateCiphersKdfIter(path, kStoreKey), ZT_SQLITE_DATABASE_BUSY);
  EXPECT_TRUE(copyLeftovers(path).empty());

  EXPECT_EQ(holder.resume(), "");
  expectEveryRowIntact(path, storeRows + 1, Kdf::Default);
  expectLaterMigrationKeepsEveryRow(storeRows + 1);
}

// Closing one of two connections of a process must not free the store while the other is open.
TEST_F(CipherMigrationRaceTest, SecondConnectionOfAProcessStillHoldsTheStoreAfterTheFirstCloses) {
  SqliteDatabase first;
  SqliteDatabase second;
  test::PausedChild holder(
      [&] {
        const int rc = openOldStore(first, path);
        if (rc != 0) return described("first open", rc);
        const int rc2 = openOldStore(second, path);
        if (rc2 != 0) return described("second open", rc2);
        return described("close", first.Close());
      },
      [&] { return described("insert", insertRow(second, storeRows + 1)); });
  ASSERT_EQ(holder.firstPart(), "");

  EXPECT_EQ(SqliteDatabase::MigrateCiphersKdfIter(path, kStoreKey), ZT_SQLITE_DATABASE_BUSY);

  EXPECT_EQ(holder.resume(), "");
  expectEveryRowIntact(path, storeRows + 1, Kdf::Default);
  expectLaterMigrationKeepsEveryRow(storeRows + 1);
}

// The migration's own process counts like any other.
TEST_F(CipherMigrationRaceTest, ConnectionOfTheMigratingProcessKeepsTheStore) {
  SqliteDatabase db;
  ASSERT_EQ(openOldStore(db, path), 0);
  EXPECT_EQ(SqliteDatabase::MigrateCiphersKdfIter(path, kStoreKey), ZT_SQLITE_DATABASE_BUSY);
  ASSERT_EQ(insertRow(db, storeRows + 1), 0);
  ASSERT_EQ(db.Close(), 0);
  expectLaterMigrationKeepsEveryRow(storeRows + 1);
}

// What a process started at one of the migration's steps found.
std::string stepStore;
int raceStep = -1;
test::ChildResult stepChild;

// A process that opens, writes and closes while the copy is written and before the swap: it
// must be held off (its write would go into the file about to be replaced).
void writeAndCloseAtStep(int step) {
  if (step != raceStep) return;
  stepChild = test::runInChild([] {
    SqliteDatabase db;
    const int rc = openOldStore(db, stepStore);
    EXPECT_EQ(rc, ZT_SQLITE_DATABASE_BUSY);
    if (rc == 0) {
      EXPECT_EQ(insertRow(db, storeRows + 1), 0);
    }
  });
}

class WriterBetweenCopyAndSwapTest : public CipherMigrationRaceTest,
                                     public ::testing::WithParamInterface<int> {};

TEST_P(WriterBetweenCopyAndSwapTest, IsHeldOffAndNoRowIsLost) {
  stepStore = path;
  raceStep = GetParam();
  test_hooks::CipherMigrationFaults faults;
  faults.atStep = &writeAndCloseAtStep;
  test_hooks::setCipherMigrationFaults(faults);

  EXPECT_EQ(SqliteDatabase::MigrateCiphersKdfIter(path, kStoreKey), 0);
  EXPECT_TRUE(stepChild.ok()) << stepChild.describe();
  EXPECT_TRUE(copyLeftovers(path).empty());
  expectEveryRowIntact(path, storeRows, Kdf::System);
}

// After the export (4), with the copy still open (6) and right before the rename (7).
INSTANTIATE_TEST_SUITE_P(Steps, WriterBetweenCopyAndSwapTest, ::testing::Values(4, 6, 7));

// A process that starts to open the store right before the swap: it waits, and once the
// migration is over it opens the new store and its row is kept. It is forked before the
// migration begins, so that it does not inherit the migration's lock.
test::PausedChild* swapOpener = nullptr;

void openDuringTheSwap(int step) {
  if (step != 7) return;
  swapOpener->letGo();
  // Long enough for the open and the write to end if nothing held the child off, well within
  // the wait that the open is allowed.
  (void)swapOpener->secondPart(std::chrono::milliseconds(100));
}

TEST_F(CipherMigrationRaceTest, ProcessOpeningDuringTheSwapWritesIntoTheNewStore) {
  stepStore = path;
  test::PausedChild opener([] { return std::string(); },
                           [] {
                             SqliteDatabase db;
                             int rc = db.Open(stepStore, SqliteDatabase::OpenReadWrite, kStoreKey);
                             if (rc == ZT_SQLITE_DATABASE_NOTADB) return std::string("opened the store before its migration");
                             if (rc == 0) rc = insertRow(db, storeRows + 1);
                             if (rc == 0) rc = db.Close();
                             return described("open and insert", rc);
                           });
  ASSERT_EQ(opener.firstPart(), "");
  swapOpener = &opener;
  test_hooks::CipherMigrationFaults faults;
  faults.atStep = &openDuringTheSwap;
  test_hooks::setCipherMigrationFaults(faults);

  EXPECT_EQ(SqliteDatabase::MigrateCiphersKdfIter(path, kStoreKey), 0);
  swapOpener = nullptr;
  EXPECT_EQ(opener.resume(), "");
  expectEveryRowIntact(path, storeRows + 1, Kdf::System);
}

}  // namespace
}  // namespace qk
