#pragma once

// Shared pieces of the tests of the preferences store and of its users (grace period, bypass
// interval, in-memory preferences): a private application-data directory with an installed test
// Environment, raw looks at ".ztpref", and a way to make chosen writes fail inside SQLite.

#include <gtest/gtest.h>

#include <string>

#include "records/Configuration.h"
#include "records/Environment.h"
#include "services/settings/Preferences.h"
#include "tests/services/settings/kvstore/StoreTestSupport.h"

namespace qk::test {

class PreferencesDirTest : public StoreDirTest {
protected:
    void SetUp() override {
        StoreDirTest::SetUp();
        installEnvironment(configuration());
    }
    void TearDown() override {
        resetEnvironment();
        StoreDirTest::TearDown();
    }

    // The configuration the Environment is installed with; adjust the installed copy through
    // env() in a test.
    virtual Configuration configuration() const {
        Configuration c;
        c.conf_version = 11;
        c.lang_locale = "en_US";
        return c;
    }
    static Environment* env() { return Environment::instance(); }

public:
    static std::string prefsPath() { return storePath(preferencesDBFileName); }
    static bool prefsFileExists() { return fileExists(prefsPath()); }

    // The rows of the store as key|owner|typeof(val)|val lines, ordered by key and owner.
    static std::string rows() {
        SqliteDatabase db = openRaw(prefsPath(), SqliteDatabase::OpenReadWrite);
        return dump(db, "SELECT key, owner, typeof(val), val FROM KeyValueTable ORDER BY key, owner;");
    }
    // The row of one key and owner as typeof(val)|val, or "" when there is none.
    static std::string row(const std::string& key, const std::string& owner) {
        SqliteDatabase db = openRaw(prefsPath(), SqliteDatabase::OpenReadWrite);
        std::string text = dump(db, "SELECT typeof(val), val FROM KeyValueTable WHERE key='" + key +
                                           "' AND owner='" + owner + "';");
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }

    // Makes every later insert of `key` fail inside SQLite (SQLITE_CONSTRAINT: code 1243), so
    // that a store step fails the way a full or damaged disk would make it fail. Creates the
    // store when it is missing. Hold no connection when forking afterwards: this one is closed
    // on return.
    static void failInsertsOf(const std::string& key) {
        { Preferences create(""); }
        SqliteDatabase db = openRaw(prefsPath(), SqliteDatabase::OpenReadWrite);
        execRaw(db, "CREATE TRIGGER refuse_" + key + " BEFORE INSERT ON KeyValueTable WHEN NEW.key='" + key +
                        "' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    }
};

// SQLITE_CONSTRAINT (19) as the stores report it.
inline constexpr int kConstraintFailure = 1224 + 19;

}  // namespace qk::test
