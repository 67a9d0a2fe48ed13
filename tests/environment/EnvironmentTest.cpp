/*
 * Exercises the process-wide Environment in two ways: installed by hand through the test helpers,
 * and built for real from a configuration store on disk. The first group installs, inspects and
 * resets within the test process. The second writes stores and system files into temporary
 * directories, forks a child that calls Environment::instance(), and then judges the child's
 * result, its log lines and the files it leaves behind. The stores and the log are the only way
 * back from a child, so the order is write, fork, inspect.
 */
#include "records/Environment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/error/ComponentExceptions.h"
#include "core/error/ErrorCodes.h"
#include "core/error/LoginCodes.h"
#include "core/error/Exception.h"
#include "core/log/Log.h"
#include "core/log/TraceScope.h"
#include "core/messages/MessageCatalog.h"
#include "core/system/SystemInfo.h"
#include "core/util/StringUtils.h"
#include "network/idp/RequestSigning.h"
#include "records/Capability.h"
#include "records/ComputerDomain.h"
#include "records/SystemFiles.h"
#include "services/settings/ConfigurationDB.h"
#include "services/settings/GracePeriod.h"
#include "services/settings/MemoryPrefs.h"
#include "services/settings/Preferences.h"
#include "storage/DataStore.h"
#include "storage/tables/OATHTable.h"
#include "tests/records/domain/DomainFixture.h"
#include "tests/services/settings/kvstore/StoreTestSupport.h"
#include "tests/support/ForkedChild.h"
#include "tests/support/TempDir.h"

