#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "core/log/Log.h"
#include "pam/LoginFlowStatusCache.h"
#include "records/GroupMfaPolicy.h"
#include "tests/pam/login_flow_mock/LoginFlowMockIdpFixture.h"

namespace qk::test {
namespace {

using namespace qk::LoginFlow;
using nlohmann::json;

constexpr int kRounds = 3;

// Keyed datastore opens per worker (index source + 1; 0 is any other thread: the cache's task
// running the resolution, or the test's own).
std::array<std::atomic<int>, 7> opensBySource{};
void countOpenByWorker() { ++opensBySource[static_cast<std::size_t>(test_hooks::currentLoginFlowWorker() + 1)]; }

const char* sourceName(int source) {
    static const char* const names[] = {"task", "adaptive", "capabilities", "groups", "OU", "-", "fast-checks"};
    return names[source + 1];
}

// Logins through the process cache, as the PAM front end starts them, with all five workers and
// the real client over the mock: when each worker posted, the resolution's wall time, and the
// keyed store opens of each worker. Printed as "figure:" lines; only the counts are checked.
class LoginFlowMockFiguresTest : public LoginFlowMockIdpTest {
protected:
    void SetUp() override {
        LoginFlowMockIdpTest::SetUp();
        Configuration configuration = baseConfiguration();
        configuration.mfa_policies = MfaPolicies{UserGroupsMfaPolicy{RequestMfa, {".\\wheel"}},
                                                 UserOuMfaPolicy{BypassMfa, {"OU=Staff,DC=corp,DC=example,DC=com"}}};
        setGroupFetchers([](const std::shared_ptr<User>&) { return std::set<std::string>{"wheel"}; },
                         [](const std::shared_ptr<User>&, int) { return std::map<std::string, std::set<std::string>>{}; });
        installOverMock(configuration);
        storeCapabilities("bob", {capability("h1", "oath", 0, "hotp"), capability("o2", "oath", 0, "totp")});
        storeSeed("h1", "hotp", 12);
        storeSeed("o2", "totp", 30);
        adaptiveAnswer("2ndfactor");
        factorsListed({factor("h1", "oath", 12, "hotp"), factor("o2", "oath", 0, "totp"), factor("p", "push")});
    }
    void TearDown() override {
        resetGroupFetchers();
        LoginFlowMockIdpTest::TearDown();
    }

    // `discard`: the user accepted the suggested first login (the adaptive password-only answer
    // is set aside, and the resolution itself asks whether a seed could be cached).
    void measure(const char* mode, bool online, bool discard, int action, std::size_t offered) {
        for (int round = 1; round <= kRounds; ++round) {
            const auto start = std::chrono::steady_clock::now();
            auto posted = std::make_shared<std::array<std::atomic<long>, 7>>();
            test_hooks::setLoginFlowWorkerGate([posted, start](int source) {
                (*posted)[static_cast<std::size_t>(source + 1)] =
                    std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
                        .count();
            });
            for (auto& count : opensBySource) count = 0;
            test_hooks::setDataStoreOpenObserver(&countOpenByWorker);
            const int previous = log::setLevel(log::OFF);
            LoginFlowKey key;
            key.isOnline = online;
            key.hostIp = "10.1.2.3";
            key.discardAdaptiveBypass = discard;
            const LoginFlowStatus status = LoginFlowStatusCache::instance().resolve(user, kPamPlatform, key);
            const long total =
                std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
            ASSERT_TRUE(test_hooks::waitForLoginFlowWorkers(std::chrono::seconds(60)));
            log::setLevel(previous);
            test_hooks::setDataStoreOpenObserver(nullptr);
            test_hooks::setLoginFlowWorkerGate(nullptr);

            EXPECT_EQ(status.action, action);
            EXPECT_EQ(status.capabilities.size(), offered);
            int opens = 0;
            for (auto& count : opensBySource) opens += count.load();
            std::printf("figure: %s round %d: resolution %.1f ms, keyed store opens %d\n", mode, round,
                        static_cast<double>(total) / 1000, opens);
            for (int source : std::initializer_list<int>{Adaptive, FastChecks, Capabilities, UserGroupsPolicy, UserOuPolicy, -1}) {
                const auto index = static_cast<std::size_t>(source + 1);
                if (source == -1) {
                    std::printf("figure: %s round %d: %-12s keyed store opens %d\n", mode, round, sourceName(source),
                                opensBySource[index].load());
                } else {
                    std::printf("figure: %s round %d: %-12s posted at %7.1f ms, keyed store opens %d\n", mode, round,
                                sourceName(source), static_cast<double>((*posted)[index].load()) / 1000,
                                opensBySource[index].load());
                }
            }
            // The listing shares one connection across save, seed reads, counter updates and the
            // stored list; the group policy saves the groups it found for offline logins.
            EXPECT_EQ(opensBySource[Capabilities + 1].load(), 1);
            EXPECT_EQ(opensBySource[UserGroupsPolicy + 1].load(), 1);
            EXPECT_EQ(opensBySource[0].load(), discard ? 1 : 0) << "the cacheable-seed question reads the seeds";
            EXPECT_EQ(opens, discard ? 3 : 2);
        }
    }
};

TEST_F(LoginFlowMockFiguresTest, OnlineAndOfflineResolutionByWorker) {
    ASSERT_TRUE(authenticator->IsOnline());
    measure("online", true, false, AskForSecondFactor, 3);
    mock.clear();
    adaptiveAnswer("password");
    factorsListed({factor("h1", "oath", 12, "hotp"), factor("o2", "oath", 0, "totp"), factor("p", "push")});
    // Seeds are cached already, so no second factor is worth asking: password only.
    measure("online-first-login", true, true, AskForPasswordOnly, 0);
    ASSERT_FALSE(goOffline());
    measure("offline", false, false, AskForSecondFactor, 2);

    // What one of those opens costs: key derivation and the first read.
    constexpr int kOpens = 5;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kOpens; ++i) DataStore store;
    const double each =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / kOpens;
    std::printf("figure: one keyed store open: %.1f ms (mean of %d)\n", each, kOpens);
}

}  // namespace
}  // namespace qk::test
