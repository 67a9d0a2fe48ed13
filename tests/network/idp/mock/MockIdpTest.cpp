// The mock identity provider against the real client: what it checks, what it can be scripted
// to answer, and the client's signed requests passing its checks.

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/error/ComponentExceptions.h"
#include "core/log/Log.h"
#include "network/idp/AssertBeginRecord.h"
#include "network/idp/AuthenticatorImpl.h"
#include "network/http/Client.h"
#include "network/http/impl/QueryTestHooks.h"
#include "tests/support/MockIdp.h"
#include "tests/support/NetworkNamespace.h"
#include "tests/support/Process.h"

namespace qk {
namespace {

using nlohmann::json;
using test::MockIdp;

std::shared_ptr<AuthenticatorImpl> authenticatorFor(const std::vector<Api>& apis, const std::string& version = "v2") {
    return std::static_pointer_cast<AuthenticatorImpl>(createAuthenticator(test::mockConfiguration(apis, version)));
}

int codeOf(AuthenticatorImpl& authenticator, const std::string& path, const std::string& method, const json& body) {
    try {
        authenticator.jsonRequest(path, method, body);
        return 0;
    } catch (const Exception& e) {
        return e.code();
    }
}

std::vector<std::string> headerNames(const json& seen) {
    std::vector<std::string> names;
    for (const json& header : seen["headers"]) names.push_back(header[0]);
    return names;
}

TEST(MockIdp, ReproducesTheSigningVector) {
    const test::ProgramResult result = test::runProgram({test::python3(), test::mockIdpScript(), "--self-test"});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output, "self-test passed\n");
}

TEST(MockIdp, SignedRequestsPassEveryCheck) {
    MockIdp idp({.credentials = {{"app1", "0123456789abcdef0123456789abcdef", "realm1"}, {"app2", "abc", "realm2"}}});
    idp.add({{"method", "POST"}, {"path", "/auth"}, {"json", {{"status", "valid"}}}});
    idp.add({{"method", "GET"}, {"prefix", "/users/"}, {"json", {{"status", "found"}, {"factors", json::array()}}}});
    for (std::size_t i = 0; i < 2; ++i) {
        const auto authenticator = authenticatorFor({idp.api(i)});
        const JsonResponse post = authenticator->jsonRequest("/auth", "POST", {{"user_id", "alice"}, {"type", "sms"}});
        EXPECT_EQ(post.json["status"], "valid");
        const JsonResponse get = authenticator->jsonRequest("/users/alice/factors", "GET", nullptr);
        EXPECT_EQ(get.json["status"], "found");
    }
    const std::vector<json> seen = idp.requests();
    ASSERT_EQ(seen.size(), 6U);  // probe, POST, GET per server
    for (const json& request : seen) EXPECT_EQ(request["check"], "") << request.dump();
    EXPECT_EQ(seen[1]["target"], "/realm1/api/v2/auth");
    EXPECT_EQ(seen[1]["user"], "alice");
    EXPECT_EQ(headerNames(seen[1]), (std::vector<std::string>{"Host", "Authorization", "User-Agent", "Content-Type", "Accept",
                                                              "X-ZT-Ext-Date", "X-Request-ID", "Cookie", "Content-Length"}));
    EXPECT_EQ(headerNames(seen[2]).size(), 8U);  // no Content-Length on GET
    EXPECT_EQ(seen[2]["user"], "alice");
    EXPECT_EQ(seen[4]["target"], "/realm2/api/v2/auth");
    // One request identifier for the process.
    EXPECT_EQ(seen[1]["headers"][6][1], seen[5]["headers"][6][1]);
}

TEST(MockIdp, RefusesWhatTheProviderWouldRefuse) {
    MockIdp idp;
    idp.add({{"json", {{"status", "valid"}}}});
    Api wrongSecret = idp.api();
    wrongSecret.secret = "00";
    Api unknownId = idp.api();
    unknownId.id = "app9";
    Api wrongRealm = idp.api();
    wrongRealm.host = idp.host("realm2");
    const struct {
        Api api;
        const char* check;
    } rows[] = {{wrongSecret, "signature"}, {unknownId, "unknown api id 'app9'"}, {wrongRealm, "realm 'realm1' is not the end of '/realm2'"}};
    for (const auto& row : rows) {
        idp.control({{"op", "clear"}});
        const auto authenticator = authenticatorFor({row.api});
        EXPECT_EQ(codeOf(*authenticator, "/auth", "POST", {{"user_id", "alice"}}), 1338);
        EXPECT_EQ(idp.requests().back()["check"], row.check);
    }
}

// What the client never sends, sent with the HTTPS client alone.
TEST(MockIdp, ChecksProbesGetsAndDates) {
    MockIdp idp;
    const std::shared_ptr<http::Client> client = http::createClient(test::mockConfiguration({idp.api()}));
    const auto authenticator = authenticatorFor({idp.api()});
    http::Request head("HEAD", Url(idp.host() + "/"), 5);
    head.headers.emplace_back("Authorization", "x");
    http::Request get = authenticator->MakeRequest("GET", "/api/v2/users/alice/factors", {}, {}, "");
    get.body = {'{', '}'};
    http::Request zeroHour = authenticator->MakeRequest("GET", "/api/v2/users/alice/factors", {}, {}, "");
    for (auto& [name, value] : zeroHour.headers) {
        if (name == "X-ZT-Ext-Date") value = "Tue, 15 Dec 2026 07:05:09.042 GMT";
    }
    const struct {
        const http::Request& request;
        const char* check;
    } rows[] = {{head, "probe headers: ['Host', 'User-Agent', 'Authorization']"},
                {get, "Content-Length on GET"},
                {zeroHour, "X-ZT-Ext-Date form: 'Tue, 15 Dec 2026 07:05:09.042 GMT'"}};
    for (const auto& row : rows) {
        EXPECT_EQ(client->SendRequest(row.request).status, 401) << row.check;
        EXPECT_EQ(idp.requests().back()["check"], row.check);
    }
}

TEST(MockIdp, ScriptedAnswers) {
    MockIdp idp;
    // A queue for alice, a fixed answer for anyone else, and a connection closed unanswered.
    idp.add({{"path", "/auth"}, {"user", "alice"}, {"times", 1}, {"json", {{"status", "invalid"}, {"message", "PIN is invalid for user"}}}});
    idp.add({{"path", "/auth"}, {"user", "alice"}, {"times", 1}, {"status", 503}, {"body", "<html>down</html>"},
             {"headers", {{"Content-Type", "text/html"}}}});
    idp.add({{"path", "/auth"}, {"user", "alice"}, {"times", 1}, {"status", 500}, {"reason", "Internal Server Error"}});
    idp.add({{"path", "/auth"}, {"json", {{"status", "not_found"}, {"message", "Wrong"}}}});
    idp.add({{"path", "/close"}, {"action", "close"}});
    const auto authenticator = authenticatorFor({idp.api()});
    EXPECT_EQ(codeOf(*authenticator, "/auth", "POST", {{"user_id", "alice"}}), 1380);
    try {
        authenticator->jsonRequest("/auth", "POST", {{"user_id", "alice"}});
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_EQ(e.code(), 1389);
        EXPECT_EQ(std::string(e.what()).rfind("HTTP_REQUEST: -> 503 Service Unavailable Invalid JSON parse: ", 0), 0U) << e.what();
    }
    try {
        authenticator->jsonRequest("/auth", "POST", {{"user_id", "alice"}});
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()), "HTTP_REQUEST: Error on request - HTTP response: 500 Internal Server Error");
    }
    EXPECT_EQ(codeOf(*authenticator, "/auth", "POST", {{"user_id", "alice"}}), 0);  // the queue is empty
    EXPECT_EQ(codeOf(*authenticator, "/auth", "POST", {{"user_id", "bob"}}), 0);
    EXPECT_EQ(codeOf(*authenticator, "/nothing", "POST", {{"user_id", "bob"}}), 1375);
    EXPECT_THROW(authenticator->jsonRequest("/close", "POST", {{"user_id", "bob"}}), http::InvalidResponseException);
}

