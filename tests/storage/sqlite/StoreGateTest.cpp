// Detached threads may still be inside SQLite when the process exits; SQLCipher's exit handlers
// free its provider and heap under them. The gate keeps them out from the first exit handler
// on, while the exiting thread itself keeps working.
#include "storage/sqlite/StoreGate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "storage/sqlite/SqliteDatabase.h"
#include "storage/sqlite/SqliteStatement.h"
#include "tests/storage/sqlite/SqliteTestHelpers.h"
#include "tests/support/ForkedChild.h"
#include "tests/support/TempDir.h"

namespace qk {
namespace {

using namespace std::chrono_literals;
using test::kStoreKey;

// One round of what a login-flow worker does with the store: a keyed open, a write, a read, a
// close. True when all of it succeeded.
bool storeRound(const std::string& path) {
  SqliteDatabase db;
  if (db.Open(path, SqliteDatabase::OpenReadWriteCreate, kStoreKey) != 0) return false;
  if (db.Exec("CREATE TABLE IF NOT EXISTS t(v TEXT);"
              "INSERT INTO t VALUES (hex(randomblob(64)));") != 0) {
    return false;
  }
  SqliteStatement st;
  bool done = false;
  int rows = 0;
  if (st.Prepare(db, "SELECT count(*) FROM t") != 0 || st.Step(&done) != 0) return false;
  if (st.ColumnInt(0, &rows) != 0 || rows < 1) return false;
  if (st.Finalize() != 0) return false;
  return db.Close() == 0;
}

template <class Predicate>
bool waitFor(Predicate predicate, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The host's exit while detached threads keep writing the store: without the gate this is a
// use-after-free inside SQLCipher (reported under ASan, a crash at times without it). Each run
// is a fresh process that really exits (exit(), not _exit): every exit handler runs.
TEST(StoreGateTest, ExitWhileDetachedThreadsWriteTheStoreIsClean) {
  test::TempDir dir;
  for (int run = 0; run < 8; ++run) {
    auto child = test::runInChild(
        [&dir, run] {
          static std::atomic<int> rounds{0};
          for (int worker = 0; worker < 2; ++worker) {
            const std::string path = dir.file("w" + std::to_string(run) + "_" + std::to_string(worker) + ".db");
            std::thread([path] {
              for (;;) {
                if (!storeRound(path)) std::abort();
                rounds.fetch_add(1);
              }
            }).detach();
          }
          if (!waitFor([] { return rounds.load() >= 4; }, 30s)) std::_Exit(4);
          std::exit(0);
        },
        60s);
    ASSERT_TRUE(child.ok()) << "run " << run << ": " << child.describe();
    EXPECT_EQ(child.err.find("AddressSanitizer"), std::string::npos) << child.err;
  }
}

// After the gate closed, the closing thread still opens, writes and closes stores (later exit
// handlers and static destructors run on it), while any other thread stays parked at the gate.
TEST(StoreGateTest, ClosingThreadKeepsPassingOthersAreParked) {
  test::TempDir dir;
  auto child = test::runInChild(
      [&dir] {
        ASSERT_TRUE(storeRound(dir.file("before.db")));
        EXPECT_TRUE(StoreGate::close(100ms));
        EXPECT_TRUE(StoreGate::isClosedForTests());
        EXPECT_TRUE(storeRound(dir.file("before.db")));
        EXPECT_TRUE(storeRound(dir.file("after.db")));

        static std::atomic<bool> otherReturned{false};
        std::thread([&dir] {
          (void)storeRound(dir.file("other.db"));
          otherReturned.store(true);
        }).detach();
        std::this_thread::sleep_for(300ms);
        EXPECT_FALSE(otherReturned.load());
        EXPECT_FALSE(SqliteDatabase::DatabaseFileExists(dir.file("other.db")));
        // The parked thread does not count as inside: a second close does not wait for it.
        EXPECT_EQ(StoreGate::insideForTests(), 0);
        EXPECT_TRUE(StoreGate::close(100ms));
      },
      20s);
  EXPECT_TRUE(child.ok()) << child.describe();
}

// The wait for calls inside SQLite: it ends as soon as the last one is out, it is bounded when
// one stays in, and a pass of the closing thread itself (exit() from within) is not waited for.
TEST(StoreGateTest, CloseWaitsForCallsInsideButOnlyUpToItsBound) {
  auto child = test::runInChild(
      [] {
        std::atomic<bool> entered{false};
        std::atomic<bool> release{false};
        std::thread holder([&] {
          const StoreGate::Pass pass;
          entered.store(true);
          while (!release.load()) std::this_thread::sleep_for(1ms);
        });
        ASSERT_TRUE(waitFor([&] { return entered.load(); }, 5s));
        EXPECT_EQ(StoreGate::insideForTests(), 1);

        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(StoreGate::close(200ms));
        auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_GE(waited, 200ms);
        EXPECT_LT(waited, 2s);

        std::thread releaser([&] {
          std::this_thread::sleep_for(100ms);
          release.store(true);
        });
        start = std::chrono::steady_clock::now();
        EXPECT_TRUE(StoreGate::close(5s));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
        holder.join();
        releaser.join();

        const StoreGate::Pass own;
        const StoreGate::Pass nested;
        start = std::chrono::steady_clock::now();
        EXPECT_TRUE(StoreGate::close(5s));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
      },
      30s);
  EXPECT_TRUE(child.ok()) << child.describe();
}

// A child forked while another thread of the parent is inside SQLite: that thread does not exist
// in the child and must not hold up the child's exit.
TEST(StoreGateTest, ForkedChildDoesNotWaitForTheParentsThreads) {
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    const StoreGate::Pass pass;
    entered.store(true);
    while (!release.load()) std::this_thread::sleep_for(1ms);
  });
  ASSERT_TRUE(waitFor([&] { return entered.load(); }, 5s));
  auto child = test::runInChild(
      [] {
        EXPECT_EQ(StoreGate::insideForTests(), 0);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(StoreGate::close(2s));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
      },
      20s);
  release.store(true);
  holder.join();
  EXPECT_TRUE(child.ok()) << child.describe();
}

}  // namespace
}  // namespace qk
