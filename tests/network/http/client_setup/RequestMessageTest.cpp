#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/error/ComponentExceptions.h"
#include "core/util/Encoding.h"
#include "network/http/impl/HttpQuery.h"
#include "network/http/impl/QueryTestHooks.h"
#include "tests/network/http/client_setup/ClientFixture.h"
#include "tests/support/TestServer.h"

namespace qk::http {
namespace {

namespace bhttp = boost::beast::http;
using impl::buildRequestMessage;
using qk::test::LogCapture;

std::vector<std::pair<std::string, std::string>> fieldsOf(const impl::RequestMessage& message) {
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& field : message) fields.emplace_back(field.name_string(), field.value());
    return fields;
}

using Fields = std::vector<std::pair<std::string, std::string>>;

std::string basic(const std::string& userInfo) {
    std::string encoded;
    base64Encode(userInfo.data(), static_cast<int>(userInfo.size()), &encoded);
    return "Basic " + encoded;
}

TEST(RequestMessage, TargetsFieldsAndLengths) {
    const std::optional<Url> none;
    const std::optional<Url> proxy = Url("http://u%40x:p@proxy:3128");
    const std::optional<Url> anonymous = Url("proxy:3128");
    struct Row {
        Request request;
        const std::optional<Url>& proxy;
        const char* target;
        Fields fields;
    };
    const Row rows[] = {
        {Request("GET", Url("h/p"), 30), none, "/p", {{"Host", "h"}, {"User-Agent", "Korvane"}}},
        {Request("GET", Url("https://h"), 30), none, "/", {{"Host", "h"}, {"User-Agent", "Korvane"}}},
        {Request("GET", Url("https://h:8443/p?x=1#f"), 30), none, "/p?x=1#f",
         {{"Host", "h"}, {"User-Agent", "Korvane"}}},
        {Request("HEAD", Url("https://h?q"), 30), none, "/?q", {{"Host", "h"}, {"User-Agent", "Korvane"}}},
        // Plain http through a proxy: the absolute URL (never its user information) and the proxy
        // fields, the credentials Base64-encoded exactly as written.
        {Request("GET", Url("http://tu:tp@h/p?q"), 30), proxy, "http://h/p?q",
         {{"Host", "h"}, {"User-Agent", "Korvane"}, {"Proxy-Connection", "close"},
          {"Proxy-Authorization", basic("u%40x:p")}}},
        {Request("GET", Url("h/p"), 30), anonymous, "h/p",
         {{"Host", "h"}, {"User-Agent", "Korvane"}, {"Proxy-Connection", "close"}}},
        // https through a proxy travels inside the tunnel: origin form, no proxy fields.
        {Request("GET", Url("https://h/p"), 30), proxy, "/p", {{"Host", "h"}, {"User-Agent", "Korvane"}}},
        // A caller's field replaces the default of the same name (any case) and stands at the end.
        {Request("GET", Url("h"), HeaderList{{"user-agent", "idp/1"}, {"X-A", "1"}, {"x-a", "2"}}, Body{}), none, "/",
         {{"Host", "h"}, {"user-agent", "idp/1"}, {"x-a", "2"}}},
        {Request("POST", Url("h"), Body{}), none, "/",
         {{"Host", "h"}, {"User-Agent", "Korvane"}, {"Content-Length", "0"}}},
        {Request("PUT", Url("h"), Body{'a', 'b', 'c'}), none, "/",
         {{"Host", "h"}, {"User-Agent", "Korvane"}, {"Content-Length", "3"}}},
        {Request("GET", Url("h"), Body{'a'}), none, "/", {{"Host", "h"}, {"User-Agent", "Korvane"}, {"Content-Length", "1"}}},
        // A GET without a body sends no length, even when the caller gave one.
        {Request("GET", Url("h"), HeaderList{{"Content-Length", "5"}}, Body{}), none, "/",
         {{"Host", "h"}, {"User-Agent", "Korvane"}}},
    };
    for (const Row& row : rows) {
        const impl::RequestMessage message = buildRequestMessage(row.request, row.proxy);
        EXPECT_EQ(message.target(), row.target) << row.request;
        EXPECT_EQ(message.method_string(), row.request.method);
        EXPECT_EQ(message.version(), 11u);
        EXPECT_EQ(fieldsOf(message), row.fields) << row.request;
        EXPECT_EQ(message.body(), std::string(row.request.body.begin(), row.request.body.end()));
        EXPECT_FALSE(message.chunked());
    }
}

TEST(RequestMessage, SchemeThenMethodRefusedBeforeAnyIo) {
    Url ftp("h");
    ftp.scheme = "ftp";  // a parsed URL never has another scheme; the check stands all the same
    try {
        buildRequestMessage(Request("get", ftp, 30), std::nullopt);
        ADD_FAILURE();
    } catch (const InvalidArgument& e) {
        EXPECT_STREQ(e.what(), "HttpQuery: Only http or https schemes are supported");
        EXPECT_EQ(e.code(), 1024);
    }
    for (const char* method : {"get", "DELETE", "", "GET "}) {
        try {
            buildRequestMessage(Request(method, Url("https://h"), 30), std::nullopt);
            ADD_FAILURE() << method;
        } catch (const InvalidArgument& e) {
            EXPECT_STREQ(e.what(), "http_request: Method should be one of GET, HEAD, POST or PUT");
        }
    }
    // Through SendRequest: refused before the query starts (no line of it).
    LogCapture capture;
    const auto client = createClient("", "", true);
    EXPECT_THROW(client->SendRequest(Request("get", Url("https://127.0.0.1:1/"), 5)), InvalidArgument);
    EXPECT_EQ(capture.release().find("Using direct"), std::string::npos);
}

TEST(ResponseConversion, ReasonFieldsBodyAndTunnelDecision) {
    impl::ResponseMessage message(bhttp::status::not_found, 11);
    message.reason("");
    message.insert("X-B", "2");
    message.insert("x-a", "1");
    message.insert("X-B", "3");
    message.body() = "body";
    const Response response = impl::toResponse(std::move(message));
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.reason, "Not Found");
    // A message alone has Beast's order (a repeated name kept together); the arrival order comes
    // from the parser (below).
    EXPECT_EQ(response.headers, (HeaderList{{"X-B", "2"}, {"X-B", "3"}, {"x-a", "1"}}));
    EXPECT_EQ(response.body, (Body{'b', 'o', 'd', 'y'}));

