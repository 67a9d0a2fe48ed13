/*
 * Checks a cache through which logins of one user share a login flow resolution while it is
 * running. A fake resolver, put in through a test hook, answers with the number of its call, so
 * two answers of "1" mean sharing and a "2" means a resolution of its own. Latches hold a
 * resolution open until the second login has visibly joined it or started another, and have to be
 * opened before the futures are read. Further tests cover failures, the arguments handed on, the
 * identity of users and many random logins at once.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/error/Exception.h"
#include "pam/LoginFlowStatusCache.h"
#include "tests/pam/LoginFlowFixture.h"

namespace qk::test {
namespace {

using namespace qk::LoginFlow;

// A replaced resolution: counts its calls, may be held on a latch, answers a status whose text
// is the call's number, or throws.
struct FakeResolutions {
    // Atomic, like fail, because resolutions run on other threads while the test reads or sets
    // them. hold is a plain bool and is set before the first resolution starts.
    std::atomic<int> calls{0};
    std::atomic<bool> fail{false};
    Latch entered;
    Latch release;
    bool hold = false;
    std::vector<bool> remote;  // is_remote of each call
    // Guards the three vectors of recorded arguments. The tests take it as well when they read
    // them.
    std::mutex mutex;
    std::vector<CapabilitiesFunction> sources;
    std::vector<std::string> hostIps;

    LoginFlowResolver resolver() {
        // The lambda keeps a bare pointer to this object, so the object has to outlive each call
        // made through it.
        return [this](const std::shared_ptr<User>&, bool, bool isRemote, const std::string& hostIp, bool, bool,
                      bool, CapabilitiesFunction source) {
            // The number is kept in a local, so a call that waits still answers with its own
            // number after others have come in.
            const int call = ++calls;
            {
                // The lock ends with this block. Held across the wait below, it would stop a
                // second resolution from recording its arguments while the first is held.
                const std::lock_guard<std::mutex> lock(mutex);
                sources.push_back(source);
                hostIps.push_back(hostIp);
                remote.push_back(isRemote);
            }
            // Opened after the recording, so a test that has waited for it finds the arguments
            // already there.
            entered.open();
            if (hold) release.wait();
            // Looked at only after the wait, so a held resolution can still be made to fail before
            // its release.
            if (fail) throw Exception(1387, "resolution failed", exceptionLogLevel);
            return LoginFlowStatus(AskForSecondFactor, {}, std::to_string(call), Capabilities, 10);
        };
    }
};

class LoginFlowStatusCacheTest : public LoginFlowTest {
protected:
    void SetUp() override {
        LoginFlowTest::SetUp();
        install();
        test_hooks::setLoginFlowResolver(fake_->resolver());
    }
    void TearDown() override {
        // A test that stopped early may have left a resolution waiting. Opening the latch lets
        // that thread finish before the rest is torn down.
        fake_->release.open();
        LoginFlowTest::TearDown();
    }

    // The fake lives as long as any resolution thread may use it.
    std::shared_ptr<FakeResolutions> fake_ = std::make_shared<FakeResolutions>();
    LoginFlowStatusCache cache_;
    LoginFlowKey key_;
};

TEST_F(LoginFlowStatusCacheTest, ConcurrentAuthenticationsOfOneUserShareTheRunningResolution) {
    fake_->hold = true;
    const auto user = localUser();
    CaptureStderr capture;
    auto first = std::async(std::launch::async, [&] { return cache_.resolve(user, kPamPlatform, key_); });
    fake_->entered.wait();
    // The task may run before its future is stored: wait for the entry.
    while (!cache_.hasResolution(user)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The same account built again by the second login.
    auto second = std::async(std::launch::async, [&] { return cache_.resolve(localUser(), kPamPlatform, key_); });
    // The time limit keeps a missing log line from hanging the test: the loop ends, and the checks
    // below report the failure.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The log line is the sign that the second login has joined. If the first were released
    // earlier, it could finish before that, and the second would get "2" from a resolution of its
    // own.
    while (capture.text().find("Relaunch login flow resolution already done by another request") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    fake_->release.open();
    EXPECT_EQ(first.get().text, "1");
    EXPECT_EQ(second.get().text, "1");
    EXPECT_EQ(fake_->calls.load(), 1);
    const auto lines = levelAndText(capture.release());
    EXPECT_TRUE(hasLine(lines, "DEBUG Trying to relaunch login flow resolution by external force resolution request"));
}

// A login that asks the resolution something else than the running one (a remote login while a
// local one of the account resolves, another host, a bypass to discard...) gets a resolution
// of its own; what the resolution never sees leaves the sharing as it is.
TEST_F(LoginFlowStatusCacheTest, ALoginAskingOtherArgumentsNeverSharesTheRunningResolution) {
    struct Case {
        const char* name;
        // The platform is passed beside the key because it is not a field of it. Lambdas without
        // captures convert to this plain function pointer.
        void (*change)(LoginFlowKey&, int& platform);
        bool shared;
    } const cases[] = {
        {"remote while local", [](LoginFlowKey& k, int&) { k.is_remote = true; }, false},
        {"online while offline", [](LoginFlowKey& k, int&) { k.isOnline = true; }, false},
        {"another host", [](LoginFlowKey& k, int&) { k.hostIp = "192.0.2.7"; }, false},
        {"adaptive bypass discarded", [](LoginFlowKey& k, int&) { k.discardAdaptiveBypass = true; }, false},
        {"second factor forced", [](LoginFlowKey& k, int&) { k.force_2fa = true; }, false},
        {"unlock scenario", [](LoginFlowKey& k, int&) { k.is_unlock_scenario = true; }, false},
        {"another platform", [](LoginFlowKey&, int& platform) { platform = 1; }, false},
        {"same arguments, not forced", [](LoginFlowKey& k, int&) { k.forceNewResolution = false; }, true},
        {"same arguments, other session", [](LoginFlowKey& k, int&) { k.localSession = true; }, true},
    };
    for (const Case& c : cases) {
        // A new fake and a new cache for each case, so that the call numbers start at 1 again and
        // no entry is carried over.
        auto fake = std::make_shared<FakeResolutions>();
        fake->hold = true;
        test_hooks::setLoginFlowResolver(fake->resolver());
        LoginFlowStatusCache cache;
        const auto user = localUser();
        CaptureStderr capture;
        auto first = std::async(std::launch::async, [&] { return cache.resolve(user, kPamPlatform, key_); });
        fake->entered.wait();
        while (!cache.hasResolution(user)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        LoginFlowKey other = key_;
        int platform = kPamPlatform;
        c.change(other, platform);
        auto second = std::async(std::launch::async, [&] { return cache.resolve(localUser(), platform, other); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The two outcomes show in different places. A login that shares never reaches the fake,
        // so only the log tells of it; one that does not share appears as the second call.
        const auto settled = [&] {
            return c.shared ? capture.text().find("already done by another request") != std::string::npos
                            : fake->calls.load() == 2;
        };
        while (!settled() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        fake->release.open();
        EXPECT_EQ(first.get().text, "1") << c.name;
        // A login that shares gets the text of call 1, any other the text of call 2, which it
        // started itself.
        EXPECT_EQ(second.get().text, c.shared ? "1" : "2") << c.name;
        EXPECT_EQ(fake->calls.load(), c.shared ? 1 : 2) << c.name;
        const std::lock_guard<std::mutex> lock(fake->mutex);
        // The last record is the second login's own call, or the first one's where they share.
        // That holds in the shared cases too, since they change neither of the two recorded
        // arguments.
        EXPECT_EQ(fake->remote.back(), other.is_remote) << c.name;
        EXPECT_EQ(fake->hostIps.back(), other.hostIp) << c.name;
        // Both finished: the next login of either kind starts afresh.
        EXPECT_TRUE(cache.hasResolution(user)) << c.name;
    }
}

TEST_F(LoginFlowStatusCacheTest, AFinishedResolutionIsNeverHandedOutAgain) {
    const auto user = localUser();
    EXPECT_FALSE(cache_.hasResolution(user));
    CaptureStderr capture;
    EXPECT_EQ(cache_.resolve(user, kPamPlatform, key_).text, "1");
    // The entry outlives its resolution, but the next login replaces it and does not take its
    // answer: the texts run 1, 2, 3.
    EXPECT_TRUE(cache_.hasResolution(user));
    EXPECT_EQ(cache_.resolve(user, kPamPlatform, key_).text, "2");
    key_.forceNewResolution = false;  // the cache starts anew all the same
    EXPECT_EQ(cache_.resolve(user, kPamPlatform, key_).text, "3");
    const auto lines = levelAndText(capture.release());
    EXPECT_TRUE(hasLine(lines, "DEBUG > resolve(forced)"));
    EXPECT_TRUE(hasLine(lines, "DEBUG > _launch(forced)"));
    EXPECT_TRUE(hasLine(lines, "DEBUG > resolve()"));
    EXPECT_TRUE(hasLine(lines, "DEBUG > _getLFS(user=.\\bob)"));
    // Two for three logins: the first finds no entry to remove, while the second and third each
    // remove the finished one before them.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "DEBUG > invalidateLFResolutionForUser()"), 2);
    EXPECT_TRUE(cache_.dropResolution(user));
    // The first drop removed the entry, so the second has nothing left and says so.
    EXPECT_FALSE(cache_.dropResolution(user));
}

TEST_F(LoginFlowStatusCacheTest, AFailedResolutionReachesTheCallerAndLeavesNoEntry) {
    const auto user = localUser();
    fake_->fail = true;
    try {
        cache_.resolve(user, kPamPlatform, key_);
        // Reached only if resolve returned. The try block is used in place of EXPECT_THROW because
        // the code of the exception is checked as well.
        ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.code(), 1387);
    }
    EXPECT_FALSE(cache_.hasResolution(user));
    fake_->fail = false;
    // The failed call was number 1, so "2" shows that a new resolution ran and the failure was not
    // kept.
    EXPECT_EQ(cache_.resolve(user, kPamPlatform, key_).text, "2");

    // Other failures of the resolution keep their type.
    test_hooks::setLoginFlowResolver([](const std::shared_ptr<User>&, bool, bool, const std::string&, bool, bool,
                                        bool, CapabilitiesFunction) -> LoginFlowStatus { throw std::bad_alloc(); });
    // The exception type has to arrive unchanged. Wrapped in a qk::Exception, it would fail this
    // check.
    EXPECT_THROW(cache_.resolve(user, kPamPlatform, key_), std::bad_alloc);
    EXPECT_FALSE(cache_.hasResolution(user));
}

TEST_F(LoginFlowStatusCacheTest, AFailedResolutionNeverDropsTheNewerOneThatReplacedIt) {
    const auto user = localUser();
    fake_->fail = true;
    std::future<LoginFlowStatus> newer;
    auto fakeNewer = std::make_shared<FakeResolutions>();
    fakeNewer->hold = true;
    // Between the failure and its clean-up, another login of the user starts a new resolution.
    test_hooks::setFailedResolutionHook([&] {
        // The hook takes itself out first, so it acts for this one failure and not for a later
        // one.
        test_hooks::setFailedResolutionHook(nullptr);
        test_hooks::setLoginFlowResolver(fakeNewer->resolver());
        newer = std::async(std::launch::async, [&] { return cache_.resolve(localUser(), kPamPlatform, key_); });
        // The newer resolution is now held inside its fake, so it is still running when the failed
        // one goes on to its clean-up.
        fakeNewer->entered.wait();
        // The earlier entry went before the launch: an entry now is the newer one.
        while (!cache_.hasResolution(user)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    EXPECT_THROW(cache_.resolve(user, kPamPlatform, key_), Exception);
    // The newer resolution has not been released yet, so the entry found here can only be the one
    // that is still running.
    EXPECT_TRUE(cache_.hasResolution(user)) << "the newer resolution was dropped";
    fakeNewer->release.open();
    // The newer fake counts its own calls, hence "1" although this is the second resolution of the
    // user.
    EXPECT_EQ(newer.get().text, "1");
    EXPECT_TRUE(cache_.hasResolution(user));
}

TEST_F(LoginFlowStatusCacheTest, KeyFieldsAndThePlatformChooseWhatTheResolutionGets) {
    using Filter = std::vector<Capability> (*)(const User&);
    struct Case {
        // A remote login has a filter of its own on the PAM platform. The number 7 has none
        // assigned and is expected to get the Windows filter, as 0 does.
        int platform;
        bool remote;
        Filter filter;
    } const cases[] = {
        {kPamPlatform, false, &GetPAMCapabilities},
        {kPamPlatform, true, &GetPAMRemoteCapabilities},
        {1, true, &GetMacCapabilities},
        {0, false, &GetWindowsCapabilities},
        {7, true, &GetWindowsCapabilities},
    };
    for (const Case& c : cases) {
        key_.is_remote = c.remote;
        key_.hostIp = "192.0.2.9";
        cache_.resolve(localUser(), c.platform, key_);
        const std::lock_guard<std::mutex> lock(fake_->mutex);
        // target gives null unless the function object holds exactly this pointer type, so a
        // filter wrapped in a lambda would fail the next line. The pointer leads into the vector,
        // which is why the lock is still held.
        const Filter* chosen = fake_->sources.back().target<Filter>();
        ASSERT_NE(chosen, nullptr);
        EXPECT_EQ(*chosen, c.filter) << c.platform << " " << c.remote;
        EXPECT_EQ(fake_->remote.back(), c.remote);
        EXPECT_EQ(fake_->hostIps.back(), "192.0.2.9");
    }
}

TEST_F(LoginFlowStatusCacheTest, IdentitiesSpelledTheSameWayShareOneEntry) {
    const auto bob = localUser();
    cache_.resolve(bob, kPamPlatform, key_);
    // Builds a fresh user and changes one field, so each case differs from bob in that field
    // alone.
    const auto variant = [](auto change) {
        auto user = localUser();
        change(*user);
        return user;
    };
    struct Case {
        const char* name;
        std::shared_ptr<User> user;
        bool same;
    } const cases[] = {
        {"built again", localUser(), true},
        {"third name in another case", variant([](User& u) { u.domain.extra = "X"; }), false},
        {"name in another case", variant([](User& u) { u.name = "Bob"; }), false},
        {"flat name in another case", variant([](User& u) { u.domain.flatName = "MYHOST"; }), false},
        {"DNS name in another case", variant([](User& u) { u.domain.dnsName = "MyHost"; }), false},
        {"other uid", variant([](User& u) { u.uid = "1001"; }), false},
        {"other kind", variant([](User& u) { u.domain.isLocal = false; }), false},
        {"upn differs (not part of the identity)", variant([](User& u) { u.upn = "other"; }), true},
    };
    UserIdentityHash hash;
    UserIdentityEqual equal;
    for (const Case& c : cases) {
        EXPECT_EQ(cache_.hasResolution(c.user), c.same) << c.name;
        EXPECT_EQ(equal(bob, c.user), c.same) << c.name;
        if (c.same) {
            // Equal users must have equal hashes, or a hashed lookup would miss the entry.
            // Different users may collide, so nothing is asked of their hashes.
            EXPECT_EQ(hash(bob), hash(c.user)) << c.name;
        }
    }
    // Third names compare without case.
    auto x = variant([](User& u) { u.domain.extra = "x"; });
    // Both sides have a third name here, differing only in case. The "X" in the table is compared
    // with bob, who was not given that name, and so counts as another identity.
    EXPECT_TRUE(equal(x, variant([](User& u) { u.domain.extra = "X"; })));
}

// Many logins at once, of one user and a few others, with resolutions that fail, succeed or
// stall at random: every call ends in a status or a qk::Exception, and no entry keeps a failed
// resolution.
TEST_F(LoginFlowStatusCacheTest, StressOfConcurrentResolutionsThatFailSucceedOrStall) {
    // Shared with the resolver by value, so the counter lives as long as any copy of the lambda.
    auto state = std::make_shared<std::atomic<unsigned>>(1);
    test_hooks::setLoginFlowResolver([state](const std::shared_ptr<User>&, bool, bool, const std::string&, bool,
                                             bool, bool, CapabilitiesFunction) {
        // Each call seeds a generator of its own from the counter, so the threads share no
        // generator that would need a lock.
        std::minstd_rand random(state->fetch_add(1));
        // The draw runs from 0 to 5. Odd draws fail and even ones succeed, while 4 and 5 stall
        // first: 5 stalls and then fails, 4 stalls and then succeeds.
        const unsigned draw = random() % 6;
        if (draw >= 4) std::this_thread::sleep_for(std::chrono::microseconds(200 + random() % 2000));
        if (draw % 2 == 1) throw Exception(1135, "random failure", log::OFF);
        return LoginFlowStatus(AskForSecondFactor, {}, "ok", Capabilities, 10);
    });
    // Hundreds of failures would fill the log. The earlier level is put back once the threads have
    // ended.
    const int previous = log::setLevel(log::OFF);
    const std::vector<std::shared_ptr<User>> users{localUser(), localUser("ann", "1001"), localUser("cy", "1002"),
                                                   localUser("dee", "1003")};
    std::atomic<int> statuses{0}, failures{0}, others{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 40; ++round) {
                // Half of the threads log in as bob, each with a user object of its own.
                const auto& pick = users[(t % 2 == 0) ? 0 : static_cast<std::size_t>(1 + (t + round) % 3)];
                const auto user = localUser(pick->name, pick->uid);
                try {
                    if (cache_.resolve(user, kPamPlatform, key_).text == "ok") ++statuses;
                } catch (const Exception&) {
                    ++failures;
                } catch (...) {
                    // A type other than qk::Exception must not get out of the thread, which would
                    // end the program. It is counted here and checked afterwards.
                    ++others;
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    log::setLevel(previous);
    EXPECT_EQ(others.load(), 0);
    // All 640 calls must be accounted for. A status with a text other than "ok" is counted nowhere
    // and would show up as a gap in this sum.
    EXPECT_EQ(statuses.load() + failures.load(), 16 * 40);
    // Both outcomes have to occur, or the run would say nothing about how they mix.
    EXPECT_GT(statuses.load(), 0);
    EXPECT_GT(failures.load(), 0);
    // A finished success may stay in the cache, so the question is not whether there is an entry
    // but whether it holds a failure.
    for (const auto& user : users) EXPECT_FALSE(cache_.holdsFailedResolution(user)) << user->name;
}

}  // namespace
}  // namespace qk::test
