// What the program leaves in the stores: write_config on a fresh host, and the cipher and schema
// upgrade of stores written by earlier releases.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/fs/Files.h"
#include "services/settings/ConfigurationDB.h"
#include "services/settings/Preferences.h"
#include "storage/DataStore.h"
#include "storage/MasterKey.h"
#include "tests/services/settings/kvstore/StoreTestSupport.h"
#include "tests/storage/datastore/DataStoreFixture.h"
#include "tests/tools/setup-helper/HelperHost.h"

namespace qk::test {
namespace {

class SetupHelperStores : public SetupHelperHost {};

TEST_F(SetupHelperStores, WriteConfigStoresTheFilesRecordInAPrivateStore) {
  const std::string text = settingsFixture("layout-11.json");
  const std::string path = file("config.json", text);
  onHost([&] {
    // The first run has to create the store and the key file; the second, below, replaces a
    // configuration that is already there. The checks that follow see the state after both.
    const ChildResult result = timedHelper("write_config on a fresh host", {"write_config", path});
    EXPECT_TRUE(result.ok()) << result.describe();
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    const ChildResult again = timedHelper("write_config over a stored configuration", {"write_config", path});
    EXPECT_TRUE(again.ok()) << again.describe();

    EXPECT_EQ(fileMode(kAppData), 0700u);
    EXPECT_EQ(fileMode(kConfStore), 0600u);
    EXPECT_TRUE(ownedByRoot(kConfStore));
    EXPECT_EQ(fileMode(kKeyFile), 0600u);
    EXPECT_TRUE(ownedByRoot(kKeyFile));
    // getFileSize returns 0 on success and writes the size through the pointer. Starting from 0
    // makes the size check fail too if nothing was written.
    std::uint64_t size = 0;
    EXPECT_EQ(getFileSize(kKeyFile, &size), 0);
    EXPECT_EQ(size, 128u);

    // Compares the parsed record first and then the stored text. The text is held in normal form,
    // so it is compared with normalForm(text) and not with the bytes of the file.
    EXPECT_EQ(getConfigurationFromPersistentStorage(), jsonDeserializeConfiguration(text));
    EXPECT_EQ(storedConfigurationText(), normalForm(text));
  });
}

TEST_F(SetupHelperStores, ARefusedFileOnAFreshHostLeavesAnEmptyStore) {
  const std::string text = settingsFixture("layout-11.json");
  // Half of the text leaves the outer JSON object unclosed, so parsing is bound to fail.
  const std::string path = file("refused.json", text.substr(0, text.size() / 2));
  onHost([&] {
    const ChildResult result = helper({"write_config", path});
    EXPECT_EQ(result.exitCode, 1) << result.describe();
    // rfind with position 0 matches only at the start of the output. What follows the prefix is
    // the detail of the parse error, which is not pinned down here.
    EXPECT_EQ(result.out.rfind("Unable to write config: JSON Validation: ", 0), 0u) << result.out;
    // Exactly one newline means that the whole error stays on a single line.
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1) << result.out;
    // The store was opened, and so created, before the text was read.
    EXPECT_EQ(fileMode(kConfStore), 0600u);
    EXPECT_EQ(storedConfigurationText(), "");
  });
}

TEST_F(SetupHelperStores, UpgradeBringsOlderStoresToTheCurrentSettings) {
  const std::string json = settingsFixture("layout-11.json");
  onHost([&] {
    // The data store is built with the host's own master key, so that the program can open it
    // later.
    const std::string key = getMasterKey();
    makeReleaseOneStore(getApplicationDataFilePath(".ztconf"), json);
    buildHistoricalStore(kDataStore, key, 5, true, /*defaultKeyDerivation=*/true);
    // The preferences store starts at user version 1 and is expected at 3 after the upgrade.
    makeOldStore(kPrefStore, 1, {{"login_attempts", "alice", "3"}, {"grace_period_final_time_stamp", "", "29000000"}});
    // A fatal failure inside the builder functions returns only from them. This stops the test
    // before the program runs on half-built stores.
    ASSERT_FALSE(HasFatalFailure());

    // "-v" is needed for the DEBUG and INFO lines checked below, and the extra argument must
    // change nothing.
    const ChildResult result =
        timedHelper("upgrade_ciphers_and_schemas on the older-release fixture stores",
                    {"-v", "upgrade_ciphers_and_schemas", "ignored"});
    EXPECT_TRUE(result.ok()) << result.describe();
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(hasLine(result.err, "DEBUG", "> upgrade_ciphers_and_schemas()")) << result.err;
    for (const char* line : {"Updating ciphers and schemas", "Migrating DBs configuration...",
                             "Migrating DBs data store...", "Migrating DBs preferences...", "Migration DBs done."}) {
      EXPECT_TRUE(hasLine(result.err, "INFO", line)) << line;
    }

    // Each store opens with the current settings and holds what it held.
    EXPECT_EQ(getConfigurationFromPersistentStorage(), jsonDeserializeConfiguration(json));
    EXPECT_EQ(getLoggingLevel(), 5);
    {
      // The block closes this object before the program is run again on the same file.
      DataStore store;
      EXPECT_EQ(userVersion(*store.db), 8);
      EXPECT_EQ(scalar(*store.db, "SELECT count(*) FROM oath;"), 1);
    }
    {
      Preferences preferences("");
      EXPECT_EQ(preferences.getValue<std::string>("grace_period_final_time_stamp"), "29000000");
      // Not every row survives: the login_attempts row of alice is gone after the upgrade, while
      // the grace period row with the empty user keeps its value.
      EXPECT_FALSE(Preferences("alice").exists("login_attempts"));
    }
    EXPECT_EQ(userVersionOf(kPrefStore), 3);
    EXPECT_EQ(userVersionOf(kConfStore), 3);
    // A second upgrade finds all stores current and must succeed as well. The modes and owners are
    // checked after it, so they cover both runs.
    const ChildResult current = timedHelper("upgrade_ciphers_and_schemas on current stores", {"upgrade_ciphers_and_schemas"});
    EXPECT_TRUE(current.ok()) << current.describe();
    for (const std::string& store : {kConfStore, kDataStore, kPrefStore}) {
      EXPECT_EQ(fileMode(store), 0600u) << store;
      EXPECT_TRUE(ownedByRoot(store)) << store;
    }
  });
}

TEST_F(SetupHelperStores, UpgradeOnAFreshHostCreatesNoFile) {
  onHost([&] {
    const ChildResult result = helper({"upgrade_ciphers_and_schemas"});
    EXPECT_TRUE(result.ok()) << result.describe();
    EXPECT_EQ(result.out, "");
    // Not even a key file may appear when there is nothing to upgrade.
    EXPECT_EQ(applicationDataFiles(), std::vector<std::string>{});
  });
}

TEST_F(SetupHelperStores, ADamagedDatastoreStopsTheUpgradeBeforeThePreferences) {
  const std::string json = settingsFixture("layout-11.json");
  onHost([&] {
    makeReleaseOneStore(getApplicationDataFilePath(".ztconf"), json);
    // These 8192 bytes are no database, so opening the store fails. The stream is a temporary, so
    // the file is flushed and closed before the program runs.
    std::ofstream(kDataStore, std::ios::binary) << std::string(8192, 'x');
    makeOldStore(kPrefStore, 1, {{"login_attempts", "alice", "3"}});
    ASSERT_FALSE(HasFatalFailure());

    const ChildResult result = helper({"upgrade_ciphers_and_schemas"});
    EXPECT_EQ(result.exitCode, 1) << result.describe();
    // The upgrade goes through configuration, data store and preferences in that order, and the
    // message names the store where it stopped.
    EXPECT_EQ(result.out, "Unable to upgrade ciphers and schemas: DataStoreException: Unable to open the db file '" +
                              kDataStore + "'\n");
    EXPECT_EQ(result.err, "");
    // The configuration store before it is migrated; the preferences store after it is not.
    EXPECT_EQ(getLoggingLevel(), 5);
    // Still the version that makeOldStore wrote; a completed upgrade would have made it 3.
    EXPECT_EQ(userVersionOf(kPrefStore), 1);
    // The damaged file is left as it was.
    EXPECT_EQ(readText(kDataStore), std::string(8192, 'x'));
  });
}

}  // namespace
}  // namespace qk::test
