/*
 * Runs the login resolution against a mocked identity provider and checks the action, the source
 * named as deciding it, the capabilities offered and the log text. Where the order of answers
 * matters, script() installs two hooks around the answer queue: workers block in gate() before
 * they post, and each answer taken is reported to observe(), which lets the next worker through.
 * Both hooks share one AnswerOrder, so an order is enforced without sleeps. Loops that start
 * workers and install a new configuration for each row first wait for the previous row's workers
 * to end. The later tests call AdaptiveThread, FastChecksThread or MFAEnabled directly and need no
 * ordering.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/error/ErrorCodes.h"
#include "core/error/Exception.h"
#include "pam/LoginFlowResolution.h"
#include "pam/LoginFlowWorkers.h"
#include "records/GroupMfaPolicy.h"
#include "services/settings/GracePeriod.h"
#include "tests/pam/LoginFlowFixture.h"

namespace qk::test {
namespace {

using namespace qk::LoginFlow;
using ::testing::_;
using ::testing::DoAll;
using ::testing::Return;
using ::testing::SetArgReferee;

// Scripts the order of the answers: a worker whose source is at position i of the order posts
// only once i answers have been taken from the queue; a source not in the order posts only after
// finish(). Every answer taken is recorded.
class AnswerOrder {
public:
    // The order is fixed from here on. No other method changes order_, so the iterator and
    // position that gate() computes stay valid for as long as it waits.
    explicit AnswerOrder(std::vector<int> order) : order_(std::move(order)) {}

    // Called on the worker's own thread, before it posts. With the order {FastChecks, Adaptive},
    // FastChecks has position 0 and passes at once, Adaptive has position 1 and passes when taken_
    // holds one answer, and Capabilities is not found and stays until finish().
    void gate(int source) {
        std::unique_lock<std::mutex> lock(mutex_);
        const auto at = std::find(order_.begin(), order_.end(), source);
        const std::size_t position = static_cast<std::size_t>(at - order_.begin());
        // Counted and announced before blocking, because awaitWaiting() sleeps on the same
        // condition variable and has to see the new count.
        ++waiting_;
        changed_.notify_all();
        // The test is "at least position", not "equal": taken_ only grows, and a worker that
        // arrives late must still pass when more answers than it needs have been taken. The
        // explicit end() check keeps an unlisted source held even after every listed answer has
        // been taken.
        changed_.wait(lock, [&] { return finished_ || (at != order_.end() && taken_.size() >= position); });
        --waiting_;
    }
    // Counts answers taken from the queue, not answers posted. Releasing the next worker on a post
    // instead would let two answers sit in the queue together, and the order would no longer be
    // certain.
    void observe(const ThreadResponse& answer) {
        const std::lock_guard<std::mutex> lock(mutex_);
        taken_.push_back(answer.source);
        changed_.notify_all();
    }
    // A one-way latch: finished_ is not reset, so workers that reach the gate later pass straight
    // through. A new order needs a new AnswerOrder.
    void finish() {
        const std::lock_guard<std::mutex> lock(mutex_);
        finished_ = true;
        changed_.notify_all();
    }
    // Waits until `count` workers are held at the gate.
    void awaitWaiting(int count) {
        // waiting_ drops only when a worker wakes and leaves the gate, so one that has been
        // released but has not yet run still counts. A caller that wants to know who is held must
        // first know that the released workers have moved on, for instance because their answers
        // were taken.
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return waiting_ >= count; });
    }
    // Returns a copy made under the lock, so the caller can compare it while held workers are
    // still alive.
    std::vector<int> taken() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return taken_;
    }

private:
    std::mutex mutex_;
    // One variable serves both kinds of waiter, workers at the gate and a thread in
    // awaitWaiting(). That is why every change uses notify_all: a single notification could wake
    // the wrong kind and be lost.
    std::condition_variable changed_;
    std::vector<int> order_;
    std::vector<int> taken_;
    int waiting_ = 0;
    bool finished_ = false;
};

class LoginFlowResolutionTest : public LoginFlowTest {
protected:
    void TearDown() override {
        // Must come before the base class's teardown. A worker whose source was left out of the
        // order would otherwise stay blocked at the gate.
        if (order_) order_->finish();
        LoginFlowTest::TearDown();
    }

    // Call it before resolve(), and only when the workers of an earlier order can end by
    // themselves: order_ is replaced here, so TearDown() can finish only the latest one.
    std::shared_ptr<AnswerOrder> script(std::vector<int> sources) {
        order_ = std::make_shared<AnswerOrder>(std::move(sources));
        // The hooks capture this local shared pointer rather than the fixture, so each hook keeps
        // its own order alive even after a later script() has replaced order_.
        auto order = order_;
        test_hooks::setLoginFlowWorkerGate([order](int source) { order->gate(source); });
        test_hooks::setLoginFlowCollectionObserver([order](const ThreadResponse& a) { order->observe(a); });
        return order_;
    }

    // The identity provider's adaptive suggestion.
    void adaptiveSuggests(int action) {
        AdaptiveResult result;
        result.suggested_action = action;
        result.redirect_url = "https://idp.example/form";
        ON_CALL(*idp, IsOnline()).WillByDefault(Return(true));
        // SetArgReferee stores its own copy of the result, so the local may go out of scope. The
        // returned 0 makes the query count as successful; another code makes the worker ignore the
        // suggestion.
        ON_CALL(*idp, QueryAdaptive(_, _, _)).WillByDefault(DoAll(SetArgReferee<2>(result), Return(0)));
    }

    static Configuration withGroupPolicy(Configuration configuration, MfaPolicy policy) {
        // Replaces the whole policy set, so an OU policy added earlier would be lost. To combine
        // both, apply this function first and withOuPolicy() second.
        configuration.mfa_policies = MfaPolicies{UserGroupsMfaPolicy{policy, {".\\wheel"}}, std::nullopt};
        // The user's only group is "users" while the policy names "wheel", so the user is outside
        // it. With RequestMfa that makes the group worker answer password only. Installing the
        // fetchers is a side effect that is not part of the returned configuration.
        setGroupFetchers([](const std::shared_ptr<User>&) { return std::set<std::string>{"users"}; },
                         [](const std::shared_ptr<User>&, int) { return std::map<std::string, std::set<std::string>>{}; });
        return configuration;
    }
    static Configuration withOuPolicy(Configuration configuration, MfaPolicy policy) {
        // Creates the policy set only when there is none, so a group policy that is already
        // configured survives.
        if (!configuration.mfa_policies) configuration.mfa_policies = MfaPolicies{};
        configuration.mfa_policies->user_organizational_units =
            UserOuMfaPolicy{policy, {"OU=Staff,DC=corp,DC=example,DC=com"}};
        return configuration;
    }

    // Blocks the calling thread until the resolution has its answer. With a scripted order, it
    // hangs if the order names a worker that does not start, since the sources behind it wait for
    // an answer that is never taken.
    LoginFlowStatus resolve(bool online = true, bool remote = false, bool discard = false, bool force2fa = false,
                            CapabilitiesFunction capabilities = listing({capability("p", "push")})) {
        return ResolveLoginFlow(user_, online, remote, "10.1.2.3", false, discard, force2fa, capabilities);
    }
    static CapabilitiesFunction listing(std::vector<Capability> list) {
        // The list is captured by value because the capabilities worker may still run after the
        // test's own temporaries are gone.
        return [list](const User&) { return list; };
    }

    std::shared_ptr<User> user_ = localUser();
    std::shared_ptr<AnswerOrder> order_;
};

TEST_F(LoginFlowResolutionTest, PasswordOnlyFromFastChecksWaitsForTheAdaptiveAnswerWhichMayStillRefuse) {
    Configuration configuration = baseConfiguration();
    configuration.access_level = kLocalOnly;  // a remote login needs the password only
    install(configuration);
    adaptiveSuggests(4);
    // FastChecks answers password only first, and the resolution has to keep waiting for Adaptive.
    // Any other worker that starts is held until TearDown(), which shows that the refusal does not
    // depend on its answer.
    auto order = script({FastChecks, Adaptive});
    const LoginFlowStatus status = resolve(true, true);
    EXPECT_EQ(status.action, RejectLoginAttempt);
    EXPECT_EQ(status.decidedBy, Adaptive);
    EXPECT_TRUE(status.capabilities.empty());
    EXPECT_EQ(order->taken(), (std::vector<int>{FastChecks, Adaptive}));
}

TEST_F(LoginFlowResolutionTest, AdaptivePasswordOnlyEndsTheWaitWhileOtherWorkersAreHeld) {
    install();
    adaptiveSuggests(1);
    // FastChecks and UserGroupsPolicy are left out on purpose, so they are still blocked when
    // Adaptive's answer arrives second and settles the login.
    auto order = script({Capabilities, Adaptive});
    CaptureStderr capture;
    const LoginFlowStatus status = resolve();
    EXPECT_EQ(status.action, AskForPasswordOnly);
    EXPECT_EQ(status.decidedBy, Adaptive);
    EXPECT_EQ(order->taken(), (std::vector<int>{Capabilities, Adaptive}));
    // The fast checks and the group worker are still held; released now, they post into a queue
    // nobody reads.
    order->awaitWaiting(2);
    // Both listed workers have left the gate by now, since their answers were taken, so the two
    // counted by awaitWaiting() are the held ones and must still be running.
    EXPECT_GE(test_hooks::runningLoginFlowWorkers(), 2);
    order->finish();
    // Reading the captured log before the released workers end could lose lines they have yet to
    // write.
    EXPECT_TRUE(test_hooks::waitForLoginFlowWorkers(std::chrono::seconds(30)));
    const auto lines = levelAndText(capture.release());
    EXPECT_TRUE(hasLine(lines, "DEBUG > AdaptiveThread(username=bob ip=10.1.2.3)"));
    EXPECT_TRUE(hasLine(lines, "DEBUG > FastChecksThread(username=bob is_unlock_scenario=false is_remote=false)"));
    EXPECT_TRUE(hasLine(lines, "DEBUG > CapabilitiesThread(username=bob)"));
    EXPECT_TRUE(hasLine(lines, "DEBUG > UserGroupsMfaPolicyThread(user=.\\bob)"));
    EXPECT_TRUE(hasLine(lines, "INFO Adaptive allows this user to login using only the password."));
}

TEST_F(LoginFlowResolutionTest, DiscardedAdaptiveBypassAsksASecondFactorOnlyWhenASeedCouldBeCached) {
    install();
    adaptiveSuggests(3);
    const CapabilitiesFunction withOath = listing({capability("p", "push"), capability("o1", "oath", 0, "totp")});
    // Naming all four sources keeps any of them from being stranded. UserGroupsPolicy has position
    // 3 and is released once three answers are taken, even if the resolution stops there, so the
    // wait further down can succeed without finish().
    script({Adaptive, FastChecks, Capabilities, UserGroupsPolicy});
    LoginFlowStatus status = resolve(true, false, true, false, withOath);
    EXPECT_EQ(status.action, AskForSecondFactor);
    EXPECT_EQ(status.decidedBy, AdaptiveBypassDiscarded);
    EXPECT_EQ(idsOf(status.capabilities), (std::vector<std::string>{"p", "o1"}));

    // With the seed already cached, a second factor would cache nothing.
    storeCapabilities("bob", {capability("o1", "oath", 0, "totp")});
    // The only listed method with a seed to cache is o1, since p is a push. Once its seed is
    // stored, the same call with the same adaptive answer turns from a second factor into password
    // only.
    storeSeed("o1", "totp", 30);
    ASSERT_TRUE(test_hooks::waitForLoginFlowWorkers(std::chrono::seconds(30)));
    script({Adaptive, FastChecks, Capabilities, UserGroupsPolicy});
    CaptureStderr capture;
    status = resolve(true, false, true, false, withOath);
    EXPECT_EQ(status.action, AskForPasswordOnly);
    EXPECT_EQ(status.decidedBy, Capabilities);
    EXPECT_TRUE(hasLine(levelAndText(capture.release()),
                        "INFO User bob does not have any second factor that can be cached so assuming password only login"));
}

// Each row changes the inputs so that a different source settles the login. With force_2fa the
// group policy's password-only answer becomes a second factor, yet the policy is still named as
// the source.
TEST_F(LoginFlowResolutionTest, DecidedByNamesTheSourceOfTheDecision) {
    struct Case {
        const char* name;
        Configuration configuration;
        int adaptive;  // suggested action
        bool remote, discard, force2fa;
        int action, decidedBy;
    };
    const Configuration base = baseConfiguration();
    Configuration localOnly = base;
    localOnly.access_level = kLocalOnly;
    // The whole table is built before the first row runs, so the group fetchers set by
    // withGroupPolicy() are in place before any row is resolved.
    const Case cases[] = {
        {"adaptive", base, 1, false, false, false, AskForPasswordOnly, Adaptive},
        {"nothing", base, 2, false, false, false, AskForSecondFactor, Capabilities},
        {"group policy", withGroupPolicy(base, RequestMfa), 2, false, false, false, AskForPasswordOnly, UserGroupsPolicy},
        {"group policy, force_2fa", withGroupPolicy(base, RequestMfa), 2, false, false, true, AskForSecondFactor,
         UserGroupsPolicy},
        {"OU policy", withOuPolicy(base, RequestMfa), 2, false, false, false, AskForPasswordOnly, UserOuPolicy},
        {"adaptive set aside", base, 1, false, true, false, AskForSecondFactor, AdaptiveBypassDiscarded},
        {"fast checks", localOnly, 2, true, false, false, AskForPasswordOnly, FastChecks},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(test_hooks::waitForLoginFlowWorkers(std::chrono::seconds(30)));
        install(c.configuration);
        adaptiveSuggests(c.adaptive);
        std::vector<int> sources{FastChecks, Capabilities, UserGroupsPolicy};
        // The OU worker is listed only when its policy is configured. Listed without running, it
        // would move Adaptive to position 4 while only three other answers can come, and the
        // resolution would never end.
        if (c.configuration.mfa_policies && c.configuration.mfa_policies->user_organizational_units) {
            sources.push_back(UserOuPolicy);
        }
        // Adaptive goes last so that all other answers are already in when it speaks; the source
        // reported is then a matter of precedence, not of arrival.
        sources.push_back(Adaptive);
        auto order = script(sources);
        const LoginFlowStatus status =
            resolve(true, c.remote, c.discard, c.force2fa, listing({capability("o1", "oath", 0, "totp")}));
        EXPECT_EQ(status.action, c.action);
        EXPECT_EQ(status.decidedBy, c.decidedBy);
        // Frees any worker the resolution did not wait for, so that the wait at the top of the
        // next row can succeed.
        order->finish();
    }
}

TEST_F(LoginFlowResolutionTest, ForcedSecondFactorWithoutCapabilitiesBecomesPasswordOnly) {
    install(withGroupPolicy(baseConfiguration(), RequestMfa));
    adaptiveSuggests(2);
    script({FastChecks, Capabilities, UserGroupsPolicy, Adaptive});
    CaptureStderr capture;
    // The user is outside the policy's group, so force_2fa turns password only into a second
    // factor, but the empty listing leaves nothing to ask for. The forced case falls back to
    // password only instead of throwing the "no methods" error.
    const LoginFlowStatus status = resolve(true, false, false, true, listing({}));
    EXPECT_EQ(status.action, AskForPasswordOnly);
    EXPECT_EQ(status.decidedBy, UserGroupsPolicy);
    EXPECT_TRUE(hasLine(levelAndText(capture.release()),
                        "DEBUG Convert the exception thrown to a login flow status of password-only, reason: "
                        "'force_2fa' flag"));
}

TEST_F(LoginFlowResolutionTest, NoMethodsThrowsTheCatalogTextOnlineAndOffline) {
    install();
    struct Case {
        bool online;
        int code;
        std::string text;
    } const cases[] = {
        {true, ZT_ENOTFOUND, "No two-factor authentication methods found. Please contact your administrator for assistance."},
        {false, ZT_AUTH_OFFLINE_NOT_FOUND,
         "You are attempting to log in while offline (disconnected from the network), and offline login methods "
         "are not available.\nContact your administrator for assistance."},
    };
    for (const Case& c : cases) {
        ON_CALL(*idp, IsOnline()).WillByDefault(Return(c.online));
        ON_CALL(*idp, RetrieveCapabilities(_, _, _)).WillByDefault(Return(0));
        // A failed adaptive query counts as a demand for a second factor, so the resolution gets
        // as far as needing a method and finds none.
        ON_CALL(*idp, QueryAdaptive(_, _, _)).WillByDefault(Return(1327));
        try {
            // The real listing: the datastore holds nothing for the user.
            resolve(c.online, false, false, false, &GetPAMCapabilities);
            ADD_FAILURE() << "no exception";
        } catch (const Exception& e) {
            EXPECT_EQ(e.code(), c.code);
            EXPECT_EQ(std::string(e.what()), c.text);
        }
    }
}

// `taken` serves as both script and expectation. A listed worker that does not start would block
// those after it, and an unlisted one that starts in the first three rows would stay held and fail
// the next row's 30-second wait. With level 5, Capabilities is named as the source although no
// answer from it was taken, and the list stays empty.
TEST_F(LoginFlowResolutionTest, AccessLevelDecidesWhichWorkersRun) {
    struct Case {
        int accessLevel;
        int action, decidedBy;
        std::vector<int> taken;
    } const cases[] = {
        {kGlobalOff, AskForPasswordOnly, FastChecks, {FastChecks, Adaptive}},
        {4, AskForPasswordOnly, FastChecks, {FastChecks, Adaptive}},
        {5, AskForSecondFactor, Capabilities, {FastChecks, Adaptive}},
        {kRemoteOnly, AskForPasswordOnly, FastChecks, {FastChecks, Capabilities, UserGroupsPolicy, Adaptive}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.accessLevel);
        ASSERT_TRUE(test_hooks::waitForLoginFlowWorkers(std::chrono::seconds(30)));
        Configuration configuration = baseConfiguration();
        configuration.access_level = c.accessLevel;
        install(configuration);
        adaptiveSuggests(2);
        auto order = script(c.taken);  // the workers that run, in this order
        const LoginFlowStatus status = resolve();
        EXPECT_EQ(status.action, c.action);
        EXPECT_EQ(status.decidedBy, c.decidedBy);
        EXPECT_TRUE(status.capabilities.empty());
        EXPECT_EQ(order->taken(), c.taken);
    }
}

TEST_F(LoginFlowResolutionTest, LifetimeIsTheTimeoutReadWhenTheResolutionStarts) {
    Configuration configuration = baseConfiguration();
    configuration.login_attempt_timeout = 7;
    Environment* env = install(configuration);
    adaptiveSuggests(2);
    auto order = script({FastChecks, Capabilities, UserGroupsPolicy, Adaptive});
    // Held back after every worker has read what it needs; the gate's lock orders the change.
    test_hooks::setLoginFlowWorkerGate([order, env](int source) {
        if (source == FastChecks) {
            // Three is everyone but FastChecks, which has not entered the gate yet and so is not
            // counted. None of the three can slip away early, because each needs at least one
            // answer taken and FastChecks has to supply the first.
            order->awaitWaiting(3);
            env->configuration.login_attempt_timeout = 60;
        }
        order->gate(source);
    });
    const LoginFlowStatus status = resolve();
    // 7 minutes give 420 seconds. Had the timeout been read again after the answers came in, the
    // difference would be 60 * 60 = 3600.
    EXPECT_EQ(status.expires - status.created, 7 * 60);
}

TEST_F(LoginFlowResolutionTest, AWorkerThatFailsStillAnswers) {
    struct Case {
        int source;
        std::string line;
    } const cases[] = {
        {Adaptive, "ERROR std::exception caught: held"},
        {FastChecks, "ERROR std::exception caught: held"},
        {UserGroupsPolicy,
         "ERROR There was an error during the excecution of UserGroupsMfaPolicyThread. Assuming kAskForSecondFactor as response."},
        {UserOuPolicy,
         "ERROR There was an error during the excecution of UserOuMfaPolicyThread. Assuming kAskForSecondFactor as response."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        ASSERT_TRUE(test_hooks::waitForLoginFlowWorkers(std::chrono::seconds(30)));
        // The OU policy is needed for the UserOuPolicy row: it is what makes that worker run, and
        // so reach the gate and fail there.
        install(withOuPolicy(baseConfiguration(), BypassMfa));
        adaptiveSuggests(2);
        auto failed = std::make_shared<std::atomic<bool>>(false);
        const int failing = c.source;
        test_hooks::setLoginFlowWorkerGate([failed, failing](int source) {
            // exchange() makes only the first arrival throw. The worker passes the gate again when
            // it posts its substitute answer, and that second pass has to succeed.
            if (source == failing && !failed->exchange(true)) throw std::runtime_error("held");
        });
        CaptureStderr capture;
        const LoginFlowStatus status = resolve();
        EXPECT_EQ(status.action, AskForSecondFactor);
        // The resolution can return on other answers while the failing worker is still running, so
        // the log is read only after every worker has ended.
        ASSERT_TRUE(test_hooks::waitForLoginFlowWorkers(std::chrono::seconds(30)));
        EXPECT_TRUE(hasLine(levelAndText(capture.release()), c.line));
    }

    // The capabilities worker answers with its failure, which the resolution throws.
    ASSERT_TRUE(test_hooks::waitForLoginFlowWorkers(std::chrono::seconds(30)));
    // Clears the throwing gate, so the failures below come from the capabilities function alone.
    test_hooks::setLoginFlowWorkerGate(nullptr);
    CaptureStderr capture;
    // An ordinary std::exception loses its message "boom": the caller gets code 1024 and a generic
    // text.
    const CapabilitiesFunction failing = [](const User&) -> std::vector<Capability> { throw std::runtime_error("boom"); };
    try {
        resolve(true, false, false, false, failing);
        ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.code(), 1024);
        EXPECT_STREQ(e.what(), "CapabilitiesThread: Unknown error.");
    }
    // An Exception, unlike the case above, keeps its own code, 1327, on the way to the caller.
    const CapabilitiesFunction refusing = [](const User&) -> std::vector<Capability> {
        throw Exception(1327, "Could not retrieve", exceptionLogLevel);
    };
    try {
        resolve(true, false, false, false, refusing);
        ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.code(), 1327);
    }
    const auto lines = levelAndText(capture.release());
    EXPECT_TRUE(hasLine(lines, "ERROR There was an error during the excecution of CapabilitiesThread. Raising new exception."));
    EXPECT_TRUE(hasLine(lines, "ERROR There was an error trying to get capabilities: Could not retrieve"));
}

// A worker that can post nothing at all (memory exhausted before each of its posts) still ends
// the wait: the resolution gets that source's failure answer.
TEST_F(LoginFlowResolutionTest, AWorkerThatCannotPostStillAnswers) {
    struct Outcome {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
        int action = -1;
        int code = 0;
        std::string what;
    };
    for (const int failing : {Adaptive, FastChecks, Capabilities, UserGroupsPolicy, UserOuPolicy}) {
        SCOPED_TRACE(failing);
        ASSERT_TRUE(test_hooks::waitForLoginFlowWorkers(std::chrono::seconds(30)));
        install(withOuPolicy(baseConfiguration(), BypassMfa));
        adaptiveSuggests(2);
        // Throws on every pass, unlike the gate in the previous test, so the worker's substitute
        // answer fails as well and nothing from the worker itself reaches the queue.
        test_hooks::setLoginFlowWorkerGate([failing](int source) {
            if (source == failing) throw std::bad_alloc();
        });
        // Shared with the detached thread, so the mutex and the results still exist if that thread
        // finishes after this test has given up waiting.
        auto outcome = std::make_shared<Outcome>();
        // On a thread of its own, so that a resolution that never ends fails the test instead of
        // hanging it.
        std::thread([this, outcome] {
            // -1 and 0 remain when the resolution throws or returns respectively, so the checks
            // below can tell the two outcomes apart.
            int action = -1, code = 0;
            std::string what;
            try {
                action = resolve().action;
            } catch (const Exception& e) {
                code = e.code();
                what = e.what();
            }
            const std::lock_guard<std::mutex> lock(outcome->mutex);
            outcome->done = true;
            outcome->action = action;
            outcome->code = code;
            outcome->what = what;
            outcome->changed.notify_all();
        }).detach();
        std::unique_lock<std::mutex> lock(outcome->mutex);
        // The lock is released during the wait, so the thread can store its result, and held again
        // afterwards for the reads below. The predicate also covers a thread that finished before
        // the wait began.
        ASSERT_TRUE(outcome->changed.wait_for(lock, std::chrono::seconds(20), [&] { return outcome->done; }))
            << "the resolution still waits for the worker that could not post";
        if (failing == Capabilities) {
            EXPECT_EQ(outcome->code, 1024);
            EXPECT_EQ(outcome->what, "CapabilitiesThread: Unknown error.");
        } else {
            EXPECT_EQ(outcome->action, AskForSecondFactor);
        }
    }
}

// The adaptive worker alone, on a queue of the test's own.
TEST_F(LoginFlowResolutionTest, AdaptiveAnswersByTheSuggestedAction) {
    struct Case {
        int rc, suggested;
        bool redirectAllowed, enabled, online;
        int action;
        std::string line;
        std::string text;
    } const cases[] = {
        {0, -1, false, true, true, AskForSecondFactor, "INFO Adaptive is not available.", ""},
        {1327, 1, false, true, true, AskForSecondFactor, "INFO Adaptive is not available.", ""},
        {0, 0, false, true, true, AskForSecondFactor,
         "INFO Adaptive requires this user to use a second factor authentication method.", ""},
        {0, 2, false, true, true, AskForSecondFactor,
         "INFO Adaptive requires this user to use a second factor authentication method.", ""},
        {0, 1, false, true, true, AskForPasswordOnly, "INFO Adaptive allows this user to login using only the password.", ""},
        {0, 3, false, true, true, AskForPasswordOnly, "INFO Adaptive allows this user to login using only the password.", ""},
        {0, 4, false, true, true, RejectLoginAttempt, "INFO Adaptive blocks this user.", ""},
        {0, 5, true, true, true, Redirect, "INFO Adaptive ask the user to be redirect to a form", "https://idp.example/form"},
        {0, 5, false, true, true, AskForSecondFactor,
         "INFO Adaptive ask the user to be redirect to a form but this feature is disabled by configuration.", ""},
        {0, 9, false, true, true, AskForSecondFactor, "WARN Assuming kAskForSecondFactor as response.", ""},
        {0, 1, false, false, true, AskForSecondFactor, "INFO Adaptive is disabled by configuration.", ""},
        {0, 1, false, true, false, AskForSecondFactor, "INFO Adaptive will not be queried because we are on offline mode.", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line + " " + std::to_string(c.suggested));
        Configuration configuration = baseConfiguration();
        configuration.adaptive_enabled = c.enabled;
        Environment* env = install(configuration);
        env->redirectAllowed = c.redirectAllowed;
        AdaptiveResult result;
        result.suggested_action = c.suggested;
        // Set for every row, so the empty `text` in all rows but one shows that the address is
        // passed on only with a Redirect answer.
        result.redirect_url = "https://idp.example/form";
        ON_CALL(*idp, QueryAdaptive(_, "10.1.2.3", _)).WillByDefault(DoAll(SetArgReferee<2>(result), Return(c.rc)));
        auto queue = std::make_shared<ResponseQueue>();
        CaptureStderr capture;
        // Runs on the test's own thread, so the answer is already queued when pop() is called.
        AdaptiveThread(user_, "10.1.2.3", c.online, queue);
        const ThreadResponse answer = queue->pop();
        EXPECT_EQ(std::get<int>(answer.value), c.action);
        EXPECT_EQ(answer.source, Adaptive);
        EXPECT_EQ(answer.text, c.text);
        EXPECT_TRUE(hasLine(levelAndText(capture.release()), c.line));
    }
}

TEST_F(LoginFlowResolutionTest, FastChecksInOrderWithTheGracePeriodFlag) {
    Configuration configuration = baseConfiguration();
    configuration.grace_period = 2;
    Environment* env = install(configuration);
    grace_period::storeGracePeriodEnd(grace_period::currentMinute() + 600);
    // Each run has its own queue and its own capture, so the returned lines belong to that run
    // alone.
    const auto run = [&](bool unlock) {
        auto queue = std::make_shared<ResponseQueue>();
        CaptureStderr capture;
        FastChecksThread(user_, unlock, false, queue);
        const ThreadResponse answer = queue->pop();
        EXPECT_EQ(answer.source, FastChecks);
        return std::make_pair(std::get<int>(answer.value), levelAndText(capture.release()));
    };
    auto [action, lines] = run(false);
    EXPECT_EQ(action, AskForPasswordOnly);
    EXPECT_TRUE(env->gracePeriodLogin);
    EXPECT_TRUE(hasLine(lines, "INFO access_level validation performed. No special action was taken."));
    EXPECT_TRUE(hasLine(lines, "INFO User is not in user_bypass list. No special action was taken."));
    EXPECT_TRUE(hasLine(lines, "INFO Grace period validation performed. User can login using only the password."));

    // The steps build on each other: the first run set gracePeriodLogin, and this one must leave
    // it set even though the answer is now a second factor. Only the last run, which validates an
    // end five minutes in the past, clears it.
    env->gracePeriodCancelled = true;
    std::tie(action, lines) = run(false);
    EXPECT_EQ(action, AskForSecondFactor);
    EXPECT_TRUE(env->gracePeriodLogin) << "left alone while the cancel is requested";
    EXPECT_TRUE(hasLine(lines, "INFO Grace period won't be validated. No special action was taken."));
    EXPECT_TRUE(hasLine(lines, "INFO Bypass interval won't be validated because we are not on a unlock scenario or "
                               "the session was invalidated. No special action was taken."));
    EXPECT_TRUE(hasLine(lines, "WARN Assuming kAskForSecondFactor as response."));
    // With the grace period still cancelled, an unlock login gets as far as the bypass interval
    // itself, where the previous run was turned away for not being an unlock.
    std::tie(action, lines) = run(true);
    EXPECT_TRUE(hasLine(lines, "INFO Bypass interval is disabled by configuration. No special action was taken."));

    env->gracePeriodCancelled = false;
    grace_period::storeGracePeriodEnd(grace_period::currentMinute() - 5);
    std::tie(action, lines) = run(false);
    EXPECT_EQ(action, AskForSecondFactor);
    EXPECT_FALSE(env->gracePeriodLogin);
    EXPECT_TRUE(hasLine(lines, "INFO Grace period validation performed. No special action was taken."));
}

// An empty `line` means that nothing at all may be logged. Level 4 switches the second factor off
// silently, whereas 3 gives a reason, and 7 leaves it on.
TEST_F(LoginFlowResolutionTest, MfaEnabledByAccessLevel) {
    struct Case {
        int level;
        bool remote, enabled;
        std::string line;
    } const cases[] = {
        {0, true, true, ""},
        {kLocalOnly, true, false, "INFO access_level is 1 (kLocalOnly) but current login is remote."},
        {kLocalOnly, false, true, ""},
        {kRemoteOnly, false, false, "INFO access_level is 2 (kRemoteOnly) but current login is local."},
        {kRemoteOnly, true, true, ""},
        {kGlobalOff, true, false, "INFO access_level is 3 (kGlobalOff)."},
        {4, false, false, ""},
        {7, false, true, ""},
    };
    for (const Case& c : cases) {
        Configuration configuration = baseConfiguration();
        configuration.access_level = c.level;
        install(configuration);
        CaptureStderr capture;
        EXPECT_EQ(MFAEnabled(c.remote), c.enabled) << c.level << " " << c.remote;
        const auto lines = levelAndText(capture.release());
        if (c.line.empty()) {
            EXPECT_TRUE(lines.empty()) << c.level;
        } else {
            // Compares the whole log, so an extra line fails the row as surely as a wrong one.
            EXPECT_EQ(lines, std::vector<std::string>{c.line});
        }
    }
}

}  // namespace
}  // namespace qk::test
