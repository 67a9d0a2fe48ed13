#include <sstream>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "core/error/ComponentExceptions.h"
#include "core/error/ErrorCodes.h"
#include "core/log/Log.h"
#include "core/util/SecureBuffer.h"
#include "network/http/Phase.h"
#include "network/http/Request.h"
#include "network/http/Response.h"
#include "tests/support/CaptureStderr.h"
#include "tests/support/FreedMemoryWatch.h"

namespace qk::http {
namespace {

template <class T>
std::string text(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

TEST(RequestValue, ConstructorsAndTextForm) {
    const Request timed("GET", qk::Url("https://u:pw@h/p?q"), 7);
    EXPECT_EQ(timed.timeout, 7);
    EXPECT_TRUE(timed.headers.empty() && timed.body.empty());
    // The text form never shows the URL's user information.
    EXPECT_EQ(text(timed), "GET https://h/p?q");
    // Nor a password holding "@" or ":", which the grammar reads as part of a path.
    EXPECT_EQ(text(Request("GET", qk::Url("https://apiuser:s3c@ret@host/x"), 1)), "GET https://host/x");
    EXPECT_EQ(text(Request("GET", qk::Url("https://apiuser:s3c:ret@host/x"), 1)), "GET https://host/x");

    const Request withBody("POST", qk::Url("h"), Body{1, 2});
    EXPECT_EQ(withBody.timeout, 30);
    EXPECT_EQ(withBody.body, (Body{1, 2}));
    const Request full("PUT", qk::Url("h"), HeaderList{{"A", "1"}, {"a", "2"}}, Body{3});
    EXPECT_EQ(full.timeout, 30);
    EXPECT_EQ(full.headers, (HeaderList{{"A", "1"}, {"a", "2"}}));
    EXPECT_EQ(text(full), "PUT h");
}

// The log forms are built from the pieces they keep, and a URL wipes every field when it goes:
// a password the grammar reads as a path never reaches freed memory.
TEST(RequestValue, LogFormsLeaveNoPasswordInFreedMemory) {
    std::string input = "http://puser:Pw-canary-7F3-long-enough@ss@127.0.0.1:3128/";
    {
        qk::test::FreedMemoryWatch watch({std::string_view("Pw-canary-7F3-long-enough")});
        {
            const qk::Url url(input);
            EXPECT_EQ(qk::urlForLog(url), "http://127.0.0.1:3128/");
            EXPECT_EQ(qk::proxyUrlForLog(url), "http://127.0.0.1:3128/");
            EXPECT_EQ(qk::urlTextForLog(input), "http://127.0.0.1:3128/");
            EXPECT_EQ(text(Request("GET", url, 1)), "GET http://127.0.0.1:3128/");
        }
        EXPECT_EQ(watch.hits(), (std::vector<int>{0}));
    }
    qk::secureWipe(input.data(), input.size());
}

TEST(ResponseValue, TextForm) {
    Response response;
    response.status = 404;
    response.reason = "Not Found";
    EXPECT_EQ(text(response), "404 Not Found");
}

TEST(PhaseNames, EveryValueAndOutside) {
    using impl::Phase;
    const std::pair<std::uint32_t, const char*> rows[] = {
        {0, "Init"},          {1, "DnsResolve"},   {2, "Setup"}, {3, "Connect"}, {4, "SslProxySend"},
        {5, "SslProxyReceive"}, {6, "SslHandshake"}, {7, "Send"},  {8, "Receive"}, {9, "Success"},
        {10, "???"},          {0xFFFFFFFFu, "???"},
    };
    static_assert(std::is_same_v<std::underlying_type_t<Phase>, std::uint32_t>);
    for (const auto& [value, name] : rows) {
        EXPECT_STREQ(impl::phaseName(static_cast<Phase>(value)), name);
        EXPECT_EQ(text(static_cast<Phase>(value)), name);
    }
    // A log line takes the phase as it is.
    log::setLevel(log::DEBUG);
    qk::test::CaptureStderr capture;
    logLine(log::DEBUG, Phase::SslHandshake, " - x");
    EXPECT_NE(capture.release().find("SslHandshake - x"), std::string::npos);
}

TEST(HttpExceptions, ClassesCodesAndTexts) {
    struct Row {
        std::function<void()> raise;
        int code;
        bool timeout;
        bool connection;
    };
    const Row rows[] = {
        {[] { throw Exception(ZT_EFAIL, "Init: x"); }, 1137, false, false},
        {[] { throw ConnectionException("x"); }, 1327, false, true},
        {[] { throw CantConnectException("x"); }, 1327, false, true},
        {[] { throw FailedConnectException("x"); }, 1328, false, true},
        {[] { throw TimeoutConnectException("x"); }, 1337, true, true},
        {[] { throw NameResolutionException("x"); }, 1326, false, false},
        {[] { throw NameResolutionTimeoutException("x"); }, 1326, true, false},
        {[] { throw SecurityException("x"); }, 1336, false, false},
        {[] { throw TimeoutSendException("x"); }, 1337, true, false},
        {[] { throw InvalidRequestException("x"); }, 1329, false, false},
        {[] { throw TimeoutRecvException("x"); }, 1337, true, false},
        {[] { throw InvalidResponseException("x"); }, 1330, false, false},
    };
    for (const Row& row : rows) {
        try {
            row.raise();
        } catch (const Exception& e) {
            EXPECT_EQ(e.code(), row.code);
            EXPECT_EQ(std::string(e.what()).rfind("qk::http::Exception: ", 0), 0u) << e.what();
            EXPECT_EQ(dynamic_cast<const TimeoutException*>(&e) != nullptr, row.timeout) << row.code;
            EXPECT_EQ(dynamic_cast<const ConnectionException*>(&e) != nullptr, row.connection) << row.code;
        }
    }
    // The message follows the component; the line is logged once, at the current level.
    log::setLevel(log::WARN);
    qk::test::CaptureStderr capture;
    const FailedConnectException e("Connect: Connection refused");
    EXPECT_STREQ(e.what(), "qk::http::Exception: Connect: Connection refused");
    const std::string logged = capture.release();
    EXPECT_NE(logged.find("Exception: qk::http::Exception: Connect: Connection refused, error: 1328"),
              std::string::npos)
        << logged;
}

}  // namespace
}  // namespace qk::http
