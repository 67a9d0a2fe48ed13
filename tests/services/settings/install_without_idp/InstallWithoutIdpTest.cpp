#include "services/settings/InstallWithoutIdp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/log/Log.h"
#include "network/idp/Authenticator.h"
#include "services/settings/Preferences.h"
#include "tests/records/domain/DomainFixture.h"
#include "tests/services/settings/preferences/PreferencesTestSupport.h"
#include "tests/support/CaptureStderr.h"
#include "tests/support/ForkedChild.h"
#include "tests/support/MockIdp.h"

namespace qk {
namespace {

using test::levelAndText;

// The flag's cache is process-wide and never forgets a successful read, so every scenario that
// reads it runs in a child of its own. The Environment's client is the real one over the mock
// identity provider: probes answered 200 are online, 401 offline.
class InstallWithoutIdpTest : public test::PreferencesDirTest {
protected:
    void installClient(const Configuration& configuration) {
        Configuration c = configuration;
        c.conf_version = 11;
        c.lang_locale = "en_US";
        test::installEnvironment(c, 3, createAuthenticator(c));
    }
    void installOnline(bool online) {
        idp_.setProbeStatus(online ? 200 : 401);
        installClient(test::mockConfiguration({idp_.api()}));
    }
    int probes() const {
        const auto seen = idp_.requests();
        return static_cast<int>(std::count_if(seen.begin(), seen.end(),
                                              [](const nlohmann::json& r) { return r["method"] == "HEAD"; }));
    }

    static void writeFlag() { Preferences("").setValue(installedWithoutIdpKey, std::int32_t{1}); }
    static std::string flagRow() { return row(installedWithoutIdpKey, ""); }

    // Runs `body` in a child at INFO and answers the flag's own log lines as "LEVEL text" (the
    // client's lines left out).
    static std::vector<std::string> inChild(const std::function<void()>& body) {
        const test::ChildResult child = test::runInChild([&] {
            log::setLevel(log::INFO);
            body();
        });
        EXPECT_TRUE(child.ok()) << child.describe();
        std::vector<std::string> own;
        for (const std::string& line : levelAndText(child.err)) {
            if (line.find("idp connection") != std::string::npos ||
                line.find("instalation_without_idp") != std::string::npos) {
                own.push_back(line);
            }
        }
        return own;
    }

