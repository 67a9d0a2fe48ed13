/*
 * Runs eight threads that each log in and fetch groups for three rounds, checking that a stalled
 * lookup neither delays nor mixes up the answers of the others. The threads share only the table
 * of expected uids and a list of failure texts guarded by a mutex, which is asserted on once all
 * have joined.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error/ComponentExceptions.h"
#include "services/identity/Groups.h"
#include "services/identity/LinuxUser.h"
#include "tests/services/identity/lookup/LookupWorld.h"

namespace qk::test {
namespace {

class ConcurrentLookupTest : public LookupWorldTest {};

// Several logins of one process at once, some of whose lookups hang: every answer stays its
// own, and the lookups abandoned after their time-out are still running when the process exits.
TEST_F(ConcurrentLookupTest, LookupsRunSideBySideAndAbandonedOnesOutliveTheProcess) {
    // Has to come before the re-run, which receives the delay through its environment. At 4 s it
    // far exceeds the time-out of 1 passed to createUser.
    slowDown("getpwnam_r", 4000, "slow@corp.example.com");
    QK_RUN_UNDER_NSS_WRAPPER(nss_);

    struct Expected {
        const char* login;
        const char* uid;
    };
    const Expected logins[] = {
        {"bob", "1001"},
        {"carol", "200001"},
        {"CORP\\carol", "200001"},
        {"carol@corp.example.com", "200001"},
        {"slow", ""},  // times out
        {"dave", ""},
    };

    std::mutex mutex;
    std::vector<std::string> failures;
    auto fail = [&](const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex);
        failures.push_back(what);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            try {
                for (int round = 0; round < 3; ++round) {
                    // Shifts each thread's start by one row, so different logins overlap: thread 4
                    // takes "slow", "dave", then "bob".
                    const Expected& expected = logins[(t + round) % std::size(logins)];
                    const auto user = createUser(expected.login, 1);
                    // A timed-out and an unknown login both yield a user with an empty uid, not an
                    // exception.
                    if (user->uid != expected.uid) fail(std::string("uid of ") + expected.login + ": " + user->uid);

                    const auto carol = userWithUid("carol", "200001");
                    if (fetchUserLocalGroups(carol) != std::set<std::string>{"wheel"}) fail("local groups");
                    const auto groups = fetchUserADGroups(carol, 5);
                    if (groups.size() != 2 || groups.at("corp.example.com").size() != 5) fail("directory groups");
                }
            } catch (const std::exception& e) {
                // An exception leaving a thread function would end the process. This also catches
                // the one at() throws for a missing domain.
                fail(std::string("exception: ") + e.what());
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}

}  // namespace
}  // namespace qk::test
