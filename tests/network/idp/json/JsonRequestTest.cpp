#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/error/ComponentExceptions.h"
#include "core/log/Log.h"
#include "network/idp/AuthenticatorImpl.h"
#include "network/idp/JsonResponse.h"
#include "tests/support/CaptureStderr.h"
#include "tests/support/FakeHttpClient.h"

namespace qk {
namespace {

using nlohmann::json;
using test::FakeHttpClient;

Configuration configurationFor(const std::string& version, const std::string& host = "https://127.0.0.1:8443/realm1") {
    Configuration configuration;
    configuration.version = version;
    configuration.apis = {Api("app1", "0123456789abcdef0123456789abcdef", host)};
    return configuration;
}

// An authenticator whose probes answer 200 and whose API requests answer `answer`.
struct Fixture {
    explicit Fixture(const std::string& version, std::function<http::Response(const http::Request&)> answer,
                     const std::string& host = "https://127.0.0.1:8443/realm1")
        : client(std::make_shared<FakeHttpClient>([answer = std::move(answer)](const http::Request& request) {
              return request.method == "HEAD" ? test::makeResponse(200) : answer(request);
          })),
          authenticator(configurationFor(version, host), [c = client] { return c; }) {}

    std::shared_ptr<FakeHttpClient> client;
    AuthenticatorImpl authenticator;
};

std::function<http::Response(const http::Request&)> answering(int status, const std::string& body,
                                                              const std::string& reason = "OK") {
    return [response = test::makeResponse(status, body, reason)](const http::Request&) { return response; };
}

// --- Redaction and scalar text ---------------------------------------------------------------

TEST(JsonHelpers, RedactJson) {
    const struct {
        const char* in;
        const char* out;
    } rows[] = {
        {R"({"user_id":"alice","token":"123456"})", R"({"token":"[redacted]","user_id":"alice"})"},
        {R"({"password":"pw","otp":"1","key":"SEED","symbol":"42"})",
         R"({"key":"[redacted]","otp":"[redacted]","password":"[redacted]","symbol":"[redacted]"})"},
        {R"({"currentPassword":"a","newPassword":"b","Password":"kept","TOKEN":"kept"})",
         R"({"Password":"kept","TOKEN":"kept","currentPassword":"[redacted]","newPassword":"[redacted]"})"},
        // Any value type is replaced, and members are found at every depth, inside arrays too.
        {R"({"token":["1","2"],"key":{"a":"b"},"otp":7,"password":null})",
         R"({"key":"[redacted]","otp":"[redacted]","password":"[redacted]","token":"[redacted]"})"},
        {R"({"a":{"b":[{"token":"x"},{"c":{"key":"y"}}]},"n":1})",
         R"({"a":{"b":[{"token":"[redacted]"},{"c":{"key":"[redacted]"}}]},"n":1})"},
        {R"([{"password":"x"},"password",3])", R"([{"password":"[redacted]"},"password",3])"},
        {R"("token")", R"("token")"},
    };
    for (const auto& row : rows) {
        json value = json::parse(row.in);
        redactJson(value);
        EXPECT_EQ(value.dump(), row.out) << row.in;
    }
}

TEST(JsonHelpers, RedactedBodyText) {
    EXPECT_EQ(redactedBodyText(""), "");
    EXPECT_EQ(redactedBodyText("{\n    \"user_id\": \"alice\",\n    \"token\": \"123456\"\n}"),
              R"({"token":"[redacted]","user_id":"alice"})");
    for (const char* bad : {"<html>", "{\"token\": \"12", "{} x", "{\"a\":1,}"}) {
        EXPECT_EQ(redactedBodyText(bad), "<ERROR: INVALID JSON STRING>") << bad;
    }
}

TEST(JsonHelpers, JsonToText) {
    const struct {
        json value;
        const char* text;
    } rows[] = {
        {true, "true"},
        {false, "false"},
        {json(-5), "-5"},
        {json(std::int64_t{-4294967291}), "5"},  // read as a 32-bit integer
        {json(1U), "1"},
        {json(std::uint64_t{1099511627776}), "1099511627776"},
        {json(1.5), "1.500000"},
        {json("abc"), "abc"},
        {json(""), ""},
    };
    for (const auto& row : rows) EXPECT_EQ(jsonToText(row.value), row.text) << row.value.dump();
    const struct {
        json value;
        const char* type;
    } refused[] = {{json(nullptr), "null"},
                   {json::object(), "object"},
                   {json::array(), "array"},
                   {json::binary({1, 2}), "binary"}};
    for (const auto& row : refused) {
        try {
            jsonToText(row.value);
            ADD_FAILURE() << row.type;
        } catch (const json::type_error& e) {
            EXPECT_EQ(e.id, 302);
            EXPECT_EQ(std::string(e.what()), std::string("[json.exception.type_error.302] type must be string, but is ") + row.type);
        }
    }
}

TEST(JsonHelpers, ApiVersions) {
    for (const char* below : {"v1", "v0", "", "vX", "version", "1"}) EXPECT_TRUE(isApiVersionBelowV2(below)) << below;
    for (const char* notBelow : {"v2", "v10", "v2.1", "3"}) EXPECT_FALSE(isApiVersionBelowV2(notBelow)) << notBelow;
}

// --- Status mapping ------------------------------------------------------------------------

struct MappingRow {
    std::string version;
    int httpStatus;
    std::string body;
    int code;  // 0: accepted
    std::string reason = "OK";
    bool statusOptional = false;
};

int mappedCode(const MappingRow& row) {
    Fixture fixture(row.version, answering(row.httpStatus, row.body, row.reason));
    try {
        fixture.authenticator.jsonRequest("/auth", "POST", {{"user_id", "alice"}}, row.statusOptional);
        return 0;
    } catch (const Exception& e) {
        return e.code();
    }
}

std::string statusBody(const std::string& status, const std::string& message = "") {
    return json({{"status", status}, {"message", message}}).dump();
}

TEST(StatusMapping, AcceptanceSetsByVersion) {
    std::vector<MappingRow> rows;
    for (const std::string version : {"v1", "v2", "v10", "vX"}) {
        const bool below = version == "v1" || version == "vX";
        for (const char* status : {"valid", "found", "success", "verified"}) rows.push_back({version, 200, statusBody(status), 0});
        for (const char* status : {"Continue", "SkipTwoFactor", "TwoFactor", "Authenticated", "HardStop", "Redirect",
                                   "HighUserReputationRedirect", "MediumUserReputationRedirect",
                                   "LowUserReputationRedirect", "NoUserReputationRedirect", "ExtremeRiskRedirect",
                                   "HighRiskRedirect", "MediumRiskRedirect", "UnavailableRedirect"}) {
            rows.push_back({version, 200, statusBody(status), 0});
        }
        rows.push_back({version, 200, statusBody("password_expired"), below ? 1382 : 0});
        rows.push_back({version, 200, statusBody("must_change_password"), below ? 1383 : 0});
        rows.push_back({version, 200, statusBody("lock_out"), below ? 1384 : 0});
    }
    // Compared exactly, with case.
    rows.push_back({"v2", 200, statusBody("Valid"), 1389});
    rows.push_back({"v2", 200, statusBody("continue"), 1389});
    rows.push_back({"v2", 200, statusBody("valid "), 1389});
    for (const MappingRow& row : rows) EXPECT_EQ(mappedCode(row), row.code) << row.version << " " << row.body;
}

TEST(StatusMapping, ErrorRowsInOrder) {
    const std::vector<MappingRow> rows = {
        {"v2", 200, statusBody("invalid", "OTP is invalid for user"), 1378},
        {"v2", 200, statusBody("invalid", "User ID or password is invalid."), 1381},
        {"v2", 200, statusBody("invalid", "Knowledge base answer is incorrect"), 1379},
        {"v2", 200, statusBody("invalid", "PIN is invalid for user"), 1380},
        {"v2", 200, statusBody("invalid", "The PIN is invalid"), 1376},
        {"v2", 200, statusBody("invalid", ""), 1376},
        {"v2", 200, statusBody("invalid_group"), 1377},
        {"v2", 200, statusBody("account_expired"), 1392},
        {"v2", 200, statusBody("not_found", "Wrong"), 0},
        {"v2", 200, statusBody("not_found", "WRONG"), 0},
        {"v2", 200, statusBody("not_found", "wrong answer"), 1375},
        {"v2", 200, statusBody("not_found"), 1375},
        {"v2", 200, statusBody("server_error"), 1386},
        {"v2", 200, statusBody("disabled"), 1385},
        {"v2", 200, statusBody("authentication_error"), 1338},
        {"v2", 200, statusBody("error"), 1389},
        {"v2", 200, statusBody(""), 1389},
        {"v2", 200, R"({"message":"no status"})", 1389},
        {"v2", 200, R"([1,2])", 1389},
        {"v2", 200, R"({"status":1})", 1389},
        // HTTP 503 comes first, whatever the status says ...
        {"v2", 503, statusBody("error"), 1387, "Service Unavailable"},
        {"v2", 503, statusBody("invalid", "PIN is invalid"), 1387, "Service Unavailable"},
        // ... but an accepted status decides before the HTTP status.
        {"v2", 503, statusBody("found"), 0, "Service Unavailable"},
        {"v2", 400, statusBody("valid"), 0, "Bad Request"},
        {"v2", 404, statusBody("success"), 0, "Not Found"},
        {"v2", 400, statusBody("invalid"), 1376, "Bad Request"},
        // Only statusOptional lets an answer without "status" through.
        {"v2", 200, R"({"message":"no status"})", 0, "OK", true},
        {"v2", 200, R"([1,2])", 0, "OK", true},
        {"v2", 200, statusBody("invalid"), 1376, "OK", true},
        {"v2", 401, "{}", 1338, "Unauthorized", true},
    };
    for (const MappingRow& row : rows) {
        EXPECT_EQ(mappedCode(row), row.code) << row.httpStatus << " " << row.body << " optional " << row.statusOptional;
    }
}

TEST(StatusMapping, TheHttpGate) {
    const struct {
        int status;
        const char* reason;
        const char* body;
        int code;
        const char* text;  // what() begins with it
    } rows[] = {
        {401, "Unauthorized", "<html>not json</html>", 1338,
         "API_REQUEST: POST '/api/v2/auth': (rval=1338, http_code=401, status='authentication_error', message='')"},
        {401, "Unauthorized", R"({"status":"valid","message":"x"})", 1338, "API_REQUEST: POST '/api/v2/auth': (rval=1338"},
        {500, "Internal Server Error", R"({"status":"valid"})", 1389,
         "HTTP_REQUEST: Error on request - HTTP response: 500 Internal Server Error"},
        {302, "Found", "", 1389, "HTTP_REQUEST: Error on request - HTTP response: 302 Found"},
        {201, "Created", R"({"status":"valid"})", 1389, "HTTP_REQUEST: Error on request - HTTP response: 201 Created"},
        {503, "Service Unavailable", "<html><body>down</body></html>", 1389,
         "HTTP_REQUEST: -> 503 Service Unavailable Invalid JSON parse: "},
        {200, "OK", "", 1389, "HTTP_REQUEST: -> 200 OK Invalid JSON parse: "},
        {503, "Service Unavailable", R"({"status":"error"})", 1387, "API_REQUEST: POST '/api/v2/auth': (rval=1387, http_code=503, status='error', message='')"},
    };
    for (const auto& row : rows) {
        Fixture fixture("v2", answering(row.status, row.body, row.reason));
        try {
            fixture.authenticator.jsonRequest("/auth", "POST", {{"user_id", "alice"}});
            ADD_FAILURE() << row.status;
        } catch (const Exception& e) {
            EXPECT_EQ(e.code(), row.code) << row.status << " " << row.body;
            EXPECT_EQ(std::string(e.what()).rfind(row.text, 0), 0U) << e.what();
        }
    }
}

TEST(StatusMapping, TheRefusalIsLoggedWithItsText) {
    Fixture fixture("v2", answering(200, statusBody("invalid", "PIN is invalid for user")));
    log::setLevel(log::ERROR);
    test::CaptureStderr capture;
    try {
        fixture.authenticator.jsonRequest("/auth", "POST", {{"user_id", "alice"}});
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()),
                  "API_REQUEST: POST '/api/v2/auth': (rval=1380, http_code=200, status='invalid', message='PIN is invalid for user')");
    }
    const std::string logged = capture.release();
    EXPECT_NE(logged.find("ERROR"), std::string::npos) << logged;
    EXPECT_NE(logged.find("POST '/api/v2/auth': (rval=1380, http_code=200, status='invalid', message='PIN is invalid for user')"),
              std::string::npos)
        << logged;
}

