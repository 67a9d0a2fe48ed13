/*
 * Runs the SQLCipher store migration on real encrypted files and checks both what it returns and
 * what it leaves on disk. Each store is built on a raw SQLite connection, so its key derivation is
 * fixed independently of the migration, and is then migrated and read back either raw or through
 * SqliteDatabase. Failures are injected through test_hooks, whose settings outlive a single call
 * and therefore have to be cleared between runs. Failure cases compare the file's bytes before and
 * after, and look for a "_new" copy beside the store. The later tests run migrateSqliteCiphers as
 * a whole, with the process moved into a temporary directory so that the store key is created
 * there.
 */
#include "storage/CipherMigration.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "core/error/ErrorCodes.h"
#include "core/error/Exception.h"
#include "core/fs/Files.h"
#include "core/log/Log.h"
#include "storage/MasterKey.h"
#include "storage/sqlite/SqliteDatabase.h"
#include "storage/sqlite/SqliteStatement.h"
#include "tests/storage/cipher_migration/MigrationStores.h"
#include "tests/storage/sqlite/SqliteTestHelpers.h"
#include "tests/support/CaptureStderr.h"
#include "tests/support/TempDir.h"

namespace qk {
namespace {

using test::copyLeftovers;
using test::fileBytes;
using test::inspectStore;
using test::Kdf;
using test::kOtherKey;
using test::kStoreKey;
using test::makeStore;
using test::StoreShape;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// What the system's own open finds in a migrated store.
void expectMigratedStore(const std::string& path, const std::string& key, int rows, int64_t version) {
  SqliteDatabase db;
  // A failed ASSERT leaves only this helper, so the calling test carries on with its remaining
  // checks.
  ASSERT_EQ(db.Open(path, SqliteDatabase::OpenReadWrite, key), 0);
  EXPECT_EQ(db.CheckIntegrity(true), 0);
  // Starts at a value that no test expects, so a getter that succeeds without writing its output
  // is still noticed.
  int64_t userVersion = -1;
  EXPECT_EQ(db.GetUserVersion(&userVersion), 0);
  EXPECT_EQ(userVersion, version);
  SqliteStatement mode;
  ASSERT_EQ(mode.Prepare(db, "PRAGMA journal_mode;"), 0);
  bool done = false;
  ASSERT_EQ(mode.Step(&done), 0);
  std::string journalMode;
  EXPECT_EQ(mode.ColumnText(0, &journalMode), 0);
  EXPECT_EQ(journalMode, "wal");
  SqliteStatement count;
  // The row number in the payload is zero-padded, so the greatest text is also the newest row:
  // with 50 rows, "row-000050-" sorts after "row-000049-". One query thus checks the count and the
  // content of the last row.
  ASSERT_EQ(count.Prepare(db, "SELECT count(*), max(payload) FROM t;"), 0);
  ASSERT_EQ(count.Step(&done), 0);
  int64_t n = -1;
  std::string last;
  EXPECT_EQ(count.ColumnInt64(0, &n), 0);
  EXPECT_EQ(count.ColumnText(1, &last), 0);
  EXPECT_EQ(n, rows);
  EXPECT_EQ(last, test::expectedPayload(rows));
}

class CipherMigrationTest : public ::testing::Test {
 protected:
  // Runs even when a test stops early at an ASSERT, so an injected fault cannot reach the next
  // test in the same process.
  void TearDown() override { test_hooks::clearCipherMigrationFaults(); }