TEST(MockIdp, FidoRelyingPartyIssuesAChallengeAndFinishesEachSessionOnce) {
    MockIdp idp;
    idp.control({{"op", "fido"},
                 {"user", "alice"},
                 {"credentials", json::array({{{"id", "UUsBAgP+/w=="}, {"public_key", "04" + std::string(128, '1')}}})}});
    const auto authenticator = authenticatorFor({idp.api()});
    fido::webauthn::AssertBeginRecord record;
    ASSERT_EQ(authenticator->FidoAssertBegin("alice", record), 0);
    EXPECT_EQ(record.allowCredentials, (std::vector<std::pair<std::string, std::string>>{{"UUsBAgP+/w==", "public-key"}}));
    EXPECT_EQ(record.rpId, "127.0.0.1");  // the rp_id the client sent
    EXPECT_EQ(record.userVerification, "preferred");
    EXPECT_EQ(record.sessionId, "fido-1");
    EXPECT_EQ(record.challenge.size(), 44u);  // 32 random bytes in standard base64
    fido::webauthn::AssertBeginRecord second;
    ASSERT_EQ(authenticator->FidoAssertBegin("alice", second), 0);
    EXPECT_NE(second.challenge, record.challenge);

    const struct {
        const char* user;
        const char* credential;
        std::string session;
        const char* reason;  // null: not the relying party's request, the default answer
    } rows[] = {
        {"alice", "QUJD", "fido-1", "credential not allowed"},
        {"alice", "UUsBAgP+/w==", "fido-1", "session already finished"},
        {"bob", "UUsBAgP+/w==", "fido-2", "user 'bob'"},
        {"alice", "UUsBAgP+/w==", "fido-9", "unknown session"},
        {"carol", "UUsBAgP+/w==", "fido-9", nullptr},
    };
    std::size_t checked = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.user) + " " + row.session);
        bool verified = true;
        const int code = authenticator->FidoAssertFinish(row.user, "e30=", "AAAA", "AAAA", row.credential, row.session, verified);
        EXPECT_FALSE(verified);
        const auto checks = idp.counts()["fido"];
        if (row.reason == nullptr) {
            EXPECT_NE(code, 0);  // 404 not_found
            EXPECT_EQ(checks.size(), checked);
            continue;
        }
        EXPECT_EQ(code, 0);  // refused as an accepted answer other than "found"
        ASSERT_EQ(checks.size(), ++checked);
        EXPECT_EQ(checks.back()["reason"], row.reason);
        EXPECT_EQ(checks.back()["verified"], false);
    }
}

