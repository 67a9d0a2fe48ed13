// Answers and request bodies an attacker shapes: nesting meant to exhaust the stack, secrets
// that are no valid UTF-8, provider texts that forge log lines or flood them, and the static
// sets a detached worker still reads while the process exits.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/error/ComponentExceptions.h"
#include "core/log/Log.h"
#include "core/util/SecureBuffer.h"
#include "network/idp/AuthenticatorImpl.h"
#include "network/idp/JsonResponse.h"
#include "network/idp/OperationSupport.h"
#include "records/OATHSettings.h"
#include "records/User.h"
#include "tests/support/CaptureStderr.h"
#include "tests/support/FakeHttpClient.h"
#include "tests/support/ForkedChild.h"

namespace qk {
namespace {

using nlohmann::json;
using test::FakeHttpClient;

struct Fixture {
    explicit Fixture(std::function<http::Response(const http::Request&)> answer)
        : client(std::make_shared<FakeHttpClient>([answer = std::move(answer)](const http::Request& request) {
              return request.method == "HEAD" ? test::makeResponse(200) : answer(request);
          })),
          authenticator(configuration(), [c = client] { return c; }) {}

    static Configuration configuration() {
        Configuration configuration;
        configuration.version = "v2";
        configuration.apis = {Api("app1", "0123456789abcdef0123456789abcdef", "https://127.0.0.1:8443/realm1")};
        return configuration;
    }

    // The API requests sent (the probes left out).
    std::size_t apiRequests() const {
        std::size_t count = 0;
        for (const http::Request& request : client->requests()) count += request.method != "HEAD";
        return count;
    }

