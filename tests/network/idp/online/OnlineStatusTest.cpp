/*
 * Checks how the authenticator decides whether a server can be reached, from one probe's URL and
 * status up to a pass over the configured servers. A pass probes them in parallel, takes the first
 * online answer and keeps its result, online or offline, until InvalidateIsOnlineCache drops it.
 * The first tests hand in-memory clients to the authenticator, so that delays, failures and probe
 * counts are under control; the OnlineStatusMock tests go through MockIdp and fault servers. Probe
 * threads can outlive both IsOnline and the authenticator, which is why the helpers share
 * ownership and several tests wait before they count.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/error/ComponentExceptions.h"
#include "core/log/Log.h"
#include "network/http/Client.h"
#include "network/idp/AuthenticatorImpl.h"
#include "network/idp/OnlineStatus.h"
#include "tests/support/CaptureStderr.h"
#include "tests/support/FakeHttpClient.h"
#include "tests/support/MockIdp.h"

namespace qk {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpClient;
using test::MockIdp;

// Makes one Api per host, in the order given. Tests whose factory hands out clients by call number
// rely on that order to pair a client with its host.
Configuration configurationFor(const std::vector<std::string>& hosts) {
    Configuration configuration;
    configuration.version = "v2";
    for (const std::string& host : hosts) configuration.apis.emplace_back("app1", "00", host);
    configuration.request_timeout = 5;
    return configuration;
}

// A fake server answering every probe with `status` after `delay`, counting the probes. The
// client owns what it touches, so a probe thread may outlive the test's objects.
struct FakeServer {
    // The handler captures copies of the shared counter, the status and the delay, and nothing of
    // the FakeServer itself. The member count is declared before client and so is built first;
    // with the two swapped, the handler would copy a pointer that does not exist yet.
    explicit FakeServer(int status, std::chrono::milliseconds delay = 0ms)
        : count(std::make_shared<std::atomic<int>>(0)),
          client(std::make_shared<FakeHttpClient>([count = count, status, delay](const http::Request&) {
              // Counted before the sleep, so a probe still waiting for its answer already shows in
              // probes().
              ++*count;
              std::this_thread::sleep_for(delay);
              return test::makeResponse(status, "", status == 200 ? "OK" : "Other");
          })) {}
    int probes() const { return *count; }
    std::shared_ptr<std::atomic<int>> count;
    std::shared_ptr<FakeHttpClient> client;
};

// --- Probing one server ----------------------------------------------------------------------

TEST(OnlineStatus, ProbeUrl) {
    // A slash is added unless the URL already ends in a slash or a backslash. An empty URL stays
    // empty instead of becoming "/".
    EXPECT_EQ(probeUrl("https://h/realm"), "https://h/realm/");
    EXPECT_EQ(probeUrl("https://h/realm/"), "https://h/realm/");
    EXPECT_EQ(probeUrl("https://h/realm\\"), "https://h/realm\\");
    EXPECT_EQ(probeUrl("https://h"), "https://h/");
    EXPECT_EQ(probeUrl(""), "");
}

TEST(OnlineStatus, StatusesThatCountAsOnline) {
    const struct {
        int status;
        // Online means 200 up to and including 399. The pairs 199/200 and 399/400 pin both edges,
        // and 401 shows that a server which answers can still count as offline.
        bool online;
    } rows[] = {{200, true}, {204, true}, {301, true}, {399, true}, {199, false},
                {400, false}, {401, false}, {404, false}, {500, false}};
    const Api api("app1", "00", "https://h/realm");
    for (const auto& row : rows) {
        const auto client = FakeHttpClient::answering(row.status, "", "Why");
        const Authenticator::ConnectionStatus status = checkConnectionStatus(client, api, 3);
        EXPECT_EQ(status.online, row.online) << row.status;
        EXPECT_EQ(status.status, row.status);
        EXPECT_EQ(status.message, "Why");
        EXPECT_EQ(status.api, api);
        // at(0) throws if no request was recorded, so a probe that sends nothing fails the test
        // here. The checks below pin the request: a bare HEAD to the URL with its slash added,
        // carrying the time-out of 3 given to checkConnectionStatus.
        const http::Request sent = client->requests().at(0);
        EXPECT_EQ(sent.method, "HEAD");
        EXPECT_EQ(sent.url.text, "https://h/realm/");
        EXPECT_EQ(sent.timeout, 3);
        EXPECT_TRUE(sent.headers.empty());
        EXPECT_TRUE(sent.body.empty());
    }
}

TEST(OnlineStatus, AFailedProbeIsOfflineAndLogged) {
    log::setLevel(log::INFO);
    // The host carries a user and a password, so that the last check can tell whether the logged
    // URL leaves them out. The returned status still holds the api unchanged.
    const Api api("app1", "00", "https://user:secret@h/realm");
    const auto refused = std::make_shared<FakeHttpClient>([](const http::Request&) -> http::Response {
        throw http::FailedConnectException("Connect: Connection refused");
    });
    // Throws an int, which no handler for std::exception catches. The probe must still turn it
    // into an offline status, and it has its own log text, without an exception name.
    const auto odd = std::make_shared<FakeHttpClient>([](const http::Request&) -> http::Response { throw 42; });
    const auto answering = FakeHttpClient::answering(401, "", "Unauthorized");
    test::CaptureStderr capture;
    // Both failures give the same status: offline, 0 and an empty message. Just the log tells them
    // apart.
    for (const auto& client : {refused, odd}) {
        const Authenticator::ConnectionStatus status = checkConnectionStatus(client, api, 3);
        EXPECT_FALSE(status.online);
        EXPECT_EQ(status.status, 0);
        EXPECT_EQ(status.message, "");
        EXPECT_EQ(status.api, api);
    }
    // The result is dropped because this call is made for its log line. A 401 is a real answer, so
    // the line carries the status and reason and lacks the "considering OFFLINE" of the failed
    // probes.
    checkConnectionStatus(answering, api, 3);
    const std::string logged = capture.release();
    EXPECT_NE(logged.find("Is IDP Server Online ? false (considering OFFLINE) - URL: 'https://h/realm/' - Response "
                          "exception: qk::http::FailedConnectException 'qk::http::Exception: Connect: Connection refused' "),
              std::string::npos)
        << logged;
    EXPECT_NE(logged.find("Is IDP Server Online ? false (considering OFFLINE) - URL: 'https://h/realm/' Response error: "
                          "ZT_EINVAL (considering OFFLINE)"),
              std::string::npos)
        << logged;
    EXPECT_NE(logged.find("Is IDP Server Online ? false - URL: 'https://h/realm/' 401 'Unauthorized'"), std::string::npos)
        << logged;
    EXPECT_EQ(logged.find("secret"), std::string::npos) << logged;
}

// --- The pass over every server (in memory) --------------------------------------------------

TEST(OnlineStatus, NoServerConfigured) {
    log::setLevel(log::WARN);
    // Counts calls to the factory. With no host there is nothing to probe, so it must stay 0 and
    // the null client is never handed out.
    std::atomic<int> made{0};
    AuthenticatorImpl authenticator(configurationFor({}), [&made] {
        ++made;
        return std::shared_ptr<http::Client>();
    });
    test::CaptureStderr capture;
    EXPECT_FALSE(authenticator.IsOnline());
    // The second call finds the offline result of the first, which is cached even though no server
    // was asked.
    EXPECT_FALSE(authenticator.IsOnline());
    const std::string logged = capture.release();
    EXPECT_EQ(made, 0);
    // An assertion that stops the test, since the next line dereferences the optional. The cached
    // entry is a plain offline one with a default Api and status 0.
    ASSERT_TRUE(authenticator.getCachedConnectionStatus().has_value());
    const Authenticator::ConnectionStatus cached = *authenticator.getCachedConnectionStatus();
    EXPECT_FALSE(cached.online);
    EXPECT_EQ(cached.api, Api());
    EXPECT_EQ(cached.status, 0);
    EXPECT_NE(logged.find("No online servers available"), std::string::npos) << logged;
}

TEST(OnlineStatus, TheFirstOnlineAnswerWinsAndIsCached) {
    log::setLevel(log::DEBUG);
    // The delays leave a wide gap around the 1200 ms limit below: the fast server answers after
    // about 100 ms, while waiting for the slow one would take at least 1500 ms.
    FakeServer slow(200, 1500ms);
    FakeServer unauthorized(401);
    FakeServer fast(200, 100ms);
    std::vector<std::shared_ptr<FakeHttpClient>> clients = {slow.client, unauthorized.client, fast.client};
    // The nth factory call gets the nth client, matching the order of the hosts. A second pass
    // would ask for a fourth client and at() would throw, so this also guards the cached call
    // further down.
    std::atomic<size_t> next{0};
    AuthenticatorImpl authenticator(configurationFor({"https://slow/r", "https://unauth/r", "https://fast/r"}),
                                    [&] { return clients.at(next++); });
    test::CaptureStderr capture;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(authenticator.IsOnline());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);  // did not wait for the slow one
    EXPECT_EQ(authenticator.getCachedConnectionStatus()->api.host, "https://fast/r");
    EXPECT_TRUE(authenticator.IsOnline());  // from the cache
    const std::string logged = capture.release();
    // IsOnline can return before the slow server's thread has reached its handler. This waits up
    // to 100 times 10 ms for that probe to be counted; without it the sum below could be 2.
    for (int i = 0; i < 100 && slow.probes() == 0; ++i) std::this_thread::sleep_for(10ms);
    // One probe for each server and none for the second IsOnline call.
    EXPECT_EQ(slow.probes() + unauthorized.probes() + fast.probes(), 3);
    // Answers are taken in the order they arrive, not the order configured: the 401 comes at once
    // as number 1, the fast 200 as number 2. The pass stops there, so no "(3 of 3)" may appear.
    for (const char* line : {"Is Online not calculated yet, going to search for the value...",
                             "Waiting connection status response... (1 of 3)",
                             "Connection status response - is online? false - url: 'https://unauth/r'",
                             "Waiting connection status response... (2 of 3)",
                             "Connection status response - is online? true - url: 'https://fast/r'"}) {
        EXPECT_NE(logged.find(line), std::string::npos) << line << "\n" << logged;
    }
    EXPECT_EQ(logged.find("(3 of 3)"), std::string::npos) << logged;
    EXPECT_NE(logged.find("> IsOnline(0x"), std::string::npos) << logged;
}

TEST(OnlineStatus, ACachedAnswerSendsNothingUntilInvalidated) {
    // An offline answer is cached just like an online one, so the second call below sends no
    // probe.
    FakeServer server(500);
    AuthenticatorImpl authenticator(configurationFor({"https://h/r"}), [&] { return server.client; });
    EXPECT_FALSE(authenticator.IsOnline());
    EXPECT_FALSE(authenticator.IsOnline());
    EXPECT_EQ(server.probes(), 1);
    // Raised so that the invalidation's own log line is written. The capture starts after the
    // first pass and holds just that call.
    log::setLevel(log::DEBUG);
    test::CaptureStderr capture;
    authenticator.InvalidateIsOnlineCache();
    EXPECT_NE(capture.release().find("InvalidateIsOnlineCache()"), std::string::npos);
    EXPECT_FALSE(authenticator.getCachedConnectionStatus().has_value());
    EXPECT_FALSE(authenticator.IsOnline());
    EXPECT_EQ(server.probes(), 2);
}

TEST(OnlineStatus, ConcurrentCallersShareOnePass) {
    FakeServer a(200, 300ms);
    FakeServer b(500, 300ms);
    // A pass takes one client per server, so 2 means a single pass. Four callers with a pass each
    // would have made 8. Even calls get a and odd calls get b, which keeps the pairing with the
    // hosts.
    std::atomic<int> made{0};
    AuthenticatorImpl authenticator(configurationFor({"https://a/r", "https://b/r"}),
                                    [&] { return (made++ % 2 == 0) ? a.client : b.client; });
    std::vector<std::future<bool>> callers;
    // The 300 ms delay of both servers gives the callers time to overlap, so that later ones join
    // a running pass. One that starts after it ended is answered by the cache, and the count stays
    // 2 either way.
    for (int i = 0; i < 4; ++i) callers.push_back(std::async(std::launch::async, [&] { return authenticator.IsOnline(); }));
    for (auto& caller : callers) EXPECT_TRUE(caller.get());
    EXPECT_EQ(made, 2);
}

// A factory that fails for a later server leaves the probe threads already started running on
// their own (detached): IsOnline throws, the process lives, and nothing is cached.
TEST(OnlineStatus, AClientListThatRunsOutMakesIsOnlineThrow) {
    // The delay keeps this probe running while the factory fails for the second server, which is
    // the case under test.
    FakeServer first(200, 200ms);
    // One client for two servers: the second request for a client runs past the end of the list,
    // which surfaces as std::out_of_range.
    const std::shared_ptr<Authenticator> authenticator =
        createAuthenticator(configurationFor({"https://a/r", "https://b/r"}),
                            std::vector<std::shared_ptr<http::Client>>{first.client});
    EXPECT_THROW(authenticator->IsOnline(), std::out_of_range);
    // A null factory is an empty std::function, and calling it throws std::bad_function_call. That
    // must reach the caller and must not be cached as an offline answer.
    AuthenticatorImpl empty(configurationFor({"https://a/r"}), nullptr);
    EXPECT_THROW(empty.IsOnline(), std::bad_function_call);
    EXPECT_FALSE(empty.getCachedConnectionStatus().has_value());
    // The first probe thread ends on its own.
    std::this_thread::sleep_for(400ms);
    // The wait of 400 ms outlasts the 200 ms answer, so the detached probe is done before the test
    // ends.
    EXPECT_EQ(first.probes(), 1);
}

// Probes, invalidations and cache reads on threads at once, under TSan in its build; and the
// authenticator goes away while its probes still run.
TEST(OnlineStatus, ThreadsProbeAndInvalidateTogether) {
    // Declared outside the block because the factory refers to a and b; they must outlive the
    // authenticator. The probes themselves hold their client and need neither.
    FakeServer a(200, 5ms);
    FakeServer b(404, 1ms);
    {
        auto authenticator = std::make_shared<AuthenticatorImpl>(
            configurationFor({"https://a/r", "https://b/r"}), [&, n = std::make_shared<std::atomic<int>>(0)] {
                // The counter is atomic and shared, as the factory may be called again for each
                // new pass. A pass takes two numbers, so the first server keeps getting a and the
                // second b.
                return ((*n)++ % 2 == 0) ? a.client : b.client;
            });
        std::vector<std::thread> threads;
        std::atomic<int> online{0};
        for (int t = 0; t < 6; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 20; ++i) {
                    // Threads 0 and 3 invalidate, 40 times in total, while the other four make 80
                    // calls to IsOnline. Each turn also reads the cached status, so reads and
                    // writes of the cache meet.
                    if (t % 3 == 0) {
                        authenticator->InvalidateIsOnlineCache();
                    } else if (authenticator->IsOnline()) {
                        ++online;
                    }
                    (void)authenticator->getCachedConnectionStatus();
                }
            });
        }
        // Joined before the block ends, since the threads use the authenticator and the counter by
        // reference.
        for (auto& thread : threads) thread.join();
        // Asks for just one online answer out of the 80 calls; the point of the test is the
        // absence of races and crashes, not a count.
        EXPECT_GT(online, 0);
    }
    // a's probes may still be in flight, holding only their own copies.
    std::this_thread::sleep_for(50ms);
}

// --- Against mock instances ------------------------------------------------------------------

std::vector<std::string> probeTargets(const MockIdp& idp) {
    // Returns the targets in the order the mock recorded them and checks each request on the way.
    // The checks are EXPECTs because gtest's ASSERTs need a function that returns void.
    std::vector<std::string> targets;
    for (const nlohmann::json& seen : idp.requests()) {
        EXPECT_EQ(seen["method"], "HEAD");
        EXPECT_EQ(seen["check"], "") << seen.dump();
        targets.push_back(seen["target"]);
    }
    return targets;
}

TEST(OnlineStatusMock, ASlowServerIsNotWaitedFor) {
    MockIdp slow;
    MockIdp unauthorized({.probeStatus = 401});
    MockIdp good;
    // The slow mock keeps its HEAD unanswered until release("later"), so if IsOnline waited for
    // this server it could not return before the test reached that line.
    slow.add({{"method", "HEAD"}, {"hold", "later"}});
    const std::shared_ptr<Authenticator> authenticator =
        createAuthenticator(test::mockConfiguration({slow.api(), unauthorized.api(), good.api()}));
    EXPECT_TRUE(authenticator->IsOnline());
    // Waits until the slow probe has arrived, as IsOnline may have returned before that, and then
    // frees it so that it can finish.
    slow.waitForRequests(1);
    slow.release("later");
    // The cached status is read through AuthenticatorImpl, hence the cast; the assertion stops the
    // test before a null pointer is used.
    const auto* impl = dynamic_cast<AuthenticatorImpl*>(authenticator.get());
    ASSERT_NE(impl, nullptr);
    const Authenticator::ConnectionStatus cached = *impl->getCachedConnectionStatus();
    EXPECT_EQ(cached.api, good.api());
    EXPECT_EQ(cached.status, 200);
    EXPECT_EQ(cached.message, "OK");
    unauthorized.waitForRequests(1);  // its probe runs on, unawaited, after IsOnline returned
    EXPECT_EQ(probeTargets(unauthorized), std::vector<std::string>{"/realm1/"});
    EXPECT_EQ(probeTargets(good), std::vector<std::string>{"/realm1/"});
}

TEST(OnlineStatusMock, StatusesAndHostForms) {
    // The suffix shows how the end of the host shapes the probe's path. "/realm1" gets a slash,
    // "/realm1/" and "/realm1\" stay as they are, and "/realm1/deeper/realm2" gets its slash after
    // the last part.
    const struct {
        int probeStatus;
        std::string suffix;  // appended to the mock's base URL
        bool online;
        std::string target;
    } rows[] = {
        {301, "", true, "/realm1/"},
        {401, "", false, "/realm1/"},
        {200, "/", true, "/realm1/"},
        {200, "\\", true, "/realm1\\"},
        {200, "/deeper/realm2", true, "/realm1/deeper/realm2/"},
    };
    for (const auto& row : rows) {
        MockIdp idp({.probeStatus = row.probeStatus});
        Api api = idp.api();
        api.host += row.suffix;
        const std::shared_ptr<Authenticator> authenticator = createAuthenticator(test::mockConfiguration({api}));
        EXPECT_EQ(authenticator->IsOnline(), row.online) << row.probeStatus << " " << api.host;
        // Compares the whole list, so a second request to the mock, such as a retry, would fail
        // the row too.
        EXPECT_EQ(probeTargets(idp), std::vector<std::string>{row.target}) << api.host;
    }
}

TEST(OnlineStatusMock, CachedOfflineUntilInvalidated) {
    MockIdp idp({.probeStatus = 503});
    const std::shared_ptr<Authenticator> authenticator = createAuthenticator(test::mockConfiguration({idp.api()}));
    EXPECT_FALSE(authenticator->IsOnline());
    // The server is back, but the cached 503 result still decides. Until the cache is dropped, the
    // authenticator does not notice a recovery.
    idp.setProbeStatus(200);
    EXPECT_FALSE(authenticator->IsOnline());  // no HEAD: the cache answers
    EXPECT_EQ(idp.requests().size(), 1U);
    authenticator->InvalidateIsOnlineCache();
    EXPECT_TRUE(authenticator->IsOnline());
    EXPECT_EQ(idp.requests().size(), 2U);
}

TEST(OnlineStatusMock, TwoCallersOnePass) {
    MockIdp idp;
    // Half a second per answer, so that the second caller normally arrives while the first one's
    // probe is open. The single request at the end proves that they shared it.
    idp.add({{"method", "HEAD"}, {"delay", 0.5}});
    const std::shared_ptr<Authenticator> authenticator = createAuthenticator(test::mockConfiguration({idp.api()}));
    auto first = std::async(std::launch::async, [&] { return authenticator->IsOnline(); });
    auto second = std::async(std::launch::async, [&] { return authenticator->IsOnline(); });
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    EXPECT_EQ(idp.requests().size(), 1U);
}

// Every instance holds its answer until all probes have arrived: the probes run in parallel.
TEST(OnlineStatusMock, ProbesRunInParallel) {
    std::vector<std::unique_ptr<MockIdp>> idps;
    std::vector<Api> apis;
    for (int i = 0; i < 4; ++i) {
        // The last mock alone answers 200. The three 404s cannot end the pass early, so an online
        // result has to come from the fourth server.
        idps.push_back(std::make_unique<MockIdp>(test::MockIdpOptions{.probeStatus = i == 3 ? 200 : 404}));
        idps.back()->add({{"method", "HEAD"}, {"hold", "all-arrived"}});
        apis.push_back(idps.back()->api());
    }
    const std::shared_ptr<Authenticator> authenticator = createAuthenticator(test::mockConfiguration(apis));
    // IsOnline blocks until the mocks are released, and this thread does the releasing, so the
    // call needs a thread of its own.
    auto online = std::async(std::launch::async, [&] { return authenticator->IsOnline(); });
    // Nothing is released until each mock has seen its probe. Probing one after the other would
    // hang on the first mock and never reach the second.
    for (const auto& idp : idps) idp->waitForRequests(1);
    for (const auto& idp : idps) idp->release("all-arrived");
    EXPECT_TRUE(online.get());
}

// The HTTPS client's fault servers: black-holed (full backlog), refusing, stalling in the
// handshake, silent, and one that reads and never answers. Their probes end at the request's
// time-out, and so does IsOnline; the durations are figures, printed but not asserted.
std::vector<Api> downServers(std::vector<std::unique_ptr<test::TestServer>>& servers) {
    std::vector<Api> apis;
    for (const test::Fault fault : {test::Fault::FullBacklog, test::Fault::Closed, test::Fault::StallHandshake,
                                    test::Fault::Silent, test::Fault::NoAnswer}) {
        test::TestServerOptions options;
        options.fault = fault;
        servers.push_back(std::make_unique<test::TestServer>(options));
        // The Api holds the URL alone; the server belongs to the caller's vector, which must be
        // kept as long as the faults are to last.
        apis.emplace_back("app1", "00", servers.back()->url("/realm1", "127.0.0.1"));
    }
    return apis;
}

double secondsOfIsOnline(Authenticator& authenticator, bool expected) {
    // A steady clock, so that a change of the system time cannot distort the figure.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(authenticator.IsOnline(), expected);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(OnlineStatusMock, AllServersDown) {
    std::vector<std::unique_ptr<test::TestServer>> servers;
    const std::vector<Api> apis = downServers(servers);
    // The short time-out of 3 s bounds the test, because with no good server the pass has to wait
    // until the probes have failed.
    const std::shared_ptr<Authenticator> authenticator = createAuthenticator(test::mockConfiguration(apis, "v2", 3));
    const double seconds = secondsOfIsOnline(*authenticator, false);
    RecordProperty("is_online_all_down_seconds", std::to_string(seconds));
    std::printf("figure: IsOnline, 5 servers down, request_timeout 3 s: %.3f s\n", seconds);
}

TEST(OnlineStatusMock, OneGoodServerAmongTheDown) {
    std::vector<std::unique_ptr<test::TestServer>> servers;
    std::vector<Api> apis = downServers(servers);
    MockIdp good;
    // The good server goes third among six, so the result depends neither on the first nor on the
    // last entry.
    apis.insert(apis.begin() + 2, good.api());
    // The first good answer decides, so the down servers' time-out does not count: a long one
    // leaves the good server's handshake room on a loaded machine. Each probe's client is
    // counted while it lives, so that the test can see the other probes end (detached threads
    // still inside OpenSSL at exit would be reported as leaks by the sanitizer build).
    const Configuration configuration = test::mockConfiguration(apis, "v2", 20);
    // Shared with the deleters below, which can run on probe threads after the factory call has
    // returned.
    const auto live = std::make_shared<std::atomic<int>>(0);
    const auto authenticator = std::make_shared<AuthenticatorImpl>(configuration, [configuration, live] {
        std::shared_ptr<http::Client> client = http::createClient(configuration);
        ++*live;
        // Wraps the real client in a second shared_ptr whose deleter owns it. When a probe drops
        // the last copy, the deleter destroys the real client first and lowers the count
        // afterwards, so a count of 0 means that the clients are gone. The lambda is mutable
        // because reset() changes its captured copy.
        return std::shared_ptr<http::Client>(client.get(), [client, live](http::Client*) mutable {
            client.reset();
            --*live;
        });
    });
    const double seconds = secondsOfIsOnline(*authenticator, true);
    // Staying below the 20 s time-out shows that the down servers were not waited for.
    EXPECT_LT(seconds, 20.0);
    RecordProperty("is_online_one_good_seconds", std::to_string(seconds));
    std::printf("figure: IsOnline, 5 servers down and 1 good, request_timeout 20 s: %.3f s\n", seconds);

    // Stopping the down servers ends their probes' requests at once.
    servers.clear();
    // Longer than the 20 s time-out, so even a probe that runs its full time ends before the test
    // gives up.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (*live > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(*live, 0);
}

}  // namespace
}  // namespace qk
