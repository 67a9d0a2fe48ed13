/*
 * Checks the keyed SQLite store that holds the configuration as one row of JSON text and the
 * logging level as another. Text given to saveJsonText passes through the configuration reader,
 * which migrates it to the current layout, and the writer, whose output is what gets stored;
 * readers open the existing store and parse the row again. The tests go through the class and the
 * free functions, then look at the file with a raw connection of their own. The end covers
 * upgrading an old store and several processes using the files at once.
 */
#include "services/settings/ConfigurationDB.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "core/error/ErrorCodes.h"
#include "services/settings/ConfigurationReader.h"
#include "services/settings/ConfigurationWriter.h"
#include "tests/services/settings/kvstore/StoreTestSupport.h"
#include "tests/storage/sqlite/SqliteTestHelpers.h"

namespace qk {
namespace {

using test::dump;
using test::expectStoreError;
using test::openRaw;

// Read in binary so that the text keeps its exact bytes. A missing file marks the test as failed
// but still returns an empty string, so the caller goes on.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(QK_TEST_SOURCE_DIR) + "/services/settings/fixtures/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ConfigurationDBTest : public test::StoreDirTest {
protected:
    std::string path() const { return storePath(".ztconf"); }

    // The stored row as it is on disk: typeof(val)|val, or "" without a row.
    std::string row(const std::string& key = "configuration") {
        // A separate connection, so the result shows what was committed to the file and not what
        // an open ConfigurationDB might hold.
        SqliteDatabase db = openRaw(path(), SqliteDatabase::OpenReadWrite);
        return dump(db, "SELECT owner, typeof(val), val FROM KeyValueTable WHERE key='" + key + "';");
    }
    // The leading bar is the empty owner column: the configuration belongs to no user.
    static std::string rowOf(const std::string& text) { return "|text|" + text + "\n"; }
    // The text the store is expected to hold after a save. It is built with the reader and writer
    // themselves, so these tests check what the store does with the text, not whether the JSON
    // conversion is right.
    static std::string normalForm(const std::string& text) {
        return jsonSerializeConfiguration(jsonDeserializeConfiguration(text));
    }

