// Several PAM processes share one datastore file. While another process holds the write lock,
// SetCapabilitiesList waits in the busy handler (10 waits of 40 ms) and then gives up cleanly.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "core/error/ErrorCodes.h"
#include "tests/storage/tables/TablesFixture.h"

namespace qk::test {
namespace {

// A child process that opens its own connection on `path`, takes the write lock with BEGIN
// IMMEDIATE and keeps it until release() (or destruction).
class LockHolder {
 public:
  explicit LockHolder(const std::string& path) {
    if (pipe(ready_) != 0 || pipe(go_) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) childMain(path);
    close(ready_[1]);
    close(go_[0]);
    char byte = 0;
    locked_ = read(ready_[0], &byte, 1) == 1 && byte == 'L';
  }
  ~LockHolder() { release(); }

  bool locked() const { return locked_; }

  // Lets the child roll back and exit; true when it ended cleanly.
  bool release() {
    if (pid_ <= 0) return exitedCleanly_;
    const char byte = 'G';
    (void)!write(go_[1], &byte, 1);
    close(go_[1]);
    close(ready_[0]);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    exitedCleanly_ = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return exitedCleanly_;
  }

 private:
  [[noreturn]] void childMain(const std::string& path) {
    close(ready_[0]);
    close(go_[1]);
    int rc = 1;
    {
      SqliteDatabase db;
      if (db.Open(path, SqliteDatabase::OpenReadWrite, kTestStoreKey) == 0 &&
          db.BeginTransaction(true) == 0) {
        const char byte = 'L';
        (void)!write(ready_[1], &byte, 1);
        char go = 0;
        (void)!read(go_[0], &go, 1);
        rc = db.EndTransaction(false) == 0 ? 0 : 1;
      } else {
        const char byte = 'F';
        (void)!write(ready_[1], &byte, 1);
      }
    }
    _exit(rc);
  }

  int ready_[2] = {-1, -1};
  int go_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool locked_ = false;
  bool exitedCleanly_ = false;
};

class CapabilitiesLock : public TablesTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(CapabilitiesLock, BusyFileFailsToBeginAndLosesNothing) {
  const std::string journalMode = std::string("PRAGMA journal_mode=") + GetParam() + ";";
  exec(*db, journalMode);
  CapabilitiesTable(db, "alice").SetCapabilitiesList({Capability("c1", "n", "oath", "hotp", 0)});
  OATHTable(db, "c1").SetOATHSettings(OATHSettings("GEZDGNBVGY3TQOJQ", 5, 3, 6, "", "hotp"));
  const std::string before = dump(*db, "SELECT * FROM capabilities") + dump(*db, "SELECT * FROM oath");

  LockHolder holder(dir.file("tables.db"));
  ASSERT_TRUE(holder.locked());

  const auto start = std::chrono::steady_clock::now();
  expectTableError(
      [&] { CapabilitiesTable(db, "alice").SetCapabilitiesList({Capability("c2", "n", "sms", "", 0)}); },
      ZT_EFAIL, "unable to begin transaction on capabilities table");
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(350));
  EXPECT_LT(waited, std::chrono::seconds(3));

  ASSERT_TRUE(holder.release());
  EXPECT_EQ(dump(*db, "SELECT * FROM capabilities") + dump(*db, "SELECT * FROM oath"), before);

  // Once the other process lets go, the same call goes through.
  CapabilitiesTable(db, "alice").SetCapabilitiesList({Capability("c2", "n", "sms", "", 0)});
  const auto list = CapabilitiesTable(db, "alice").GetCapabilitiesList("");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].capability_id, "c2");
  EXPECT_FALSE(OATHTable(db, "c1").HasOATHSettings());
}

INSTANTIATE_TEST_SUITE_P(JournalModes, CapabilitiesLock, ::testing::Values("DELETE", "WAL"));

}  // namespace
}  // namespace qk::test
