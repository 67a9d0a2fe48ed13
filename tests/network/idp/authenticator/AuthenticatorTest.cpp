#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/error/ErrorCodes.h"
#include "core/log/Log.h"
#include "network/idp/AuthenticatorImpl.h"
#include "records/ComputerDomain.h"
#include "records/User.h"
#include "tests/support/CaptureStderr.h"
#include "tests/support/FakeHttpClient.h"
#include "tests/support/MockIdp.h"
#include "tests/support/Rerun.h"

namespace qk {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpClient;

Configuration configurationFor(int servers) {
    Configuration configuration;
    configuration.version = "v2";
    for (int i = 0; i < servers; ++i) {
        configuration.apis.emplace_back("app1", "00", "https://h" + std::to_string(i) + "/realm");
    }
    return configuration;
}

// --- The interface -------------------------------------------------------------------------

// The Itanium C++ ABI (GCC and clang on Linux) stores in a pointer to a virtual member function
// 1 + the byte offset of its entry in the virtual table.
template <class F>
std::size_t slotOf(F member) {
    static_assert(sizeof(F) == 2 * sizeof(std::uintptr_t));
    std::uintptr_t raw = 0;
    std::memcpy(&raw, &member, sizeof raw);
    return (raw - 1) / sizeof(void*);
}

// Callers built against the interface rely on the order of its operations: the two
// destructors take slots 0 and 1, then the 22 operations follow in this order.
TEST(Authenticator, OperationsKeepTheirSlots) {
    using A = Authenticator;
    using S = std::string;
    const std::size_t slots[] = {
        slotOf(&A::IsOnline),
        slotOf(&A::InvalidateIsOnlineCache),
        slotOf(&A::CheckAPI),
        slotOf(&A::RetrieveCapabilities),
        slotOf(&A::Invoke),
        slotOf(static_cast<int (A::*)(const User&, const S&, const S&, const S&, S&, S&)>(&A::InvokeAccept)),
        slotOf(static_cast<int (A::*)(const User&, const S&, const S&, S&, SecureBuffer&, S&)>(&A::InvokeAccept)),
        slotOf(static_cast<int (A::*)(const User&, const S&, const S&, S&, S&)>(&A::InvokeAccept)),
        slotOf(&A::InvokeAcceptWithType),
        slotOf(&A::CheckAccept),
        slotOf(&A::CheckAcceptLink),
        slotOf(&A::ValidateOTP),
        slotOf(&A::RetrieveOATH),
        slotOf(&A::ValidateOATH),
        slotOf(&A::QueryAdaptive),
        slotOf(&A::ValidateYubicoOTP),
        slotOf(&A::ValidateKBQuestion),
        slotOf(&A::ValidatePIN),
        slotOf(&A::FidoAssertBegin),
        slotOf(&A::FidoAssertFinish),
        slotOf(&A::SyncHOTPCounter),
        slotOf(&A::NotifyAuthenticationStatus),
    };
    for (std::size_t i = 0; i < std::size(slots); ++i) EXPECT_EQ(slots[i], i + 2) << "operation " << i + 3;
}

// --- The catch-all of every operation -------------------------------------------------------

TEST(Authenticator, TheCatchAllTurnsEveryFailureIntoACode) {
    log::setLevel(log::DEBUG);
    const struct {
        std::function<int()> body;
        int code;
        const char* line;
    } rows[] = {
        {[] { return 5; }, 5, nullptr},
        {[]() -> int { throw Exception(1378, "API_REQUEST", "refused", log::DEBUG); }, 1378,
         "Exception caught: (1378) API_REQUEST: refused"},
        {[]() -> int { throw std::runtime_error("boom"); }, 1137, "std::exception caught: boom"},
        // The JSON library's errors are standard exceptions: a missing member, a wrong type.
        {[]() -> int { return nlohmann::json::object().at("missing").get<int>(); }, 1137,
         "std::exception caught: [json.exception.out_of_range.403] key 'missing' not found"},
        {[]() -> int { return nlohmann::json("text").get<int>(); }, 1137,
         "std::exception caught: [json.exception.type_error.302] type must be number, but is string"},
        {[]() -> int { throw 42; }, 1137, "Unknown exception caught"},
    };
    for (const auto& row : rows) {
        test::CaptureStderr capture;
        EXPECT_EQ(runOperation("Invoke", row.body), row.code);
        const std::string logged = capture.release();
        EXPECT_NE(logged.find("> Invoke()"), std::string::npos) << logged;
        if (row.line != nullptr) {
            EXPECT_NE(logged.find("ERROR"), std::string::npos) << logged;
            EXPECT_NE(logged.find(row.line), std::string::npos) << logged;
        }
    }
}

TEST(Authenticator, AnOperationMapsACodeAfterLoggingIt) {
    log::setLevel(log::ERROR);
    const auto mapInvalidOtp = [](int code) { return code == ZT_AUTH_STATUS_INVALID_OTP ? 0 : code; };
    test::CaptureStderr capture;
    EXPECT_EQ(runOperation("ValidateYubicoOTP", []() -> int { throw Exception(1378, "refused", log::DEBUG); },
                           mapInvalidOtp),
              0);
    EXPECT_EQ(runOperation("ValidateYubicoOTP", []() -> int { throw Exception(1387, "down", log::DEBUG); },
                           mapInvalidOtp),
              1387);
    EXPECT_EQ(runOperation("Invoke", []() -> int { throw Exception(1378, "refused", log::DEBUG); }), 1378);
    const std::string logged = capture.release();
    EXPECT_NE(logged.find("Exception caught: (1378) refused"), std::string::npos) << logged;
    EXPECT_NE(logged.find("Exception caught: (1387) down"), std::string::npos) << logged;
}

// --- The user identifier ---------------------------------------------------------------------

TEST(Authenticator, ApiUserId) {
    User user;
    user.name = "alice";
    user.upn = "alice@corp.example";
    user.domain = Domain("CORP", "corp.example");
    EXPECT_EQ(getApiUserId(user), "alice");  // not AzureAD-joined: the name alone

    test::setDomainJoinTypeOverride(DomainJoinType::Azure);
    EXPECT_EQ(getApiUserId(user), "alice@corp.example");
    user.upn.clear();
    user.domain = Domain("CORP", "dns.example");
    EXPECT_EQ(getApiUserId(user), "alice@dns.example");
    user.domain = Domain("CORP", "");
    EXPECT_EQ(getApiUserId(user), "alice@CORP");
    test::setDomainJoinTypeOverride(DomainJoinType::Hybrid);
    EXPECT_EQ(getApiUserId(user), "alice");
    test::setDomainJoinTypeOverride(std::nullopt);
}

// --- The three construction forms ------------------------------------------------------------

TEST(Authenticator, OneClientServesEveryProbeAndRequest) {
    const auto client = FakeHttpClient::answering(200, R"({"status":"valid"})");
    const std::shared_ptr<Authenticator> authenticator = createAuthenticator(configurationFor(2), client);
    ASSERT_TRUE(authenticator->IsOnline());
    static_cast<AuthenticatorImpl&>(*authenticator).jsonRequest("/auth", "POST", {{"user_id", "alice"}});
    // The second probe may still be on its way when IsOnline has its answer.
    for (int i = 0; i < 100 && client->requests().size() < 3; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(client->requests().size(), 3U);
}

// The list form's position is one counter for the whole process that is never reset: both
// tests count from its first position, so neither runs after another test used it.
TEST(Authenticator, ListFormAuthenticatorsShareOneCounter) {
    QK_IN_A_FRESH_PROCESS();
    log::setLevel(log::DEBUG);
    std::vector<std::shared_ptr<FakeHttpClient>> fakes;
    for (int i = 0; i < 4; ++i) fakes.push_back(FakeHttpClient::answering(200));
    const std::vector<std::shared_ptr<http::Client>> clients(fakes.begin(), fakes.end());
    const std::shared_ptr<Authenticator> first = createAuthenticator(configurationFor(1), clients);
    const std::shared_ptr<Authenticator> second = createAuthenticator(configurationFor(1), clients);
    test::CaptureStderr capture;
    EXPECT_TRUE(first->IsOnline());   // position 0
    EXPECT_TRUE(second->IsOnline());  // position 1 of its own list
    second->InvalidateIsOnlineCache();
    EXPECT_TRUE(second->IsOnline());  // position 2
    const std::string logged = capture.release();
    EXPECT_EQ(fakes[0]->requests().size(), 1U);
    EXPECT_EQ(fakes[1]->requests().size(), 1U);
    EXPECT_EQ(fakes[2]->requests().size(), 1U);
    EXPECT_EQ(fakes[3]->requests().size(), 0U);
    EXPECT_NE(logged.find("> operator()(mock http_client factory)"), std::string::npos) << logged;
    // Past the end of the list.
    second->InvalidateIsOnlineCache();
    EXPECT_TRUE(second->IsOnline());  // position 3
    second->InvalidateIsOnlineCache();
    EXPECT_THROW(second->IsOnline(), std::out_of_range);
}

// The list form's counter is taken from many threads at once: every position goes to exactly
// one caller.
TEST(Authenticator, ListFormCounterOnThreads) {
    QK_IN_A_FRESH_PROCESS();
    constexpr int kThreads = 8;
    constexpr int kRounds = 10;
    std::vector<std::shared_ptr<FakeHttpClient>> fakes;
    for (int i = 0; i < kThreads * kRounds; ++i) fakes.push_back(FakeHttpClient::answering(200));
    const std::vector<std::shared_ptr<http::Client>> clients(fakes.begin(), fakes.end());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&clients] {
            const std::shared_ptr<Authenticator> authenticator = createAuthenticator(configurationFor(1), clients);
            for (int i = 0; i < kRounds; ++i) {
                EXPECT_TRUE(authenticator->IsOnline());
                authenticator->InvalidateIsOnlineCache();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& fake : fakes) EXPECT_EQ(fake->requests().size(), 1U);
}

// Requests, probes and invalidations of one authenticator on threads at once (TSan's build
// runs this too).
TEST(Authenticator, RequestsOnThreads) {
    const auto client = FakeHttpClient::answering(200, R"({"status":"valid"})");
    const auto authenticator = std::make_shared<AuthenticatorImpl>(configurationFor(3), [client] { return client; });
    std::atomic<int> succeeded{0};
    std::atomic<int> noHost{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                if (t == 0) {
                    authenticator->InvalidateIsOnlineCache();
                    continue;
                }
                try {
                    authenticator->jsonRequest("/auth", "POST", {{"user_id", "u" + std::to_string(t)}, {"token", "1"}});
                    ++succeeded;
                } catch (const http::ConnectionException&) {
                    ++noHost;  // the cache was emptied between the online check and its read
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(succeeded + noHost, 125);
    EXPECT_GT(succeeded, 0);
}

// The authenticator goes away while one of its probes still waits for a server that never
// completes the handshake; the process then ends with the probe still blocked. The stalling
// server is never stopped by this process (it dies with it), so the probe is still waiting when
// the process exits.
TEST(Authenticator, DestroyedWhileProbesRunAtExit) {
    static const test::MockIdp* const stalled = new test::MockIdp({.fault = test::Fault::StallHandshake});
    test::MockIdp good;
    std::shared_ptr<Authenticator> authenticator =
        createAuthenticator(test::mockConfiguration({stalled->api(), good.api()}, "v2", 30));
    EXPECT_TRUE(authenticator->IsOnline());
    authenticator.reset();
}

}  // namespace
}  // namespace qk
