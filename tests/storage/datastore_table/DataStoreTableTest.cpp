/*
 * Checks how SQLite failures become exceptions and how TransactionScope wraps work in a
 * transaction, using a small one-column table on a keyed database in a temporary directory.
 * ProbeTable passes each failing wrapper call to checkError, and insertAll runs its inserts inside
 * TransactionScope. The tests make begin, the work, the commit or the rollback fail in turn, and
 * then compare the exception's code and text with the transaction statements a StatementRecorder
 * saw and with the rows left in the table.
 */
#include "storage/DataStoreTable.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "core/error/ErrorCodes.h"
#include "storage/DataStoreExceptions.h"
#include "storage/TransactionScope.h"
#include "storage/sqlite/SqliteStatement.h"
#include "tests/storage/sqlite/SqliteTestHelpers.h"
#include "tests/support/TempDir.h"

namespace qk {
namespace {

// A table of the shape the datastore's tables have: every failed wrapper call goes through
// checkError with the step's message.
class ProbeTable final : public DataStoreTable {
 public:
  using DataStoreTable::DataStoreTable;

  // With the table already present, IF NOT EXISTS makes this a statement that writes nothing. The
  // lock test depends on that, as it calls this again while another process holds the write lock.
  // The UNIQUE constraint is what lets tests provoke a failure by inserting a name twice.
  void createSchema() override {
    checkError(db->Exec("CREATE TABLE IF NOT EXISTS probe(name TEXT NOT NULL UNIQUE)"),
               "unable to create probe table");
  }

  // checkError throws on the first failing step, so later steps never run on an unprepared or
  // unbound statement.
  void insert(const std::string& name) {
    SqliteStatement st;
    checkError(st.Prepare(*db, "INSERT INTO probe(name) VALUES(?1)"), "unable to prepare insert on probe table");
    checkError(st.BindText(1, name), "unable to bind name on probe table");
    checkError(st.Execute(), "unable to insert on probe table");
  }

  void insertAll(const std::vector<std::string>& names) {
    // The exception type decides which class begin, commit and rollback failures are thrown as,
    // and the suffix is appended to their messages, as in "unable to begin transaction on probe
    // table".
    TransactionScope<DataStoreTableException>(*db, " on probe table", [&] {
      for (const auto& n : names) insert(n);
    });
  }

  int64_t count() {
    SqliteStatement st;
    bool done = false;
    int64_t n = -1;
    checkError(st.Prepare(*db, "SELECT count(*) FROM probe"), "unable to prepare count on probe table");
    // An aggregate without GROUP BY yields exactly one row, even for an empty table, so done needs
    // no look.
    checkError(st.Step(&done), "unable to count probe table");
    checkError(st.ColumnInt64(0, &n), "unable to read count on probe table");
    return n;
  }
};

// Runs body and demands an E with exactly this code and text. An exception of an unrelated type is
// not caught here and fails the test by itself.
template <class E>
void expectThrows(const std::function<void()>& body, int code, const std::string& what) {
  try {
    body();
    ADD_FAILURE() << "nothing thrown, expected " << what;
  } catch (const E& e) {
    EXPECT_EQ(e.code(), code);
    EXPECT_STREQ(e.what(), what.c_str());
  }
}

class DataStoreTableTest : public ::testing::Test {
 protected:
  void SetUp() override { openAndCreate(); }

  // Also called by the lock test to reopen the same path after both pointers were reset.
  void openAndCreate() {
    db = std::make_shared<SqliteDatabase>();
    ASSERT_EQ(db->Open(path, SqliteDatabase::OpenReadWriteCreate, test::kStoreKey), 0);
    table = std::make_unique<ProbeTable>(db);
    table->createSchema();
  }