TEST(StatusMapping, ANullStatusIsTheJsonTypeError) {
    Fixture fixture("v2", answering(200, R"({"status":null})"));
    EXPECT_THROW(fixture.authenticator.jsonRequest("/auth", "POST", {{"user_id", "alice"}}), json::type_error);
    Fixture message("v2", answering(200, R"({"status":"invalid","message":{"a":1}})"));
    EXPECT_THROW(message.authenticator.jsonRequest("/auth", "POST", {{"user_id", "alice"}}), json::type_error);
}

// --- The request road ------------------------------------------------------------------------

TEST(JsonRequest, PathMethodBodyAndAnswer) {
    Fixture fixture("v1", answering(200, R"({"status":"valid","n":3})"));
    const JsonResponse post = fixture.authenticator.jsonRequest("/otp/validate", "POST", {{"user_id", "alice"}, {"otp", "1"}});
    EXPECT_EQ(post.json["n"], 3);
    EXPECT_EQ(post.response.status, 200);
    Fixture get("v1", answering(200, R"({"status":"found"})"));
    get.authenticator.jsonRequest("/users/alice/factors", "GET", nullptr);
    const std::vector<http::Request> sentPost = fixture.client->requests();
    const std::vector<http::Request> sentGet = get.client->requests();
    ASSERT_EQ(sentPost.size(), 2U);  // probe, request
    EXPECT_EQ(sentPost[1].url.text, "https://127.0.0.1:8443/realm1/api/v1/otp/validate");
    EXPECT_EQ(std::string(sentPost[1].body.begin(), sentPost[1].body.end()),
              "{\n    \"otp\": \"1\",\n    \"user_id\": \"alice\"\n}");
    ASSERT_EQ(sentGet.size(), 2U);
    EXPECT_EQ(sentGet[1].method, "GET");
    EXPECT_EQ(sentGet[1].url.path, "/realm1/api/v1/users/alice/factors");
    EXPECT_TRUE(sentGet[1].body.empty());
}

