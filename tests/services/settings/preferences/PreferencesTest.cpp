/*
 * Exercises the per-owner preference store against real files: creation, error classes, owner
 * separation, last-used login data, migration of older files and concurrent writers. Many tests
 * write through short-lived Preferences objects and then look at the result from outside, through
 * a raw SQLite connection or the file's attributes, so an error common to the store's own writing
 * and reading would still show. The process tests gather one string per writer, empty for success,
 * and pass the list to expectNothingLost, which compares it with the rows actually present.
 */
#include "services/settings/Preferences.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/error/ErrorCodes.h"
#include "tests/services/settings/preferences/PreferencesTestSupport.h"
#include "tests/support/CaptureStderr.h"

namespace qk {
namespace {

using test::dump;
using test::expectStoreError;
using test::openRaw;

class PreferencesTest : public test::PreferencesDirTest {};

// The function under test writes to a stream, so this collects its output; a value without a name
// gives an empty string.
std::string nameOf(AuthenticationMethod method) {
    std::ostringstream out;
    authenticationMethodName(out, method);
    return out.str();
}

// --- The file ----------------------------------------------------------------------------------

TEST_F(PreferencesTest, TheFirstObjectCreatesAPrivateVersion3File) {
    ASSERT_FALSE(prefsFileExists());
    { Preferences prefs("alice"); }

    ASSERT_TRUE(prefsFileExists());
    EXPECT_EQ(test::fileMode(prefsPath()), 0600u);
    struct stat info {};
    ASSERT_EQ(::stat(prefsPath().c_str(), &info), 0);
    // Owner and group must both be root, which a file created by an unprivileged process would not
    // be.
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_gid, 0u);
    EXPECT_EQ(test::userVersionOf(prefsPath()), 3);
    // WAL mode is recorded in the database file itself, so this new connection sees the mode left
    // by the object destroyed above.
    SqliteDatabase db = openRaw(prefsPath(), SqliteDatabase::OpenReadWrite);
    EXPECT_EQ(dump(db, "PRAGMA journal_mode;"), "wal\n");
    EXPECT_EQ(dump(db, "SELECT name FROM sqlite_master WHERE type='table';"), "KeyValueTable\n");
}

TEST_F(PreferencesTest, AFileThatCannotBeOpenedFailsTheConstructionWithTheStoresClass) {
    // Both cases expect this same text; only the error code tells them apart.
    const std::string message = "PreferencesException: Unable to open the db file '" + prefsPath() + "'";
    const struct {
        const char* what;
        bool directory;
        int code;
    } cases[] = {
        {"a directory in the file's place", true, ZT_SQLITE_CANTOPEN},
        {"a file that is not a database", false, ZT_SQLITE_DATABASE_NOTADB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.directory) {
            ASSERT_EQ(::mkdir(prefsPath().c_str(), 0700), 0);
        } else {
            // The temporary stream is destroyed at the end of this statement, so all 8192 bytes
            // are in the file before the constructor reads it. They lack SQLite's header, hence
            // NOTADB.
            std::ofstream(prefsPath(), std::ios::binary) << std::string(8192, 'x');
        }
        expectStoreError<PreferencesException>([] { Preferences prefs("u"); }, c.code, message);
        // Both cases use the same path, so each must clear it; a directory needs rmdir because
        // unlink does not remove one.
        c.directory ? ::rmdir(prefsPath().c_str()) : ::unlink(prefsPath().c_str());
    }
}

TEST_F(PreferencesTest, StepFailuresAreThePreferencesClassAndMissingRowsTheBaseClass) {
    failInsertsOf("refused");
    Preferences prefs("u");

    expectStoreError<PreferencesException>([&] { prefs.setValue("refused", std::int32_t{1}); },
                                           test::kConstraintFailure,
                                           "PreferencesException: unable to execute insert statement");
    // An absent key is an error, not a default value.
    expectStoreError<KeyValueDBException>([&] { prefs.getValue<std::string>("missing"); }, ZT_ENOTFOUND,
                                          "KeyValueDBException: the key 'missing' do not exists");
    expectStoreError<KeyValueDBException>([&] { prefs.getValue<bool>(""); }, ZT_EINVAL,
                                          "KeyValueDBException: empty key string parameter");
}

// --- Owners ------------------------------------------------------------------------------------

TEST_F(PreferencesTest, OwnersDifferingInCaseShareRowsAndTheEmptyOwnerIsItsOwn) {
    // Each line builds a temporary object that is gone at the semicolon, so a value seen by the
    // next line must have come through the store.
    Preferences("Alice").setValue("k", std::string("from Alice"));
    EXPECT_EQ(Preferences("ALICE").getValue<std::string>("k"), "from Alice");
    EXPECT_EQ(Preferences("alice").exists("k"), true);

    // The empty owner is no wildcard: alice's row for the same key stays invisible to it.
    EXPECT_FALSE(Preferences("").exists("k"));
    Preferences("").setValue("k", std::string("system"));
    Preferences("bob").setValue("k", std::string("bob's"));
    EXPECT_EQ(Preferences("").getValue<std::string>("k"), "system");
    EXPECT_EQ(Preferences("alice").getValue<std::string>("k"), "from Alice");

    Preferences("alice").remove("k");
    // Only alice's row is gone, although the remove used another spelling than the write; the
    // empty owner prints as nothing between the two bars.
    EXPECT_EQ(rows(), "k||text|system\nk|bob|text|bob's\n");
}

TEST_F(PreferencesTest, RemoveForAllUsersReachesEveryOwner) {
    for (const char* owner : {"", "a", "b"}) {
        Preferences p(owner);
        p.setValue("gone", true);
        p.setValue("kept", true);
    }
    Preferences("a").RemoveForAllUsers("gone");
    // The call made through owner "a" also removed the rows of "" and "b", while the other key
    // survives for all three. A bool true is stored as integer 1.
    EXPECT_EQ(rows(), "kept||integer|1\nkept|a|integer|1\nkept|b|integer|1\n");
}

// --- Last used method and identity -------------------------------------------------------------------

TEST_F(PreferencesTest, LastUsedMethodIsKeptPerOwnerAndReadWithoutRangeCheck) {
    Preferences("alice").SetLastUsedAuthenticationMethod(AuthenticationMethod::BiometricFacial);
    Preferences("bob").SetLastUsedAuthenticationMethod(AuthenticationMethod::Smartcard);

    EXPECT_EQ(Preferences("ALICE").GetLastUsedAuthenticationMethod(), AuthenticationMethod::BiometricFacial);
    EXPECT_EQ(Preferences("bob").GetLastUsedAuthenticationMethod(), AuthenticationMethod::Smartcard);
    // The enumerator is stored as its number, so BiometricFacial becomes integer 2; renumbering
    // the enumeration would change the meaning of stored rows.
    EXPECT_EQ(row("last_used_authentication_method", "alice"), "integer|2");

    // Writes 7, which has no name in the enumeration, through the generic setter under the same
    // key. The getter hands it back as 7, so its callers must cope with unknown values.
    Preferences("carol").setValue("last_used_authentication_method", std::int32_t{7});
    EXPECT_EQ(static_cast<std::int32_t>(Preferences("carol").GetLastUsedAuthenticationMethod()), 7);
    expectStoreError<KeyValueDBException>([] { Preferences("dave").GetLastUsedAuthenticationMethod(); },
                                          ZT_ENOTFOUND,
                                          "KeyValueDBException: the key 'last_used_authentication_method' do not exists");
}

TEST_F(PreferencesTest, LastUsedMethodRefusesTheEmptyOwnerBeforeTouchingTheFile) {
    // Gives the store a row, so that the comparison at the end is not between two empty listings.
    Preferences("u").setValue("other", true);
    const std::string before = rows();
    // Constructing with the empty owner is allowed; the refusal comes from the two methods.
    Preferences system("");
    const struct {
        const char* operation;
        std::function<void()> call;
    } cases[] = {
        {"SetLastUsedAuthenticationMethod",
         [&] { system.SetLastUsedAuthenticationMethod(AuthenticationMethod::Password); }},
        {"GetLastUsedAuthenticationMethod", [&] { system.GetLastUsedAuthenticationMethod(); }},
    };
    for (const auto& c : cases) {
        expectStoreError<InvalidArgument>(
            c.call, 1024,
            std::string("Preferences::") + c.operation + ": Invalid or incorrect argument \"owner\" used");
    }
    EXPECT_EQ(rows(), before);
}

// Unlike the last used method, the SID is accepted for the empty owner too, and kept apart from
// the SIDs of named owners.
TEST_F(PreferencesTest, LastUsedSidIsATextOfAnyOwner) {
    Preferences("").setLastUsedAuthenticatedUserSid("S-1-5-21-1");
    Preferences("Alice").setLastUsedAuthenticatedUserSid("S-1-5-21-2");
    EXPECT_EQ(Preferences("").getLastUsedAuthenticatedUserSid(), "S-1-5-21-1");
    EXPECT_EQ(Preferences("alice").getLastUsedAuthenticatedUserSid(), "S-1-5-21-2");
    EXPECT_EQ(row("last_used_authenticated_user_sid", ""), "text|S-1-5-21-1");
}

TEST(AuthenticationMethodName, WritesTheFourNamesAndNothingElse) {
    const struct {
        std::int32_t value;
        const char* name;
    } cases[] = {{0, "Password"}, {1, "Smartcard"},  {2, "Biometric Facial"},
                 {3, "Biometric Fingerprint"}, {7, ""}, {-1, ""}};
    // The values 7 and -1 stand for numbers outside the enumeration: they must write nothing, not
    // a placeholder.
    for (const auto& c : cases) {
        EXPECT_EQ(nameOf(static_cast<AuthenticationMethod>(c.value)), c.name) << c.value;
    }
}

// --- Existence and migration ---------------------------------------------------------------------

TEST_F(PreferencesTest, PreferencesDBExistsFollowsTheFile) {
    EXPECT_FALSE(preferencesDBExists());
    EXPECT_FALSE(prefsFileExists());  // asking creates nothing
    { Preferences prefs(""); }
    EXPECT_TRUE(preferencesDBExists());
}

TEST_F(PreferencesTest, PreferencesDBExistsAnswersFalseWhenThePathCannotBeBuilt) {
    // A plain file where the application-data directory belongs.
    std::filesystem::remove_all(dir_.file(applicationFolderName));
    std::ofstream(dir_.file(applicationFolderName)) << "not a directory";

    test::CaptureStderr capture;
    // The failure has to come back as false plus a log line; an exception here would fail the
    // test.
    const bool exists = preferencesDBExists();
    const std::string log = capture.release();
    EXPECT_FALSE(exists);
    EXPECT_NE(log.find("Could not verify if .ztpref exists."), std::string::npos) << log;
}

TEST_F(PreferencesTest, MigrationUpgradesOldFilesAndDropsTheLoginAttemptRows) {
    for (int version : {1, 2}) {
        SCOPED_TRACE(version);
        // The side files must go with the main file, or the second round's store could meet the
        // first round's "-wal". In the first round there may be nothing to unlink, so the results
        // are ignored.
        for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((prefsPath() + suffix).c_str());
        test::makeOldStore(prefsPath(), version,
                           {{"login_attempts", "alice", "3"},
                            {"login_attempts", "bob", "1"},
                            {"stop_login_attempts", "alice", "1"},
                            {"stop_login_attempts", "", "0"},
                            {"dont_ask_again_suggest_first_login", "alice", "1"},
                            {"grace_period_final_time_stamp", "", "29000000"}});

        migratePreferencesOnPersistentStorage();

        EXPECT_EQ(test::userVersionOf(prefsPath()), 3);
        SqliteDatabase db = openRaw(prefsPath(), SqliteDatabase::OpenReadWrite);
        EXPECT_EQ(dump(db, "PRAGMA journal_mode;"), "wal\n");
        EXPECT_EQ(dump(db, "SELECT name FROM sqlite_master WHERE type='table';"), "KeyValueTable\n");
        // Four of the six rows are dropped, whichever owner they had. The other two keep their
        // owner and their text type: "29000000" is not turned into an integer.
        EXPECT_EQ(rows(),
                  "dont_ask_again_suggest_first_login|alice|text|1\n"
                  "grace_period_final_time_stamp||text|29000000\n");
    }
}

TEST_F(PreferencesTest, MigrationWithoutAFileCreatesNothing) {
    migratePreferencesOnPersistentStorage();
    EXPECT_FALSE(prefsFileExists());
    EXPECT_FALSE(preferencesDBExists());
}

// --- Several processes -------------------------------------------------------------------------------

// Every owner's rows must be a whole prefix of what it wrote: a process that stopped at a busy
// store may have written fewer, but nothing it reported written may be missing.
void expectNothingLost(const std::vector<std::string>& results, int rowsPerOwner) {
    int succeeded = 0;
    for (std::size_t i = 0; i < results.size(); ++i) {
        const std::string owner = "user" + std::to_string(i);
        const std::string& result = results[i];
        // A busy store is the one failure a writer may report; other text fails the test.
        EXPECT_TRUE(result.empty() || test::isBusyBudgetError(result)) << owner << ": " << result;
        succeeded += result.empty() ? 1 : 0;

        Preferences prefs(owner);
        int present = 0;
        // Counts the unbroken run of rows from k0, each of which must hold its own index. With k0
        // to k4 present out of 15, present ends at 5.
        while (present < rowsPerOwner && prefs.exists("k" + std::to_string(present))) {
            EXPECT_EQ(prefs.getValue<std::int64_t>("k" + std::to_string(present)), present);
            ++present;
        }
        // Continues after the first missing row: in that example k5 to k14 must all be absent,
        // since a later row would mean that an earlier write was lost.
        for (int n = present; n < rowsPerOwner; ++n) {
            EXPECT_FALSE(prefs.exists("k" + std::to_string(n))) << owner << " has a gap before row " << n;
        }
        if (result.empty()) {
            EXPECT_EQ(present, rowsPerOwner) << owner;
        }
    }
    // The busy budget may refuse some writers, but contention this small must not stop all.
    EXPECT_GT(succeeded, 0);
}

TEST_F(PreferencesTest, EightProcessesRacingOnAMissingFileEndWithOneVersion3Table) {
    ASSERT_FALSE(prefsFileExists());
    // No store exists yet, so the constructors themselves compete to create the file and its
    // table.
    const auto results = test::runTogether(8, [](int i) {
        Preferences prefs("user" + std::to_string(i));
        prefs.setValue("k0", std::int64_t{0});
        return std::string();
    });
    // expectNothingLost derives each owner's name from the index in this list, so a short list
    // would leave owners unchecked.
    ASSERT_EQ(results.size(), 8u);

    EXPECT_EQ(test::userVersionOf(prefsPath()), 3);
    EXPECT_EQ(test::fileMode(prefsPath()), 0600u);
    {
        // The inner block closes this raw connection before the rows are checked through
        // Preferences.
        SqliteDatabase db = openRaw(prefsPath(), SqliteDatabase::OpenReadWrite);
        EXPECT_EQ(dump(db, "SELECT name FROM sqlite_master WHERE type='table';"), "KeyValueTable\n");
    }
    expectNothingLost(results, 1);
}

TEST_F(PreferencesTest, ProcessesWritingDifferentUsersAtOnceLoseNothing) {
    { Preferences create(""); }
    constexpr int kRows = 15;
    // The store was created beforehand, so this race is about writes alone: 6 owners with 15 rows
    // each, 90 inserts when none is refused.
    const auto results = test::runTogether(6, [](int i) {
        for (int n = 0; n < kRows; ++n) {
            Preferences prefs("user" + std::to_string(i));  // one object per operation, as callers do
            prefs.setValue("k" + std::to_string(n), std::int64_t{n});
        }
        return std::string();
    });
    ASSERT_EQ(results.size(), 6u);
    expectNothingLost(results, kRows);
}

}  // namespace
}  // namespace qk