    std::shared_ptr<FakeHttpClient> client;
    AuthenticatorImpl authenticator;
};

std::function<http::Response(const http::Request&)> answering(int status, const std::string& body,
                                                              const std::string& reason = "OK") {
    return [response = test::makeResponse(status, body, reason)](const http::Request&) { return response; };
}

std::string nested(std::size_t depth, const std::string& inner = "") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

// The code of a jsonRequest and the text of its exception ("" when it succeeded).
struct Outcome {
    int code = 0;
    std::string text;
    std::string logged;
};

Outcome request(int status, const std::string& body, log::Level level, bool statusOptional = false,
                const std::string& reason = "OK") {
    Fixture fixture(answering(status, body, reason));
    log::setLevel(level);
    test::CaptureStderr capture;
    Outcome outcome;
    try {
        fixture.authenticator.jsonRequest("/auth", "POST", {{"user_id", "alice"}}, statusOptional);
    } catch (const Exception& e) {
        outcome.code = e.code();
        outcome.text = e.what();
    }
    outcome.logged = capture.release();
    return outcome;
}

// --- Nesting -------------------------------------------------------------------------------

TEST(HostileAnswers, NestingIsBoundedBeforeAnyTreeIsMade) {
    const std::string refused = "HTTP_REQUEST: -> 200 OK Invalid JSON parse: the JSON text is nested deeper than 64 levels";
    const struct {
        std::string body;
        log::Level level;
        int code;
        std::string text;  // the exception text begins with it; empty: accepted
    } rows[] = {
        // 80 KB that took the host down at DEBUG, through the log's redaction.
        {nested(40000), log::DEBUG, 1389, refused},
        {R"({"key":)" + nested(100000) + "}", log::ERROR, 1389, refused},
        {nested(64), log::DEBUG, 0, ""},
        {nested(65), log::ERROR, 1389, refused},
        {R"({"status":"valid","a":)" + nested(63) + "}", log::DEBUG, 0, ""},
        {R"({"status":"valid","a":)" + nested(64) + "}", log::DEBUG, 1389, refused},
        // Brackets within strings, escaped quotes included, are no nesting.
        {R"({"status":"valid","m":")" + std::string(5000, '[') + R"(\"[[[[{{{{"})", log::DEBUG, 0, ""},
    };
    for (const auto& row : rows) {
        const Outcome outcome = request(200, row.body, row.level, true);
        EXPECT_EQ(outcome.code, row.code) << row.body.substr(0, 80);
        EXPECT_EQ(outcome.text.rfind(row.text, 0), 0U) << outcome.text;
        if (row.code != 0) {
            EXPECT_NE(outcome.logged.find("-> 200 OK Exception caught: the JSON text is nested deeper than 64 levels"),
                      std::string::npos)
                << outcome.logged.substr(0, 400);
        }
    }
}

// A 401's body is not parsed for the call: the code stays, and the log shows no tree of it.
TEST(HostileAnswers, ADeepUnauthorizedBodyKeepsItsCode) {
    const Outcome outcome = request(401, nested(100000), log::DEBUG, false, "Unauthorized");
    EXPECT_EQ(outcome.code, 1338);
    EXPECT_NE(outcome.logged.find("response: '<ERROR: INVALID JSON STRING>'"), std::string::npos)
        << outcome.logged.substr(0, 400);
    EXPECT_EQ(redactedBodyText(nested(65)), "<ERROR: INVALID JSON STRING>");
    EXPECT_EQ(redactedBodyText(nested(64)), nested(64));
}

TEST(HostileAnswers, TheSeedAnswerIsRefusedNotWalked) {
    Fixture fixture(answering(200, R"({"key":)" + nested(100000, R"("SEED")") + "}"));
    log::setLevel(log::ERROR);
    User user;
    user.name = "alice";
    OATHSettings settings;
    bool passwordState = false;
    test::CaptureStderr capture;
    EXPECT_EQ(fixture.authenticator.RetrieveOATH(user, SecureBuffer(std::string_view("pw")),
                                                 SecureBuffer(std::string_view("123456")), "f1", settings,
                                                 passwordState),
              1389);
}

// Trees deeper than any answer may be (made here by hand) are still walked without recursion.
TEST(HostileAnswers, DeepTreesAreWalkedWithoutRecursion) {
    json root = json::array();
    json* inner = &root;
    for (int i = 0; i < 300000; ++i) {
        inner->push_back(i % 2 == 0 ? json::array() : json::object({{"token", "x"}}));
        inner = &inner->back();
        if (inner->is_object()) {
            (*inner)["next"] = json::array();
            inner = &(*inner)["next"];
        }
    }
    (*inner).push_back("DEEPEST");
    redactJson(root);
    detail::wipeJsonStrings(root, "answer");
    const std::string text = redactedJsonText(root, 4096);
    EXPECT_EQ(text.rfind(R"([[{"next":[[{"next":)", 0), 0U) << text.substr(0, 80);
    EXPECT_EQ(text.substr(text.size() - std::string(kCutMarker).size()), kCutMarker);
}

// --- The log form of a tree ------------------------------------------------------------------

// Written straight from the tree, the text is what parsing, redacting a copy and writing it
// compactly gives.
TEST(HostileAnswers, TheTreeIsLoggedAsARedactedCopyWouldBe) {
    for (const char* body : {R"({"status":"valid","token":{"a":["x"]},"n":-1.25e-7,"u":18446744073709551615})",
                             R"([{"password":"x"},"password",3,true,null,{},[],""])",
                             R"({"m":"tab\there \"quoted\" \\ \u0001 \u00e9 \ud83d\ude00","key":"SEED"})",
                             R"({"a":{"b":[{"otp":"1"},{"c":{"symbol":"42","newPassword":"p"}}]}})", "\"text\"", "12"}) {
        json parsed = json::parse(body);
        const std::string direct = redactedJsonText(parsed, kLoggedBodyLimit);
        redactJson(parsed);
        EXPECT_EQ(direct, parsed.dump()) << body;
    }
}