namespace qk {
namespace {

using test::levelAndText;

// Only the grace period varies. Other settings, such as store_seeds and access_level, keep their
// defaults, and tests that depend on them set them on the returned copy. The default store_seeds
// has to mean that seeds are kept, since SeedsAreKeptWhenToBeStored relies on it.
Configuration configuration(int gracePeriod = 0) {
    Configuration c;
    c.conf_version = 11;
    c.lang_locale = "en_US";
    c.apis = {Api{"app", "00ff", "https://idp.example.test/realm"}};
    c.grace_period = gracePeriod;
    c.user_bypass = {"alice"};
    return c;
}

// --- The test Environment ------------------------------------------------------------------

class InstalledEnvironmentTest : public testing::Test {
protected:
    // Runs after a failed ASSERT as well, so an installed environment does not leak into the next
    // test of the same process.
    void TearDown() override { test::resetEnvironment(); }
};

TEST_F(InstalledEnvironmentTest, InstalledEnvironmentHoldsWhatTheTestGave) {
    const Configuration given = configuration(5);
    Environment* env = test::installEnvironment(given);
    ASSERT_NE(env, nullptr);
    EXPECT_EQ(Environment::instance(), env);

    EXPECT_EQ(env->configuration, given);
    // 3 is the join type the helper installs when the caller names none; the next test passes 1
    // instead.
    EXPECT_EQ(env->domainJoinType, 3);
    EXPECT_FALSE(env->gracePeriodLogin);
    EXPECT_FALSE(env->gracePeriodCancelled);
    EXPECT_FALSE(env->redirectAllowed);
    EXPECT_EQ(env->authenticator, nullptr);
    ASSERT_NE(env->memoryPrefs, nullptr);
    // Without preferences from the caller the helper supplies an empty set, whereas the
    // authenticator stays null.
    EXPECT_TRUE(env->memoryPrefs->values().empty());
    // Compared by address: the environment has to point at the shared catalog for the locale, not
    // at a copy.
    EXPECT_EQ(env->messageCatalog, getMessageCatalog(given.lang_locale));
}

TEST_F(InstalledEnvironmentTest, InstalledEnvironmentKeepsTheSharedPartsAndLetsGoOnReset) {
    // Stand-ins: the pointers are only carried, never used.
    auto holder = std::make_shared<int>(7);
    // The aliasing constructor shares the control block of the int, so no Authenticator is ever
    // constructed or destroyed, and holder.use_count() counts every copy of the pointer.
    const std::shared_ptr<Authenticator> authenticator(holder, reinterpret_cast<Authenticator*>(holder.get()));
    const std::shared_ptr<MemoryPrefs> prefs(holder, reinterpret_cast<MemoryPrefs*>(holder.get()));

    Environment* env = test::installEnvironment(configuration(), 1, authenticator, prefs);
    EXPECT_EQ(env->domainJoinType, 1);
    EXPECT_EQ(env->authenticator, authenticator);
    EXPECT_EQ(env->memoryPrefs, prefs);
    EXPECT_EQ(holder.use_count(), 5);  // holder, two stand-ins, two fields

    // Drops the copies in the two fields, so the count falls from 5 to 3: holder, authenticator
    // and prefs. env is not read past this point.
    test::resetEnvironment();
    EXPECT_EQ(holder.use_count(), 3);
}

// The client is shared with the caller, so an environment replaced meanwhile does not pull it
// away; without one the login attempt ends, not the process.
TEST_F(InstalledEnvironmentTest, TheIdentityProviderClientIsSharedOrItsAbsenceEndsTheAttempt) {
    auto holder = std::make_shared<int>(7);
    const std::shared_ptr<Authenticator> given(holder, reinterpret_cast<Authenticator*>(holder.get()));
    test::installEnvironment(configuration(), 3, given);
    // Taken before the reset, so the returned pointer has to keep the object alive without help
    // from the environment.
    const std::shared_ptr<Authenticator> client = identityProvider();
    EXPECT_EQ(client, given);
    test::resetEnvironment();
    EXPECT_EQ(holder.use_count(), 3);  // holder, `given`, `client`

    // No authenticator is passed this time, so the field is null and the call has to throw.
    test::installEnvironment(configuration());
    try {
        (void)identityProvider();
        ADD_FAILURE() << "no exception";
    } catch (const AbortLoginException& e) {
        EXPECT_EQ(e.code(), ZT_VALIDATION_INTERNAL_ERROR);
        EXPECT_NE(std::string(e.what()).find("No identity-provider client."), std::string::npos) << e.what();
    }
}

// Zero and negative values both count as not configured, and 1 is the smallest value that does.
// Each row installs over the previous environment with no reset in between.
TEST_F(InstalledEnvironmentTest, GracePeriodConfiguredOnlyAboveZero) {
    const struct {
        int days;
        bool configured;
    } cases[] = {{0, false}, {-1, false}, {1, true}, {30, true}};
    for (const auto& c : cases) {
        test::installEnvironment(configuration(c.days));
        EXPECT_EQ(isGracePeriodConfigured(), c.configured) << "grace_period " << c.days;
    }
}

// The flags are written by the PAM thread and the login-flow workers at once (TSan checks it).
TEST_F(InstalledEnvironmentTest, FlagsAreWrittenAndReadOnSeveralThreads) {
    Environment* env = test::installEnvironment(configuration());
    // The total depends on scheduling, so nothing asserts on it; it gives the reads below an
    // effect.
    std::atomic<int> seenTrue{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([env, i] {
            for (int n = 0; n < 2000; ++n) {
                // The writers disagree at the same n: at n = 0, writers 0 and 2 store true while 1
                // and 3 store false.
                env->gracePeriodLogin = (n + i) % 2 == 0;
                // Reads the flag back from shared memory, so another writer may have changed it in
                // between. The two flags are not kept as a consistent pair.
                env->gracePeriodCancelled = !env->gracePeriodLogin;
                env->redirectAllowed = false;
            }
        });
        threads.emplace_back([env, &seenTrue] {
            for (int n = 0; n < 2000; ++n) {
                if (env->gracePeriodLogin || env->gracePeriodCancelled || env->redirectAllowed) ++seenTrue;
            }
        });
    }
    // The readers refer to seenTrue on this stack and all threads use env, so they have to end
    // before the test returns and TearDown resets the environment.
    for (auto& t : threads) t.join();
    // The one flag with a fixed outcome, since each writer stores false. The other two end up as
    // scheduling leaves them.
    EXPECT_FALSE(env->redirectAllowed);
}

// --- The environment built from the configuration store -------------------------------------

constexpr std::int64_t kNowMinute = 28'000'000;
// Answers nanoseconds: 28,000,000 minutes plus 5 seconds. The odd seconds show that the stored end
// is cut to whole minutes, and the product of 1.68e18 still fits a signed 64-bit value.
std::int64_t fixedClock() { return kNowMinute * 60'000'000'000LL + 5'000'000'000LL; }

// Every case runs in the working-directory mode inside a fresh temporary directory, with the
// fixed system files below a private root of its own (no sssd file: not joined). The real
// construction happens once per process, so every scenario that builds it runs in a child.
class BuiltEnvironmentTest : public test::StoreDirTest {
protected:
    // The root and the clock hook have to be in place before a child is forked, because the child
    // inherits them. The sssd file written here makes Active Directory the starting point of each
    // case, until a test unlinks it. TearDown undoes the steps in reverse, base fixture last.
    void SetUp() override {
        test::StoreDirTest::SetUp();
        test::setSystemFileRoot(systemRoot_.path());
        test_hooks::setGracePeriodClock(&fixedClock);
        // A host joined to a directory domain: its domain is read without an ERROR line.
        writeSystemFile(sysfile::kSssdConf, "[domain/corp]\nad_domain = corp.example.com\n");
    }
    void TearDown() override {
        test_hooks::setGracePeriodClock(nullptr);
        test::resetSystemFilePaths();
        test::StoreDirTest::TearDown();
    }