    // Leaves an empty store behind: the object is destroyed on return, which closes its
    // connection.
    void createStore() { ConfigurationDB store(ConfigurationDB::OpenOrCreate); }
};

// --- Opening -----------------------------------------------------------------------------------

TEST_F(ConfigurationDBTest, EveryReaderAndTheLevelWriterRefuseAMissingStoreAndCreateNothing) {
    const std::string message = "ConfigurationDBException: Unable to open the db file '" + path() + "'";
    struct Case {
        const char* name;
        std::function<void()> op;
    };
    const Case cases[] = {
        {"open existing", [] { ConfigurationDB store(ConfigurationDB::OpenExisting); }},
        {"getConfigurationFromPersistentStorage", [] { getConfigurationFromPersistentStorage(); }},
        {"getLoggingLevel", [] { getLoggingLevel(); }},
        {"setLoggingLevel", [] { setLoggingLevel(4); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectStoreError<ConfigurationDBException>(c.op, ZT_SQLITE_CANTOPEN, message);
        EXPECT_FALSE(fileExists(path()));
    }
    migrateConfigurationOnPersistentStorage();
    EXPECT_FALSE(fileExists(path()));
    EXPECT_EQ(getConfigurationDBPath(), path());
}

TEST_F(ConfigurationDBTest, EveryModeButOneCreatesAPrivateVersion3WalStore) {
    for (int mode : {ConfigurationDB::OpenOrCreate, 2}) {
        SCOPED_TRACE(mode);
        // SQLite keeps recent changes of a WAL database in these companion files, so they have to
        // go together with the main file for the next round to start from nothing.
        for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path() + suffix).c_str());
        { ConfigurationDB store(mode); }
        EXPECT_EQ(test::fileMode(path()), 0600u);
        struct stat info {};
        ASSERT_EQ(::stat(path().c_str(), &info), 0);
        // A new file belongs to the user who creates it, so this holds when the tests run as root.
        EXPECT_EQ(info.st_uid, 0u);
        SqliteDatabase db = openRaw(path(), SqliteDatabase::OpenReadWrite);
        // Both settings are kept in the database file itself, so a fresh connection can read them.
        EXPECT_EQ(dump(db, "PRAGMA user_version;"), "3\n");
        EXPECT_EQ(dump(db, "PRAGMA journal_mode;"), "wal\n");
        EXPECT_EQ(dump(db, "SELECT count(*) FROM KeyValueTable;"), "0\n");
    }
}

// A wrong key and a damaged file look the same from outside: the content cannot be read as a
// database, and both give the NOTADB code.
TEST_F(ConfigurationDBTest, WrongKeyOrDamagedStoreIsAConfigurationDBException) {
    createStore();
    const std::string message = "ConfigurationDBException: Unable to open the db file '" + path() + "'";
    {
        // The block closes the stream, so the new bytes are in the file before the store is opened
        // again.
        std::ofstream out(dir_.file("com.korvane.ztap/.ztmk"), std::ios::binary | std::ios::trunc);
        out << std::string(128, 'k');
    }
    expectStoreError<ConfigurationDBException>([] { getConfigurationFromPersistentStorage(); },
                                               ZT_SQLITE_DATABASE_NOTADB, message);
    {
        std::ofstream out(path(), std::ios::binary | std::ios::trunc);
        out << std::string(4096, '\x17');
    }
    expectStoreError<ConfigurationDBException>([] { getLoggingLevel(); }, ZT_SQLITE_DATABASE_NOTADB, message);
    // OpenOrCreate creates a store only where there is none. It does not replace a file it cannot
    // read.
    expectStoreError<ConfigurationDBException>([] { ConfigurationDB store(ConfigurationDB::OpenOrCreate); },
                                               ZT_SQLITE_DATABASE_NOTADB, message);
}

// --- The configuration row ---------------------------------------------------------------------

TEST_F(ConfigurationDBTest, SaveJsonTextStoresTheNormalFormOfTheMigratedRecord) {
    const std::string older = fixture("layout-03.json");
    ConfigurationDB store(ConfigurationDB::OpenOrCreate);
    store.saveJsonText(older);

    const std::string stored = normalForm(older);
    EXPECT_NE(stored, older);
    EXPECT_NE(stored.find("\"conf_version\": 11"), std::string::npos);
    EXPECT_EQ(row(), rowOf(stored));
    EXPECT_EQ(store.getJsonText(), stored);
    EXPECT_EQ(store.get(), jsonDeserializeConfiguration(older));
    EXPECT_EQ(getConfigurationFromPersistentStorage().conf_version, 11);

    // Saving again replaces the row.
    const std::string current = fixture("layout-11.json");
    store.saveJsonText(current);
    EXPECT_EQ(row(), rowOf(normalForm(current)));
    EXPECT_EQ(getConfigurationFromPersistentStorage(), jsonDeserializeConfiguration(current));
}

// The changed locale is not in the fixture text, so finding it in the row shows that the record
// was written and not the text it was parsed from.
TEST_F(ConfigurationDBTest, SaveStoresTheWritersText) {
    Configuration configuration = jsonDeserializeConfiguration(fixture("layout-11.json"));
    configuration.lang_locale = "es_ES";
    ConfigurationDB store(ConfigurationDB::OpenOrCreate);
    store.save(configuration);
    EXPECT_EQ(row(), rowOf(jsonSerializeConfiguration(configuration)));
    EXPECT_EQ(store.get().lang_locale, "es_ES");
}

// The text is parsed before anything is written, so a refused text costs nothing: the previous
// configuration stays in place.
TEST_F(ConfigurationDBTest, ATextTheReaderRefusesLeavesTheStoredRowUnchanged) {
    ConfigurationDB store(ConfigurationDB::OpenOrCreate);
    store.saveJsonText(fixture("layout-11.json"));
    const std::string before = row();

    std::string outOfRange = fixture("layout-11.json");
    // 18 is the length of the text being replaced, quotes, colon, blank and both digits included.
    // If the fixture's version changes, the find fails and replace throws.
    outOfRange.replace(outOfRange.find("\"conf_version\": 11"), 18, "\"conf_version\": 99");
    const std::string invalid[] = {
        "not json at all",
        "{\"conf_version\": 11, \"apis\": [",
        "{\"conf_version\": 11, \"version\": \"v1\", \"platform\": \"linux\", \"apis\": []}",
        outOfRange,
        "",
    };
    for (const std::string& text : invalid) {
        SCOPED_TRACE(text.substr(0, 40));
        // The texts may fail at different steps and with different types, so any exception will do
        // here. Only the text that is not JSON is tied to a type, below.
        EXPECT_ANY_THROW(store.saveJsonText(text));
        EXPECT_EQ(row(), before);
    }
    EXPECT_THROW(store.saveJsonText("not json at all"), JsonException);
}

// setValue goes around the reader, which leaves the old layout in the row. Reading migrates the
// record in memory only; the row changes when something saves it again.
TEST_F(ConfigurationDBTest, AnOlderStoredTextIsReadMigratedAndKeptUntilRewritten) {
    const std::string older = fixture("layout-03.json");
    {
        ConfigurationDB store(ConfigurationDB::OpenOrCreate);
        store.setValue("configuration", older);  // as an earlier release stored it
    }
    EXPECT_EQ(getConfigurationFromPersistentStorage().conf_version, 11);
    EXPECT_EQ(row(), rowOf(older));

    // What the setup helper's pre-install update does: read, then save.
    {
        ConfigurationDB store(ConfigurationDB::OpenExisting);
        store.save(store.get());
    }
    EXPECT_EQ(row(), rowOf(normalForm(older)));
}

// An existing but empty store fails in another way than a missing one: the error is
// KeyValueDBException with ZT_ENOTFOUND, not ConfigurationDBException. Callers that treat the two
// alike have to catch both.
TEST_F(ConfigurationDBTest, AStoreWithoutRowsIsAnErrorForItsReadersNeverADefault) {
    createStore();
    expectStoreError<KeyValueDBException>([] { getConfigurationFromPersistentStorage(); }, ZT_ENOTFOUND,
                                          "KeyValueDBException: the key 'configuration' do not exists");
    expectStoreError<KeyValueDBException>([] { getLoggingLevel(); }, ZT_ENOTFOUND,
                                          "KeyValueDBException: the key 'loggingLevel' do not exists");
    ConfigurationDB store(ConfigurationDB::OpenExisting);
    store.remove();  // nothing there: no error
    EXPECT_THROW(store.getJsonText(), KeyValueDBException);
}

// The level is a separate row of the same table, so removing the configuration must not reset it.
TEST_F(ConfigurationDBTest, RemoveDeletesOnlyTheConfigurationRow) {
    ConfigurationDB store(ConfigurationDB::OpenOrCreate);
    store.saveJsonText(fixture("layout-11.json"));
    store.set_logging_level(5);
    store.remove();
    EXPECT_FALSE(store.exists("configuration"));
    EXPECT_EQ(store.get_logging_level(), 5);
}

// --- The log level -------------------------------------------------------------------------------

TEST_F(ConfigurationDBTest, TheLevelIsStoredAsAnIntegerOfTheEmptyOwnerUnchecked) {
    createStore();
    for (int level : {4, 0, 6, 42, -1}) {
        setLoggingLevel(level);
        EXPECT_EQ(getLoggingLevel(), level);
        EXPECT_EQ(row("loggingLevel"), "|integer|" + std::to_string(level) + "\n");
    }
}

TEST_F(ConfigurationDBTest, AStepFailureIsAConfigurationDBException) {
    createStore();
    setLoggingLevel(3);
    test::WriteLockHolder holder(path(), getMasterKey());
    // Stops the test if the lock was not obtained, because the write below would then succeed and
    // the check would say nothing about a busy store.
    ASSERT_TRUE(holder.locked());
    // In WAL mode a reader is not held up by a writer, so the last committed level can still be
    // read.
    EXPECT_EQ(getLoggingLevel(), 3);
    expectStoreError<ConfigurationDBException>([] { setLoggingLevel(5); }, ZT_SQLITE_DATABASE_BUSY,
                                               "ConfigurationDBException: unable to execute insert statement");
}

// --- Migration -----------------------------------------------------------------------------------

TEST_F(ConfigurationDBTest, MigrationReKeysAndUpgradesAnOldStore) {
    const std::string json = fixture("layout-11.json");
    test::makeReleaseOneStore(path(), json);
    // Not readable with the current settings yet.
    expectStoreError<ConfigurationDBException>(
        [] { getLoggingLevel(); }, ZT_SQLITE_DATABASE_NOTADB,
        "ConfigurationDBException: Unable to open the db file '" + path() + "'");

    migrateConfigurationOnPersistentStorage();

    // This test sets no level itself: the 5 was put there by the helper that builds the old store
    // and has to survive the migration.
    EXPECT_EQ(getLoggingLevel(), 5);
    EXPECT_EQ(getConfigurationFromPersistentStorage(), jsonDeserializeConfiguration(json));
    SqliteDatabase db = openRaw(path(), SqliteDatabase::OpenReadWrite);
    EXPECT_EQ(dump(db, "PRAGMA user_version;"), "3\n");
    EXPECT_EQ(dump(db, "PRAGMA journal_mode;"), "wal\n");
    EXPECT_EQ(dump(db, "SELECT name FROM sqlite_master WHERE type='table';"), "KeyValueTable\n");
    // Closes the raw connection, so that the second migration does not share the file with it.
    db = SqliteDatabase();

    // A second run finds a current store and keeps it as it is.
    migrateConfigurationOnPersistentStorage();
    EXPECT_EQ(getLoggingLevel(), 5);
    EXPECT_EQ(test::userVersionOf(path()), 3);
}

// --- Several processes -----------------------------------------------------------------------------

TEST_F(ConfigurationDBTest, ProcessesRacingToWriteAndThenReadingTogetherLoseNothing) {
    const std::string json = fixture("layout-11.json");
    const Configuration expected = jsonDeserializeConfiguration(json);

    // Eight set-up runs at once on a host without a store.
    auto results = test::runTogether(8, [&](int) {
        ConfigurationDB store(ConfigurationDB::OpenOrCreate);
        store.saveJsonText(json);
        return std::string();
    });
    int succeeded = 0;
    for (size_t i = 0; i < results.size(); ++i) {
        if (results[i].empty()) {
            ++succeeded;
        } else {
            EXPECT_TRUE(test::isBusyBudgetError(results[i])) << "writer " << i << ": " << results[i];
        }
    }
    // The second half reads the stored configuration, so at least one writer must have got
    // through.
    ASSERT_GT(succeeded, 0);
    // The writers all store the same text, so the row is the same whichever of them came last.
    EXPECT_EQ(row(), "|text|" + normalForm(json) + "\n");
    EXPECT_EQ(test::userVersionOf(path()), 3);
    setLoggingLevel(4);

    // Then logins at once: each reads the configuration and the level and writes a row of its
    // own user into a second store. A round answers 'w' when its row was written, 'b' when the
    // busy handler gave up.
    constexpr int kProcesses = 6;
    constexpr int kRounds = 5;
    results = test::runTogether(kProcesses, [&](int index) {
        std::string rounds;
        for (int round = 0; round < kRounds; ++round) {
            try {
                if (!(getConfigurationFromPersistentStorage() == expected)) return std::string("configuration differs");
                if (getLoggingLevel() != 4) return std::string("level differs");
                test::TestStore prefs(".ztpref", true, "user" + std::to_string(index));
                // The value repeats its owner and key: user3 in round2 writes 302. A row that
                // ended up under the wrong owner or key can be recognized by that.
                prefs.setValue("round" + std::to_string(round), std::int64_t{index * 100 + round});
                rounds += 'w';
            } catch (const qk::Exception& e) {
                const std::string text = std::string("exception ") + std::to_string(e.code()) + ": " + e.what();
                if (!test::isBusyBudgetError(text)) return text;
                rounds += 'b';
            }
        }
        return rounds;
    });
    int written = 0;
    int busy = 0;
    for (size_t i = 0; i < results.size(); ++i) {
        // A login that went through its rounds returns exactly five letters, each w or b. An error
        // text or a "differs" answer does not have that form and is reported.
        if (results[i].size() != static_cast<size_t>(kRounds) || results[i].find_first_not_of("wb") != std::string::npos) {
            ADD_FAILURE() << "login " << i << ": " << results[i];
        }
        for (char c : results[i]) (c == 'w' ? written : busy) += 1;
    }
    EXPECT_GT(written, 0);
    // How often a login was busy depends on the machine, so the count goes into the test report
    // and is not checked.
    RecordProperty("busy", busy);

    // Every write that was reported done is in the file, under its own owner, with its value.
    SqliteDatabase db = openRaw(storePath(".ztpref"), SqliteDatabase::OpenReadWrite);
    // Owner and round together are unique, so each reported write is one row. An equal count also
    // shows that no write reported as busy reached the file.
    EXPECT_EQ(dump(db, "SELECT count(*) FROM KeyValueTable;"), std::to_string(written) + "\n");
    // Counts the rows whose value does not fit their names. SQLite's substr counts from 1, so
    // position 5 follows "user" and position 6 follows "round"; for user3 and round2 that gives 3
    // * 100 + 2 = 302.
    EXPECT_EQ(dump(db, "SELECT count(*) FROM KeyValueTable WHERE val != CAST(substr(owner, 5) AS INTEGER) * 100 + "
                          "CAST(substr(key, 6) AS INTEGER);"),
              "0\n");
}

}  // namespace
}  // namespace qk