    impl::ResponseMessage odd(static_cast<bhttp::status>(599), 11);
    odd.reason("Odd One");
    EXPECT_EQ(impl::toResponse(std::move(odd)).reason, "Odd One");

    for (const auto& [status, opens] : std::vector<std::pair<unsigned, bool>>{
             {200, true}, {201, false}, {204, false}, {407, false}, {403, false}, {500, false}}) {
        impl::TunnelParser::value_type answer(static_cast<bhttp::status>(status), 11);
        answer.reason("anything at all");
        EXPECT_EQ(impl::tunnelOpens(answer), opens) << status;
    }
}

TEST(ResponseConversion, FieldsInArrivalOrderFromTheParser) {
    const std::string wire =
        "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nX-Mid: m\r\nset-cookie: b=2\r\nContent-Length: 2\r\n\r\nok";
    impl::ResponseParser parser;
    impl::applyLimits(parser);
    boost::beast::error_code ec;
    for (std::size_t used = 0; !parser.is_done() && used < wire.size() && !ec;) {
        used += parser.put(boost::asio::buffer(wire.data() + used, wire.size() - used), ec);
    }
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(parser.is_done());
    const HeaderList arrived = {{"Set-Cookie", "a=1"}, {"X-Mid", "m"}, {"set-cookie", "b=2"}, {"Content-Length", "2"}};
    EXPECT_EQ(parser.arrivalOrder(), arrived);
    HeaderList order = parser.takeArrivalOrder();
    const Response response = impl::toResponse(parser.release(), std::move(order));
    EXPECT_EQ(response.headers, arrived);
    EXPECT_EQ(response.body, (Body{'o', 'k'}));
    EXPECT_EQ(response.status, 200);
}

// End to end: a field name repeated around another field arrives as sent.
TEST(ResponseConversion, RepeatedFieldsKeepArrivalOrderThroughSendRequest) {
    const auto server = qk::test::TestServer::plain();
    const auto client = createClient("", "", false, std::nullopt, "/nowhere");
    const Response response = client->SendRequest(Request("GET", Url(server.url("/repeated", "127.0.0.1")), 10));
    HeaderList cookies;
    std::vector<std::string> names;
    for (const auto& [name, value] : response.headers) names.push_back(name);
    const auto first = std::find(names.begin(), names.end(), "Set-Cookie");
    ASSERT_NE(first, names.end());
    ASSERT_LE(first + 3, names.end());
    EXPECT_EQ(std::vector<std::string>(first, first + 3), (std::vector<std::string>{"Set-Cookie", "X-Mid", "Set-Cookie"}));
}

