// The installer's store upgrade (setup-helper upgrade_ciphers_and_schemas) run again and again
// while logins go on: each migration step holds a store for hundreds of milliseconds (the key
// derivations of the cipher migration), longer than SQLite's own busy wait. A login that meets
// a step waits for it; a step that meets the logins' connections waits for them. Neither side
// may give up: no upgrade fails, no login passes without its factor, and the stores are whole
// afterwards.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error/ErrorCodes.h"
#include "storage/MasterKey.h"
#include "storage/sqlite/SqliteDatabase.h"
#include "tests/support/MockIdp.h"
#include "tests/support/e2e/Drivers.h"
#include "tests/support/e2e/E2eHost.h"
#include "tests/support/e2e/IdpScript.h"

namespace qk::test::e2e {
namespace {

const std::vector<std::string> kWrongPasscode = {"alice-password", "1", "654321"};
const char* const kStores[] = {"/opt/com.korvane.ztap/.ztconf", "/opt/com.korvane.ztap/.ztdata",
                               "/opt/com.korvane.ztap/.ztpref"};

TEST(UpgradeDuringLogins, NeitherTheUpgradeNorALoginGivesWay) {
  if (auto why = unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  if (consoleModule().empty() || setupHelperProgram().empty()) GTEST_SKIP() << "this build has no module or helper";

  const ChildResult child = runOnPrivateHost(
      {},
      [](Host& host) {
        MockIdp idp;
        provisionConfiguration(mockConfiguration({idp.api()}, "v2", 5));
        provision({"loglevel", "4"});
        host.writeService("e2e", pamtesterService(consoleModule()));
        // The datastore too exists before the first upgrade.
        scriptWrongPasscode(idp);
        ASSERT_EQ(pamtester("e2e", "alice", kWrongPasscode).result, "Authentication failure");

        // Logins from three hosts' worth of processes at once (the rules last for every login).
        std::atomic<bool> upgrading{true};
        std::mutex mutex;
        std::vector<PamtesterRun> logins;
        std::vector<std::thread> loginLoops;
        for (int loop = 0; loop < 3; ++loop) {
          loginLoops.emplace_back([&] {
            while (upgrading.load()) {
              PamtesterRun run = pamtester("e2e", "alice", kWrongPasscode, {}, {}, std::chrono::seconds(30));
              const std::lock_guard<std::mutex> guard(mutex);
              logins.push_back(std::move(run));
            }
          });
        }
        std::vector<ChildResult> upgrades;
        for (int round = 0; round < 8; ++round) {
          upgrades.push_back(runWithInput({setupHelperProgram(), "upgrade_ciphers_and_schemas"}, "", {},
                                          std::chrono::seconds(60)));
        }
        upgrading.store(false);
        for (std::thread& loop : loginLoops) loop.join();

        for (const ChildResult& upgrade : upgrades) EXPECT_TRUE(upgrade.ok()) << upgrade.describe();
        ASSERT_GE(logins.size(), 3u) << "too few logins overlapped the upgrades";
        for (const PamtesterRun& login : logins) {
          EXPECT_FALSE(login.timedOut) << login.describe();
          // The passcode is wrong: a success could only be the fatal path letting it through.
          EXPECT_NE(login.result, "successfully authenticated") << login.describe();
          EXPECT_TRUE(login.result == "Authentication failure" || login.result == "Error in service module")
              << login.describe();
        }

        const std::string key = getMasterKey();
        for (const char* store : kStores) {
          SqliteDatabase db;
          ASSERT_EQ(db.Open(store, SqliteDatabase::OpenReadWrite, key), 0) << store;
          EXPECT_EQ(db.CheckIntegrity(true), 0) << store;
        }
        std::printf("%zu logins during %zu upgrades\n", logins.size(), upgrades.size());
      },
      std::chrono::seconds(240));
  EXPECT_TRUE(child.ok()) << child.describe();
  // QK_E2E_TRANSCRIPT=1 shows how many logins overlapped the upgrades in a passing run too.
  if (child.ok() && std::getenv("QK_E2E_TRANSCRIPT") != nullptr) std::fputs(child.out.c_str(), stdout);
}

}  // namespace
}  // namespace qk::test::e2e
