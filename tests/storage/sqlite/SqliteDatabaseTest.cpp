/*
 * Exercises SqliteDatabase against real files, both keyed and unkeyed, and checks the mapped codes
 * its calls answer. Most tests first build a file through one connection, let that connection end,
 * and then look at the file through a second one, so that what is read comes from disk. Further
 * tests cover sharing between copies, transactions, damaged pages, locks held by another
 * connection, descriptor shortage and a real uid that differs from the effective one. Out values
 * often start at an odd number such as 7 or -1, which shows whether the call wrote them.
 */
#include "storage/sqlite/SqliteDatabase.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/error/ErrorCodes.h"
#include "storage/sqlite/SqliteStatement.h"
#include "tests/storage/sqlite/SqliteTestHelpers.h"
#include "tests/support/TempDir.h"

namespace qk {
namespace {

using test::kOtherKey;
using test::kStoreKey;

class SqliteDatabaseTest : public ::testing::Test {
 protected:
  // A keyed file holding table t with one row, closed again.
  void makeKeyedFile(const std::string& path, const std::string& key = kStoreKey) {
    SqliteDatabase db;
    // A fatal assertion returns only from this helper, not from the test that called it, so after
    // a failure here the test still runs on, with a missing or half-built file.
    ASSERT_EQ(db.Open(path, SqliteDatabase::OpenReadWriteCreate, key), 0);
    ASSERT_EQ(db.Exec("CREATE TABLE t(a TEXT); INSERT INTO t VALUES('hello');"), 0);
  }

  // Number of rows of t, or a negative mapped code.
  static int64_t rowsOfT(SqliteDatabase& db) {
    SqliteStatement st;
    int rc = st.Prepare(db, "SELECT count(*) FROM t");
    // Codes are negated so that they cannot be taken for a row count: a comparison with 1 fails
    // and prints the code.
    if (rc != 0) return -rc;
    bool done = false;
    rc = st.Step(&done);
    if (rc != 0) return -rc;
    int64_t n = -1;
    st.ColumnInt64(0, &n);
    return n;
  }