TEST(HostileAnswers, ALongAnswerIsCutInItsDebugLine) {
    const std::string big(200000, 'x');
    const Outcome outcome = request(200, R"({"status":"valid","data":")" + big + R"(","key":"SEED"})", log::DEBUG);
    EXPECT_EQ(outcome.code, 0);
    const std::size_t start = outcome.logged.find("response: '");
    ASSERT_NE(start, std::string::npos);
    const std::size_t end = outcome.logged.find("\r\n", start);  // log lines end in CR LF
    const std::string line = outcome.logged.substr(start, end - start);
    EXPECT_EQ(line.size(), std::string("response: '").size() + kLoggedBodyLimit + std::string(kCutMarker).size() + 1);
    EXPECT_EQ(line.substr(line.size() - 9), std::string(kCutMarker) + "'");

    // A cut never splits a UTF-8 sequence: the text ends on a whole character.
    std::string accents;
    for (int i = 0; i < 100; ++i) accents += "\xC3\xA9";
    for (std::size_t limit = 10; limit < 16; ++limit) {
        const std::string text = redactedJsonText(json{{"a", accents}}, limit);
        const std::string kept = text.substr(0, text.size() - std::string(kCutMarker).size());
        EXPECT_LE(kept.size(), limit);
        EXPECT_NE(static_cast<unsigned char>(kept.back()), 0xC3) << limit;
        EXPECT_EQ(kept.rfind("{\"a\":\"", 0), 0U) << kept;
        EXPECT_EQ((kept.size() - 6) % 2, 0U) << limit;
    }
}

// --- Provider texts in log lines and exception texts -------------------------------------------

TEST(HostileAnswers, ProviderTextsAreEscapedAndCut) {
    const std::string flood(1 << 20, 'm');
    std::string accents = "x";
    for (int i = 0; i < 1000; ++i) accents += "\xC3\xA9";
    const struct {
        json answer;
        int code;  // the mapping still reads the texts as received
        std::string status;
        std::string message;
    } rows[] = {
        {{{"status", "invalid"}, {"message", "PIN is invalid\r\nFORGED ERROR line"}},
         1380,
         "invalid",
         "PIN is invalid\\r\\nFORGED ERROR line"},
        {{{"status", "err\x01or\t"}, {"message", "\x7f"}}, 1389, "err\\x01or\\t", "\\x7F"},
        {{{"status", "invalid"}, {"message", "OTP is invalid " + flood}},
         1378,
         "invalid",
         "OTP is invalid " + std::string(1024 - 15, 'm') + kCutMarker},
        {{{"status", std::string(2000, '\n')}, {"message", accents}},
         1389,
         [] {
             std::string out;
             for (int i = 0; i < 512; ++i) out += "\\n";
             return out + kCutMarker;
         }(),
         accents.substr(0, 1023) + kCutMarker},
    };
    for (const auto& row : rows) {
        const Outcome outcome = request(200, row.answer.dump(), log::ERROR);
        EXPECT_EQ(outcome.code, row.code) << row.status;
        const std::string expected = "POST '/api/v2/auth': (rval=" + std::to_string(row.code) +
                                     ", http_code=200, status='" + row.status + "', message='" + row.message + "')";
        EXPECT_EQ(outcome.text, "API_REQUEST: " + expected);
        EXPECT_NE(outcome.logged.find(expected + "\r\n"), std::string::npos) << outcome.logged.substr(0, 400);
        EXPECT_EQ(outcome.logged.find("\nFORGED"), std::string::npos);
    }
}

// The throttle reset after an accepted push warns with the provider's texts: escaped there too.
TEST(HostileAnswers, TheThrottleWarningEscapesTheProviderTexts) {
    Fixture fixture([](const http::Request& request) {
        if (request.method == "PUT") {
            return test::makeResponse(200, json({{"status", "success"}, {"message", "x\r\nFORGED line"}}).dump());
        }
        return test::makeResponse(200, R"({"status":"success","message":"ACCEPTED"})");
    });
    User user;
    user.name = "alice";
    log::setLevel(log::WARN);
    test::CaptureStderr capture;
    int state = -1;
    EXPECT_EQ(fixture.authenticator.CheckAccept("ref-1", user, "", state), 0);
    EXPECT_EQ(state, 0);
    const std::string logged = capture.release();
    EXPECT_NE(logged.find("Throttle reset counter failed with status: success   message: x\\r\\nFORGED line"),
              std::string::npos)
        << logged;
    EXPECT_EQ(logged.find("\nFORGED"), std::string::npos) << logged;
}

