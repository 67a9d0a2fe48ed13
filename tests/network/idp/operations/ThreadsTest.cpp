// Operations of one authenticator on several threads at once (the ThreadSanitizer build runs
// this too).

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/network/idp/operations/OperationsFixture.h"

namespace qk {
namespace {

using nlohmann::json;

// Six threads make four calls each on one shared authenticator, 24 in all, while one of them also
// empties the online cache.
TEST(Threads, OperationsOfOneAuthenticator) {
    test::Operations ops;
    ops.idp.add({{"path", "/users/alice/factors"}, {"json", {{"status", "found"}, {"factors", {{{"id", "f"}, {"value", "v"}, {"type", "sms"}}}}}}});
    ops.idp.add({{"method", "GET"}, {"path", "/auth/r1"}, {"json", {{"status", "success"}, {"message", "ACCEPTED"}}}});
    ops.idp.add({{"json", {{"status", "valid"}, {"message", ""}, {"reference_id", "r1"}}}});
    // Worker threads only count their failures here; the one assertion runs on the main thread
    // after the joins.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        // The loop changes t while threads start, so each thread takes its own copy; ops and
        // failures are shared by reference and must outlive the threads.
        threads.emplace_back([&, t] {
            const auto user = test::userNamed("alice");
            const SecureBuffer code("123456");
            for (int i = 0; i < 4; ++i) {
                bool flag = false;
                std::vector<Capability> capabilities;
                std::string reference, cookie;
                int state = -1;
                AdaptiveResult adaptive;
                int rc = 0;
                // Offsetting by t makes neighbouring threads run different operations in the same
                // round: thread 0 takes cases 0, 1, 2, 3 and thread 4 takes 4, 0, 1, 2.
                switch ((t + i) % 5) {
                    case 0: rc = ops.authenticator->RetrieveCapabilities(*user, capabilities, flag); break;
                    case 1: rc = ops.authenticator->ValidatePIN(*user, code, flag); break;
                    case 2: rc = ops.authenticator->InvokeAccept(*user, "f", "", reference, cookie); break;
                    case 3: rc = ops.authenticator->CheckAccept("r1", *user, "", state); break;
                    default: rc = ops.authenticator->QueryAdaptive(*user, "", adaptive); break;
                }
                // An invalidation between an online check and its read of the cache is 1327.
                if (rc != 0 && rc != 1327) ++failures;
                // Happens once, after thread 0's second call, while the other threads may be in
                // the middle of theirs.
                if (t == 0 && i == 1) ops.authenticator->InvalidateIsOnlineCache();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace qk