  // Must stay declared before path, whose initializer calls dir.file(); members are initialized in
  // declaration order.
  test::TempDir dir;
  std::string path = dir.file("store.db");
};

TEST_F(SqliteDatabaseTest, KeyedOpenWritesAnEncryptedFileReadableOnlyWithTheFixedKdfIter) {
  makeKeyedFile(path);
  EXPECT_FALSE(test::isPlainSqliteFile(path));

  // The iteration count is not in the file: a bare connection needs the same setting.
  auto bareRead = [&](const char* kdfPragma) {
    sqlite3* raw = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_key(raw, kStoreKey.data(), static_cast<int>(kStoreKey.size()));
    if (kdfPragma != nullptr) sqlite3_exec(raw, kdfPragma, nullptr, nullptr, nullptr);
    const int rc = sqlite3_exec(raw, "SELECT a FROM t", nullptr, nullptr, nullptr);
    sqlite3_close(raw);
    return rc;
  };
  EXPECT_EQ(bareRead("PRAGMA kdf_iter = '16000';"), SQLITE_OK);
  // With the library's default iteration count the same passphrase derives a different key, page 1
  // does not decrypt, and the file looks like no database.
  EXPECT_EQ(bareRead(nullptr), SQLITE_NOTADB);

  SqliteDatabase db;
  ASSERT_EQ(db.Open(path, SqliteDatabase::OpenReadWrite, kStoreKey), 0);
  EXPECT_TRUE(db.IsOpen());
  EXPECT_EQ(rowsOfT(db), 1);
}

TEST_F(SqliteDatabaseTest, WrongKeyFailsAtTheKeyCheckAndKeepsTheConnectionUntilClosed) {
  makeKeyedFile(path);
  SqliteDatabase db;
  EXPECT_EQ(db.Open(path, SqliteDatabase::OpenReadWrite, kOtherKey), ZT_SQLITE_DATABASE_NOTADB);
  // A failed key check does not undo the open. The object still counts as open, so the caller has
  // to close it before it can be opened again.
  EXPECT_TRUE(db.IsOpen());
  EXPECT_EQ(db.Close(), 0);
  EXPECT_FALSE(db.IsOpen());
}

TEST_F(SqliteDatabaseTest, EmptyKeyOpensWithoutEncryptionOrKeyCheck) {
  {
    // The inner scope ends the connection before the file header is read from disk.
    SqliteDatabase plain;
    ASSERT_EQ(plain.Open(path, SqliteDatabase::OpenReadWriteCreate), 0);
    ASSERT_EQ(plain.Exec("CREATE TABLE t(a)"), 0);
  }
  EXPECT_TRUE(test::isPlainSqliteFile(path));

  // On a keyed file no key check runs, so the open succeeds and the first read fails.
  const std::string keyed = dir.file("keyed.db");
  makeKeyedFile(keyed);
  SqliteDatabase db;
  EXPECT_EQ(db.Open(keyed, SqliteDatabase::OpenReadWrite, ""), 0);
  EXPECT_EQ(db.Exec("SELECT a FROM t"), ZT_SQLITE_DATABASE_NOTADB);
}

TEST_F(SqliteDatabaseTest, SecondOpenAnswersAlreadyAndKeepsTheFirstConnection) {
  makeKeyedFile(path);
  SqliteDatabase db;
  ASSERT_EQ(db.Open(path, SqliteDatabase::OpenReadWrite, kStoreKey), 0);
  // The create flag matters: had the second open got as far as SQLite, other.db would now exist,
  // which the last check of this test rules out.
  EXPECT_EQ(db.Open(dir.file("other.db"), SqliteDatabase::OpenReadWriteCreate, kStoreKey), ZT_EALREADY);
  EXPECT_EQ(rowsOfT(db), 1);
  EXPECT_FALSE(SqliteDatabase::DatabaseFileExists(dir.file("other.db")));
}

TEST_F(SqliteDatabaseTest, ZeroByteFileOpensAsAnEmptyDatabase) {
  // Leaves a file of zero bytes, so the open below needs no create flag. There is no page yet that
  // the key could fail on, and user_version of an empty database is 0.
  std::ofstream(path).close();
  SqliteDatabase db;
  ASSERT_EQ(db.Open(path, SqliteDatabase::OpenReadWrite, kStoreKey), 0);
  int64_t version = -1;
  EXPECT_EQ(db.GetUserVersion(&version), 0);
  EXPECT_EQ(version, 0);
  EXPECT_EQ(db.Exec("CREATE TABLE t(a)"), 0);
}

TEST_F(SqliteDatabaseTest, OpenFailuresAreMappedCodes) {
  SqliteDatabase db;
  // Read-write without create on a missing file, and a missing directory.
  EXPECT_EQ(db.Open(path, SqliteDatabase::OpenReadWrite, kStoreKey), ZT_SQLITE_CANTOPEN);
  // A fresh object, so that the second case does not depend on the state the failed open left in
  // db.
  SqliteDatabase other;
  EXPECT_EQ(other.Open(dir.file("missing/dir.db"), SqliteDatabase::OpenReadWriteCreate), ZT_SQLITE_CANTOPEN);
  EXPECT_FALSE(SqliteDatabase::DatabaseFileExists(path));
}

// Running out of descriptors is not a missing store: the lock file's open and SQLite's own open
// both answer 1024 + EMFILE.
TEST_F(SqliteDatabaseTest, OpensWithoutAFreeDescriptorAnswerEmfile) {
  makeKeyedFile(path);
  for (const int spare : {0, 1}) {
    SCOPED_TRACE(std::to_string(spare) + " descriptors left");
    std::vector<int> held;
    // Takes descriptors until open fails. Nothing runs between that failure and the errno check,
    // so EMFILE is the reason the loop ended.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
    ASSERT_EQ(errno, EMFILE);
    // Gives back exactly `spare` descriptors. With 0 the lock file cannot be opened; with 1 the
    // lock file takes the last one and SQLite's own open fails.
    for (int i = 0; i < spare; ++i) {
      ::close(held.back());
      held.pop_back();
    }
    SqliteDatabase db;
    // The code is kept and checked only after the held descriptors are released, because reporting
    // a failure or running the next round may need some.
    const int rc = db.Open(path, SqliteDatabase::OpenReadWrite, kStoreKey);
    db.Close();
    for (const int fd : held) ::close(fd);
    EXPECT_EQ(rc, ZT_ERRNO_BASE + EMFILE);
  }
}

// A setuid host (su, sudo) runs with the caller's real uid: the store in a folder only root may
// enter is still there for the effective uid that opens it.
TEST_F(SqliteDatabaseTest, AStoreOnlyTheEffectiveUidCanReachIsFoundAndOpened) {
  // Only a privileged process may set its real uid to that of another user.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string folder = dir.file("private");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const std::string store = folder + "/store.db";
  makeKeyedFile(store);
  // Changes the real uid alone. The effective and saved uids stay 0, which keeps the folder
  // reachable and lets the process switch back below. A lookup with access(2) would judge by the
  // real uid and answer that the store is missing.
  ASSERT_EQ(::setresuid(65534, 0, 0), 0);
  const bool exists = SqliteDatabase::DatabaseFileExists(store);
  SqliteDatabase db;
  const int rc = db.Open(store, SqliteDatabase::OpenReadOnly, kStoreKey);
  db.Close();
  // Restored before the results are checked, since the uid belongs to the whole process and later
  // tests would inherit it.
  ASSERT_EQ(::setresuid(0, 0, 0), 0);
  EXPECT_TRUE(exists);
  EXPECT_EQ(rc, 0);
}

TEST_F(SqliteDatabaseTest, CloseOfAClosedObjectAnswersAlready) {
  SqliteDatabase db;
  EXPECT_EQ(db.Close(), ZT_EALREADY);
  ASSERT_EQ(db.Open(path, SqliteDatabase::OpenReadWriteCreate), 0);
  EXPECT_EQ(db.Close(), 0);
  EXPECT_EQ(db.Close(), ZT_EALREADY);
}

TEST_F(SqliteDatabaseTest, CopiesShareTheConnectionAndResetLeavesItToTheOthers) {
  makeKeyedFile(path);
  SqliteDatabase db;
  ASSERT_EQ(db.Open(path, SqliteDatabase::OpenReadWrite, kStoreKey), 0);
  SqliteDatabase copy = db;
  EXPECT_TRUE(copy.IsOpen());

  // Reset gives up this object's share only; the connection lives on in copy and still answers
  // queries.
  db.Reset();
  EXPECT_FALSE(db.IsOpen());
  EXPECT_TRUE(copy.IsOpen());
  EXPECT_EQ(rowsOfT(copy), 1);

  SqliteDatabase third = copy;
  // Close, unlike Reset, ends the connection itself, so copy sees it closed although Close was
  // called on third.
  EXPECT_EQ(third.Close(), 0);
  EXPECT_FALSE(copy.IsOpen());
}

TEST_F(SqliteDatabaseTest, OperationsOnAClosedConnectionAnswerInvalid) {
  SqliteDatabase db;
  int64_t value = 7;
  int changes = 7;
  SqliteStatement st;
  EXPECT_EQ(db.Exec("SELECT 1"), ZT_EINVAL);
  EXPECT_EQ(db.BeginTransaction(true), ZT_EINVAL);
  EXPECT_EQ(db.PrepareStatement("SELECT 1", &st), ZT_EINVAL);
  // The out value is set to 0 even though the call fails, so a caller that ignores the code reads
  // 0 and not its old 7.
  EXPECT_EQ(db.GetPragmaValue("user_version", &value), ZT_EINVAL);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(db.CheckIntegrity(true), ZT_EINVAL);
  EXPECT_EQ(db.LastInsertRowId(&value), ZT_EINVAL);
  EXPECT_EQ(db.Changes(&changes), ZT_EINVAL);
  EXPECT_EQ(changes, 0);
}

TEST_F(SqliteDatabaseTest, ExecMapsSqliteResults) {
  SqliteDatabase db;
  ASSERT_EQ(db.Open(path, SqliteDatabase::OpenReadWriteCreate), 0);
  EXPECT_EQ(db.Exec("CREATE TABLE t(a UNIQUE)"), 0);
  EXPECT_EQ(db.Exec("this is not sql"), ZT_SQLITE_BASE + SQLITE_ERROR);
  // Each statement commits by itself: the first INSERT succeeds, the second breaks the UNIQUE rule
  // and its result is the one that comes back, added to the base.
  EXPECT_EQ(db.Exec("INSERT INTO t VALUES(1); INSERT INTO t VALUES(1);"), ZT_SQLITE_BASE + SQLITE_CONSTRAINT);
  SqliteStatement st;
  EXPECT_EQ(db.PrepareStatement("SELECT a FROM t", nullptr), ZT_EINVAL);
  EXPECT_EQ(db.PrepareStatement("SELECT a FROM t", &st), 0);
  EXPECT_TRUE(st.IsPrepared());
}

TEST_F(SqliteDatabaseTest, UserVersionStartsAtZeroAndIsKeptInTheFile) {
  {
    SqliteDatabase db;
    ASSERT_EQ(db.Open(path, SqliteDatabase::OpenReadWriteCreate, kStoreKey), 0);
    int64_t version = -1;
    EXPECT_EQ(db.GetUserVersion(&version), 0);
    EXPECT_EQ(version, 0);
    EXPECT_EQ(db.SetUserVersion(8), 0);
    EXPECT_EQ(db.GetUserVersion(nullptr), ZT_EINVAL);
  }
  SqliteDatabase db;
  ASSERT_EQ(db.Open(path, SqliteDatabase::OpenReadWrite, kStoreKey), 0);
  int64_t version = 0;
  EXPECT_EQ(db.GetUserVersion(&version), 0);
  EXPECT_EQ(version, 8);
  EXPECT_EQ(db.GetPragmaValue("user_version", nullptr), ZT_EINVAL);
  // A pragma that yields no row reads as 0.
  int64_t value = 5;
  EXPECT_EQ(db.GetPragmaValue("no_such_pragma", &value), 0);
  EXPECT_EQ(value, 0);
}

TEST_F(SqliteDatabaseTest, TransactionsCommitAndRollBack) {
  SqliteDatabase db;
  ASSERT_EQ(db.Open(path, SqliteDatabase::OpenReadWriteCreate, kStoreKey), 0);
  ASSERT_EQ(db.Exec("CREATE TABLE t(a)"), 0);
  // Must be declared after db: its destructor removes the trace hook from the raw handle, so it
  // has to run while the connection is still open.
  test::StatementRecorder recorder(db);
  ASSERT_EQ(db.BeginTransaction(false), 0);
  ASSERT_EQ(db.Exec("INSERT INTO t VALUES(1)"), 0);
  // The argument picks the ending: false rolls back, so the row is gone, and true commits. For
  // BeginTransaction, true picks the immediate form.
  ASSERT_EQ(db.EndTransaction(false), 0);
  EXPECT_EQ(rowsOfT(db), 0);
  ASSERT_EQ(db.BeginTransaction(true), 0);
  ASSERT_EQ(db.Exec("INSERT INTO t VALUES(1)"), 0);
  ASSERT_EQ(db.EndTransaction(true), 0);
  EXPECT_EQ(rowsOfT(db), 1);
  EXPECT_EQ(db.EndTransaction(true), ZT_SQLITE_BASE + SQLITE_ERROR);  // none active
  EXPECT_EQ(recorder.count("BEGIN TRANSACTION;"), 1);
  EXPECT_EQ(recorder.count("BEGIN IMMEDIATE TRANSACTION;"), 1);
  EXPECT_EQ(recorder.count("ROLLBACK TRANSACTION;"), 1);
  // The count is 2 because the trace fires when a statement starts: the commit that failed for
  // want of a transaction is recorded too.
  EXPECT_EQ(recorder.count("COMMIT TRANSACTION;"), 2);
}

TEST_F(SqliteDatabaseTest, LastInsertRowIdAndChanges) {
  SqliteDatabase db;
  ASSERT_EQ(db.Open(path, SqliteDatabase::OpenReadWriteCreate), 0);
  ASSERT_EQ(db.Exec("CREATE TABLE t(a)"), 0);
  int64_t rowId = 9;
  // SQLite reports row id 0 when the connection has inserted nothing; the wrapper turns that into
  // an error and still writes 0.
  EXPECT_EQ(db.LastInsertRowId(&rowId), ZT_EINVAL);  // nothing inserted yet
  EXPECT_EQ(rowId, 0);
  EXPECT_EQ(db.LastInsertRowId(nullptr), ZT_EINVAL);
  ASSERT_EQ(db.Exec("INSERT INTO t VALUES(1); INSERT INTO t VALUES(2); INSERT INTO t VALUES(3);"), 0);
  EXPECT_EQ(db.LastInsertRowId(&rowId), 0);
  EXPECT_EQ(rowId, 3);
  ASSERT_EQ(db.Exec("UPDATE t SET a = 0 WHERE a > 1"), 0);
  int changes = 0;
  EXPECT_EQ(db.Changes(&changes), 0);
  // Only the latest statement counts: the UPDATE touched the rows holding 2 and 3, and the three
  // inserts before it are not added.
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(db.Changes(nullptr), ZT_EINVAL);
}

TEST_F(SqliteDatabaseTest, CheckIntegrityOfASoundFile) {
  makeKeyedFile(path);
  SqliteDatabase db;
  ASSERT_EQ(db.Open(path, SqliteDatabase::OpenReadWrite, kStoreKey), 0);
  EXPECT_EQ(db.CheckIntegrity(true), 0);
  EXPECT_EQ(db.CheckIntegrity(false), 0);
}

// Builds a file of many pages so that a page in the middle can be damaged while page 1 (the
// schema) stays sound.
void fillManyPages(SqliteDatabase& db) {
  // 400 rows of 500 zero-padded digits make 200,000 bytes of text, more than 48 pages of 4096
  // bytes, so page 20 exists and holds part of the table.
  ASSERT_EQ(db.Exec("CREATE TABLE big(id INTEGER PRIMARY KEY, v TEXT);"
                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
                    "INSERT INTO big SELECT i, printf('%0500d', i) FROM n;"),
            0);
}

TEST_F(SqliteDatabaseTest, CheckIntegrityOfADamagedUnkeyedFileAnswersCorrupt) {
  {
    SqliteDatabase db;
    ASSERT_EQ(db.Open(path, SqliteDatabase::OpenReadWriteCreate), 0);
    fillManyPages(db);
  }
  // The connection above has ended by now, so the damage lands in a file nobody has cached. Page
  // 20 is hit from byte 19 * 4096 + 100 = 77924 on, for 512 bytes.
  test::damagePage(path, 20);
  SqliteDatabase db;
  ASSERT_EQ(db.Open(path, SqliteDatabase::OpenReadWrite), 0);
  EXPECT_EQ(db.CheckIntegrity(true), ZT_SQLITE_DATABASE_CORRUPT);
  EXPECT_EQ(db.CheckIntegrity(false), ZT_SQLITE_DATABASE_CORRUPT);
}

// A keyed file whose pages fail their authentication: page 1 is read by the open's key check,
// a later page by the step that reaches it. Either way a code comes back; nothing crashes.
TEST_F(SqliteDatabaseTest, DamagedPageOfAKeyedFileFailsTheReadThatMeetsIt) {
  {
    SqliteDatabase db;
    ASSERT_EQ(db.Open(path, SqliteDatabase::OpenReadWriteCreate, kStoreKey), 0);
    fillManyPages(db);
  }
  const std::string copy = dir.file("copy.db");
  // Copied while the file is still sound, so that each of the two kinds of damage gets a file of
  // its own.
  std::filesystem::copy_file(path, copy);

  test::damagePage(copy, 1);
  SqliteDatabase first;
  EXPECT_EQ(first.Open(copy, SqliteDatabase::OpenReadWrite, kStoreKey), ZT_SQLITE_DATABASE_NOTADB);

  test::damagePage(path, 20);
  SqliteDatabase db;
  // Succeeds in spite of the damage, because the key check does not reach page 20.
  ASSERT_EQ(db.Open(path, SqliteDatabase::OpenReadWrite, kStoreKey), 0);
  SqliteStatement st;
  ASSERT_EQ(st.Prepare(db, "SELECT v FROM big ORDER BY id"), 0);
  int rc = 0;
  bool done = false;
  int rows = 0;
  while (rc == 0 && !done) {
    rc = st.Step(&done);
    // Counts a step only if it delivered a row; neither the final done nor the failing step adds
    // to rows.
    rows += rc == 0 && !done ? 1 : 0;
  }
  EXPECT_GT(rows, 0);  // the rows before the damaged page are read
  EXPECT_EQ(rc, ZT_SQLITE_DATABASE_CORRUPT);
  EXPECT_NE(db.CheckIntegrity(false), 0);
}

TEST_F(SqliteDatabaseTest, BusyHandlerWaitsTenTimesThenAnswersBusy) {
  makeKeyedFile(path);
  SqliteDatabase holder;
  SqliteDatabase waiter;
  ASSERT_EQ(holder.Open(path, SqliteDatabase::OpenReadWrite, kStoreKey), 0);
  ASSERT_EQ(waiter.Open(path, SqliteDatabase::OpenReadWrite, kStoreKey), 0);
  // The immediate form takes the write lock at once, without waiting for a first write, so the
  // waiter's own immediate BEGIN has to wait.
  ASSERT_EQ(holder.BeginTransaction(true), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(waiter.BeginTransaction(true), ZT_SQLITE_DATABASE_BUSY);
  const auto waited = std::chrono::steady_clock::now() - start;
  // The bound sits 20 ms below the nominal 10 * 40 = 400 ms to leave some tolerance; the upper
  // bound catches a handler that keeps retrying.
  EXPECT_GE(waited, std::chrono::milliseconds(380));  // 10 waits of 40 ms
  EXPECT_LT(waited, std::chrono::seconds(5));
  EXPECT_EQ(holder.EndTransaction(true), 0);
}

TEST_F(SqliteDatabaseTest, BusyHandlerGetsTheLockWhenItIsReleasedInTime) {
  makeKeyedFile(path);
  SqliteDatabase holder;
  SqliteDatabase waiter;
  ASSERT_EQ(holder.Open(path, SqliteDatabase::OpenReadWrite, kStoreKey), 0);
  ASSERT_EQ(waiter.Open(path, SqliteDatabase::OpenReadWrite, kStoreKey), 0);
  ASSERT_EQ(holder.BeginTransaction(true), 0);
  // The lock is released after about 100 ms, well inside the 400 ms of waiting, so one of the
  // early retries gets it.
  std::thread releaser([&holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(holder.EndTransaction(true), 0);
  });
  // EXPECT and not ASSERT: an early return would destroy a thread that is still joinable, which
  // terminates the program.
  EXPECT_EQ(waiter.BeginTransaction(true), 0);
  releaser.join();
  EXPECT_EQ(waiter.EndTransaction(true), 0);
}

TEST_F(SqliteDatabaseTest, IsAccessibleOfAMissingFileIsFalseAndDoesNotCreateIt) {
  EXPECT_FALSE(SqliteDatabase::IsAccessible(path));
  EXPECT_FALSE(SqliteDatabase::DatabaseFileExists(path));
}

TEST_F(SqliteDatabaseTest, IsAccessibleOfPlainAndKeyedFiles) {
  makeKeyedFile(path);
  EXPECT_TRUE(SqliteDatabase::IsAccessible(path));  // not a database without key: still readable
  const std::string plain = dir.file("plain.db");
  {
    SqliteDatabase db;
    ASSERT_EQ(db.Open(plain, SqliteDatabase::OpenReadWriteCreate), 0);
    ASSERT_EQ(db.Exec("CREATE TABLE t(a)"), 0);
  }
  EXPECT_TRUE(SqliteDatabase::IsAccessible(plain));
}

TEST_F(SqliteDatabaseTest, IsAccessibleIsFalseWhileTheFileIsLockedExclusively) {
  {
    SqliteDatabase db;
    ASSERT_EQ(db.Open(path, SqliteDatabase::OpenReadWriteCreate), 0);
    ASSERT_EQ(db.Exec("CREATE TABLE t(a)"), 0);
  }
  SqliteDatabase locker;
  ASSERT_EQ(locker.Open(path, SqliteDatabase::OpenReadWrite), 0);
  // An exclusive lock keeps other connections from reading as well, so a false answer can mean a
  // file that is busy for the moment and not one that is missing. After the COMMIT the same call
  // answers true.
  ASSERT_EQ(locker.Exec("BEGIN EXCLUSIVE"), 0);
  EXPECT_FALSE(SqliteDatabase::IsAccessible(path));
  ASSERT_EQ(locker.Exec("COMMIT"), 0);
  EXPECT_TRUE(SqliteDatabase::IsAccessible(path));
}

TEST_F(SqliteDatabaseTest, RemoveDatabaseFileAlwaysAnswersZero) {
  makeKeyedFile(path);
  EXPECT_TRUE(SqliteDatabase::DatabaseFileExists(path));
  EXPECT_EQ(SqliteDatabase::RemoveDatabaseFile(path), 0);
  EXPECT_FALSE(SqliteDatabase::DatabaseFileExists(path));
  // Removing a file that is already gone answers 0 too, so the code does not tell whether there
  // was anything to remove.
  EXPECT_EQ(SqliteDatabase::RemoveDatabaseFile(path), 0);
}

}  // namespace
}  // namespace qk
