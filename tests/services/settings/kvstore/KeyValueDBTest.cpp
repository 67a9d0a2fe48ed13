#include "services/settings/KeyValueDB.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/error/ErrorCodes.h"
#include "tests/services/settings/kvstore/StoreTestSupport.h"
#include "tests/storage/sqlite/SqliteTestHelpers.h"

namespace qk {
namespace {

using test::dump;
using test::execRaw;
using test::expectStoreError;
using test::openRaw;
using test::TestStore;

const char kFile[] = ".kvtest";

class KeyValueDBTest : public test::StoreDirTest {
protected:
    std::string path() const { return storePath(kFile); }

    // The raw rows of the table: key|owner|typeof(val)|val, ordered.
    std::string rows() {
        SqliteDatabase db = openRaw(path(), SqliteDatabase::OpenReadWrite);
        return dump(db, "SELECT key, owner, typeof(val), val FROM KeyValueTable ORDER BY key, owner;");
    }
};

std::vector<std::string> sorted(std::vector<std::string> list) {
    std::sort(list.begin(), list.end());
    return list;
}

// --- The file --------------------------------------------------------------------------------

TEST_F(KeyValueDBTest, CreateModeMakesAPrivateVersion3WalFileWithTheKeyValueTable) {
    ASSERT_FALSE(fileExists(path()));
    { TestStore store(kFile, true); }

    EXPECT_EQ(test::fileMode(path()), 0600u);
    struct stat info {};
    ASSERT_EQ(::stat(path().c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_gid, 0u);
    EXPECT_FALSE(test::isPlainSqliteFile(path()));  // encrypted

    SqliteDatabase db = openRaw(path(), SqliteDatabase::OpenReadWrite);
    EXPECT_EQ(dump(db, "PRAGMA user_version;"), "3\n");
    EXPECT_EQ(dump(db, "PRAGMA journal_mode;"), "wal\n");
    EXPECT_EQ(dump(db, "SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_autoindex%';"),
              "table|KeyValueTable\n");
    // name|type|notnull|pk, in column order.
    EXPECT_EQ(dump(db, "SELECT name, type, \"notnull\", pk FROM pragma_table_info('KeyValueTable');"),
              "key|TEXT|1|1\nowner|TEXT|1|2\nval|BLOB|0|0\n");
}

TEST_F(KeyValueDBTest, OpenExistingModeOnAMissingFileFailsWith1238AndCreatesNothing) {
    const std::string p = path();
    expectStoreError<KeyValueDBException>([] { TestStore store(kFile, false); }, ZT_SQLITE_CANTOPEN,
                                          "KeyValueDBException: Unable to open the db file '" + p + "'");
    EXPECT_FALSE(fileExists(p));
}

TEST_F(KeyValueDBTest, AnExistingFileIsUsedAsItIsInBothModes) {
    { TestStore store(kFile, true); store.setValue("k", std::string("v")); }
    for (bool create : {false, true}) {
        TestStore store(kFile, create);
        test::StatementRecorder recorder(store.db());
        EXPECT_EQ(store.getValue<std::string>("k"), "v");
        EXPECT_EQ(recorder.statements(),
                  std::vector<std::string>{"SELECT key, owner, val FROM KeyValueTable WHERE key=? and owner=?;"});
    }
}

TEST_F(KeyValueDBTest, CreateModeFinishesAnExistingFileStillAtVersion0) {
    // The state a concurrent creator leaves between its open and its schema commit (or when it
    // died there): the file exists, keyed, but has no table and version 0.
    { SqliteDatabase db = openRaw(path()); }
    ::chmod(path().c_str(), 0644);
    ASSERT_EQ(test::userVersionOf(path()), 0);

    TestStore store(kFile, true);
    store.setValue("k", std::int32_t{5});
    EXPECT_EQ(store.getValue<std::int32_t>("k"), 5);
    EXPECT_EQ(test::userVersionOf(path()), 3);
    EXPECT_EQ(test::fileMode(path()), 0600u);
}

TEST_F(KeyValueDBTest, OldFilesAreLeftForTheUpgradeInCreateMode) {
    for (int version : {1, 2}) {
        SCOPED_TRACE(version);
        std::remove(path().c_str());
        std::remove((path() + "-wal").c_str());
        std::remove((path() + "-shm").c_str());
        test::makeOldStore(path(), version, {{"k", "", "v"}});
        { TestStore store(kFile, true); }
        SqliteDatabase db = openRaw(path(), SqliteDatabase::OpenReadWrite);
        EXPECT_EQ(dump(db, "PRAGMA user_version;"), std::to_string(version) + "\n");
        EXPECT_EQ(dump(db, "SELECT name FROM sqlite_master WHERE type='table';"), "preferences\n");
    }
}

TEST_F(KeyValueDBTest, WrongKeyOrDamagedFileFailsAtOpenWith1250) {
    { TestStore store(kFile, true); store.setValue("k", std::string("v")); }
    const std::string p = path();
    const std::string message = "KeyValueDBException: Unable to open the db file '" + p + "'";

    // A store written under another host key: the key file is replaced.
    const std::string keyFile = dir_.file("com.korvane.ztap/.ztmk");
    std::string original;
    {
        std::ifstream in(keyFile, std::ios::binary);
        original.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ASSERT_EQ(original.size(), 128u);
    {
        std::ofstream out(keyFile, std::ios::binary | std::ios::trunc);
        out << std::string(128, 'x');
    }
    for (bool create : {false, true}) {
        expectStoreError<KeyValueDBException>([create] { TestStore store(kFile, create); },
                                              ZT_SQLITE_DATABASE_NOTADB, message);
    }
    {
        std::ofstream out(keyFile, std::ios::binary | std::ios::trunc);
        out << original;
    }

    // A file that is no database at all: refused at open and left as it is.
    const std::string junk(8192, '\x5a');
    {
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out << junk;
    }
    for (bool create : {false, true}) {
        expectStoreError<KeyValueDBException>([create] { TestStore store(kFile, create); },
                                              ZT_SQLITE_DATABASE_NOTADB, message);
    }
    std::ifstream in(p, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), junk);
}

TEST_F(KeyValueDBTest, ADamagedTablePageFailsTheStatementWithAnException) {
    {
        TestStore store(kFile, true);
        for (int i = 0; i < 200; ++i) store.setValue("key" + std::to_string(i), std::string(100, 'v'));
    }
    { SqliteDatabase db = openRaw(path(), SqliteDatabase::OpenReadWrite); execRaw(db, "PRAGMA wal_checkpoint(TRUNCATE);"); }
    test::damagePage(path(), 3);

    // The first page still opens; the statement that meets the damaged page fails, without a crash.
    bool failed = false;
    try {
        TestStore store(kFile, false);
        for (int i = 0; i < 200; ++i) store.getValue<std::string>("key" + std::to_string(i));
        store.getOwners();
    } catch (const KeyValueDBException& e) {
        failed = true;
        EXPECT_NE(e.code(), 0);
    }
    EXPECT_TRUE(failed);
}

// --- Values ------------------------------------------------------------------------------------

TEST_F(KeyValueDBTest, EachValueTypeKeepsItsStorageClassAndReadsBack) {
    TestStore store(kFile, true, "alice");
    store.setValue("bool-true", true);
    store.setValue("bool-false", false);
    store.setValue("int32", std::int32_t{-42});
    store.setValue("int64", std::int64_t{1} << 40);
    store.setValue("real", 2.5);
    store.setValue("text", std::string("12 monkeys"));
    store.setValue("literal", "plain");
    store.SetBool("named-bool", true);

    EXPECT_EQ(rows(),
              "bool-false|alice|integer|0\n"
              "bool-true|alice|integer|1\n"
              "int32|alice|integer|-42\n"
              "int64|alice|integer|1099511627776\n"
              "literal|alice|text|plain\n"
              "named-bool|alice|integer|1\n"
              "real|alice|real|2.5\n"
              "text|alice|text|12 monkeys\n");

    EXPECT_TRUE(store.getValue<bool>("bool-true"));
    EXPECT_FALSE(store.GetBool("bool-false"));
    EXPECT_EQ(store.getValue<std::int32_t>("int32"), -42);
    EXPECT_EQ(store.getValue<std::int64_t>("int64"), std::int64_t{1} << 40);
    EXPECT_EQ(store.getValue<double>("real"), 2.5);
    EXPECT_EQ(store.getValue<std::string>("text"), "12 monkeys");

    // Reads of another type convert by SQLite's rules.
    EXPECT_EQ(store.getValue<std::string>("int32"), "-42");
    EXPECT_EQ(store.getValue<std::int32_t>("text"), 12);
    // Any non-zero integer is true, also one beyond 32 bits.
    store.setValue("seven", std::int32_t{7});
    EXPECT_TRUE(store.getValue<bool>("seven"));
    EXPECT_TRUE(store.getValue<bool>("int64"));
}

TEST_F(KeyValueDBTest, MissingRowsAndEmptyKeys) {
    TestStore store(kFile, true);
    expectStoreError<KeyValueDBException>([&] { store.getValue<std::string>("never"); }, ZT_ENOTFOUND,
                                          "KeyValueDBException: the key 'never' do not exists");
    expectStoreError<KeyValueDBException>([&] { store.getValue<bool>(""); }, ZT_EINVAL,
                                          "KeyValueDBException: empty key string parameter");
    EXPECT_FALSE(store.exists("never"));
    store.remove("never");

    // Writes take the empty key; it is a row like any other.
    store.setValue("", std::string("empty-key"));
    EXPECT_TRUE(store.exists(""));
    EXPECT_EQ(store.getKeysWithPrefix(""), std::vector<std::string>{""});
}

TEST_F(KeyValueDBTest, OwnersCompareWithoutCaseAndKeysWithCase) {
    {
        TestStore lower(kFile, true, "alice");
        lower.setValue("k", std::string("first"));
        lower.setValue("K", std::string("upper key"));
    }
    {
        TestStore upper(kFile, true, "ALICE");
        EXPECT_EQ(upper.getValue<std::string>("k"), "first");
        upper.setValue("k", std::string("second"));
    }
    { TestStore system(kFile, true); system.setValue("k", std::string("system")); }

    // One row per key for the two spellings of the owner, holding the later owner text; keys
    // differing in case are two rows; the empty owner is an owner of its own.
    EXPECT_EQ(rows(),
              "K|alice|text|upper key\n"
              "k||text|system\n"
              "k|ALICE|text|second\n");
    TestStore mixed(kFile, false, "Alice");
    EXPECT_EQ(mixed.getValue<std::string>("k"), "second");
    EXPECT_EQ(mixed.getValue<std::string>("K"), "upper key");
}

TEST_F(KeyValueDBTest, WritingAKeyAgainReplacesItsRow) {
    TestStore store(kFile, true, "bob");
    store.setValue("k", std::int64_t{1});
    store.setValue("k", std::string("two"));
    EXPECT_EQ(rows(), "k|bob|text|two\n");
}

// --- Deletes and lists ---------------------------------------------------------------------------

class KeyValueDBRowsTest : public KeyValueDBTest {
protected:
    void SetUp() override {
        KeyValueDBTest::SetUp();
        for (const char* owner : {"", "alice", "Bob", "BOB", "carol"}) {
            TestStore store(kFile, true, owner);
            for (const char* key : {"login_attempts", "last_tick_count", "last_used", "lastXused", "Last_seen",
                                    "other"}) {
                store.setValue(key, std::string(owner) + ":" + key);
            }
        }
    }
};

TEST_F(KeyValueDBRowsTest, RemoveTakesOneOwnersRowAndRemoveForAllUsersEveryOwners) {
    {
        TestStore store(kFile, false, "ALICE");
        store.remove("other");
        EXPECT_FALSE(store.exists("other"));
    }
    TestStore carol(kFile, false, "carol");
    EXPECT_TRUE(carol.exists("other"));
    carol.RemoveForAllUsers("login_attempts");
    for (const char* owner : {"", "alice", "bob", "carol"}) {
        TestStore store(kFile, false, owner);
        EXPECT_FALSE(store.exists("login_attempts")) << owner;
        EXPECT_TRUE(store.exists("last_tick_count")) << owner;
    }
}

TEST_F(KeyValueDBRowsTest, ClearTakesEveryRowOfTheOwnerOnly) {
    { TestStore store(kFile, false, "bob"); store.clear(); }
    TestStore system(kFile, false);
    EXPECT_EQ(sorted(system.getOwners()), (std::vector<std::string>{"alice", "carol"}));
    EXPECT_EQ(system.getKeysWithPrefix("other"), std::vector<std::string>{"other"});
}

TEST_F(KeyValueDBRowsTest, OwnersAreListedOnceWithoutTheEmptyOwner) {
    TestStore store(kFile, false);
    const auto owners = sorted(store.getOwners());
    ASSERT_EQ(owners.size(), 3u);
    EXPECT_EQ(owners[0], "BOB");  // the spelling of the last write
    EXPECT_EQ(owners[1], "alice");
    EXPECT_EQ(owners[2], "carol");
}

TEST_F(KeyValueDBTest, AStoreWithOnlyTheEmptyOwnerListsNoOwner) {
    TestStore store(kFile, true);
    store.setValue("configuration", std::string("{}"));
    store.set_logging_level(4);
    EXPECT_TRUE(store.getOwners().empty());
}

TEST_F(KeyValueDBRowsTest, KeysWithPrefixMatchLikeAPattern) {
    TestStore store(kFile, false, "alice");
    struct Case {
        const char* prefix;
        std::vector<std::string> keys;
    };
    const Case cases[] = {
        {"last_t", {"last_tick_count"}},
        // Letters match without case.
        {"LAST_T", {"last_tick_count"}},
        // '_' stands for any one character, '%' for any run.
        {"last_", {"Last_seen", "lastXused", "last_tick_count", "last_used"}},
        {"last_u", {"lastXused", "last_used"}},
        {"%used", {"lastXused", "last_used"}},
        {"", {"Last_seen", "lastXused", "last_tick_count", "last_used", "login_attempts", "other"}},
        {"none", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sorted(store.getKeysWithPrefix(c.prefix)), sorted(c.keys)) << c.prefix;
    }
    // Only the object's owner's keys.
    TestStore nobody(kFile, false, "dave");
    EXPECT_TRUE(nobody.getKeysWithPrefix("").empty());
}

// --- Statements ------------------------------------------------------------------------------------

TEST_F(KeyValueDBTest, EachOperationRunsItsOwnStatement) {
    TestStore store(kFile, true, "alice");
    store.setValue("k", std::string("v"));
    struct Case {
        const char* name;
        std::function<void()> op;
        const char* sql;
    };
    const Case cases[] = {
        {"getValue", [&] { store.getValue<std::string>("k"); },
         "SELECT key, owner, val FROM KeyValueTable WHERE key=? and owner=?;"},
        {"exists", [&] { store.exists("k"); }, "SELECT key, owner, val FROM KeyValueTable WHERE key=? and owner=?;"},
        {"setValue", [&] { store.setValue("k", true); },
         "INSERT OR REPLACE INTO KeyValueTable (key, owner, val) VALUES(?, ?, ?);"},
        {"remove", [&] { store.remove("k"); }, "DELETE FROM KeyValueTable WHERE key=? and owner=?;"},
        {"RemoveForAllUsers", [&] { store.RemoveForAllUsers("k"); }, "DELETE FROM KeyValueTable WHERE key=?;"},
        {"clear", [&] { store.clear(); }, "DELETE FROM KeyValueTable WHERE owner=?;"},
        {"getOwners", [&] { store.getOwners(); }, "SELECT DISTINCT owner FROM KeyValueTable;"},
        {"getKeysWithPrefix", [&] { store.getKeysWithPrefix("k"); },
         "SELECT key FROM KeyValueTable WHERE key LIKE ? || '%' and owner=?;"},
        {"set_logging_level", [&] { store.set_logging_level(3); },
         "INSERT OR REPLACE INTO KeyValueTable (key, owner, val) VALUES(?, ?, ?);"},
        {"get_logging_level", [&] { EXPECT_EQ(store.get_logging_level(), 3); },
         "SELECT key, owner, val FROM KeyValueTable WHERE key=? and owner=?;"},
    };
    for (const Case& c : cases) {
        test::StatementRecorder recorder(store.db());
        c.op();
        EXPECT_EQ(recorder.statements(), std::vector<std::string>{c.sql}) << c.name;
    }
}

TEST_F(KeyValueDBTest, CreateSchemaRunsOneTransactionThenTheWalSwitch) {
    { SqliteDatabase db = openRaw(path()); }
    TestStore store(kFile, false);
    {
        test::StatementRecorder recorder(store.db());
        store.CreateSchema();
        EXPECT_EQ(recorder.statements(),
                  (std::vector<std::string>{
                      "PRAGMA user_version;",
                      "BEGIN IMMEDIATE TRANSACTION;",
                      "CREATE TABLE IF NOT EXISTS KeyValueTable (key TEXT NOT NULL, owner TEXT NOT NULL COLLATE "
                      "NOCASE, val BLOB, PRIMARY KEY(key, owner));",
                      "PRAGMA user_version = 3",
                      "COMMIT TRANSACTION;",
                      "PRAGMA journal_mode=WAL;",
                  }));
    }
    // Already at version 3 (another process was first): only the version is read.
    test::StatementRecorder recorder(store.db());
    store.CreateSchema();
    store.UpgradeSchema();
    EXPECT_EQ(recorder.statements(), (std::vector<std::string>{"PRAGMA user_version;", "PRAGMA user_version;"}));
}

TEST_F(KeyValueDBTest, AFailedSchemaCreationLeavesNoTableAndNoVersion) {
    // An index already called KeyValueTable makes the creation statement fail.
    {
        SqliteDatabase db = openRaw(path());
        execRaw(db, "CREATE TABLE other (a); CREATE INDEX KeyValueTable ON other(a);");
    }
    TestStore store(kFile, false);
    expectStoreError<KeyValueDBException>([&] { store.CreateSchema(); }, ZT_SQLITE_BASE + 1,
                                          "KeyValueDBException: unable to create schema to key-value db");
    EXPECT_EQ(test::userVersionOf(path()), 0);
    SqliteDatabase db = openRaw(path(), SqliteDatabase::OpenReadWrite);
    EXPECT_EQ(dump(db, "SELECT type, name FROM sqlite_master ORDER BY name;"), "index|KeyValueTable\ntable|other\n");
    // The transaction was rolled back: the connection can start another one.
    EXPECT_EQ(store.db().BeginTransaction(true), 0);
    EXPECT_EQ(store.db().EndTransaction(false), 0);
}

TEST_F(KeyValueDBTest, ABeginRefusedAfterTheBusyBudgetIsAKeyValueDBException) {
    { SqliteDatabase db = openRaw(path()); execRaw(db, "CREATE TABLE other (a);"); }
    test::WriteLockHolder holder(path(), getMasterKey());
    ASSERT_TRUE(holder.locked());
    expectStoreError<KeyValueDBException>([] { TestStore store(kFile, true); }, ZT_EFAIL,
                                          "KeyValueDBException: unable to begin transaction");
}

TEST_F(KeyValueDBTest, AWriteWhileAnotherProcessHoldsTheLockFailsWith1229AndChangesNothing) {
    { TestStore store(kFile, true); store.setValue("k", std::string("old")); }
    test::WriteLockHolder holder(path(), getMasterKey());
    ASSERT_TRUE(holder.locked());
    TestStore store(kFile, false);
    // WAL lets the reader through while the writer waits out the busy handler.
    EXPECT_EQ(store.getValue<std::string>("k"), "old");
    expectStoreError<KeyValueDBException>([&] { store.setValue("k", std::string("new")); },
                                          ZT_SQLITE_DATABASE_BUSY,
                                          "KeyValueDBException: unable to execute insert statement");
    EXPECT_EQ(store.getValue<std::string>("k"), "old");
}

// --- Upgrade -----------------------------------------------------------------------------------------

TEST_F(KeyValueDBTest, UpgradeBringsVersions1And2ToVersion3) {
    for (int version : {1, 2}) {
        SCOPED_TRACE(version);
        for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path() + suffix).c_str());
        test::makeOldStore(path(), version, {{"login_attempts", "Alice", "3"}, {"k", "", "v"}});
        {
            TestStore store(kFile, false);
            test::StatementRecorder recorder(store.db());
            store.UpgradeSchema();
            std::vector<std::string> expected{"PRAGMA user_version;"};
            if (version == 1) {
                expected.insert(expected.end(), {"PRAGMA journal_mode=WAL;", "PRAGMA user_version = 2"});
            }
            expected.insert(expected.end(),
                            {"ALTER TABLE preferences RENAME TO KeyValueTable;", "PRAGMA user_version = 3"});
            EXPECT_EQ(recorder.statements(), expected);
            EXPECT_EQ(store.getValue<std::string>("k"), "v");
        }
        SqliteDatabase db = openRaw(path(), SqliteDatabase::OpenReadWrite);
        EXPECT_EQ(dump(db, "PRAGMA user_version;"), "3\n");
        EXPECT_EQ(dump(db, "PRAGMA journal_mode;"), "wal\n");
        EXPECT_EQ(dump(db, "SELECT name FROM sqlite_master WHERE type='table';"), "KeyValueTable\n");
        // The owner column keeps its collation across the rename.
        TestStore store(kFile, false, "ALICE");
        EXPECT_EQ(store.getValue<std::int32_t>("login_attempts"), 3);
    }
}

TEST_F(KeyValueDBTest, UpgradeDoesNothingOnVersion0) {
    { SqliteDatabase db = openRaw(path()); }
    TestStore store(kFile, false);
    test::StatementRecorder recorder(store.db());
    store.UpgradeSchema();
    EXPECT_EQ(recorder.statements(), std::vector<std::string>{"PRAGMA user_version;"});
    EXPECT_EQ(test::userVersionOf(path()), 0);
}

TEST_F(KeyValueDBTest, AFailedUpgradeStepIsReportedThroughCheckError) {
    // Version 2 claimed, but no `preferences` table to rename.
    {
        SqliteDatabase db = openRaw(path());
        ASSERT_EQ(db.SetUserVersion(2), 0);
    }
    TestStore store(kFile, false);
    expectStoreError<KeyValueDBException>(
        [&] { store.UpgradeSchema(); }, ZT_SQLITE_BASE + 1,
        "KeyValueDBException: Unable to execute sql query to alter table name to 'KeyValueTable' on db");
    EXPECT_EQ(test::userVersionOf(path()), 2);
}

// --- Several processes -----------------------------------------------------------------------------

TEST_F(KeyValueDBTest, EightProcessesRacingOnAMissingStoreLoseNothing) {
    ASSERT_FALSE(fileExists(path()));
    const auto results = test::runTogether(8, [](int index) {
        TestStore store(kFile, true, "user" + std::to_string(index));
        store.setValue("index", std::int32_t{index});
        return std::string();
    });

    // Every process succeeds, unless the machine is so loaded that the busy handler runs out;
    // never "no such table", a wrong-key answer or a crash. Every success is in the file.
    int succeeded = 0;
    int sum = 0;
    for (size_t i = 0; i < results.size(); ++i) {
        if (results[i].empty()) {
            ++succeeded;
            sum += static_cast<int>(i);
        } else {
            EXPECT_TRUE(test::isBusyBudgetError(results[i])) << "process " << i << ": " << results[i];
        }
    }
    EXPECT_GT(succeeded, 0);
    RecordProperty("succeeded", succeeded);

    SqliteDatabase db = openRaw(path(), SqliteDatabase::OpenReadWrite);
    EXPECT_EQ(dump(db, "PRAGMA user_version;"), "3\n");
    if (succeeded == 8) {
        EXPECT_EQ(dump(db, "PRAGMA journal_mode;"), "wal\n");
    }
    EXPECT_EQ(dump(db, "SELECT count(*) FROM sqlite_master WHERE type='table';"), "1\n");
    EXPECT_EQ(dump(db, "SELECT count(*), total(val) FROM KeyValueTable WHERE key='index';"),
              std::to_string(succeeded) + "|" + std::to_string(sum) + ".0\n");
    EXPECT_EQ(test::fileMode(path()), 0600u);
}

}  // namespace
}  // namespace qk