TEST(JsonRequest, ClientFailuresPassThroughUnchanged) {
    Fixture fixture("v2", [](const http::Request&) -> http::Response {
        throw http::TimeoutRecvException("Receive: The socket was closed due to a timeout");
    });
    try {
        fixture.authenticator.jsonRequest("/auth", "POST", {{"user_id", "alice"}});
        FAIL();
    } catch (const http::TimeoutException&) {
    }
    AuthenticatorImpl noFactory(configurationFor("v2"), nullptr);
    EXPECT_THROW(noFactory.jsonRequest("/auth", "POST", {{"user_id", "alice"}}), std::bad_function_call);
}

TEST(JsonRequest, BothDebugLinesAreRedacted) {
    Fixture fixture("v2", answering(200, R"({"status":"valid","key":"SEED-CANARY","counter":1})"),
                    "https://apiuser:apipw@127.0.0.1:8443/realm1");
    log::setLevel(log::DEBUG);
    test::CaptureStderr capture;
    fixture.authenticator.jsonRequest("/auth", "POST", {{"user_id", "alice"}, {"token", "TOKEN-CANARY"}}, false,
                                      {{"q", "1"}});
    const std::string logged = capture.release();
    EXPECT_NE(logged.find(R"(POST https://127.0.0.1:8443/realm1/api/v2/auth?q=1, content: '{"token":"[redacted]","user_id":"alice"}')"),
              std::string::npos)
        << logged;
    EXPECT_NE(logged.find(R"(POST https://127.0.0.1:8443/realm1/api/v2/auth?q=1, response: '{"counter":1,"key":"[redacted]","status":"valid"}')"),
              std::string::npos)
        << logged;
    for (const char* secret : {"SEED-CANARY", "TOKEN-CANARY", "apiuser", "apipw"}) {
        EXPECT_EQ(logged.find(secret), std::string::npos) << secret << "\n" << logged;
    }
}

