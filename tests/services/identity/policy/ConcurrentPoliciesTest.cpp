#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "records/GroupMfaPolicy.h"
#include "records/UserOuMfaPolicy.h"
#include "tests/services/identity/policy/PolicyFixture.h"
#include "tests/support/Rerun.h"

namespace qk::test {
namespace {

// The login flow runs the group and OU checks on worker threads of their own, for several
// logins of the process at once: each check opens its own datastore connections and only reads
// the shared Environment.
class ConcurrentPoliciesTest : public PolicyTest {
protected:
    void SetUp() override {
        PolicyTest::SetUp();
        joinDomain();
    }
};

// Runs `check` on `threads` threads, `rounds` times each, and counts the answers that differ
// from `expected` (an exception counts as a wrong answer).
template <class Check>
int wrongAnswers(int threads, int rounds, PolicyAction expected, Check check) {
    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int round = 0; round < rounds; ++round) {
                try {
                    if (check(t) != expected) ++wrong;
                } catch (...) {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread& worker : workers) worker.join();
    return wrong.load();
}

Configuration bothPolicies() {
    Configuration configuration;
    configuration.mfa_policies = MfaPolicies{UserGroupsMfaPolicy{BypassMfa, {".\\wheel", "CORP\\Sales"}},
                                             UserOuMfaPolicy{RequestMfa, {"OU=Staff"}}};
    return configuration;
}

void fakeMemberOfBoth() {
    setGroupFetchers([](const std::shared_ptr<User>&) { return std::set<std::string>{"wheel"}; },
                     [](const std::shared_ptr<User>&, int) {
                         return std::map<std::string, std::set<std::string>>{{kCorp, {"sales"}}};
                     });
}

// Without a usable datastore: every save and read fails on its own thread and is handled there.
TEST_F(ConcurrentPoliciesTest, ChecksOfSeveralLoginsAtOnceWithoutADatastore) {
    QK_IN_A_FRESH_PROCESS();
    std::ofstream(dataDirectory()) << "not a directory";
    fakeMemberOfBoth();
    installConfiguration(bothPolicies());
    std::vector<std::shared_ptr<User>> users;
    for (int i = 0; i < 4; ++i) users.push_back(directoryUser(std::to_string(3000 + i)));

    std::thread groups([&] {
        EXPECT_EQ(wrongAnswers(4, 5, PasswordOnly, [&](int t) { return checkUserGroupsMfaPolicy(users[t]); }), 0);
    });
    std::thread units([&] {
        // A local user needs no DN: the answer for "in no listed OU".
        EXPECT_EQ(wrongAnswers(4, 5, PasswordOnly,
                               [](int) { return user_ou_mfa_policy::checkUserOuMfaPolicy(localUser()); }),
                  0);
    });
    groups.join();
    units.join();
}

TEST_F(ConcurrentPoliciesTest, ChecksOfSeveralLoginsAtOnceWithTheDatastore) {
    QK_IN_A_FRESH_PROCESS();
    fakeMemberOfBoth();
    installConfiguration(bothPolicies());
    std::vector<std::shared_ptr<User>> users;
    for (int i = 0; i < 4; ++i) {
        users.push_back(directoryUser(std::to_string(3000 + i)));
        DataStore dataStore;
        UserDNTable(dataStore.db, users.back())
            .SetUserDN("CN=U" + std::to_string(i) + ",OU=Staff,DC=corp,DC=example,DC=com");
    }

    std::thread groups([&] {
        EXPECT_EQ(wrongAnswers(4, 5, PasswordOnly, [&](int t) { return checkUserGroupsMfaPolicy(users[t]); }), 0);
    });
    std::thread units([&] {
        EXPECT_EQ(wrongAnswers(4, 5, SecondFactor,
                               [&](int t) { return user_ou_mfa_policy::checkUserOuMfaPolicy(users[t]); }),
                  0);
    });
    groups.join();
    units.join();
    for (const auto& user : users) {
        DataStore dataStore;
        EXPECT_EQ(UserGroupsTable(dataStore.db, user).getLocalUserGroups(), std::set<std::string>{"wheel"});
    }
}

}  // namespace
}  // namespace qk::test
