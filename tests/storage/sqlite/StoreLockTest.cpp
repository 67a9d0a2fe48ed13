// Every connection holds the shared lock of the store's "-lock" file for its whole life, so that
// a cipher migration (which takes it exclusively) never runs under an open connection.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/error/ErrorCodes.h"
#include "storage/sqlite/SqliteDatabase.h"
#include "storage/sqlite/SqliteStatement.h"
#include "tests/storage/sqlite/SqliteTestHelpers.h"
#include "tests/support/TempDir.h"

namespace qk {
namespace {

using test::kStoreKey;

bool exists(const std::string& path) { return ::faccessat(AT_FDCWD, path.c_str(), F_OK, AT_EACCESS) == 0; }

// A descriptor of the lock file of its own, as another process would have one.
class OtherLocker {
 public:
  explicit OtherLocker(const std::string& lockPath)
      : fd_(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {}
  ~OtherLocker() {
    if (fd_ >= 0) ::close(fd_);
  }
  OtherLocker(const OtherLocker&) = delete;
  OtherLocker& operator=(const OtherLocker&) = delete;

  bool tryExclusive() { return fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0; }
  void unlock() { ::flock(fd_, LOCK_UN); }

 private:
  int fd_;
};

class StoreLockTest : public ::testing::Test {
 protected:
  void makeStore() {
    SqliteDatabase db;
    ASSERT_EQ(db.Open(path, SqliteDatabase::OpenReadWriteCreate, kStoreKey), 0);
    ASSERT_EQ(db.Exec("PRAGMA journal_mode = WAL; CREATE TABLE t(a); INSERT INTO t VALUES(1);"), 0);
  }

  test::TempDir dir;
  std::string path = dir.file("store.db");
  std::string lockPath = path + "-lock";
};

TEST_F(StoreLockTest, LockFileIsMadeBesideAStoreThatIsFoundOrCreatedAndIsPrivate) {
  {
    SqliteDatabase db;
    ASSERT_EQ(db.Open(path, SqliteDatabase::OpenReadWriteCreate, kStoreKey), 0);
    ASSERT_TRUE(exists(lockPath));
  }
  struct stat info {};
  ASSERT_EQ(::stat(lockPath.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  // A store made by someone else gets its lock file from its first opener, a read-only one too.
  ASSERT_EQ(::unlink(lockPath.c_str()), 0);
  EXPECT_TRUE(SqliteDatabase::IsAccessible(path));
  EXPECT_TRUE(exists(lockPath));
}

TEST_F(StoreLockTest, OpenOfAMissingStoreCreatesNothing) {
  SqliteDatabase readWrite;
  EXPECT_EQ(readWrite.Open(path, SqliteDatabase::OpenReadWrite, kStoreKey), ZT_SQLITE_CANTOPEN);
  SqliteDatabase readOnly;
  EXPECT_EQ(readOnly.Open(path, SqliteDatabase::OpenReadOnly), ZT_SQLITE_CANTOPEN);
  EXPECT_FALSE(SqliteDatabase::IsAccessible(path));
  SqliteDatabase missingFolder;
  EXPECT_EQ(missingFolder.Open(dir.file("no/store.db"), SqliteDatabase::OpenReadWriteCreate), ZT_SQLITE_CANTOPEN);
  EXPECT_FALSE(exists(path));
  EXPECT_FALSE(exists(lockPath));
}

TEST_F(StoreLockTest, LockIsHeldUntilTheConnectionAndItsLastStatementAreGone) {
  makeStore();
  OtherLocker other(lockPath);
  SqliteStatement statement;
  {
    SqliteDatabase db;
    ASSERT_EQ(db.Open(path, SqliteDatabase::OpenReadWrite, kStoreKey), 0);
    SqliteDatabase copy = db;
    EXPECT_FALSE(other.tryExclusive());
    ASSERT_EQ(statement.Prepare(db, "SELECT a FROM t"), 0);
    // SQLite keeps the connection until the statement is finalized.
    EXPECT_EQ(db.Close(), 0);
    EXPECT_FALSE(other.tryExclusive());
  }
  EXPECT_FALSE(other.tryExclusive());
  EXPECT_EQ(statement.Finalize(), 0);
  EXPECT_TRUE(other.tryExclusive());
}

TEST_F(StoreLockTest, LockDescriptorIsClosedOnExec) {
  makeStore();
  SqliteDatabase db;
  ASSERT_EQ(db.Open(path, SqliteDatabase::OpenReadWrite, kStoreKey), 0);
  int lockDescriptors = 0;
  DIR* fds = ::opendir("/proc/self/fd");
  ASSERT_NE(fds, nullptr);
  while (const dirent* entry = ::readdir(fds)) {
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0 || std::string(target, static_cast<size_t>(n)) != lockPath) continue;
    ++lockDescriptors;
    EXPECT_NE(::fcntl(std::stoi(entry->d_name), F_GETFD) & FD_CLOEXEC, 0);
  }
  ::closedir(fds);
  EXPECT_EQ(lockDescriptors, 1);
}

TEST_F(StoreLockTest, OpenWaitsForAMigrationWithinTheBusyBudget) {
  makeStore();
  OtherLocker migration(lockPath);
  ASSERT_TRUE(migration.tryExclusive());

  // Still locked after the ten waits of 40 ms: busy, no store connection made.
  const auto start = std::chrono::steady_clock::now();
  SqliteDatabase refused;
  EXPECT_EQ(refused.Open(path, SqliteDatabase::OpenReadWrite, kStoreKey), ZT_SQLITE_DATABASE_BUSY);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(350));
  EXPECT_LT(waited, std::chrono::seconds(3));
  EXPECT_FALSE(refused.IsOpen());
  EXPECT_FALSE(SqliteDatabase::IsAccessible(path));

  // Released within the wait: the open goes through.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    migration.unlock();
  });
  SqliteDatabase waiting;
  EXPECT_EQ(waiting.Open(path, SqliteDatabase::OpenReadWrite, kStoreKey), 0);
  release.join();
}

}  // namespace
}  // namespace qk