  test::TempDir dir;
  // Initialised from dir, so it has to stay declared after it.
  std::string path = dir.file("store.db");
};

struct NamingCase {
  // Becomes part of the test's name, where GoogleTest accepts only letters and digits (and
  // underscores), so the quotes belong in the other two fields.
  const char* name;
  const char* fileName;
  std::string key;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const NamingCase& c, std::ostream* os) { *os << c.name; }

class KdfMigrationTest : public CipherMigrationTest,
                         public ::testing::WithParamInterface<NamingCase> {};

// A store keyed with SQLCipher's default derivation comes out with the system's setting, the
// same rows and user version, WAL, and nothing left beside it. Quotes in the path and the key
// reach SQLite as data, not as SQL.
TEST_P(KdfMigrationTest, DefaultKdfStoreIsReencryptedInPlace) {
  const std::string store = dir.file(GetParam().fileName);
  const std::string& key = GetParam().key;
  makeStore(store, key, StoreShape{});
  // Proves the starting point: the system's setting cannot read this file yet. Without it, a store
  // that already had that setting would pass the checks below with no migration done.
  ASSERT_EQ(inspectStore(store, key, Kdf::System).firstRead, SQLITE_NOTADB);

  log::setLevel(log::XTRCE);
  test::CaptureStderr capture;
  // The first call brings older SQLCipher formats to the default derivation, which is the form
  // that the second call converts. Swapping them would leave an older-format store unrecognised by
  // the derivation step.
  EXPECT_EQ(SqliteDatabase::MigrateCiphers(store, key), 0);
  EXPECT_EQ(SqliteDatabase::MigrateCiphersKdfIter(store, key), 0);
  const std::string logText = capture.release();

  expectMigratedStore(store, key, 50, 7);
  EXPECT_EQ(inspectStore(store, key, Kdf::Default).firstRead, SQLITE_NOTADB);
  EXPECT_TRUE(copyLeftovers(store).empty());
  EXPECT_TRUE(contains(logText, "Upgrading the kdf iter on db")) << logText;
  EXPECT_TRUE(contains(logText, "Replacing db files on filesystem")) << logText;
  EXPECT_FALSE(contains(logText, " ERROR ")) << logText;
  EXPECT_FALSE(contains(logText, key)) << logText;
}

INSTANTIATE_TEST_SUITE_P(
    Naming, KdfMigrationTest,
    ::testing::Values(NamingCase{"StoreKey", "store.db", kStoreKey},
                      NamingCase{"QuotesInPathAndKey", "o'neil's store.db", "k'ey' OR '1'='1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CipherMigrationTest, StoreAtTheSystemSettingIsLeftByteIdentical) {
  makeStore(path, kStoreKey, StoreShape{Kdf::System, "WAL"});
  // makeStore has closed its connection by now, and closing the last one on a WAL store moves the
  // WAL into the main file. Comparing the main file alone therefore covers the whole content.
  const std::string before = fileBytes(path);

  test::CaptureStderr capture;
  EXPECT_EQ(SqliteDatabase::MigrateCiphers(path, kStoreKey), 0);
  EXPECT_EQ(SqliteDatabase::MigrateCiphersKdfIter(path, kStoreKey), 0);
  const std::string logText = capture.release();

  EXPECT_EQ(fileBytes(path), before);
  EXPECT_TRUE(contains(logText, "No migration required")) << logText;
  EXPECT_FALSE(contains(logText, "Replacing db files on filesystem")) << logText;
  EXPECT_TRUE(copyLeftovers(path).empty());
}

// A key that fits neither derivation looks like a store at the system's setting: nothing is
// touched, and the mistake shows at the next open.
TEST_F(CipherMigrationTest, WrongKeyLeavesTheStoreUntouchedAndFailsAtTheNextOpen) {
  makeStore(path, kStoreKey, StoreShape{});
  const std::string before = fileBytes(path);

  EXPECT_EQ(SqliteDatabase::MigrateCiphers(path, kOtherKey), 0);
  EXPECT_EQ(SqliteDatabase::MigrateCiphersKdfIter(path, kOtherKey), 0);

  EXPECT_EQ(fileBytes(path), before);
  EXPECT_TRUE(copyLeftovers(path).empty());
  SqliteDatabase db;
  EXPECT_EQ(db.Open(path, SqliteDatabase::OpenReadWrite, kOtherKey), ZT_SQLITE_DATABASE_NOTADB);
}

class FailingStatementTest : public CipherMigrationTest, public ::testing::WithParamInterface<int> {};

// Whichever statement of the copy fails, the log names it (counted from 0), the store keeps
// every byte and the copy is gone.
TEST_P(FailingStatementTest, StoreIsUnchangedAndTheCopyRemoved) {
  makeStore(path, kStoreKey, StoreShape{});
  const std::string before = fileBytes(path);
  test_hooks::CipherMigrationFaults faults;
  faults.failStatement = GetParam();
  test_hooks::setCipherMigrationFaults(faults);

  test::CaptureStderr capture;
  // failResult is left at its default, which gives SQLITE_ERROR (1). The caller gets it shifted by
  // ZT_SQLITE_BASE, while the log line checked below shows the raw 1.
  EXPECT_EQ(SqliteDatabase::MigrateCiphersKdfIter(path, kStoreKey), ZT_SQLITE_BASE + SQLITE_ERROR);
  const std::string logText = capture.release();

  const std::string expected = "Error while executing kdf iter value migration step number: " +
                               std::to_string(GetParam()) + "\r\n";
  const auto at = logText.find(expected);
  // Has to be fatal: the next check computes an offset from this position, which is meaningless
  // when the text was not found.
  ASSERT_NE(at, std::string::npos) << logText;
  // The error line is followed by the code's own line.
  EXPECT_TRUE(contains(logText.substr(at + expected.size()), "SQLite error: 1\r\n")) << logText;
  EXPECT_EQ(fileBytes(path), before);
  EXPECT_TRUE(copyLeftovers(path).empty());
  EXPECT_EQ(inspectStore(path, kStoreKey, Kdf::Default).rows, 50);
}

// The upper bound is exclusive, so statements 0 to 5 fail in turn. A statement added to the copy
// is covered only when this bound grows with it.
INSTANTIATE_TEST_SUITE_P(Statements, FailingStatementTest, ::testing::Range(0, 6));

TEST_F(CipherMigrationTest, FailedRenameLeavesTheStoreUsableAndALaterRunSucceeds) {
  makeStore(path, kStoreKey, StoreShape{});
  const std::string before = fileBytes(path);
  test_hooks::CipherMigrationFaults faults;
  faults.failRename = true;
  test_hooks::setCipherMigrationFaults(faults);

  test::CaptureStderr capture;
  EXPECT_EQ(SqliteDatabase::MigrateCiphersKdfIter(path, kStoreKey), ZT_EFAIL);
  const std::string logText = capture.release();

  EXPECT_TRUE(contains(logText, "std::exception caught: ")) << logText;
  EXPECT_EQ(fileBytes(path), before);
  EXPECT_TRUE(copyLeftovers(path).empty());
  const test::StoreState state = inspectStore(path, kStoreKey, Kdf::Default);
  EXPECT_EQ(state.integrity, "ok");
  EXPECT_EQ(state.rows, 50);

  // The fault stays set after it has fired, so without this the second run would fail at the
  // rename as well.
  test_hooks::clearCipherMigrationFaults();
  EXPECT_EQ(SqliteDatabase::MigrateCiphersKdfIter(path, kStoreKey), 0);
  expectMigratedStore(path, kStoreKey, 50, 7);
}

// The hook receives only a step number, so the path reaches it through this variable, which has to
// be set before the migration starts.
std::string storeToRemove;
void removeStoreBeforeTheRename(int step) {
  // The copy is complete by this step: the test that installs the hook later reads all 50 rows
  // from it.
  if (step == 7) std::filesystem::remove(storeToRemove);
}

// With the store gone from its path (removed by someone else), the copy may be the only one
// left: a failure after that point keeps it.
TEST_F(CipherMigrationTest, CopyIsKeptWhenTheStoreIsMissing) {
  makeStore(path, kStoreKey, StoreShape{});
  storeToRemove = path;
  test_hooks::CipherMigrationFaults faults;
  faults.atStep = &removeStoreBeforeTheRename;
  // Needed together with the removal: a rename that succeeded would move the copy to the store's
  // path and leave nothing to check under "_new".
  faults.failRename = true;
  test_hooks::setCipherMigrationFaults(faults);

  test::CaptureStderr capture;
  EXPECT_EQ(SqliteDatabase::MigrateCiphersKdfIter(path, kStoreKey), ZT_EFAIL);
  const std::string logText = capture.release();

  EXPECT_FALSE(test::pathExists(path));
  EXPECT_TRUE(contains(logText, "the migrated copy is kept on path: " + path + "_new")) << logText;
  // The kept copy already has the system's derivation, unlike the store it was made from.
  const test::StoreState copy = inspectStore(path + "_new", kStoreKey, Kdf::System);
  EXPECT_EQ(copy.integrity, "ok");
  EXPECT_EQ(copy.rows, 50);
}

// A later run on that path must not create an empty store and then clear the kept copy as a
// leftover: the copy is the only one.
TEST_F(CipherMigrationTest, KeptCopyIsNeverClearedWhileTheStoreIsMissing) {
  makeStore(path + "_new", kStoreKey, StoreShape{});
  const std::string before = fileBytes(path + "_new");

  EXPECT_EQ(SqliteDatabase::MigrateCiphersKdfIter(path, kStoreKey), ZT_ENOENT);

  EXPECT_FALSE(test::pathExists(path));
  EXPECT_EQ(fileBytes(path + "_new"), before);
}

// Leftovers of a run that was killed, among them a WAL with content that must never be replayed
// into the new copy, are cleared before the copy is written.
TEST_F(CipherMigrationTest, LeftoversOfAnEarlierRunAreClearedFirst) {
  makeStore(path, kStoreKey, StoreShape{});
  {
    // Each stream is a temporary that closes at the end of its statement, so the three files are
    // fully written before the migration looks at them.
    std::ofstream(path + "_new", std::ios::binary) << std::string(8192, 'x');
    std::ofstream(path + "_new-wal", std::ios::binary) << std::string(4096 + 32, 'y');
    std::ofstream(path + "_new-shm", std::ios::binary) << std::string(32768, 'z');
  }
  EXPECT_EQ(SqliteDatabase::MigrateCiphersKdfIter(path, kStoreKey), 0);
  expectMigratedStore(path, kStoreKey, 50, 7);
  EXPECT_TRUE(copyLeftovers(path).empty());
}

// Another process that keeps a connection on the store and has written to it.
class OpenStoreHolder {
 public:
  OpenStoreHolder(const std::string& path, const std::string& key) {
    // The child reports over ready with one byte, 'y' or 'n'. Nothing is ever written to release:
    // the child blocks reading it until the parent closes its end.
    int ready[2];
    int release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    pid_ = ::fork();
    // The child drops its copy of the write end of release. If it kept it, its own read would
    // never see end of file and the parent would wait forever.
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      // Opened after the fork, because an SQLite connection must not be carried across one.
      test::RawConnection db;
      // Adds row 51 to the 50 of makeStore. The statement commits on its own, so afterwards the
      // child holds an open connection but no open transaction.
      const bool ok = db.open(path, key, Kdf::Default) == SQLITE_OK &&
                      db.exec("INSERT INTO t(payload) SELECT " + test::payloadSql() +
                              " FROM (SELECT 51 AS x);") == SQLITE_OK;
      const char status = ok ? 'y' : 'n';
      (void)!::write(ready[1], &status, 1);
      char byte;
      (void)!::read(release[0], &byte, 1);
      // Closed by hand because _exit runs no destructors. That is also why _exit is used: the
      // child must not clean up the objects it shares by copy with the parent's test.
      db.close();
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char status = 'n';
    // Blocks until the child has written its row or has ended. If the fork failed or the child
    // died, the read meets end of file and returns 0, so holding_ stays false.
    holding_ = ::read(ready[0], &status, 1) == 1 && status == 'y';
    ::close(ready[0]);
  }
  ~OpenStoreHolder() { releaseStore(); }
  OpenStoreHolder(const OpenStoreHolder&) = delete;
  OpenStoreHolder& operator=(const OpenStoreHolder&) = delete;

  bool holding() const { return holding_; }
  // Closing the pipe comes first, since that is what lets the child end; waiting before it would
  // hang. After the wait the child's connection is gone. Both members are reset, so the destructor
  // can call this again after a test has.
  void releaseStore() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool holding_ = false;
};

TEST_F(CipherMigrationTest, StoreInUseByAnotherProcessIsNotReplaced) {
  makeStore(path, kStoreKey, StoreShape{Kdf::Default, "WAL"});
  OpenStoreHolder holder(path, kStoreKey);
  ASSERT_TRUE(holder.holding());

  test::CaptureStderr capture;
  // An idle connection in another process is enough for this answer, as the child's insert has
  // already committed.
  EXPECT_EQ(SqliteDatabase::MigrateCiphersKdfIter(path, kStoreKey), ZT_SQLITE_DATABASE_BUSY);
  const std::string logText = capture.release();
  EXPECT_TRUE(contains(logText, "in use by another process")) << logText;
  EXPECT_TRUE(copyLeftovers(path).empty());

  holder.releaseStore();
  const test::StoreState state = inspectStore(path, kStoreKey, Kdf::Default);
  EXPECT_EQ(state.integrity, "ok");
  // The 51st row is the one the child inserted, so its write survived the refused migration.
  EXPECT_EQ(state.rows, 51);
  EXPECT_EQ(SqliteDatabase::MigrateCiphersKdfIter(path, kStoreKey), 0);
  expectMigratedStore(path, kStoreKey, 51, 7);
}

TEST_F(CipherMigrationTest, ReplaceDbFilesRenamesInOneStep) {
  const std::string source = path + "_new";
  std::ofstream(path) << "old";
  std::ofstream(source) << "new";
  // Belongs to the old file; the replacement has to remove it so that it does not end up beside
  // the new one.
  std::ofstream(path + "-shm") << "stale";
  EXPECT_EQ(ReplaceDbFiles(path, source), 0);
  EXPECT_EQ(fileBytes(path), "new");
  EXPECT_FALSE(test::pathExists(source));
  EXPECT_FALSE(test::pathExists(path + "-shm"));

  // A source that is missing: the target stays as it is.
  test::CaptureStderr capture;
  EXPECT_EQ(ReplaceDbFiles(path, source), ZT_EFAIL);
  EXPECT_TRUE(contains(capture.release(), "std::exception caught: "));
  EXPECT_EQ(fileBytes(path), "new");

  // A copy that still has a WAL of its own was not closed cleanly.
  std::ofstream(source) << "newer";
  std::ofstream(source + "-wal") << "frames";
  EXPECT_EQ(ReplaceDbFiles(path, source), ZT_EFAIL);
  EXPECT_EQ(fileBytes(path), "new");
}

struct CipherMigrateCase {
  const char* name;
  StoreShape shape;
  std::string key;
  // Whether the statement rewrites the file. The cases where it does not are compared byte for
  // byte.
  bool changesFile;
};
void PrintTo(const CipherMigrateCase& c, std::ostream* os) { *os << c.name; }

class CipherMigrateTest : public CipherMigrationTest,
                          public ::testing::WithParamInterface<CipherMigrateCase> {};

// Only the statement's result counts: stores that SQLCipher cannot recognise (the system's own
// derivation, a wrong key) answer 0 and keep their bytes.
TEST_P(CipherMigrateTest, MigratesOnlyStoresOfOlderSqlcipherFormats) {
  const auto& param = GetParam();
  makeStore(path, kStoreKey, param.shape);
  const std::string before = fileBytes(path);

  EXPECT_EQ(SqliteDatabase::MigrateCiphers(path, param.key), 0);

  if (param.changesFile) {
    // Read with the default derivation: this step alone upgrades the format and does not yet apply
    // the system's setting.
    const test::StoreState state = inspectStore(path, kStoreKey, Kdf::Default);
    EXPECT_EQ(state.firstRead, SQLITE_OK);
    EXPECT_EQ(state.integrity, "ok");
    EXPECT_EQ(state.rows, 50);
  } else {
    EXPECT_EQ(fileBytes(path), before);
  }
}

// In the first case the shape's values are journal mode, 50 rows, user version 7 and SQLCipher 3's
// format; the true after the key is changesFile.
INSTANTIATE_TEST_SUITE_P(
    Stores, CipherMigrateTest,
    ::testing::Values(
        CipherMigrateCase{"Sqlcipher3", StoreShape{Kdf::Default, "DELETE", 50, 7, true}, kStoreKey, true},
        CipherMigrateCase{"SystemKdf", StoreShape{Kdf::System}, kStoreKey, false},
        CipherMigrateCase{"WrongKey", StoreShape{}, kOtherKey, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The parent directory is missing too, so SQLite cannot create the file. This differs from a
// missing store with a kept copy beside it, where the derivation step answers ZT_ENOENT.
TEST_F(CipherMigrationTest, MigrateCiphersReportsAFileThatCannotBeOpened) {
  EXPECT_EQ(SqliteDatabase::MigrateCiphers(dir.file("missing/store.db"), kStoreKey),
            ZT_SQLITE_CANTOPEN);
  EXPECT_EQ(SqliteDatabase::MigrateCiphersKdfIter(dir.file("missing/store.db"), kStoreKey),
            ZT_SQLITE_CANTOPEN);
}

// The whole upgrade with the host's store key, in the working-directory mode.
class MigrateSqliteCiphersTest : public CipherMigrationTest {
 protected:
  void SetUp() override {
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    saved_ = cwd;
    // The directory is changed before the mode is switched on, so that the key file is looked up
    // and created under the temporary directory.
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    setUseWorkingDirectory(true);
  }
  void TearDown() override {
    CipherMigrationTest::TearDown();
    setUseWorkingDirectory(false);
    // The process has to leave the temporary directory here, because dir is destroyed only after
    // TearDown.
    ASSERT_EQ(::chdir(saved_.c_str()), 0);
  }

  template <class F>
  void expectWrapped(F&& call, int code, const std::string& message) {
    try {
      call();
      // Without this a call that throws nothing would pass unnoticed. An exception of another type
      // is not caught here and fails the test through GoogleTest.
      ADD_FAILURE() << "no exception, expected " << message;
    } catch (const WrappedException& e) {
      EXPECT_EQ(e.code(), code);
      EXPECT_EQ(std::string(e.what()), message);
    }
  }

 private:
  std::string saved_;
};

TEST_F(MigrateSqliteCiphersTest, OldStoreEndsReadableWithTheStoreKeyAndPrivate) {
  const std::string key = getMasterKey();
  makeStore(path, key, StoreShape{Kdf::Default, "DELETE", 50, 7, true});
  // Set wider than the expected 0600, so that the mode checked below can only come from the
  // migration.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);

  migrateSqliteCiphers(path);

  expectMigratedStore(path, getMasterKey(), 50, 7);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file-type bits and keeps the permission bits along with setuid, setgid and
  // sticky.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // Giving a file to root takes root's rights, so the owner is checked only when the test runs as
  // root.
  if (::geteuid() == 0) {
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_gid, 0u);
  }
  // A second run finds nothing to do.
  const std::string before = fileBytes(path);
  migrateSqliteCiphers(path);
  EXPECT_EQ(fileBytes(path), before);
}

TEST_F(MigrateSqliteCiphersTest, EachFailingStepThrowsItsOwnText) {
  expectWrapped([&] { migrateSqliteCiphers(dir.file("missing/store.db")); }, ZT_SQLITE_CANTOPEN,
                "ZT_SQLITE_CANTOPEN: Could not migrate ciphers.");

  makeStore(path, getMasterKey(), StoreShape{});
  const std::string before = fileBytes(path);
  test_hooks::CipherMigrationFaults faults;
  faults.failStatement = 4;
  // SQLITE_BUSY instead of the default result shows that the injected code itself reaches the
  // exception, as ZT_SQLITE_DATABASE_BUSY. The message names the derivation step, so the format
  // step before it passed.
  faults.failResult = SQLITE_BUSY;
  test_hooks::setCipherMigrationFaults(faults);
  expectWrapped([&] { migrateSqliteCiphers(path); }, ZT_SQLITE_DATABASE_BUSY,
                "ZT_SQLITE_DATABASE_BUSY: Could not migrate ciphers settings kdf iter.");
  EXPECT_EQ(fileBytes(path), before);
  test_hooks::clearCipherMigrationFaults();

  // No key directory: the store key's own exception, and the store is not touched.
  std::filesystem::remove_all(dir.file("com.korvane.ztap"));
  // A plain file now has the key directory's name, so a path that leads through it fails with
  // ENOTDIR.
  std::ofstream(dir.file("com.korvane.ztap")) << "in the way";
  expectWrapped([&] { migrateSqliteCiphers(path); }, ZT_ENOTDIR,
                "ZT_ENOTDIR: Unable to calculate or get the master key");
  EXPECT_EQ(fileBytes(path), before);
}

}  // namespace
}  // namespace qk
