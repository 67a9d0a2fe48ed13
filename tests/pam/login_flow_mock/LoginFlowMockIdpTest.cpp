/*
 * Runs login resolutions against a mock identity provider and checks the chosen action, who
 * decided it, the capabilities offered, the rows left in the store and the requests the mock
 * received. A test installs the environment over the mock, fills the store, scripts the adaptive
 * and factors answers, asserts that the host is online and only then resolves. Worker threads may
 * outlive the returned status, so waitForLoginFlowWorkers lets their saves and log lines finish
 * before these are checked. Held answers, released by name, fix the order in which answers arrive
 * without relying on timing.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/error/ErrorCodes.h"
#include "core/error/Exception.h"
#include "core/log/Log.h"
#include "pam/LoginFlowResolution.h"
#include "pam/LoginFlowStatusCache.h"
#include "pam/ThreadResponse.h"
#include "tests/pam/login_flow_mock/LoginFlowMockIdpFixture.h"

namespace qk::test {
namespace {

using namespace qk::LoginFlow;
using ::testing::ElementsAre;
using nlohmann::json;

// Compared for equality with the exception text, so wording and punctuation are part of what the
// test pins down.
const char kNoMethodsOnline[] =
    "No two-factor authentication methods found. Please contact your administrator for assistance.";
const char kNoMethodsOffline[] =
    "You are attempting to log in while offline (disconnected from the network), and offline login methods are "
    "not available.\nContact your administrator for assistance.";

// The code and text of the qk::Exception a resolution throws; code 0 when it returns.
struct Failure {
    // Zero doubles as "no exception", so an expected failure has to be compared with a nonzero
    // code.
    int code = 0;
    std::string text;
};
// Turns a thrown qk::Exception into a value, so that a test can go on to check the store and the
// requests after a failed resolution. Exceptions of other types pass through and fail the test.
template <class Resolve>
Failure failureOf(Resolve resolve) {
    try {
        resolve();
    } catch (const Exception& e) {
        return {e.code(), e.what()};
    }
    return {};
}

// Keyed by capability id, so a comparison does not depend on the order in which the seeds are
// read. If an id occurred twice, the later counter would win.
std::map<std::string, std::int64_t> countersOf(const std::vector<OATHSettings>& seeds) {
    std::map<std::string, std::int64_t> counters;
    for (const OATHSettings& s : seeds) counters[s.capability_id] = s.interval_counter;
    return counters;
}

// An accepted answer without factors replaces the stored list by nothing, and the delete trigger
// takes the seeds along: a token revoked at the provider stops working once the host is offline.
TEST_F(LoginFlowMockIdpTest, MissingOrEmptyFactorsEmptyTheStoredListAndTheNextOfflineLoginFinds1390) {
    struct Case {
        const char* name;
        json answer;
    } const cases[] = {
        {"factors missing", {{"status", "success"}}},
        {"factors empty", {{"status", "success"}, {"factors", json::array()}}},
    };
    // Both answers have to end alike, so each round starts from a dropped database and a cleared
    // mock; rows or answers left by the first round would hide a difference.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DataStore::DropDatabase();
        mock.clear();
        // The previous round ends with the host offline, so the probe has to answer 200 again
        // before the IsOnline assertion below can hold.
        mock.setProbeStatus(200);
        installOverMock();
        // The mock keeps its request log across clear(). Counting from this index gives one
        // listing per round; without it the second round would count two.
        const std::size_t from = mock.requests().size();
        storeCapabilities("bob", {capability("o1", "oath", 0, "totp"), capability("p", "push")});
        // Only o1 gets a seed, which makes it the single entry of the offline list; the push
        // capability p is stored but not offered offline.
        storeSeed("o1", "totp", 30);
        adaptiveAnswer("2ndfactor");
        factorsAnswer(c.answer);

        // Before: an offline login would still be offered the seeded OATH token.
        ASSERT_THAT(idsOf(GetOfflineCapabilities(*user)), ElementsAre("o1"));

        ASSERT_TRUE(authenticator->IsOnline());
        const Failure online = failureOf([&] { resolve(true); });
        EXPECT_EQ(online.code, ZT_ENOTFOUND);
        EXPECT_EQ(online.text, kNoMethodsOnline);
        // The save runs on a worker and may still be under way when the resolution throws, so the
        // store is read only after the workers have ended.
        ASSERT_TRUE(test_hooks::waitForLoginFlowWorkers(std::chrono::seconds(30)));
        EXPECT_TRUE(storedCapabilities("bob").empty());
        {
            // The block closes this store before the host goes offline and the next resolution
            // runs.
            DataStore store;
            EXPECT_FALSE(OATHTable(store.db, "o1").HasOATHSettings())
                << "the trigger removes the seed row of a removed capability";
        }

        ASSERT_FALSE(goOffline());
        const Failure offline = failureOf([&] { resolve(false); });
        EXPECT_EQ(offline.code, ZT_AUTH_OFFLINE_NOT_FOUND);
        EXPECT_EQ(offline.text, kNoMethodsOffline);
        // The online resolution accounts for the one listing and the one adaptive request. A
        // second of either would mean that the offline login had contacted the provider.
        EXPECT_EQ(seen("GET", "/users/bob/factors", from).size(), 1u) << "the offline login asks nothing";
        EXPECT_EQ(seen("POST", "/adaptauth", from).size(), 1u);
        ASSERT_TRUE(test_hooks::waitForLoginFlowWorkers(std::chrono::seconds(30)));
    }
}

// A listing that reports the cloud error counts as incomplete. It is still offered, but it must
// not replace the stored list, or capabilities that are merely absent from it would be lost
// together with their seeds.
TEST_F(LoginFlowMockIdpTest, CloudComponentErrorSavesNothingAndAppendsTheSeededStoredOath) {
    installOverMock();
    // The four rows cover the cases of the merge: o1 is also listed and must not appear twice, o2
    // is unlisted but seeded, o3 has no seed, and s is of another type.
    storeCapabilities("bob", {capability("o1", "oath", 0, "totp"), capability("o2", "oath", 0, "totp"),
                              capability("o3", "oath", 0, "totp"), capability("s", "sms")});
    storeSeed("o1", "totp", 30);
    storeSeed("o2", "totp", 30);
    adaptiveAnswer("2ndfactor");
    factorsListed({factor("p", "push"), factor("o1", "oath", 0, "totp")}, true);
    ASSERT_TRUE(authenticator->IsOnline());
    CaptureStderr capture;
    const LoginFlowStatus status = resolve(true);
    ASSERT_TRUE(test_hooks::waitForLoginFlowWorkers(std::chrono::seconds(30)));
    const auto lines = levelAndText(capture.release());
    EXPECT_EQ(status.action, AskForSecondFactor);
    // Listed: o1 and p (sorted by display value); appended: o2 (o3 has no seed, sms is no OATH).
    EXPECT_THAT(idsOf(status.capabilities), ElementsAre("o1", "p", "o2"));
    // The stored list neither gains the listed p nor loses the unlisted o2, o3 and s, so nothing
    // was added and nothing removed.
    EXPECT_THAT(idsOf(storedCapabilities("bob")), ElementsAre("o1", "o2", "o3", "s")) << "nothing saved";
    EXPECT_EQ(storedSeeds("bob").size(), 2u);
    EXPECT_TRUE(hasLine(lines, "WARN There was an error on the cloud components of IDP when getting the list of "
                               "second factorsuser can still login with other factors if they are available"));
    // The two are p and o1 from the listing; the stored o2 then makes three in the next line.
    EXPECT_TRUE(hasLine(lines, "DEBUG There are 2 online capabilities available"));
    EXPECT_TRUE(hasLine(lines, "DEBUG There are 3 capabilities available"));
}

// Through the process cache, as the PAM front end asks: the listing the client builds (a generic
// "fido2" record for the first key) reaches a local login whole and a remote one without keys.
TEST_F(LoginFlowMockIdpTest, RemoteLoginsThroughTheCacheAreNeverOfferedFido2) {
    Configuration configuration = baseConfiguration();
    configuration.store_seeds = false;
    installOverMock(configuration);
    adaptiveAnswer("2ndfactor");
    factorsListed({factor("k1", "fido2"), factor("p", "push"), factor("k2", "fido2")});
    ASSERT_TRUE(authenticator->IsOnline());
    struct Case {
        bool remote;
        std::vector<std::string> offered;
    } const cases[] = {{false, {"fido2", "k2", "p"}}, {true, {"p"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.remote ? "remote" : "local");
        LoginFlowKey key;
        key.isOnline = true;
        // The only field that differs between the two rounds, so the missing keys can come from
        // nothing else.
        key.is_remote = c.remote;
        key.hostIp = "10.1.2.3";
        const LoginFlowStatus status = LoginFlowStatusCache::instance().resolve(user, kPamPlatform, key);
        ASSERT_TRUE(test_hooks::waitForLoginFlowWorkers(std::chrono::seconds(30)));
        EXPECT_EQ(status.action, AskForSecondFactor);
        EXPECT_EQ(idsOf(status.capabilities), c.offered);
    }
    EXPECT_EQ(seen("GET", "/users/bob/factors").size(), 2u) << "a finished resolution is never handed out again";
}

// 503 is the provider's "services unavailable" (1387): the login goes on as an offline one; any
// other refusal of the listing reaches the caller wrapped.
TEST_F(LoginFlowMockIdpTest, ServiceUnavailableOffersTheOfflineListAndOtherRefusalsAreThrown) {
    // An entry expects either a list with code 0 or an empty list with the code of the exception;
    // the checks below compare both for each entry.
    struct Case {
        const char* name;
        int status;
        json answer;
        std::vector<std::string> offered;  // empty: the resolution throws `code`
        int code;
    } const cases[] = {
        {"503", 503, {{"status", "server_error"}, {"message", "maintenance"}}, {"o1"}, 0},
        {"unknown user", 404, {{"status", "not_found"}, {"message", "no such user"}}, {}, ZT_AUTH_STATUS_NOT_FOUND},
        {"server error", 400, {{"status", "server_error"}, {"message", "boom"}}, {}, ZT_AUTH_STATUS_SERVER_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DataStore::DropDatabase();
        mock.clear();
        installOverMock();
        const std::size_t from = mock.requests().size();
        // Of these three only o1 has a seed, so the 503 round offers exactly one capability: o2
        // lacks a seed and p is a push factor.
        storeCapabilities("bob", {capability("o1", "oath", 0, "totp"), capability("o2", "oath", 0, "totp"),
                                  capability("p", "push")});
        storeSeed("o1", "totp", 30);
        adaptiveAnswer("2ndfactor");
        factorsAnswer(c.answer, c.status);
        ASSERT_TRUE(authenticator->IsOnline());
        CaptureStderr capture;
        std::vector<std::string> offered;
        // The assignment happens only if resolve returns. When it throws, offered stays empty and
        // matches the empty list of the refusal cases.
        const Failure failure = failureOf([&] { offered = idsOf(resolve(true).capabilities); });
        ASSERT_TRUE(test_hooks::waitForLoginFlowWorkers(std::chrono::seconds(30)));
        const auto lines = levelAndText(capture.release());
        EXPECT_EQ(offered, c.offered);
        // For the 503 round this expects 0: the unavailable service is handled inside the
        // resolution and reaches the caller as a normal status.
        EXPECT_EQ(failure.code, c.code);
        if (c.code != 0) {
            // Searched for rather than compared, because the wrapping text is only one part of the
            // message.
            EXPECT_NE(failure.text.find("Could not retrieve user capabilities."), std::string::npos) << failure.text;
        } else {
            EXPECT_TRUE(hasLine(lines, "WARN IDP services unavailable considering offline login..."));
            EXPECT_TRUE(hasLine(lines, "DEBUG There are 1 offline capabilities available"));
        }
        // Holds for all three answers: a listing that failed must not touch the stored
        // capabilities, whether the login goes on or is refused.
        EXPECT_THAT(idsOf(storedCapabilities("bob")), ElementsAre("o1", "o2", "p")) << "nothing saved";
        EXPECT_EQ(seen("GET", "/users/bob/factors", from).size(), 1u);
    }
}

// Password-only, stop and a followed redirect are decided by the adaptive answer itself. A request
// for a second factor, a redirect that is switched off and an answer that cannot be used leave the
// decision to the capabilities.
TEST_F(LoginFlowMockIdpTest, EachSuggestedActionOfTheAdaptiveAnswer) {
    // Merged into the rule, this makes the mock answer 400 with an error body. The case pairs it
    // with the suggestion "password" and still expects a second factor, so a refused request
    // cannot loosen the login.
    const json refused = {{"status", 400}, {"json", {{"status", "server_error"}, {"message", "boom"}}}};
    struct Case {
        const char* name;
        json suggested;  // null: no member
        json rule;       // more of the rule: another answer in place of the adaptive one
        bool redirectAllowed;
        int action;
        int decidedBy;
        std::string line;
    } const cases[] = {
        {"2ndfactor_password", "2ndfactor_password", {}, false, AskForSecondFactor, Capabilities,
         "INFO Adaptive requires this user to use a second factor authentication method."},
        {"2ndfactor", "2ndfactor", {}, false, AskForSecondFactor, Capabilities,
         "INFO Adaptive requires this user to use a second factor authentication method."},
        {"password", "password", {}, false, AskForPasswordOnly, Adaptive,
         "INFO Adaptive allows this user to login using only the password."},
        {"none", "none", {}, false, AskForPasswordOnly, Adaptive,
         "INFO Adaptive allows this user to login using only the password."},
        {"stop", "stop", {}, false, RejectLoginAttempt, Adaptive, "INFO Adaptive blocks this user."},
        {"redirect followed", "redirect", {}, true, Redirect, Adaptive,
         "INFO Adaptive ask the user to be redirect to a form"},
        {"redirect not followed", "redirect", {}, false, AskForSecondFactor, Capabilities,
         "INFO Adaptive ask the user to be redirect to a form but this feature is disabled by configuration."},
        {"no suggestion", nullptr, {}, false, AskForSecondFactor, Capabilities, "INFO Adaptive is not available."},
        {"unknown suggestion", "later", {}, false, AskForSecondFactor, Capabilities,
         "INFO Adaptive is not available."},
        {"refused request", "password", refused, false, AskForSecondFactor, Capabilities,
         "INFO Adaptive is not available."},
    };
    // One installation serves all rounds; the pointer is kept because redirectAllowed is switched
    // on it before each resolution.
    Environment* env = installOverMock();
    ASSERT_TRUE(authenticator->IsOnline());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the answers of the previous round but not the recorded requests, which are counted
        // over all rounds after the loop.
        mock.clear();
        factorsListed({factor("p", "push")});
        adaptiveAnswer(c.suggested, c.rule);
        env->redirectAllowed = c.redirectAllowed;
        CaptureStderr capture;
        const LoginFlowStatus status = resolve(true);
        ASSERT_TRUE(test_hooks::waitForLoginFlowWorkers(std::chrono::seconds(30)));
        const auto lines = levelAndText(capture.release());
        EXPECT_EQ(status.action, c.action);
        EXPECT_EQ(status.decidedBy, c.decidedBy);
        EXPECT_TRUE(hasLine(lines, c.line));
        // Only a followed redirect carries a text, the address of the form; the other outcomes
        // must leave it empty.
        EXPECT_EQ(status.text, c.action == Redirect ? "https://idp.example/form" : "");
        // The list is filled only when a second factor is asked for. Password-only, reject and
        // redirect come back without capabilities although p is listed by the provider.
        EXPECT_EQ(idsOf(status.capabilities),
                  c.action == AskForSecondFactor ? std::vector<std::string>{"p"} : std::vector<std::string>{});
    }
    const auto queries = seen("POST", "/adaptauth");
    // One query per case, the refused one included, so a refusal is not retried.
    ASSERT_EQ(queries.size(), std::size(cases));
    for (const json& query : queries) EXPECT_EQ(query["check"], "") << "signed and formed as the provider wants";
    // Both sides are compared as parsed JSON, which makes the order of the members and the spacing
    // irrelevant.
    EXPECT_EQ(json::parse(queries.back()["body"].get<std::string>()),
              (json{{"user_id", "bob"}, {"parameters", {{"ip_address", "10.1.2.3"}}}}));
}

// Answers taken by the resolution, recorded by the collection observer.
class TakenAnswers {
public:
    // Runs on the thread that resolves, which may be another one than the test's, hence the lock
    // around the list.
    void observe(const ThreadResponse& answer) {
        const std::lock_guard<std::mutex> lock(mutex_);
        taken_.push_back(answer.source);
        changed_.notify_all();
    }
    // The predicate looks at the list itself, so answers taken before the call count and spurious
    // wakeups do not. Returns false if fewer than count answers have arrived after 60 seconds.
    bool awaitCount(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return taken_.size() >= count; });
    }
    // Returns a copy, so the caller can read it without the lock while further answers are being
    // recorded.
    std::vector<int> taken() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return taken_;
    }

private:
    // Guards taken_; changed_ is waited on with this mutex.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int> taken_;
};

// A slow listing only delays the outcome when it matters: the adaptive password-only answer
// ends the wait while the listing is still held, and the worker finishes its save afterwards.
TEST_F(LoginFlowMockIdpTest, SlowListingDoesNotDelayAnAdaptivePasswordOnlyAnswer) {
    installOverMock();
    adaptiveAnswer("password");
    // The hold keeps this answer back at the mock until release("factors") is called, so the order
    // of the two answers does not depend on timing.
    factorsAnswer({{"status", "success"}, {"factors", {factor("p", "push")}}}, 200, {{"hold", "factors"}});
    ASSERT_TRUE(authenticator->IsOnline());
    // The observer's lambda owns a share of the recorder, so a call that comes after the test body
    // has ended still finds a living object.
    auto answers = std::make_shared<TakenAnswers>();
    test_hooks::setLoginFlowCollectionObserver([answers](const ThreadResponse& a) { answers->observe(a); });
    const LoginFlowStatus status = resolve(true);
    EXPECT_EQ(status.action, AskForPasswordOnly);
    EXPECT_EQ(status.decidedBy, Adaptive);
    const std::vector<int> taken = answers->taken();
    EXPECT_EQ(std::count(taken.begin(), taken.end(), Capabilities), 0) << "decided before the listing answered";
    // Waits instead of checking once, because the request may reach the mock only after the
    // resolution has returned.
    EXPECT_TRUE(awaitSeen("GET", "/users/bob/factors")) << "the listing is asked for and held";
    EXPECT_TRUE(storedCapabilities("bob").empty());

    // The release has to come before the wait for the workers: the one that lists the factors
    // cannot finish while its answer is held.
    mock.release("factors");
    ASSERT_TRUE(test_hooks::waitForLoginFlowWorkers(std::chrono::seconds(60)));
    EXPECT_THAT(idsOf(storedCapabilities("bob")), ElementsAre("p")) << "the late answer is still saved";
}

// The fast checks find password-only (a remote login under access_level 1) before the adaptive
// answer, which is held: the resolution keeps waiting, and the adaptive "stop" that then arrives
// refuses the login.
TEST_F(LoginFlowMockIdpTest, SlowAdaptiveAnswerStillDecides) {
    Configuration configuration = baseConfiguration();
    configuration.access_level = kLocalOnly;
    installOverMock(configuration);
    adaptiveAnswer("stop", {{"hold", "adaptive"}});
    factorsListed({factor("p", "push")});
    ASSERT_TRUE(authenticator->IsOnline());
    auto answers = std::make_shared<TakenAnswers>();
    test_hooks::setLoginFlowCollectionObserver([answers](const ThreadResponse& a) { answers->observe(a); });
    // Resolved on a second thread because the call blocks until the adaptive answer is released,
    // and this thread has to do the releasing. The second true makes it a remote login.
    auto pending = std::async(std::launch::async, [&] { return resolve(true, true); });
    // Once these three answers are in, only the adaptive one is outstanding, so the check below
    // cannot pass merely because another answer was late.
    ASSERT_TRUE(answers->awaitCount(3)) << "fast checks, capabilities and groups answer";
    // A wait of zero only polls; timeout means that resolve has not returned yet.
    EXPECT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "a password-only finding waits for the adaptive answer";
    mock.release("adaptive");
    const LoginFlowStatus status = pending.get();
    EXPECT_EQ(status.action, RejectLoginAttempt);
    EXPECT_EQ(status.decidedBy, Adaptive);
    // The adaptive answer is the last one taken, which shows that the rejection came after the
    // password-only finding and overrode it.
    EXPECT_EQ(answers->taken().back(), Adaptive);
}

// Answers delayed on the provider's side (not held): the outcome is the same as without delay.
TEST_F(LoginFlowMockIdpTest, DelayedAnswersGiveTheSameOutcome) {
    installOverMock();
    storeCapabilities("bob", {capability("o1", "oath", 0, "totp")});
    storeSeed("o1", "totp", 30);
    // The adaptive answer is delayed longer than the listing, 1.5 against 0.7, so the two come
    // back at different times.
    adaptiveAnswer("2ndfactor", {{"delay", 1.5}});
    factorsAnswer({{"status", "success"}, {"factors", {factor("p", "push"), factor("o1", "oath", 0, "totp")}}}, 200,
                  {{"delay", 0.7}});
    ASSERT_TRUE(authenticator->IsOnline());
    const LoginFlowStatus status = resolve(true);
    EXPECT_EQ(status.action, AskForSecondFactor);
    EXPECT_EQ(status.decidedBy, Capabilities);
    EXPECT_THAT(idsOf(status.capabilities), ElementsAre("o1", "p"));
    EXPECT_THAT(idsOf(storedCapabilities("bob")), ElementsAre("o1", "p"));
}

// The mock knows h1's seed and checks the two codes the client sends for the counter it claims.
TEST_F(LoginFlowMockIdpTest, HotpCountersAreReconciledBothWaysAsTheProviderSawThem) {
    // Begins with a recognisable marker, so a leaked seed can be found in the log by searching for
    // that part.
    const std::string seed = "XTRCECANARYSEEDAAAAAAAAAAAAAAAAA";
    installOverMock();
    storeCapabilities("bob", {capability("h1", "oath", 0, "hotp"), capability("h2", "oath", 0, "hotp"),
                              capability("h3", "oath", 0, "hotp")});
    storeSeed("h1", "hotp", 12, seed);  // local ahead of the provider's 10
    storeSeed("h2", "hotp", 12, seed);  // provider ahead with 15
    storeSeed("h3", "hotp", 7, seed);   // equal
    // Only h1 is registered with the mock, since it is the only token for which codes are expected
    // to be sent.
    mock.control({{"op", "oath"}, {"user", "bob"}, {"factor_id", "h1"}, {"seed", seed}, {"length", 6}});
    adaptiveAnswer("2ndfactor");
    factorsListed({factor("h1", "oath", 10, "hotp"), factor("h2", "oath", 15, "hotp"), factor("h3", "oath", 7, "hotp")});
    ASSERT_TRUE(authenticator->IsOnline());

    // Raised so that the request itself is logged; at a lower level the checks for absent secrets
    // could pass without proving anything.
    const int previous = log::setLevel(log::XTRCE);
    CaptureStderr capture;
    const LoginFlowStatus status = resolve(true);
    ASSERT_TRUE(test_hooks::waitForLoginFlowWorkers(std::chrono::seconds(30)));
    const std::string log = capture.release();
    // Put back before the assertions below, because a failing ASSERT leaves the test at once.
    log::setLevel(previous);

    EXPECT_THAT(idsOf(status.capabilities), ElementsAre("h1", "h2", "h3"));
    // The higher counter wins on either side: 12 against 10 stays 12, 12 against 15 becomes 15,
    // and 7 against 7 is unchanged. Going back would make codes that were already used count as
    // new.
    EXPECT_EQ(countersOf(storedSeeds("bob")), (std::map<std::string, std::int64_t>{{"h1", 12}, {"h2", 15}, {"h3", 7}}));
    const auto syncs = seen("POST", "/hotpcounter");
    ASSERT_EQ(syncs.size(), 1u) << "only the counter the provider lags behind on is sent";
    const json body = json::parse(syncs[0]["body"].get<std::string>());
    EXPECT_EQ(body["factor_id"], "h1");
    EXPECT_EQ(body["counter"], 12);
    // The mock's own verdict on the codes it received, with the codes it expected for the claimed
    // counter.
    const json checks = mock.counts()["hotp"];
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_TRUE(checks[0]["ok"].get<bool>()) << checks.dump();
    // Neither the seed nor the codes sent reach the log, even at XTRCE, where the request is.
    EXPECT_NE(log.find("/hotpcounter"), std::string::npos);
    // Together with the path above, this shows that the request was logged with its secrets
    // masked, and not simply left out.
    EXPECT_NE(log.find("[redacted]"), std::string::npos);
    EXPECT_EQ(log.find("XTRCECANARY"), std::string::npos);
    // The codes are searched for with their quotes, so the same digits inside a longer number,
    // such as a timestamp, do not count as a leak.
    for (const json& code : checks[0]["expected"]) {
        EXPECT_EQ(log.find("\"" + code.get<std::string>() + "\""), std::string::npos) << code;
    }

    // The provider now refuses the codes: only logged; the listing stands, the counters stay.
    mock.control({{"op", "oath"}, {"user", "bob"}, {"factor_id", "h1"}, {"seed", "JBSWY3DPEHPK3PXP"}, {"length", 6}});
    CaptureStderr failing;
    const LoginFlowStatus again = resolve(true);
    ASSERT_TRUE(test_hooks::waitForLoginFlowWorkers(std::chrono::seconds(30)));
    const auto lines = levelAndText(failing.release());
    EXPECT_EQ(again.action, AskForSecondFactor);
    EXPECT_THAT(idsOf(again.capabilities), ElementsAre("h1", "h2", "h3"));
    EXPECT_TRUE(hasLineStartingWith(lines, "ERROR Couldn't sync HOTP counters: ")) << ::testing::PrintToString(lines);
    // One check from each resolution. h2 was raised to 15 by the first and now equals the listing,
    // so it adds no request.
    EXPECT_EQ(mock.counts()["hotp"].size(), 2u);
    EXPECT_FALSE(mock.counts()["hotp"][1]["ok"].get<bool>());
    EXPECT_EQ(countersOf(storedSeeds("bob")), (std::map<std::string, std::int64_t>{{"h1", 12}, {"h2", 15}, {"h3", 7}}));
}

}  // namespace
}  // namespace qk::test