// --- Request bodies that are no valid UTF-8 ----------------------------------------------------

TEST(HostileRequests, ASecretThatIsNoUtf8IsRefusedWithoutAByteOfIt) {
    // 0x73 ('s') at index 2 is what the JSON writer would have quoted.
    const SecureBuffer secret(std::string_view("\xF0\x9FsCANARY\xFF"));
    const SecureBuffer fine(std::string_view("123456"));
    User user;
    user.name = "alice";
    const struct {
        const char* member;
        std::function<int(AuthenticatorImpl&)> run;
    } rows[] = {
        {"otp", [&](AuthenticatorImpl& a) { bool valid; return a.ValidateOTP(user, "", secret, valid); }},
        {"token", [&](AuthenticatorImpl& a) { bool valid; return a.ValidatePIN(user, secret, valid); }},
        {"token", [&](AuthenticatorImpl& a) { bool valid; return a.ValidateKBQuestion(user, fine, secret, valid); }},
        {"token", [&](AuthenticatorImpl& a) { bool valid; return a.ValidateYubicoOTP(user, secret, valid); }},
        {"password",
         [&](AuthenticatorImpl& a) {
             OATHSettings settings;
             bool state;
             return a.RetrieveOATH(user, secret, fine, "f1", settings, state);
         }},
        {"token",
         [&](AuthenticatorImpl& a) {
             OATHSettings settings;
             bool state;
             return a.RetrieveOATH(user, fine, secret, "f1", settings, state);
         }},
    };
    for (const auto& row : rows) {
        Fixture fixture(answering(200, R"({"status":"valid"})"));
        log::setLevel(log::XTRCE);
        test::CaptureStderr capture;
        EXPECT_EQ(row.run(fixture.authenticator), 1137) << row.member;
        const std::string logged = capture.release();
        EXPECT_EQ(fixture.apiRequests(), 0U) << row.member;
        EXPECT_NE(logged.find(std::string("std::exception caught: Request refused: the value of \"") + row.member +
                              "\" is not valid UTF-8"),
                  std::string::npos)
            << logged;
        for (const char* leak : {"0x73", "0xFF", "0x9F", "invalid UTF-8 byte", "CANARY"}) {
            EXPECT_EQ(logged.find(leak), std::string::npos) << row.member << " " << leak << "\n" << logged;
        }
    }
}

// --- Exit ---------------------------------------------------------------------------------------

// A detached worker may be inside a request while the process exits: the status sets and the
// redacted keys it reads are never destroyed under it. The child ends through exit(), static
// destructors included; a sanitizer build sees any read of freed memory.
TEST(JsonStatics, ADetachedThreadReadsWhileTheProcessExits) {
    log::setLevel(log::OFF);
    for (int round = 0; round < 3; ++round) {
        const test::ChildResult child = test::runInChild([] {
            std::atomic<bool> started{false};
            std::thread([&started] {
                for (;;) {
                    if (!isAcceptedStatus("valid", false) || !isAcceptedStatus("UnavailableRedirect", true) ||
                        !isAcceptedStatus("lock_out", false) ||
                        redactedBodyText(R"({"token":"x"})") != R"({"token":"[redacted]"})") {
                        std::abort();
                    }
                    started = true;
                }
            }).detach();
            while (!started) std::this_thread::yield();
            std::exit(0);
        });
        EXPECT_TRUE(child.ok()) << child.describe();
    }
}

}  // namespace
}  // namespace qk