    // The store object is gone when this returns, so no open connection is carried into a child;
    // SQLite connections must not be used across a fork. OpenOrCreate also lets a test rewrite the
    // configuration between children.
    static void writeConfiguration(const Configuration& c) {
        ConfigurationDB store(ConfigurationDB::OpenOrCreate);
        store.save(c);
    }
    // Each id gets its own row with otherwise equal settings. The tests later ask only whether a
    // row exists, not what it holds.
    static void addOATHRows(const std::vector<std::string>& ids) {
        DataStore store;
        for (const std::string& id : ids) {
            OATHTable(store.db, id).SetOATHSettings(OATHSettings("GEZDGNBVGY3TQOJQ", 30, 1, 6, id, "totp"));
        }
    }
    // Opens a store of its own on each call, so the parent sees what a child has committed.
    static bool hasOATHRow(const std::string& id) {
        DataStore store;
        return OATHTable(store.db, id).HasOATHSettings();
    }
    // Tells three states apart: "no store" when the file is absent, an empty string when there is
    // no such row, and otherwise the stored text. It reads by raw SQL, so the result does not
    // depend on Preferences.
    static std::string storedGracePeriodEnd() {
        if (!preferencesDBExists()) return "no store";
        SqliteDatabase db = test::openRaw(storePath(preferencesDBFileName), SqliteDatabase::OpenReadWrite);
        std::string text = test::dump(db, std::string("SELECT val FROM KeyValueTable WHERE key='") +
                                              grace_period::gracePeriodEndKey + "';");
        // The exact comparisons in the tests need the value without its line end. An absent row
        // gives empty text, on which back() would be undefined, hence the check first.
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    // The two parts are joined as they stand, so fixedPath has to begin with a slash.
    std::string systemFile(const std::string& fixedPath) const { return systemRoot_.path() + fixedPath; }
    void writeSystemFile(const std::string& fixedPath, const std::string& content) {
        const std::string path = systemFile(fixedPath);
        // Makes each parent directory in turn, starting behind the leading slash: for /tmp/r/etc/x
        // it tries /tmp, /tmp/r and /tmp/r/etc. A mkdir for a directory that exists fails and is
        // ignored; a missing parent shows up as a stream that did not open.
        for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
            ::mkdir(path.substr(0, slash).c_str(), 0700);
        }
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
        ASSERT_TRUE(out.good()) << path;
    }

    // Runs `body` in a child at `level` and answers its log as "LEVEL text" lines.
    static std::vector<std::string> inChild(const std::function<void()>& body, log::Level level = log::DEBUG) {
        // The body works on the child's copy of memory, so changes it makes to captured variables
        // do not come back; results have to travel through the log or the files. The level is set
        // inside the child and leaves the parent's level alone.
        const test::ChildResult child = test::runInChild([&] {
            log::setLevel(level);
            body();
        });
        // Not fatal, so the lines are still returned and the caller's own checks add to the
        // report.
        EXPECT_TRUE(child.ok()) << child.describe();
        return levelAndText(child.err);
    }

