/*
 * Measures one login flow resolution with its workers running, once online and once offline, and
 * prints when each worker posted and how often it opened the keyed store. Two hooks collect the
 * figures: a gate that notes the time for a source, and an observer that counts opens for the
 * current worker. Both use the source number plus one as index, since the resolving thread is -1.
 * The times are only printed; the resulting action and three of the open counts are asserted.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <string>

#include "pam/LoginFlowResolution.h"
#include "records/GroupMfaPolicy.h"
#include "tests/pam/LoginFlowFixture.h"

namespace qk::test {
namespace {

using namespace qk::LoginFlow;
using ::testing::_;
using ::testing::DoAll;
using ::testing::Return;
using ::testing::SetArgReferee;

// Keyed datastore opens per worker (index source + 1; 0 is the resolution's own thread).
std::array<std::atomic<int>, 7> opensBySource{};
// Runs on whichever thread opens the store, hence the atomic counters. Worker -1 goes to slot 0
// and source 5 to slot 6, the last one.
void countOpenByWorker() { ++opensBySource[static_cast<std::size_t>(test_hooks::currentLoginFlowWorker() + 1)]; }

// Valid for -1 to 5; the name "-" fills the place of source 4, which measure() does not print.
const char* sourceName(int source) {
    static const char* const names[] = {"resolution", "adaptive", "capabilities", "groups", "OU", "-", "fast checks"};
    return names[source + 1];
}

// One resolution with every worker running and the real capability listing; prints when each
// worker posted and how many keyed store opens it made.
class LoginFlowFiguresTest : public LoginFlowTest {
protected:
    void measure(bool online) {
        Configuration configuration = baseConfiguration();
        // One group policy and one OU policy, so that both lookup workers have something to
        // evaluate.
        configuration.mfa_policies = MfaPolicies{UserGroupsMfaPolicy{RequestMfa, {".\\wheel"}},
                                                 UserOuMfaPolicy{BypassMfa, {"OU=Staff,DC=corp,DC=example,DC=com"}}};
        setGroupFetchers([](const std::shared_ptr<User>&) { return std::set<std::string>{"wheel"}; },
                         [](const std::shared_ptr<User>&, int) { return std::map<std::string, std::set<std::string>>{}; });
        install(configuration);
        storeCapabilities("bob", {capability("h1", "oath", 0, "hotp"), capability("o2", "oath", 0, "totp")});
        storeSeed("h1", "hotp", 12);
        storeSeed("o2", "totp", 30);
        ON_CALL(*idp, IsOnline()).WillByDefault(Return(online));
        ON_CALL(*idp, RetrieveCapabilities(_, _, _))
            .WillByDefault(DoAll(SetArgReferee<1>(std::vector<Capability>{capability("h1", "oath", 15, "hotp"),
                                                                         capability("o2", "oath", 0, "totp"),
                                                                         capability("p", "push")}),
                                 Return(0)));
        ON_CALL(*idp, QueryAdaptive(_, _, _)).WillByDefault(Return(0));

        const auto start = std::chrono::steady_clock::now();
        // The gate holds its own share of this array, so a worker that posts late still writes to
        // live memory. The slots start at zero, and a source that never reaches the gate prints
        // 0.0 ms.
        auto posted = std::make_shared<std::array<std::atomic<long>, 7>>();
        test_hooks::setLoginFlowWorkerGate([posted, start](int source) {
            (*posted)[static_cast<std::size_t>(source + 1)] =
                std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
        });
        // The counters are global and shared by both tests, so they are cleared before the
        // observer is installed.
        for (auto& count : opensBySource) count = 0;
        test_hooks::setDataStoreOpenObserver(&countOpenByWorker);
        const int previous = log::setLevel(log::OFF);
        const LoginFlowStatus status = ResolveLoginFlow(localUser(), online, false, "10.1.2.3", false, false, false,
                                                        &GetPAMCapabilities);
        // Taken before the wait below, so the total covers the resolution alone and not workers
        // that are still running after it returned.
        const long total =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
        // The resolution can return before its workers end; their times and open counts are
        // complete only after this wait.
        ASSERT_TRUE(test_hooks::waitForLoginFlowWorkers(std::chrono::seconds(30)));
        log::setLevel(previous);
        EXPECT_EQ(status.action, AskForSecondFactor);
        std::printf("%s resolution: %.1f ms\n", online ? "online" : "offline", static_cast<double>(total) / 1000);
        for (int source : std::initializer_list<int>{-1, Adaptive, FastChecks, Capabilities, UserGroupsPolicy, UserOuPolicy}) {
            const auto index = static_cast<std::size_t>(source + 1);
            std::printf("  %-12s posted at %7.1f ms, keyed store opens %d\n", sourceName(source),
                        static_cast<double>((*posted)[index].load()) / 1000, opensBySource[index].load());
        }
        // The listing shares one connection across save, seed reads, counter updates and list.
        EXPECT_EQ(opensBySource[Capabilities + 1].load(), 1);
        // These two sources must not open the keyed store at all, whether online or offline.
        EXPECT_EQ(opensBySource[Adaptive + 1].load(), 0);
        EXPECT_EQ(opensBySource[FastChecks + 1].load(), 0);
    }
};

TEST_F(LoginFlowFiguresTest, OnlineResolutionByWorker) { measure(true); }
TEST_F(LoginFlowFiguresTest, OfflineResolutionByWorker) { measure(false); }

}  // namespace
}  // namespace qk::test
