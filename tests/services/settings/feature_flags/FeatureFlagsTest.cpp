#include "services/settings/FeatureFlags.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/error/ErrorCodes.h"
#include "core/log/Log.h"
#include "network/idp/Authenticator.h"
#include "services/settings/MemoryPrefs.h"
#include "services/settings/Preferences.h"
#include "tests/records/domain/DomainFixture.h"
#include "tests/services/settings/preferences/PreferencesTestSupport.h"
#include "tests/support/CaptureStderr.h"
#include "tests/support/MockIdp.h"

namespace qk {
namespace {

using test::levelAndText;

// The Environment's client is the real one over the mock identity provider (probes answered
// 200 are online, 401 offline); its online state is cached per client, so each state gets a
// client of its own.
class FeatureFlagsTest : public test::PreferencesDirTest {
protected:
    void install(bool suggest, bool online) {
        idp_.setProbeStatus(online ? 200 : 401);
        Configuration c = test::mockConfiguration({idp_.api()});
        c.conf_version = 11;
        c.lang_locale = "en_US";
        c.suggest_first_login = suggest;
        test::installEnvironment(c, 3, createAuthenticator(c));
    }
    int requestCount() const { return static_cast<int>(idp_.requests().size()); }

    static std::vector<std::string> logOf(const std::function<void()>& op) {
        const int previous = log::setLevel(log::TRACE);
        test::CaptureStderr capture;
        op();
        std::vector<std::string> lines;
        for (std::string& line : levelAndText(capture.release())) {
            // The process's first line opens with the log's start block.
            if (line.find("********** START") == std::string::npos && line.find("THREAD: ") == std::string::npos) {
                lines.push_back(std::move(line));
            }
        }
        log::setLevel(previous);
        return lines;
    }
    static bool has(const std::vector<std::string>& lines, const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    test::MockIdp idp_;
};

constexpr const char* kMissingRow = "DEBUG No preference key found, asusming user didn't set it";

TEST_F(FeatureFlagsTest, SwitchedOffOrDuringAGracePeriodNothingIsOpened) {
    install(false, true);
    EXPECT_FALSE(is_feature_enabled("alice", false));
    install(true, true);
    env()->gracePeriodLogin = true;
    EXPECT_FALSE(is_feature_enabled("alice", false));
    EXPECT_FALSE(is_feature_enabled("alice", true));
    EXPECT_FALSE(prefsFileExists());
    EXPECT_EQ(requestCount(), 0);
}

TEST_F(FeatureFlagsTest, AUserWithoutARowGetsTrueOrTheOnlineState) {
    for (const bool online : {true, false}) {
        install(true, online);
        std::vector<std::string> lines;
        lines = logOf([&] { EXPECT_TRUE(is_feature_enabled("alice", false)); });
        EXPECT_EQ(lines.at(0), "TRACE is_feature_enabled()");
        EXPECT_TRUE(has(lines, kMissingRow));
        lines = logOf([&] { EXPECT_EQ(is_feature_enabled("alice", true), online) << "online " << online; });
        EXPECT_TRUE(has(lines, kMissingRow));
    }
}

TEST_F(FeatureFlagsTest, TheStoredAnswerDecidesPerUserWhateverTheLetterCase) {
    install(true, true);
    const auto lines = logOf([] { store_dont_ask_again("Alice", true); });
    EXPECT_EQ(lines.at(0), "DEBUG store_dont_ask_again()");
    EXPECT_EQ(row(dontAskAgainSuggestFirstLoginKey, "Alice"), "integer|1");
    for (const char* name : {"Alice", "alice", "ALICE"}) {
        EXPECT_FALSE(is_feature_enabled(name, false)) << name;
        EXPECT_FALSE(is_feature_enabled(name, true)) << name;
    }
    EXPECT_EQ(requestCount(), 0);  // a stored answer never asks the provider
    EXPECT_TRUE(is_feature_enabled("bob", true));

    store_dont_ask_again("alice", false);
    EXPECT_EQ(row(dontAskAgainSuggestFirstLoginKey, "Alice"), "integer|0");
    EXPECT_FALSE(has(logOf([] { EXPECT_TRUE(is_feature_enabled("ALICE", true)); }), kMissingRow));
}

TEST_F(FeatureFlagsTest, TheInMemoryAnswerIsNotRead) {
    install(true, true);
    const auto lines = logOf([] { store_dont_ask_again_in_memory("alice", true); });
    EXPECT_EQ(lines.at(0), "DEBUG store_dont_ask_again_in_memory()");
    EXPECT_EQ(std::get<bool>(env()->memoryPrefs->values().at("alice").at(dontAskAgainSuggestFirstLoginKey)), true);
    EXPECT_FALSE(prefsFileExists());
    EXPECT_TRUE(is_feature_enabled("alice", false));
}

TEST_F(FeatureFlagsTest, FailuresOtherThanTheMissingRowReachTheCaller) {
    install(true, true);
    store_dont_ask_again("alice", false);
    failInsertsOf(dontAskAgainSuggestFirstLoginKey);
    EXPECT_THROW(store_dont_ask_again("alice", true), PreferencesException);
    EXPECT_EQ(row(dontAskAgainSuggestFirstLoginKey, "alice"), "integer|0");

    ASSERT_EQ(::system(("rm -rf '" + prefsPath() + "'*").c_str()), 0);
    ASSERT_EQ(::mkdir(prefsPath().c_str(), 0700), 0);  // a directory where the store should be
    EXPECT_THROW(is_feature_enabled("alice", false), PreferencesException);
    EXPECT_THROW(store_dont_ask_again("alice", true), PreferencesException);
}

}  // namespace
}  // namespace qk