// Every copy of a request body that holds a secret is overwritten once the request has gone:
// the client's body text and request, and the HTTPS client's own message.
std::atomic<std::size_t> largestZeroedQueryBody{0};
std::atomic<int> dirtyWipes{0};

bool allZero(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

void observeQueryBody(const char* data, std::size_t size) {
    if (allZero(data, size) && size > largestZeroedQueryBody) largestZeroedQueryBody = size;
    if (!allZero(data, size)) ++dirtyWipes;
}

void observeClientWipe(const char*, const void* data, std::size_t size) {
    if (!allZero(data, size)) ++dirtyWipes;
}

TEST(MockIdp, EveryCopyOfTheBodyIsWiped) {
    MockIdp idp;
    idp.add({{"json", {{"status", "valid"}}}});
    const auto authenticator = authenticatorFor({idp.api()});
    http::impl::test_hooks::setRequestBodyWipeObserver(observeQueryBody);
    test_hooks::setWipeObserver(observeClientWipe);
    authenticator->jsonRequest("/auth", "POST", {{"user_id", "alice"}, {"token", "CANARY-123456"}});
    test_hooks::setWipeObserver(nullptr);
    http::impl::test_hooks::setRequestBodyWipeObserver(nullptr);
    // The observer sees each message's whole buffer: the request's held the body.
    EXPECT_GE(largestZeroedQueryBody, std::string(R"({"token": "CANARY-123456", "user_id": "alice"})").size());
    EXPECT_EQ(dirtyWipes, 0);
    EXPECT_NE(idp.requests().back()["body"].get<std::string>().find("CANARY-123456"), std::string::npos);
}

// Inside a network namespace that has only the loopback interface, the mock still answers,
// but the user agent has no address to name.
TEST(MockIdp, NoNetworkInterfaceIs1327FromTheUserAgent) {
    if (!test::networkNamespacesAvailable()) GTEST_SKIP() << "no network namespaces here";
    const test::ChildResult child = test::runInNetworkNamespace([] {
        MockIdp idp;
        const auto authenticator = authenticatorFor({idp.api()});
        try {
            authenticator->jsonRequest("/auth", "POST", {{"user_id", "alice"}});
            ADD_FAILURE();
        } catch (const Exception& e) {
            EXPECT_EQ(e.code(), 1327);
            EXPECT_EQ(std::string(e.what()), "Authenticator makeUserAgent: GetLocalIPAddress failed");
        }
        const std::vector<json> seen = idp.requests();
        ASSERT_EQ(seen.size(), 1U);
        EXPECT_EQ(seen[0]["method"], "HEAD");
    });
    EXPECT_TRUE(child.ok()) << child.describe();
}

}  // namespace
}  // namespace qk