// No byte of an unparsable answer reaches a log line or the exception text: a truncated answer
// of /oath holds the seed.
TEST(JsonRequest, AnUnparsableAnswerIsNotQuoted) {
    for (const char* body : {R"({"status":"valid","key":"CANARYSEED)", R"({"key":"CANARYSEED"} CANARYTAIL)",
                             "CANARYHTML<html>", R"({"key":12345678901234567890123456789012345678901234567890e99999})"}) {
        Fixture fixture("v2", answering(200, body));
        log::setLevel(log::XTRCE);
        test::CaptureStderr capture;
        try {
            fixture.authenticator.jsonRequest("/oath", "POST", {{"user_id", "alice"}});
            ADD_FAILURE() << body;
        } catch (const Exception& e) {
            EXPECT_EQ(e.code(), 1389);
            const std::string text = e.what();
            EXPECT_EQ(text.rfind("HTTP_REQUEST: -> 200 OK Invalid JSON parse: [json.exception.", 0), 0U) << text;
            EXPECT_EQ(text.find("CANARY"), std::string::npos) << text;
            EXPECT_EQ(text.find("1234567890"), std::string::npos) << text;
        }
        const std::string logged = capture.release();
        EXPECT_NE(logged.find("-> 200 OK Exception caught: [json.exception."), std::string::npos) << logged;
        EXPECT_EQ(logged.find("CANARY"), std::string::npos) << logged;
        EXPECT_EQ(logged.find("1234567890"), std::string::npos) << logged;
    }
}

