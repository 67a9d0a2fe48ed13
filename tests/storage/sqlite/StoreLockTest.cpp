// Every connection holds the shared lock of the store's "-lock" file for its whole life, so that
// a cipher migration (which takes it exclusively) never runs under an open connection.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/error/ErrorCodes.h"
#include "storage/sqlite/SqliteDatabase.h"
#include "storage/sqlite/SqliteStatement.h"
#include "storage/sqlite/StoreLock.h"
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

// The waits are shortened here; the shipped bound is StoreLock::kWait (5 s).
class StoreLockWaits : public StoreLockTest {
 protected:
  static constexpr std::chrono::milliseconds kWait{600};
  void SetUp() override { StoreLock::setWaitForTests(kWait); }
  void TearDown() override { StoreLock::setWaitForTests(std::chrono::milliseconds(0)); }

  static std::chrono::milliseconds since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  }
};

TEST_F(StoreLockWaits, OpenWaitsForAMigrationUpToTheBoundThenIsBusy) {
  makeStore();
  OtherLocker migration(lockPath);
  ASSERT_TRUE(migration.tryExclusive());

  const auto start = std::chrono::steady_clock::now();
  SqliteDatabase refused;
  EXPECT_EQ(refused.Open(path, SqliteDatabase::OpenReadWrite, kStoreKey), ZT_SQLITE_DATABASE_BUSY);
  EXPECT_GE(since(start), kWait - std::chrono::milliseconds(20));
  EXPECT_LT(since(start), kWait * 3);
  EXPECT_FALSE(refused.IsOpen());

  // A step longer than SQLite's own busy wait (10 x 40 ms) is waited for.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(450));
    migration.unlock();
  });
  SqliteDatabase waiting;
  EXPECT_EQ(waiting.Open(path, SqliteDatabase::OpenReadWrite, kStoreKey), 0);
  release.join();
}

TEST_F(StoreLockWaits, TheLoginsOpensShareOneBound) {
  makeStore();
  OtherLocker migration(lockPath);
  ASSERT_TRUE(migration.tryExclusive());
  SqliteDatabase::StartLoginWait();
  auto start = std::chrono::steady_clock::now();
  SqliteDatabase first;
  EXPECT_EQ(first.Open(path, SqliteDatabase::OpenReadWrite, kStoreKey), ZT_SQLITE_DATABASE_BUSY);
  EXPECT_GE(since(start), kWait - std::chrono::milliseconds(20));
  // The login has used its wait up: the next open of the same login does not wait again.
  start = std::chrono::steady_clock::now();
  SqliteDatabase second;
  EXPECT_EQ(second.Open(path, SqliteDatabase::OpenReadWrite, kStoreKey), ZT_SQLITE_DATABASE_BUSY);
  EXPECT_LT(since(start), std::chrono::milliseconds(200));
  // A new login waits again.
  SqliteDatabase::StartLoginWait();
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    migration.unlock();
  });
  SqliteDatabase third;
  EXPECT_EQ(third.Open(path, SqliteDatabase::OpenReadWrite, kStoreKey), 0);
  release.join();
}

TEST_F(StoreLockWaits, AMigrationStepWaitsForTheConnectionsThatHoldTheStore) {
  makeStore();
  auto held = std::make_unique<SqliteDatabase>();
  ASSERT_EQ(held->Open(path, SqliteDatabase::OpenReadWrite, kStoreKey), 0);
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    held.reset();
  });
  std::unique_ptr<const StoreLock> step;
  EXPECT_EQ(StoreLock::exclusive(path, &step), 0);
  closer.join();
  step.reset();

  // A connection that stays past the bound: the step gives up, busy.
  SqliteDatabase stays;
  ASSERT_EQ(stays.Open(path, SqliteDatabase::OpenReadWrite, kStoreKey), 0);
  EXPECT_EQ(StoreLock::exclusive(path, &step), ZT_SQLITE_DATABASE_BUSY);
}

TEST_F(StoreLockWaits, NewConnectionsHoldBackWhileAStepWaits) {
  // Logins of several processes whose connections overlap without a gap keep the shared flock
  // taken for ever; the step must still get its turn.
  makeStore();
  const std::string stopPath = dir.file("stop");
  std::vector<pid_t> logins;
  for (int i = 0; i < 4; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!exists(stopPath) && std::chrono::steady_clock::now() < end) {
        SqliteDatabase db;
        (void)db.Open(path, SqliteDatabase::OpenReadWrite, kStoreKey);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ::_exit(0);
    }
    logins.push_back(pid);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::unique_ptr<const StoreLock> step;
  const auto start = std::chrono::steady_clock::now();
  const int rc = StoreLock::exclusive(path, &step);
  const auto waited = since(start);
  step.reset();
  std::ofstream(stopPath) << "stop";
  for (const pid_t pid : logins) ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(rc, 0) << "waited " << waited.count() << " ms";
}

TEST_F(StoreLockWaits, ASecondConnectionOfAHolderPassesAWaitingStep) {
  // The step waits for this process's first connection; the second one must not wait for the
  // step in turn, or both would wait until their bounds.
  makeStore();
  auto first = std::make_unique<SqliteDatabase>();
  ASSERT_EQ(first->Open(path, SqliteDatabase::OpenReadWrite, kStoreKey), 0);
  std::atomic<int> stepResult{-1};
  std::thread migration([&] {
    std::unique_ptr<const StoreLock> step;
    stepResult.store(StoreLock::exclusive(path, &step));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto start = std::chrono::steady_clock::now();
  {
    SqliteDatabase second;
    EXPECT_EQ(second.Open(path, SqliteDatabase::OpenReadWrite, kStoreKey), 0);
  }
  EXPECT_LT(since(start), std::chrono::milliseconds(300));
  first.reset();
  migration.join();
  EXPECT_EQ(stepResult.load(), 0);
}

}  // namespace
}  // namespace qk
