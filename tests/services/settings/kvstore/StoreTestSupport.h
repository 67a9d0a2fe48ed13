#pragma once

// Shared helpers of the settings-store tests: a private application-data directory, a store class
// over any file name, raw keyed connections for looking at and preparing files behind the
// store's back; the runner of processes started together is tests/support/RunTogether.h.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/error/Exception.h"
#include "core/fs/Files.h"
#include "core/log/Log.h"
#include "services/settings/KeyValueDB.h"
#include "storage/MasterKey.h"
#include "storage/sqlite/SqliteDatabase.h"
#include "storage/sqlite/SqliteStatement.h"
#include "tests/support/RunTogether.h"
#include "tests/support/FileMode.h"
#include "tests/support/SqlDump.h"
#include "tests/support/TempDir.h"

namespace qk::test {

// Every test runs in the working-directory mode inside a fresh temporary directory, so the
// stores live in <tmp>/com.korvane.ztap and the host's /opt and /var/opt are never touched.
class StoreDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        char cwd[4096];
        ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
        saved_ = cwd;
        ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
        setUseWorkingDirectory(true);
        previousLevel_ = log::setLevel(log::WARN);
    }
    void TearDown() override {
        log::setLevel(previousLevel_);
        setUseWorkingDirectory(false);
        ASSERT_EQ(::chdir(saved_.c_str()), 0);
    }

    // The path of a store file (the application-data directory is created when missing).
    static std::string storePath(const std::string& fileName) { return getApplicationDataFilePath(fileName); }

    TempDir dir_;

private:
    std::string saved_;
    int previousLevel_ = 0;
};

// A store of the base class over any file of the application-data directory, with the base's
// own exception class.
class TestStore : public KeyValueDB {
public:
    TestStore(const std::string& fileName, bool create, const std::string& owner = std::string()) {
        setOwner(owner);
        openStore(fileName, create ? OpenMode::CreateIfMissing : OpenMode::Existing);
    }
    SqliteDatabase& db() { return database(); }
};

// A connection keyed with the store key, opened (and created) without the store's code.
inline SqliteDatabase openRaw(const std::string& path, int flags = SqliteDatabase::OpenReadWriteCreate) {
    SqliteDatabase db;
    const int rc = db.Open(path, flags, getMasterKey());
    EXPECT_EQ(rc, 0) << "raw open of " << path;
    return db;
}

inline void execRaw(SqliteDatabase& db, const std::string& sql) { ASSERT_EQ(db.Exec(sql), 0) << sql; }

inline int64_t userVersionOf(const std::string& path) {
    SqliteDatabase db = openRaw(path, SqliteDatabase::OpenReadWrite);
    int64_t version = -1;
    EXPECT_EQ(db.GetUserVersion(&version), 0);
    return version;
}

// A store file laid out as an earlier release wrote it: the key-value columns in a table named
// `preferences`, at user_version 1 (rollback journal) or 2 (WAL), with the given rows
// (key, owner, text value).
struct OldRow {
    std::string key;
    std::string owner;
    std::string value;
};
inline void makeOldStore(const std::string& path, int version, const std::vector<OldRow>& rows) {
    SqliteDatabase db = openRaw(path);
    execRaw(db,
            "CREATE TABLE preferences (key TEXT NOT NULL, owner TEXT NOT NULL COLLATE NOCASE, val BLOB, "
            "PRIMARY KEY(key, owner));");
    for (const OldRow& row : rows) {
        SqliteStatement st;
        ASSERT_EQ(st.Prepare(db, "INSERT INTO preferences (key, owner, val) VALUES(?, ?, ?);"), 0);
        ASSERT_EQ(st.BindText(1, row.key), 0);
        ASSERT_EQ(st.BindText(2, row.owner), 0);
        ASSERT_EQ(st.BindText(3, row.value), 0);
        ASSERT_EQ(st.Execute(), 0);
    }
    if (version >= 2) {
        ASSERT_EQ(dump(db, "PRAGMA journal_mode=WAL;"), "wal\n");
    }
    ASSERT_EQ(db.SetUserVersion(version), 0);
}

// A store as an early release left it: SQLCipher's default key derivation (not the system's
// setting), schema version 1 with the table `preferences`, rollback journal.
inline void makeReleaseOneStore(const std::string& path, const std::string& json) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
    const std::string key = getMasterKey();
    ASSERT_EQ(sqlite3_key(db, key.data(), static_cast<int>(key.size())), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE preferences (key TEXT NOT NULL, owner TEXT NOT NULL COLLATE NOCASE, "
                           "val BLOB, PRIMARY KEY(key, owner)); INSERT INTO preferences VALUES('loggingLevel', '', 5);"
                           "PRAGMA user_version = 1;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO preferences VALUES('configuration', '', ?);", -1, &st, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(st, 1, json.data(), static_cast<int>(json.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
    sqlite3_close(db);
}

// Runs `op`, which must throw exactly E with `code` and the text `what`.
template <class E>
void expectStoreError(const std::function<void()>& op, int code, const std::string& what) {
    try {
        op();
        ADD_FAILURE() << "no exception; expected " << code << " \"" << what << "\"";
    } catch (const E& e) {
        EXPECT_EQ(e.code(), code) << e.what();
        EXPECT_EQ(std::string(e.what()), what);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected exception type: " << e.what();
    }
}

// Whether a result of runTogether is the busy handler giving up (10 waits of 40 ms), the one
// failure that contention may cause: a locked write (1229) or a refused schema transaction.
inline bool isBusyBudgetError(const std::string& result) {
    const std::string refusedBegin = "unable to begin transaction";
    return result.rfind("exception 1229: ", 0) == 0 ||
           (result.rfind("exception 1137: ", 0) == 0 && result.size() >= refusedBegin.size() &&
            result.compare(result.size() - refusedBegin.size(), refusedBegin.size(), refusedBegin) == 0);
}

}  // namespace qk::test