  // The order of these members matters: path is built from dir, and since members are destroyed in
  // reverse, the table and the connection are gone before the directory is.
  test::TempDir dir;
  std::string path = dir.file("ds.db");
  std::shared_ptr<SqliteDatabase> db;
  std::unique_ptr<ProbeTable> table;
};

TEST(DataStoreExceptions, CarryTheirClassNameCodeAndMessage) {
  const DataStoreException store(ZT_EINVAL, "invalid null db");
  EXPECT_STREQ(store.what(), "DataStoreException: invalid null db");
  EXPECT_EQ(store.code(), ZT_EINVAL);
  const DataStoreTableException table(1229, "unable to insert on probe table");
  EXPECT_STREQ(table.what(), "DataStoreTableException: unable to insert on probe table");
  EXPECT_EQ(table.code(), 1229);
  const Exception& base = table;  // both are caught as the program's base exception
  EXPECT_EQ(base.code(), 1229);
}

TEST_F(DataStoreTableTest, CheckErrorThrowsOnlyForANonZeroCode) {
  // Going through the base class shows that checkError does not depend on anything in ProbeTable.
  DataStoreTable& base = *table;
  EXPECT_NO_THROW(base.checkError(0, "unused"));
  EXPECT_NO_THROW(throwOnTableError(0, "unused"));
  // -1 is included because every non-zero code counts as a failure, not only the positive ones.
  for (const int code : {ZT_EINVAL, ZT_SQLITE_DATABASE_BUSY, -1}) {
    SCOPED_TRACE(code);
    expectThrows<DataStoreTableException>([&] { base.checkError(code, "unable to do it"); }, code,
                                          "DataStoreTableException: unable to do it");
    expectThrows<DataStoreTableException>([&] { throwOnTableError(code, "directly"); }, code,
                                          "DataStoreTableException: directly");
  }
}

TEST_F(DataStoreTableTest, AFailedStepBecomesATableExceptionWithTheWrappersCode) {
  table->insert("alice");
  // 19 is SQLITE_CONSTRAINT, here from the UNIQUE name. The code arrives in the exception
  // unchanged on top of ZT_SQLITE_BASE.
  expectThrows<DataStoreTableException>([&] { table->insert("alice"); }, ZT_SQLITE_BASE + 19,
                                        "DataStoreTableException: unable to insert on probe table");
  EXPECT_EQ(table->count(), 1);
}

TEST_F(DataStoreTableTest, TransactionCommitsTheWorkAndReturnsItsResult) {
  test::StatementRecorder recorder(*db);
  table->insertAll({"a", "b"});
  EXPECT_EQ(table->count(), 2);
  // The scope hands back whatever the work returns, so callers need no variable outside the
  // lambda.
  const int answer = TransactionScope<DataStoreException>(*db, "", [] { return 42; });
  EXPECT_EQ(answer, 42);
  // One transaction comes from insertAll and one from the lambda; count runs outside of either.
  // IMMEDIATE takes the write lock at BEGIN and not at the first write.
  EXPECT_EQ(recorder.count("BEGIN IMMEDIATE TRANSACTION;"), 2);
  EXPECT_EQ(recorder.count("COMMIT TRANSACTION;"), 2);
  EXPECT_EQ(recorder.count("ROLLBACK TRANSACTION;"), 0);
}

TEST_F(DataStoreTableTest, FailedWorkRollsBackOnceAndPassesItsOwnExceptionOn) {
  table->insert("a");
  test::StatementRecorder recorder(*db);
  // The second "a" fails inside the transaction, after "b" and "c" went in.
  expectThrows<DataStoreTableException>([&] { table->insertAll({"b", "c", "a"}); }, ZT_SQLITE_BASE + 19,
                                        "DataStoreTableException: unable to insert on probe table");
  EXPECT_EQ(recorder.count("ROLLBACK TRANSACTION;"), 1);
  EXPECT_EQ(recorder.count("COMMIT TRANSACTION;"), 0);
  // Only the "a" from before the transaction is left; without the rollback, "b" and "c" would make
  // it 3.
  EXPECT_EQ(table->count(), 1);
}

TEST_F(DataStoreTableTest, AForeignExceptionOfTheWorkIsRolledBackToo) {
  test::StatementRecorder recorder(*db);
  EXPECT_THROW(TransactionScope<DataStoreTableException>(*db, " on probe table",
                                                         [&] {
                                                           table->insert("x");
                                                           // The exception is not one of the store's own types.
                                                           // It still has to trigger the rollback and reach the
                                                           // caller with its type unchanged.
                                                           throw std::runtime_error("boom");
                                                         }),
               std::runtime_error);
  EXPECT_EQ(recorder.count("ROLLBACK TRANSACTION;"), 1);
  EXPECT_EQ(table->count(), 0);
}

TEST_F(DataStoreTableTest, FailedBeginThrowsWithTheSuffixAndRollsNothingBack) {
  // A transaction of the caller's own is open, so BEGIN fails; a ROLLBACK sent now would
  // throw away the caller's work.
  ASSERT_EQ(db->BeginTransaction(false), 0);
  table->insert("outer");
  test::StatementRecorder recorder(*db);
  bool ran = false;
  expectThrows<DataStoreTableException>(
      [&] { TransactionScope<DataStoreTableException>(*db, " on probe table", [&] { ran = true; }); }, ZT_EFAIL,
      "DataStoreTableException: unable to begin transaction on probe table");
  // Work that ran after a failed BEGIN would land in the caller's transaction.
  EXPECT_FALSE(ran);
  EXPECT_EQ(recorder.count("ROLLBACK TRANSACTION;"), 0);
  // This commit succeeds only because the caller's transaction is still open, and the count of 1
  // shows that "outer" survived.
  ASSERT_EQ(db->EndTransaction(true), 0);
  EXPECT_EQ(table->count(), 1);
}

TEST_F(DataStoreTableTest, DatastoreTransactionsUseAnEmptySuffix) {
  ASSERT_EQ(db->BeginTransaction(false), 0);
  expectThrows<DataStoreException>([&] { TransactionScope<DataStoreException>(*db, "", [] {}); }, ZT_EFAIL,
                                   "DataStoreException: unable to begin transaction");
  // Passing false rolls back, where true commits.
  ASSERT_EQ(db->EndTransaction(false), 0);
}

TEST_F(DataStoreTableTest, FailedCommitRollsBackAndThrowsEndTransaction) {
  // A deferred foreign key is checked at COMMIT: the commit fails and the transaction stays
  // open, so the rollback that follows succeeds.
  ASSERT_EQ(db->Exec("PRAGMA foreign_keys = ON;"
                     "CREATE TABLE parent(id INTEGER PRIMARY KEY);"
                     "CREATE TABLE child(pid INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"),
            0);
  test::StatementRecorder recorder(*db);
  expectThrows<DataStoreTableException>(
      [&] {
        TransactionScope<DataStoreTableException>(*db, " on probe table", [&] {
          table->insert("lost");
          // The parent table is empty, so 7 refers to nothing. The insert itself is accepted, and
          // the violation surfaces only when the scope commits.
          table->checkError(db->Exec("INSERT INTO child VALUES(7)"), "unable to insert child");
        });
      },
      ZT_EFAIL, "DataStoreTableException: unable to end transaction on probe table");
  EXPECT_EQ(recorder.count("COMMIT TRANSACTION;"), 1);
  EXPECT_EQ(recorder.count("ROLLBACK TRANSACTION;"), 1);
  // "lost" was a valid row, but it shared the transaction with the violating one and goes with it.
  EXPECT_EQ(table->count(), 0);
}

TEST_F(DataStoreTableTest, FailedRollbackReplacesTheFailureThatCausedIt) {
  // The work ends the transaction itself and then fails: there is nothing left to roll back.
  expectThrows<DataStoreTableException>(
      [&] {
        TransactionScope<DataStoreTableException>(*db, " on probe table", [&] {
          // This commit succeeds, so the exception raised by the next line finds no open
          // transaction. The caller sees the rollback failure with ZT_EFAIL, and both "work
          // failed" and ZT_EINVAL are lost.
          table->checkError(db->EndTransaction(true), "unused");
          table->checkError(ZT_EINVAL, "work failed");
        });
      },
      ZT_EFAIL, "DataStoreTableException: unable to rollback transaction on probe table");

  // The same when the commit is what fails.
  expectThrows<DataStoreTableException>(
      [&] {
        // The work rolls back by itself and returns normally. The scope's commit then fails, and
        // so does the rollback after it, whose message is the one that gets out.
        TransactionScope<DataStoreTableException>(*db, " on probe table",
                                                  [&] { table->checkError(db->EndTransaction(false), "unused"); });
      },
      ZT_EFAIL, "DataStoreTableException: unable to rollback transaction on probe table");
}

TEST_F(DataStoreTableTest, AnotherProcessHoldingTheWriteLockFailsBeginAndSingleStatements) {
  // Both pointers have to go, because a table that still shared the connection would keep it open.
  db.reset();
  table.reset();  // no connection of ours may be open across the fork
  test::WriteLockHolder holder(path, test::kStoreKey);
  ASSERT_TRUE(holder.locked());
  openAndCreate();

  // A failed BEGIN is reported as the general ZT_EFAIL, while the single insert below keeps the
  // code for a busy database. Callers that want to recognise a lock conflict can do so by code
  // only in the second case.
  expectThrows<DataStoreTableException>([&] { table->insertAll({"a"}); }, ZT_EFAIL,
                                        "DataStoreTableException: unable to begin transaction on probe table");
  expectThrows<DataStoreTableException>([&] { table->insert("a"); }, ZT_SQLITE_DATABASE_BUSY,
                                        "DataStoreTableException: unable to insert on probe table");
  EXPECT_EQ(table->count(), 0);  // readers are not blocked by a reserved lock
}

}  // namespace
}  // namespace qk
