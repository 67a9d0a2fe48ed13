// A migration killed at any moment must leave one readable store behind, and the next run must
// finish the job.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "storage/CipherMigration.h"
#include "storage/sqlite/SqliteDatabase.h"
#include "tests/storage/cipher_migration/MigrationStores.h"
#include "tests/storage/sqlite/SqliteTestHelpers.h"
#include "tests/support/ForkedChild.h"
#include "tests/support/TempDir.h"

namespace qk {
namespace {

using test::copyLeftovers;
using test::inspectStore;
using test::Kdf;
using test::kStoreKey;
using test::StoreShape;

namespace fs = std::filesystem;

constexpr int storeRows = 1000;

class CipherMigrationKillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::makeStore(pristine, kStoreKey, StoreShape{Kdf::Default, "WAL", storeRows, 7});
  }
  void TearDown() override { test_hooks::clearCipherMigrationFaults(); }

  // The store as an earlier release left it; nothing else of an earlier round stays beside it.
  void resetStore() {
    for (const char* suffix : {"-wal", "-shm"}) fs::remove(path + suffix);
    ASSERT_TRUE(copyLeftovers(path).empty());
    fs::copy_file(pristine, path, fs::copy_options::overwrite_existing);
  }

  // After a kill: exactly one store, readable with the key under one of the two derivations.
  // Returns whether the kill came after the replacement.
  bool expectOneReadableStore() {
    test::StoreState state = inspectStore(path, kStoreKey, Kdf::System);
    const bool replaced = state.firstRead == SQLITE_OK;
    if (!replaced) state = inspectStore(path, kStoreKey, Kdf::Default);
    EXPECT_EQ(state.firstRead, SQLITE_OK);
    EXPECT_EQ(state.integrity, "ok");
    EXPECT_EQ(state.rows, storeRows);
    EXPECT_EQ(state.userVersion, 7);
    return replaced;
  }

  // The next run completes the migration and clears what the killed one left.
  void expectNextRunCompletes() {
    EXPECT_EQ(SqliteDatabase::MigrateCiphersKdfIter(path, kStoreKey), 0);
    SqliteDatabase db;
    ASSERT_EQ(db.Open(path, SqliteDatabase::OpenReadWrite, kStoreKey), 0);
    EXPECT_EQ(db.CheckIntegrity(true), 0);
    int64_t version = 0;
    EXPECT_EQ(db.GetUserVersion(&version), 0);
    EXPECT_EQ(version, 7);
    db.Close();
    EXPECT_TRUE(copyLeftovers(path).empty());
    EXPECT_EQ(inspectStore(path, kStoreKey, Kdf::System).rows, storeRows);
  }

  test::TempDir dir;
  std::string pristine = dir.file("pristine.db");
  std::string path = dir.file("store.db");
};

int killStep = -1;
void killAtStep(int step) {
  if (step == killStep) ::raise(SIGKILL);
}

class KillAtStepTest : public CipherMigrationKillTest, public ::testing::WithParamInterface<int> {};

// Killed after each statement of the copy (the export leaves a WAL with content beside it),
// with the copy still open (6) and right before the rename (7).
TEST_P(KillAtStepTest, KilledRunLeavesTheOldStoreAndTheNextRunCompletes) {
  resetStore();
  killStep = GetParam();
  const auto child = test::runInChild([&] {
    test_hooks::CipherMigrationFaults faults;
    faults.atStep = &killAtStep;
    test_hooks::setCipherMigrationFaults(faults);
    SqliteDatabase::MigrateCiphersKdfIter(path, kStoreKey);
  });
  ASSERT_TRUE(child.signaled && child.signal == SIGKILL) << child.describe();
  if (GetParam() >= 1) {
    EXPECT_TRUE(test::pathExists(path + "_new"));
  }

  EXPECT_FALSE(expectOneReadableStore());
  expectNextRunCompletes();
}

INSTANTIATE_TEST_SUITE_P(Steps, KillAtStepTest, ::testing::Range(0, 8));

std::chrono::steady_clock::time_point stepTimes[8];
void recordStepTime(int step) { stepTimes[step] = std::chrono::steady_clock::now(); }

TEST_F(CipherMigrationKillTest, KilledAtRandomMomentsAlwaysLeavesOneGoodStore) {
  // One timed run marks the phases (the old file's key derivation, each statement of the copy,
  // the copy's check and close, the rename); the kills are spread over all of them in turn, at a
  // random moment within each, so the short phases are hit as often as the long ones.
  resetStore();
  test_hooks::CipherMigrationFaults timing;
  timing.atStep = &recordStepTime;
  test_hooks::setCipherMigrationFaults(timing);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(SqliteDatabase::MigrateCiphersKdfIter(path, kStoreKey), 0);
  const auto end = std::chrono::steady_clock::now();
  test_hooks::clearCipherMigrationFaults();
  auto sinceStart = [&](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t - start).count();
  };
  std::vector<int64_t> bounds{0};
  for (const auto& t : stepTimes) bounds.push_back(sinceStart(t));
  bounds.push_back(sinceStart(end) + 2000);  // the rename, the exit and a little beyond
  const int phases = static_cast<int>(bounds.size()) - 1;

  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  constexpr int runs = 22;
  int killedBefore = 0;
  int killedAfter = 0;
  int finished = 0;
  for (int run = 0; run < runs; ++run) {
    resetStore();
    const int phase = run % phases;
    std::uniform_int_distribution<int64_t> within(bounds[phase], bounds[phase + 1]);
    const auto wait = std::chrono::microseconds(within(random));
    SCOPED_TRACE("seed " + std::to_string(seed) + ", run " + std::to_string(run) + ", kill after " +
                 std::to_string(wait.count()) + " us of " + std::to_string(bounds.back()));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int rc = SqliteDatabase::MigrateCiphersKdfIter(path, kStoreKey);
      ::_exit(rc == 0 ? 0 : 1);
    }
    std::this_thread::sleep_for(wait);
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0);
      ++finished;
    }

    const bool replaced = expectOneReadableStore();
    if (WIFSIGNALED(status)) ++(replaced ? killedAfter : killedBefore);
    expectNextRunCompletes();
  }
  std::printf("kill loop: %d killed before the replacement, %d after, %d finished (run %lld us)\n",
              killedBefore, killedAfter, finished, static_cast<long long>(bounds.back()));
  EXPECT_GT(killedBefore, 0);
}

}  // namespace
}  // namespace qk