// Exchanges that fail without any server: a refused port, a deadline of no time.
TEST(SendRequest, RefusedPortAndNonPositiveTimeout) {
    const int port = qk::test::closedPort();
    const auto client = createClient("", "", false, std::nullopt, "/nowhere");
    LogCapture capture;
    try {
        client->SendRequest(Request("GET", Url("http://127.0.0.1:" + std::to_string(port) + "/"), 5));
        ADD_FAILURE();
    } catch (const FailedConnectException& e) {
        EXPECT_EQ(e.code(), 1328);
        EXPECT_STREQ(e.what(), "qk::http::Exception: Connect: Connection refused");
    }
    const std::string logged = capture.release();
    EXPECT_NE(logged.find("Connect - Exiting due to error: system:111"), std::string::npos) << logged;
    EXPECT_EQ(qk::test::levelOfLineWith(logged, "HttpClientImpl::SendRequest: Error on Connect: Connection refused"),
              "ERROR");

    // A time-out of zero or less is no time at all, never a wait of days.
    for (const std::int32_t timeout : {0, -1, std::numeric_limits<std::int32_t>::min()}) {
        const auto start = std::chrono::steady_clock::now();
        try {
            client->SendRequest(Request("GET", Url("http://127.0.0.1:" + std::to_string(port) + "/"), timeout));
            ADD_FAILURE();
        } catch (const TimeoutException&) {
        } catch (const FailedConnectException&) {
            // the refusal can come first: also fine, the point is the bounded wait
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    }
}

// Clients share nothing: several threads build and use their own at once (TSan checks the
// process-wide pieces: the CA list, the log, the abandoned-lookup threads).
TEST(SendRequest, ClientsOnSeveralThreadsAtOnce) {
    log::setLevel(log::ERROR);
    const std::string url = "http://127.0.0.1:" + std::to_string(qk::test::closedPort()) + "/";
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            const auto client = createClient(t % 2 ? "" : "http://127.0.0.1:1", "127.0.0.1", t % 3 == 0,
                                             std::nullopt, "/nowhere");
            for (int i = 0; i < 15; ++i) {
                try {
                    client->SendRequest(Request("GET", Url(url), 5));
                } catch (const FailedConnectException&) {
                    ++refused;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(refused.load(), 6 * 15);
}

// The query's copy of the body (passwords, one-time codes) is zeros before it is released,
// also when the exchange failed.
std::vector<std::string> wipedBodies;
TEST(SendRequest, RequestBodyWipedWhenTheQueryEnds) {
    wipedBodies.clear();  // a repeated run of the program starts from none
    impl::test_hooks::setRequestBodyWipeObserver(
        [](const char* data, std::size_t size) { wipedBodies.emplace_back(data, size); });
    const std::string port = std::to_string(qk::test::closedPort());
    const auto client = createClient("", "", false, std::nullopt, "/nowhere");
    const std::string secret = "{\"passcode\":\"123456\",\"password\":\"a much longer secret than SSO\"}";
    EXPECT_THROW(client->SendRequest(Request("POST", Url("http://127.0.0.1:" + port + "/"), Body(secret.begin(), secret.end()))),
                 FailedConnectException);
    impl::test_hooks::setRequestBodyWipeObserver(nullptr);
    ASSERT_EQ(wipedBodies.size(), 1u);
    EXPECT_GE(wipedBodies[0].size(), secret.size());
    EXPECT_EQ(wipedBodies[0], std::string(wipedBodies[0].size(), '\0'));
}

// No user information of a proxy URL or a target URL, nor the Base64 of a proxy's, reaches a
// log line, on any path that needs no server (the server paths are in tests/network/http/ e2e
// tables).
TEST(SendRequest, NoUserInformationInAnyLogLine) {
    const std::string port = std::to_string(qk::test::closedPort());
    LogCapture capture;
    for (const std::string& proxy : {std::string("http://zuser:zpass@127.0.0.1:") + port, std::string()}) {
        const auto client = createClient(proxy, "", false, std::nullopt, "/nowhere");
        for (const std::string& target : {"http://tuser:tpass@127.0.0.1:" + port + "/p",
                                          "https://tuser:tpass@127.0.0.1:" + port + "/p",
                                          "tuser:tpass@127.0.0.1:" + port}) {
            EXPECT_THROW(client->SendRequest(Request("GET", Url(target), 5)), Exception);
        }
    }
    const std::string logged = capture.release();
    for (const char* secret : {"zuser", "zpass", "tuser", "tpass"}) {
        EXPECT_EQ(logged.find(secret), std::string::npos) << secret << "\n" << logged;
    }
    std::string encoded;
    base64Encode("zuser:zpass", 11, &encoded);
    EXPECT_EQ(logged.find(encoded), std::string::npos);
    EXPECT_NE(logged.find("Using proxy http://127.0.0.1:" + port), std::string::npos) << logged;
    EXPECT_NE(logged.find("> SendRequest((GET http://127.0.0.1:" + port + "/p))"), std::string::npos);
}

}  // namespace
}  // namespace qk::http