    // Compares whole lines, so the expected text has to include the level word in front.
    static bool has(const std::vector<std::string>& lines, const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    static int countOf(const std::vector<std::string>& lines, const std::string& line) {
        return static_cast<int>(std::count(lines.begin(), lines.end(), line));
    }
    static std::vector<std::string> errors(const std::vector<std::string>& lines) {
        std::vector<std::string> result;
        for (const std::string& line : lines) {
            // Searching backwards from position 0 can match only at the start, so a line that
            // merely mentions ERROR later on is not taken.
            if (line.rfind("ERROR ", 0) == 0) result.push_back(line);
        }
        return result;
    }

    // Whole lines in the form inChild answers. Tests compare the result of errors() with a list of
    // just one of these, so an additional ERROR line fails them too.
    static constexpr const char* kGraceError = "ERROR There was a problem trying to initialize grace period.";
    static constexpr const char* kOathError = "ERROR There was a problem trying to delete existing oath settings.";
    static constexpr const char* kJoined = "DEBUG Initialized environment on domain type: Active Directory";

private:
    // Each test gets its own fixture object and so its own root. It goes away after TearDown has
    // put the system paths back.
    test::TempDir systemRoot_;
};

TEST_F(BuiltEnvironmentTest, BuildsFromTheStoredConfigurationOnce) {
    Configuration stored = configuration(0);
    // Differs from the locale the child asks for first, so the pointer check below shows that the
    // earlier catalog wins over the configured language.
    stored.lang_locale = "fr";
    writeConfiguration(stored);
    const auto lines = inChild([&] {
        // A catalog built before the environment (by the fatal-error notice) stays in use.
        const MessageCatalog* earlier = getMessageCatalog("en_US");
        Environment* env = Environment::instance();
        EXPECT_EQ(Environment::instance(), env);
        EXPECT_EQ(env->configuration, stored);
        EXPECT_EQ(env->messageCatalog, earlier);
        ASSERT_NE(env->authenticator, nullptr);
        ASSERT_NE(env->memoryPrefs, nullptr);
        EXPECT_TRUE(env->memoryPrefs->values().empty());
        EXPECT_FALSE(env->gracePeriodLogin);
        EXPECT_FALSE(env->gracePeriodCancelled);
        EXPECT_FALSE(env->redirectAllowed);
        EXPECT_EQ(env->domainJoinType, ActiveDirectory);
        EXPECT_FALSE(isGracePeriodConfigured());
    });
    // Two calls to instance() but one closing line: the second call was answered without building
    // again.
    EXPECT_EQ(countOf(lines, kJoined), 1);
}

TEST_F(BuiltEnvironmentTest, ConstructionStepsComeInOrder) {
    // The grace period has to be above zero here, or no period would be started and the
    // startGracePeriod marker would be absent.
    Configuration stored = configuration(3);
    stored.store_seeds = false;
    writeConfiguration(stored);
    const auto lines = inChild([] { Environment::instance(); }, log::TRACE);
    // The entry lines of the steps' trace scopes, and the closing DEBUG line.
    const std::vector<std::string> markers = {
        "> getConfigurationFromPersistentStorage(", "> createAuthenticator(", "> Environment::initialize(",
        "> needToStartGracePeriod(", "> startGracePeriod(", "Initialized environment on domain type: "};
    // Collected in log order and with repeats, so the one comparison with markers proves that each
    // step ran, ran once, and ran in this order.
    std::vector<std::string> steps;
    for (const std::string& line : lines) {
        for (const std::string& marker : markers) {
            if (line.find(marker) != std::string::npos) steps.push_back(marker);
        }
    }
    EXPECT_EQ(steps, markers);
    EXPECT_TRUE(errors(lines).empty());
}

TEST_F(BuiltEnvironmentTest, MissingStoreThrowsKeepsNothingAndALaterCallBuilds) {
    // Failure and later success share one child, because the point is what a failed build leaves
    // behind in the same process.
    inChild([this] {
        EXPECT_THROW(Environment::instance(), ConfigurationDBException);
        EXPECT_THROW(isGracePeriodConfigured(), ConfigurationDBException);
        // A failed open must not create either store as a side effect.
        EXPECT_FALSE(fileExists(storePath(configurationDBFileName)));
        EXPECT_FALSE(preferencesDBExists());
        writeConfiguration(configuration(2));
        Environment* env = Environment::instance();
        EXPECT_EQ(env->configuration.grace_period, 2);
        EXPECT_EQ(Environment::instance(), env);
    });
}

TEST_F(BuiltEnvironmentTest, GracePeriodStartsOnlyWhenDueAndAllowed) {
    // A period starts when the days are above zero and the level is not kGlobalOff. The rows
    // {kGlobalOff, 5} and {0, 0} each break just one of the two conditions.
    const struct {
        std::int32_t accessLevel;
        std::int32_t days;
        bool started;
    } cases[] = {
        {0, 5, true}, {kLocalOnly, 5, true}, {kRemoteOnly, 1, true}, {kGlobalOff, 5, false},
        {kGlobalOff, 0, false}, {0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "access_level " << c.accessLevel << " grace_period " << c.days);
        Configuration stored = configuration(c.days);
        stored.access_level = c.accessLevel;
        writeConfiguration(stored);
        // The rows share one directory, and an end left by the previous row would be kept and hide
        // what this row does. The two suffixes are SQLite's side files, which belong to the
        // database and go with it. Unlinking an absent file fails and is ignored.
        for (const char* suffix : {"", "-wal", "-shm"}) {
            ::unlink((storePath(preferencesDBFileName) + suffix).c_str());
        }
        const auto lines = inChild([] { Environment::instance(); });
        EXPECT_TRUE(errors(lines).empty());
        if (c.started) {
            // A day has 1440 minutes, so 5 days give 28,000,000 + 7,200 = 28,007,200.
            EXPECT_EQ(storedGracePeriodEnd(), std::to_string(kNowMinute + c.days * 1440LL));
        } else {
            // Whether the store gets created on the way is left open; what counts is that no end
            // is stored.
            EXPECT_TRUE(storedGracePeriodEnd() == "no store" || storedGracePeriodEnd().empty())
                << storedGracePeriodEnd();
        }
    }
}

TEST_F(BuiltEnvironmentTest, AnExistingGracePeriodRowIsLeftAlone) {
    writeConfiguration(configuration(5));
    // A start would write 28,007,200 here, so an overwrite could not be mistaken for the old
    // value.
    Preferences("").setValue(grace_period::gracePeriodEndKey, std::string("-1"));
    inChild([] { Environment::instance(); });
    EXPECT_EQ(storedGracePeriodEnd(), "-1");
}

TEST_F(BuiltEnvironmentTest, AGracePeriodStartThatFailsLeavesOnlyTheErrorLine) {
    writeConfiguration(configuration(5));
    { Preferences create(""); }
    const auto lines = inChild([] {
        // Another writer holds the store past the busy handler's budget.
        SqliteDatabase holder = test::openRaw(storePath(preferencesDBFileName), SqliteDatabase::OpenReadWrite);
        // BEGIN IMMEDIATE takes SQLite's write lock at once: others can still read the store, but
        // cannot write until the ROLLBACK.
        test::execRaw(holder, "BEGIN IMMEDIATE;");
        Environment* env = Environment::instance();
        EXPECT_EQ(env->configuration.grace_period, 5);
        test::execRaw(holder, "ROLLBACK;");
    });
    EXPECT_EQ(errors(lines), std::vector<std::string>{kGraceError});
    EXPECT_TRUE(has(lines, kJoined));
    // Empty rather than "no store": the file was created before the fork, and the failed start
    // added no row.
    EXPECT_EQ(storedGracePeriodEnd(), "");
}

TEST_F(BuiltEnvironmentTest, APreferencesStoreThatCannotBeOpenedStartsNone) {
    writeConfiguration(configuration(5));
    ASSERT_EQ(::mkdir(storePath(preferencesDBFileName).c_str(), 0700), 0);  // a directory, not a store
    const auto lines = inChild([] { EXPECT_EQ(Environment::instance()->configuration.grace_period, 5); });
    // In contrast to the locked store, this case ends without the grace-period error line.
    EXPECT_TRUE(errors(lines).empty());
    EXPECT_TRUE(has(lines, kJoined));
}

TEST_F(BuiltEnvironmentTest, SeedsAreWipedOncePerProcessWhenNotToBeStored) {
    Configuration stored = configuration();
    stored.store_seeds = false;
    writeConfiguration(stored);
    addOATHRows({"c1", "c2"});
    const auto lines = inChild([] {
        Environment::instance();
        EXPECT_FALSE(hasOATHRow("c1"));
        EXPECT_FALSE(hasOATHRow("c2"));
        addOATHRows({"c3"});
        Environment::instance();  // no second construction, no second wipe
        EXPECT_TRUE(hasOATHRow("c3"));
    });
    EXPECT_TRUE(errors(lines).empty());
    // Asked again from the parent, so the row has also survived the end of the child.
    EXPECT_TRUE(hasOATHRow("c3"));
}

// Counterpart of the wipe test: with the default store_seeds the same build leaves the rows, so
// the flag decides and not the construction as such.
TEST_F(BuiltEnvironmentTest, SeedsAreKeptWhenToBeStored) {
    writeConfiguration(configuration());
    addOATHRows({"c1"});
    inChild([] { Environment::instance(); });
    EXPECT_TRUE(hasOATHRow("c1"));
}

TEST_F(BuiltEnvironmentTest, ADatastoreThatCannotBeOpenedLeavesOnlyTheErrorLine) {
    Configuration stored = configuration();
    stored.store_seeds = false;
    writeConfiguration(stored);
    // A directory in place of the store makes the open fail even for root, which removing
    // permissions would not.
    ASSERT_EQ(::mkdir(storePath(dataStoreFileName).c_str(), 0700), 0);
    const auto lines = inChild([&] { EXPECT_EQ(Environment::instance()->configuration, stored); });
    EXPECT_EQ(errors(lines), std::vector<std::string>{kOathError});
    EXPECT_TRUE(has(lines, kJoined));
}

// Each inChild call forks anew, so every join type gets a first construction although they share
// one test.
TEST_F(BuiltEnvironmentTest, TheDebugLineNamesTheJoinType) {
    writeConfiguration(configuration());
    EXPECT_TRUE(has(inChild([] { EXPECT_EQ(Environment::instance()->domainJoinType, ActiveDirectory); }), kJoined));

    // The file stays absent for the rows below, where the override alone decides the type.
    ASSERT_EQ(::unlink(systemFile(sysfile::kSssdConf).c_str()), 0);
    EXPECT_TRUE(has(inChild([] { EXPECT_EQ(Environment::instance()->domainJoinType, NotJoined); }),
                    "DEBUG Initialized environment on domain type: Not Joined"));

    for (const auto& [type, name] : {std::pair{Azure, "Azure"}, std::pair{Hybrid, "Hybrid"}}) {
        // The init-capture is needed because C++17 does not let a lambda capture a structured
        // binding by name. The override is set in the child and ends with it.
        const auto lines = inChild([type = type] {
            test::setDomainJoinTypeOverride(type);
            EXPECT_EQ(Environment::instance()->domainJoinType, type);
        });
        EXPECT_TRUE(has(lines, std::string("DEBUG Initialized environment on domain type: ") + name)) << name;
    }
}

TEST_F(BuiltEnvironmentTest, AnInstalledEnvironmentIsAnsweredFirst) {
    writeConfiguration(configuration(4));
    inChild([] {
        // Installed before anything was built. The values 9 here and 4 in the store tell the two
        // environments apart.
        Environment* installed = test::installEnvironment(configuration(9));
        EXPECT_EQ(Environment::instance(), installed);
        test::resetEnvironment();
        EXPECT_EQ(Environment::instance()->configuration.grace_period, 4);
    });
}

TEST_F(BuiltEnvironmentTest, ThreadsReleasedTogetherGetOneEnvironment) {
    writeConfiguration(configuration());
    const auto lines = inChild([] {
        // A starting gate: without it the first thread could finish the build before the last one
        // exists, and the calls would not overlap.
        std::atomic<bool> go{false};
        std::vector<Environment*> seen(8, nullptr);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            // The index is captured by value because the loop goes on changing it. Each thread
            // writes only its own slot of seen, so no lock is needed before the joins.
            threads.emplace_back([&, i] {
                while (!go) std::this_thread::yield();
                seen[i] = Environment::instance();
            });
        }
        go = true;
        for (auto& t : threads) t.join();
        for (Environment* e : seen) {
            // Equality alone would also hold if every thread had been given null.
            EXPECT_NE(e, nullptr);
            EXPECT_EQ(e, seen[0]);
        }
    }, log::TRACE);
    EXPECT_EQ(countOf(lines, kJoined), 1);
    int scopes = 0;
    // Counts builds that began, while kJoined counts builds that finished. Both have to be 1, so
    // no thread built a second environment and threw it away. Each comparison adds 0 or 1.
    for (const std::string& line : lines) scopes += line.find("> createAuthenticator(") != std::string::npos;
    EXPECT_EQ(scopes, 1);
}

TEST_F(BuiltEnvironmentTest, ThreadsReleasedTogetherWithoutAStoreEachGetTheException) {
    inChild([] {
        std::atomic<bool> go{false};
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([&] {
                while (!go) std::this_thread::yield();
                try {
                    Environment::instance();
                    ADD_FAILURE() << "an environment without a store";
                } catch (const Exception& e) {
                    // Another error code is not counted and leaves the total below 8.
                    if (e.code() == ZT_SQLITE_CANTOPEN) ++failures;
                }
            });
        }
        go = true;
        for (auto& t : threads) t.join();
        // All eight threads have to fail and return: one failed attempt neither blocks the waiting
        // threads nor counts as a finished build.
        EXPECT_EQ(failures, 8);
    });
}

// A detached worker may still read the environment, and what it reaches from there, while the
// process exits: none of it is destroyed under it. The child ends through exit(), so the static
// destructors do run (under ASan a read of a destroyed object is reported).
TEST_F(BuiltEnvironmentTest, ADetachedThreadReadsWhileTheProcessExits) {
    writeConfiguration(configuration());
    // Whether the thread reads during the exit is a matter of timing, so three fresh children each
    // try it.
    for (int round = 0; round < 3; ++round) {
        const test::ChildResult child = test::runInChild([] {
            Environment* env = Environment::instance();
            const std::string id = requestId();
            std::atomic<bool> started{false};
            // env and id are captured by value. started lives on the main thread's stack, but
            // std::exit does not unwind that frame, and the worker does not touch the flag after
            // setting it.
            std::thread([env, id, &started] {
                Capability push;
                push.type = "push";
                started = true;
                for (;;) {
                    env->gracePeriodLogin = env->configuration.user_bypass.size() == 1 && !env->redirectAllowed;
                    // abort ends the child by a signal, so the parent sees a failure even if the
                    // main thread was leaving with 0.
                    if (env->authenticator == nullptr || env->messageCatalog == nullptr) std::abort();
                    // Results are compared and not just requested, which also catches destroyed
                    // data that can still be read without a sanitizer report.
                    if (formatCatalogMessage(env->messageCatalog, 59).empty()) std::abort();
                    if (requestId() != id) std::abort();
                    if (capabilityTypeName(push) != "PUSHNOTIFICATION") std::abort();
                    if (traceScopeName("`anonymous-namespace'::f") != "{anon}::f") std::abort();
                    if (regexEscape("a.b") != "a\\.b") std::abort();
                    (void)getProductName();
                }
            }).detach();
            while (!started) std::this_thread::yield();
            // exit does not return to runInChild, so failed assertions have to become the exit
            // code here.
            std::exit(::testing::Test::HasFailure() ? 1 : 0);
        });
        EXPECT_TRUE(child.ok()) << child.describe();
    }
}

}  // namespace
}  // namespace qk