// --- Wiping ----------------------------------------------------------------------------------

std::mutex wipedMutex;
std::multiset<std::string> wiped;
std::multiset<std::string> notZero;

void recordWipe(const char* what, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    bool zero = true;
    for (std::size_t i = 0; i < size; ++i) zero = zero && bytes[i] == 0;
    std::lock_guard<std::mutex> lock(wipedMutex);
    wiped.insert(what);
    if (!zero || (size == 0 && std::strcmp(what, "api secret") == 0)) notZero.insert(what);
}

TEST(JsonRequest, SecretBearingBytesAreWipedAfterSending) {
    Fixture fixture("v2", answering(200, R"({"status":"valid"})"));
    log::setLevel(log::DEBUG);  // the request's DEBUG line redacts a copy of the body
    test_hooks::setWipeObserver(recordWipe);
    fixture.authenticator.jsonRequest("/auth", "POST", {{"user_id", "alice"}, {"token", "CANARY-TOKEN"}});
    test_hooks::setWipeObserver(nullptr);
    for (const char* what : {"api secret", "string to sign", "body text", "request body", "redacted value"}) {
        EXPECT_EQ(wiped.count(what), 1U) << what;
    }
    EXPECT_TRUE(notZero.empty()) << *notZero.begin();
}

}  // namespace
}  // namespace qk
