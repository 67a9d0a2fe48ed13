/*
 * Opens, creates, upgrades, drops and migrates the keyed SQLite store as real files at the
 * fixture's path. Most tests put that file into a chosen state, let a DataStore constructor or the
 * migration act on it, and then inspect the result, often through a second connection from
 * openStoreFile so that what is checked is what reached the file. Stores that would overlap with
 * this second connection sit in a block of their own, which closes them first. Work that could
 * hang, or that needs several openers at once, runs in forked children whose outcome the parent
 * reads afterwards.
 */
#include "storage/DataStore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "core/error/ErrorCodes.h"
#include "core/fs/Files.h"
#include "core/log/Log.h"
#include "storage/tables/CapabilitiesTable.h"
#include "storage/tables/UserInfoTable.h"
#include "tests/storage/datastore/DataStoreFixture.h"
#include "tests/storage/sqlite/SqliteTestHelpers.h"
#include "tests/support/CaptureStderr.h"
#include "tests/support/ForkedChild.h"

namespace qk {
namespace {

using test::contains;
using test::DataStoreTest;
using test::exec;
using test::fileMode;
using test::journalMode;
using test::kCurrentTables;
using test::tableNames;
using test::userVersion;

// What a file with the current schema looks like from a connection of its own.
void expectCurrentSchema(SqliteDatabase& db, const std::string& path) {
  EXPECT_EQ(tableNames(db), kCurrentTables);
  EXPECT_EQ(userVersion(db), 8);
  EXPECT_EQ(journalMode(db), "wal");
  EXPECT_EQ(fileMode(path), 0600u);
  // A failed ASSERT leaves only this helper, so the ids of an unfilled struct are not compared,
  // but the calling test goes on. The file has to belong to root, so tests that use this helper
  // need to run as root.
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_EQ(info.st_gid, 0u);
}

TEST_F(DataStoreTest, FirstOpenCreatesThePrivateFileWithTheCurrentSchema) {
  ASSERT_FALSE(fileExists(path));
  {
    DataStore store;
    ASSERT_TRUE(store.db && store.db->IsOpen());
    // The tables work on the store's connection at once.
    CapabilitiesTable(store.db, "alice").SetCapability(Capability{});
  }
  auto db = openStoreFile();
  expectCurrentSchema(*db, path);
  EXPECT_EQ(test::scalar(*db, "SELECT count(*) FROM capabilities;"), 1);
}

TEST_F(DataStoreTest, ExistingFileIsOpenedAtTheVersionItHolds) {
  makeApplicationDirectory();
  test::buildHistoricalStore(path, key, 5, false);
  // 0640 differs from the 0600 of a newly created file, so a constructor that reset the mode would
  // be noticed below.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);

  DataStore store;
  EXPECT_EQ(userVersion(*store.db), 5);
  EXPECT_EQ(tableNames(*store.db).size(), 6u);  // no smartcards, domain_info, aliases, users_dn
  EXPECT_EQ(UserInfoTable(store.db).GetUserSid("corp", "CAROL"), "S-1-5-21-3");
  EXPECT_EQ(fileMode(path), 0640u);  // an existing file keeps its mode until it is migrated
}

// A creation that failed after the file itself was made leaves a file without schema; every
// later open gives it the schema and the file privileges.
struct NoSchemaCase {
  const char* name;
  // Null stands for a file of zero bytes, for which the version is not used.
  const char* statements;  // run on a keyed connection before the version is set
  int64_t version;
};

void PrintTo(const NoSchemaCase& c, std::ostream* os) { *os << c.name; }

class FileWithoutSchemaTest : public DataStoreTest, public ::testing::WithParamInterface<NoSchemaCase> {};

TEST_P(FileWithoutSchemaTest, OpenGivesTheFileItsSchemaAndPrivileges) {
  makeApplicationDirectory();
  const NoSchemaCase& c = GetParam();
  // A zero-byte file has no database header at all, while creating and dropping a table leaves a
  // valid keyed database that merely holds no tables. Both have to end with the same schema.
  if (c.statements == nullptr) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).close();  // zero bytes
  } else {
    SqliteDatabase db;
    ASSERT_EQ(db.Open(path, SqliteDatabase::OpenReadWriteCreate, key), 0);
    exec(db, c.statements);
    exec(db, "PRAGMA user_version = " + std::to_string(c.version) + ";");
  }
  // Wider than the expected 0600, so the mode check in expectCurrentSchema passes only if the open
  // narrowed it.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);

  { DataStore store; }