    test::MockIdp idp_;
};

TEST_F(InstallWithoutIdpTest, ThePresenceOfTheRowIsTheFlag) {
    const struct {
        const char* label;
        std::function<void()> write;
        bool set;
    } cases[] = {
        {"integer 1", [] { writeFlag(); }, true},
        {"integer 0", [] { Preferences("").setValue(installedWithoutIdpKey, std::int32_t{0}); }, true},
        {"text", [] { Preferences("").setValue(installedWithoutIdpKey, std::string("no")); }, true},
        {"another owner's row", [] { Preferences("alice").setValue(installedWithoutIdpKey, true); }, false},
        {"no row", [] { Preferences create(""); }, false},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(::system(("rm -f '" + prefsPath() + "'*").c_str()), 0);
        c.write();
        inChild([&] { EXPECT_EQ(isWorkingWithoutFirstIDPConnection(), c.set) << c.label; });
    }
}

TEST_F(InstallWithoutIdpTest, FlagSetAndOfflineKeepsTheRow) {
    writeFlag();
    installOnline(false);
    const auto lines = inChild([] { EXPECT_TRUE(handleFirstIDPConnection()); });
    EXPECT_EQ(flagRow(), "integer|1");
    EXPECT_EQ(probes(), 1);
    EXPECT_TRUE(lines.empty()) << lines.front();
}

TEST_F(InstallWithoutIdpTest, FlagSetAndOnlineRemovesTheRowOnce) {
    writeFlag();
    installOnline(true);
    const auto lines = inChild([] {
        EXPECT_FALSE(handleFirstIDPConnection());
        EXPECT_EQ(flagRow(), "");
        // The row comes back behind the process's back: the cached answer is not read again.
        writeFlag();
        EXPECT_FALSE(isWorkingWithoutFirstIDPConnection());
        EXPECT_FALSE(handleFirstIDPConnection());
    });
    EXPECT_EQ(lines, std::vector<std::string>{"INFO First idp connection established."});
}

TEST_F(InstallWithoutIdpTest, WithoutTheFlagTheOnlineStateIsStillAsked) {
    { Preferences create(""); }
    installOnline(true);
    inChild([] { EXPECT_FALSE(handleFirstIDPConnection()); });
    EXPECT_EQ(probes(), 1);
}

TEST_F(InstallWithoutIdpTest, AFailedRemovalKeepsAnsweringTrueWithTheErrorLine) {
    writeFlag();
    {
        SqliteDatabase db = test::openRaw(prefsPath(), SqliteDatabase::OpenReadWrite);
        test::execRaw(db, "CREATE TRIGGER refuse_delete BEFORE DELETE ON KeyValueTable BEGIN "
                          "SELECT RAISE(ABORT, 'refused'); END;");
    }
    installOnline(true);
    const auto lines = inChild([] {
        EXPECT_TRUE(handleFirstIDPConnection());
        EXPECT_TRUE(isWorkingWithoutFirstIDPConnection());  // the cache was left as it was
    });
    EXPECT_EQ(lines, (std::vector<std::string>{"INFO First idp connection established.",
                                               "ERROR Failed to clean on db the instalation_without_idp flag."}));
    EXPECT_EQ(flagRow(), "integer|1");
}

// The online check may throw (here its HTTP client factory refuses the proxy URL), or there may
// be no client to ask at all: either counts as offline, and nothing leaves
// handleFirstIDPConnection.
TEST_F(InstallWithoutIdpTest, AnOnlineCheckThatCannotAnswerCountsAsOffline) {
    for (const bool withClient : {true, false}) {
        SCOPED_TRACE(withClient ? "a client whose check throws" : "no client");
        writeFlag();
        Configuration c = test::mockConfiguration({idp_.api()});
        c.proxy_server = "https://user:secret@127.0.0.1:9";
        if (withClient) {
            installClient(c);
            ASSERT_ANY_THROW(env()->authenticator->IsOnline());
        } else {
            c.conf_version = 11;
            c.lang_locale = "en_US";
            test::installEnvironment(c);
        }
        inChild([] {
            bool pending = false;
            EXPECT_NO_THROW(pending = handleFirstIDPConnection());
            EXPECT_TRUE(pending);
        });
        EXPECT_EQ(flagRow(), "integer|1");
    }
}

TEST_F(InstallWithoutIdpTest, AStoreThatCannotBeOpenedAnswersFalseAndIsAskedAgain) {
    ASSERT_EQ(::mkdir(prefsPath().c_str(), 0700), 0);
    inChild([] {
        EXPECT_FALSE(isWorkingWithoutFirstIDPConnection());
        EXPECT_FALSE(cleanInstalationWithoutIDP());
        EXPECT_FALSE(storeInstalationWithoutIDP());
        ASSERT_EQ(::rmdir(prefsPath().c_str()), 0);
        writeFlag();
        EXPECT_TRUE(isWorkingWithoutFirstIDPConnection());
    });
}

TEST_F(InstallWithoutIdpTest, StoreAndCleanAndTheCache) {
    inChild([] {
        EXPECT_FALSE(isWorkingWithoutFirstIDPConnection());  // cached: not present
        EXPECT_TRUE(storeInstalationWithoutIDP());
        EXPECT_EQ(flagRow(), "integer|1");
        EXPECT_FALSE(isWorkingWithoutFirstIDPConnection());  // the cache is not touched
        EXPECT_TRUE(cleanInstalationWithoutIDP());
        EXPECT_EQ(flagRow(), "");
        EXPECT_TRUE(cleanInstalationWithoutIDP());  // a missing row is no failure
    });
    inChild([] {
        EXPECT_TRUE(storeInstalationWithoutIDP());
        EXPECT_TRUE(isWorkingWithoutFirstIDPConnection());
        EXPECT_TRUE(cleanInstalationWithoutIDP());
        EXPECT_FALSE(isWorkingWithoutFirstIDPConnection());
    });
}

}  // namespace
}  // namespace qk