  auto db = openStoreFile();
  expectCurrentSchema(*db, path);
  // Only the case with version -3 inserts a row. Its capabilities table already exists when the
  // schema is created, so a count of 1 shows that creation kept the table instead of replacing it.
  if (c.statements != nullptr && contains(c.statements, "INSERT")) {
    EXPECT_EQ(test::scalar(*db, "SELECT count(*) FROM capabilities;"), 1);  // kept
  }
}

// The last argument turns the case name into the test name, so names must be unique and hold no
// spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileWithoutSchemaTest,
    ::testing::Values(
        NoSchemaCase{"ZeroBytes", nullptr, 0},
        NoSchemaCase{"VersionZeroNoTables", "CREATE TABLE t(a); DROP TABLE t;", 0},
        NoSchemaCase{"NegativeVersionSomeTables",
                     "CREATE TABLE capabilities (id INTEGER PRIMARY KEY, capability_id TEXT NOT NULL, "
                     "username TEXT NOT NULL COLLATE NOCASE, name TEXT NOT NULL, type TEXT NOT NULL, "
                     "token_type TEXT NOT NULL, counter INTEGER DEFAULT 0, used_times INTEGER DEFAULT 0, "
                     "last_time_used INTEGER DEFAULT 0, last_domain_used TEXT COLLATE NOCASE); "
                     "INSERT INTO capabilities (capability_id, username, name, type, token_type) "
                     "VALUES('c', 'u', 'n', 'sms', '');",
                     -3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DataStoreTest, UpgradeOfAFileWithoutSchemaCreatesItAndEnds) {
  // From the second round on, the child finds the file the previous round left with all its
  // tables. Resetting the version then makes UpgradeSchema create a schema over tables that are
  // already there.
  for (const int64_t version : {int64_t{0}, int64_t{-1}, INT64_MIN}) {
    // A loop would never end: the child is killed at the time-out.
    const test::ChildResult child = test::runInChild(
        [&] {
          DataStore store;
          ASSERT_EQ(store.db->SetUserVersion(version), 0);
          ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
          store.UpgradeSchema();
          EXPECT_EQ(userVersion(*store.db), 8);
          EXPECT_EQ(fileMode(path), 0600u);
        },
        std::chrono::seconds(20));
    // Expectations inside the child count in that process alone, so the parent learns of them only
    // through the child's result.
    EXPECT_TRUE(child.ok()) << "version " << version << ": " << child.describe();
  }
}

TEST_F(DataStoreTest, UpgradeOfACurrentFileOnlyReadsTheVersion) {
  DataStore store;
  // Attached after the constructor has finished, so the statements of the open itself are not in
  // the list.
  test::StatementRecorder recorder(*store.db);
  store.UpgradeSchema();
  EXPECT_EQ(recorder.statements(), std::vector<std::string>{"PRAGMA user_version;"});

  // A version above the current one is left alone as well.
  ASSERT_EQ(store.db->SetUserVersion(9), 0);
  // 9 is above the current 8. Neither call may lower it, as that would mark a file of a newer
  // schema as an older one.
  store.UpgradeSchema();
  store.CreateSchema();
  EXPECT_EQ(userVersion(*store.db), 9);
}

TEST_F(DataStoreTest, WrongKeyFailsTheOpenWithoutTouchingTheFileOrLoggingAKey) {
  makeApplicationDirectory();
  {
    SqliteDatabase other;
    ASSERT_EQ(other.Open(path, SqliteDatabase::OpenReadWriteCreate, test::kOtherKey), 0);
    exec(other, "CREATE TABLE t(a); PRAGMA user_version = 8;");
  }
  // Reads up to 1 MiB (1 << 20 bytes), far more than a database with one empty table takes, so the
  // later comparison covers the whole file.
  const std::string before = test::readHead(path, 1 << 20);

  // The most detailed level gives the key the most chances to show up in the captured output.
  log::setLevel(log::XTRCE);
  test::CaptureStderr capture;
  try {
    DataStore store;
    ADD_FAILURE() << "opened with the wrong key";
  } catch (const DataStoreException& e) {
    EXPECT_EQ(e.code(), ZT_SQLITE_BASE + 26);  // SQLITE_NOTADB
    EXPECT_EQ(std::string(e.what()), "DataStoreException: Unable to open the db file '" + path + "'");
  }
  const std::string logged = capture.release();
  EXPECT_TRUE(contains(logged, "Unable to open the db file")) << logged;
  EXPECT_FALSE(contains(logged, key)) << logged;
  EXPECT_FALSE(contains(logged, test::kOtherKey)) << logged;
  EXPECT_EQ(test::readHead(path, 1 << 20), before);
}

TEST_F(DataStoreTest, FailedCreationIsRolledBackAndRetriedByTheNextOpen) {
  makeApplicationDirectory();
  {
    // An object in the way of the user groups table's index makes the creation fail after the
    // first tables and the version are written inside its transaction.
    SqliteDatabase db;
    ASSERT_EQ(db.Open(path, SqliteDatabase::OpenReadWriteCreate, key), 0);
    // SQLite cannot index a view, so the index statement is the one that fails.
    exec(db, "CREATE VIEW usergroups AS SELECT 1 AS user_id;");
  }
  try {
    DataStore store;
    ADD_FAILURE() << "creation did not fail";
  } catch (const DataStoreTableException& e) {
    EXPECT_EQ(std::string(e.what()), "DataStoreTableException: unable to create user group table index");
    // 1 is SQLITE_ERROR, the generic code SQLite gives for a statement it cannot carry out.
    EXPECT_EQ(e.code(), ZT_SQLITE_BASE + 1);
  }
  {
    auto db = openStoreFile();
    // SQLite keeps user_version in the database header, which a rollback restores too, so version
    // 0 shows that the version was undone with the tables.
    EXPECT_EQ(userVersion(*db), 0);
    // The view is still present here, as the DROP below needs it, but tableNames does not list it.
    EXPECT_EQ(tableNames(*db), std::vector<std::string>{});
    exec(*db, "DROP VIEW usergroups;");
  }

  { DataStore store; }
  auto db = openStoreFile();
  expectCurrentSchema(*db, path);
}

TEST_F(DataStoreTest, DropDatabaseRemovesTheFileAndAMissingFileIsNoFailure) {
  // Nothing has created the file yet, so this is the call on a missing file.
  EXPECT_NO_THROW(DataStore::DropDatabase());
  EXPECT_FALSE(fileExists(path));

  {
    DataStore store;
    CapabilitiesTable(store.db, "alice").SetCapability(Capability{});
  }
  ASSERT_TRUE(fileExists(path));
  DataStore::DropDatabase();
  EXPECT_FALSE(fileExists(path));

  // The row for alice was in the removed file, so a count of 0 shows a newly made database and not
  // the old one reopened.
  DataStore fresh;
  EXPECT_EQ(test::scalar(*fresh.db, "SELECT count(*) FROM capabilities;"), 0);
  EXPECT_EQ(userVersion(*fresh.db), 8);
}

TEST_F(DataStoreTest, MigrationWithoutAFileCreatesNothing) {
  migrateDatastoreOnPersistentStorage();
  EXPECT_FALSE(fileExists(path));
}

TEST_F(DataStoreTest, MigrationOfACurrentFileKeepsItsRows) {
  {
    DataStore store;
    CapabilitiesTable(store.db, "alice").SetCapability(Capability{});
  }
  migrateDatastoreOnPersistentStorage();
  auto db = openStoreFile();
  expectCurrentSchema(*db, path);
  EXPECT_EQ(test::scalar(*db, "SELECT count(*) FROM capabilities;"), 1);
}

TEST_F(DataStoreTest, ConcurrentFirstOpensAllGetAWorkingStore) {
  makeApplicationDirectory();
  constexpr int kProcesses = 6;
  // The pipe is a starting gate. Each child blocks in read until every write end is closed, which
  // includes the copies the children inherit, so each child closes its own first. When the parent
  // closes the last one, all six reads return at end of file and the opens race.
  int start[2];
  ASSERT_EQ(::pipe(start), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(start[1]);
      char byte;
      (void)!::read(start[0], &byte, 1);  // returns when the parent closes its end
      // Any exception becomes exit status 1. The child leaves through _exit, so it runs neither
      // the fixture's clean-up nor the remaining tests.
      int status = 0;
      try {
        DataStore store;
        // The list itself is not looked at; the query only has to run without throwing.
        CapabilitiesTable(store.db, "user" + std::to_string(i)).GetCapabilitiesList("");
      } catch (...) {
        status = 1;
      }
      ::_exit(status);
    }
    children.push_back(pid);
  }
  ::close(start[0]);
  ::close(start[1]);
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The exit status means something only after a normal exit, so WIFEXITED is asked first and a
    // child killed by a signal fails as well.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  auto db = openStoreFile();
  expectCurrentSchema(*db, path);
}

TEST_F(DataStoreTest, CheckErrorThrowsTheCodeItIsGiven) {
  DataStore store;
  // Zero means success, so the message is dropped and nothing is thrown.
  EXPECT_NO_THROW(store.checkError(0, "nothing"));
  try {
    store.checkError(ZT_ENOTFOUND, "a message");
    ADD_FAILURE() << "no exception";
  } catch (const DataStoreException& e) {
    EXPECT_EQ(e.code(), ZT_ENOTFOUND);
    EXPECT_EQ(std::string(e.what()), "DataStoreException: a message");
  }
}

}  // namespace
}  // namespace qk
