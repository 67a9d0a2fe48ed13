/*
 * Checks the second-factor calls: starting a code or push, polling a push to its end, and
 * validating a typed credential. InvokeAccept returns a reference id and a cookie, and CheckAccept
 * needs both to poll; an accepted push then triggers a throttle reset for the user. The validation
 * calls share one pattern, so a table of them is run against the same answers. Throughout, the
 * return code says whether the exchange worked, while the verdict or push state comes back in an
 * output argument. Several tests also count the requests, to show that refused input sends
 * nothing.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/log/Log.h"
#include "network/idp/OperationSupport.h"
#include "tests/network/idp/operations/OperationsFixture.h"
#include "tests/support/CaptureStderr.h"

namespace qk {
namespace {

using nlohmann::json;
using test::Operations;

// Searched for as one piece in the captured log, so it has to match the logged text word for word.
constexpr const char* kIngressWarning =
    "IdP is not sending INGRESSCOOKIE. This should not happen when IdP is on cloud. If IdP is Hybrid, you can ignore "
    "this message";

TEST(SecondFactor, InvokeBodyAndInputs) {
    Operations ops;
    ops.answer("POST", "/auth", {{"status", "success"}});
    EXPECT_EQ(ops.authenticator->Invoke(*ops.alice, "sms", "f1"), 0);
    EXPECT_EQ(ops.lastBody(), (json{{"user_id", "alice"}, {"type", "sms"}, {"factor_id", "f1"}}));
    EXPECT_EQ(ops.authenticator->Invoke(*ops.nobody, "sms", "f1"), 1046);
    EXPECT_EQ(ops.authenticator->Invoke(*ops.alice, "", "f1"), 1046);
    // The two refused calls added no request to the first one.
    EXPECT_EQ(ops.apiRequests().size(), 1U);
    ops.answer("POST", "/auth", {{"status", "invalid"}, {"message", "OTP is invalid"}}, 400);
    EXPECT_EQ(ops.authenticator->Invoke(*ops.alice, "sms", "f1"), 1378);  // not mapped here
}

TEST(SecondFactor, parseSetCookieHeaders) {
    http::Response response;
    // Three of the seven headers survive, in their order. The header name is compared
    // case-sensitively, so "set-cookie" is skipped. A cookie needs exactly one "=" before the
    // first ";", which drops "OTHER=x=y" and "novalue" but keeps "empty=" with an empty value.
    // Attributes after the ";" are cut off, and spaces around name and value are trimmed.
    response.headers = {{"Set-Cookie", "INGRESSCOOKIE=abc; Path=/"}, {"Set-Cookie", "OTHER=x=y"},
                        {"set-cookie", "lower=1"},                    {"Set-Cookie", " spaced = v ;x"},
                        {"Set-Cookie", "empty="},                     {"Set-Cookie", "novalue"},
                        {"X-Set-Cookie", "a=b"}};
    EXPECT_EQ(parseSetCookieHeaders(response),
              (std::vector<std::pair<std::string, std::string>>{{"INGRESSCOOKIE", "abc"}, {"spaced", "v"}, {"empty", ""}}));
}

TEST(SecondFactor, InvokeAcceptFormsBodiesCookiesAndSymbol) {
    log::setLevel(log::WARN);
    Operations ops;
    const std::string ip = "192.0.2.7";
    std::string reference, cookie;
    // Filled beforehand, so the 42 read below must have replaced an old value.
    SecureBuffer symbol("old");
    ops.idp.control({{"op", "push"}, {"user", "alice"}, {"states", {"PENDING"}}, {"symbol", "42"}, {"cookie", "c1"}});
    EXPECT_EQ(ops.authenticator->InvokeAccept(*ops.alice, "f1", ip, reference, symbol, cookie), 0);
    EXPECT_EQ(reference, "ref-1");
    EXPECT_EQ(cookie, "c1");
    EXPECT_EQ(symbol.text(), "42");
    // Shared by the symbol and biometric forms. Both descriptive texts are sent as empty strings
    // instead of being left out; the address is the part that comes from the caller.
    const json details = {{"company_name", ""}, {"application_description", ""}, {"enduser_ip", ip}};
    EXPECT_EQ(ops.lastBody(), (json{{"user_id", "alice"}, {"type", "push_accept_symbol"}, {"factor_id", "f1"},
                                    {"push_accept_details", details}}));

    ops.idp.control({{"op", "push"}, {"user", "alice"}, {"states", {"PENDING"}}});
    EXPECT_EQ(ops.authenticator->InvokeAccept(*ops.alice, "f1", ip, reference, symbol, cookie), 0);
    EXPECT_TRUE(symbol.empty());  // no "symbol": an empty one
    // The arguments select the form: a SecureBuffer after the reference asks for a symbol, a
    // string before the reference names a biometric type, and without either a plain push_accept
    // is sent. InvokeAcceptWithType takes the type literally and has no address parameter, so
    // enduser_ip is sent empty.
    EXPECT_EQ(ops.authenticator->InvokeAccept(*ops.alice, "f1", ip, "face", reference, cookie), 0);
    EXPECT_EQ(ops.lastBody(), (json{{"user_id", "alice"}, {"type", "push_accept_biometric"}, {"factor_id", "f1"},
                                    {"push_accept_details", details}, {"biometricType", "face"}}));
    EXPECT_EQ(ops.authenticator->InvokeAccept(*ops.alice, "f1", ip, reference, cookie), 0);
    EXPECT_EQ(ops.lastBody()["type"], "push_accept");
    EXPECT_EQ(ops.authenticator->InvokeAcceptWithType(*ops.alice, "push_accept_link", "f1", reference, cookie), 0);
    EXPECT_EQ(ops.lastBody()["type"], "push_accept_link");
    EXPECT_EQ(ops.lastBody()["push_accept_details"]["enduser_ip"], "");
    // This was the fifth push of the test, and the outputs hold the values of the latest call. No
    // cookie was set in the second control call, so the mock made up its own.
    EXPECT_EQ(reference, "ref-5");
    EXPECT_EQ(cookie, "ing-5");

    // Missing inputs: nothing sent, nothing changed.
    const std::size_t sent = ops.apiRequests().size();
    EXPECT_EQ(ops.authenticator->InvokeAccept(*ops.alice, "f1", ip, "", reference, cookie), 1046);
    EXPECT_EQ(ops.authenticator->InvokeAccept(*ops.nobody, "f1", ip, reference, cookie), 1046);
    EXPECT_EQ(ops.apiRequests().size(), sent);
    EXPECT_EQ(reference, "ref-5");
}

TEST(SecondFactor, InvokeAcceptCookieRows) {
    log::setLevel(log::WARN);
    // The cookie argument is both input and output. When INGRESSCOOKIE comes twice the last one
    // wins, and when it does not come at all the caller's value stays. The warning depends on the
    // cookie being empty at the end: "kept" without a new cookie is silent, while "old"
    // overwritten by an empty value warns.
    const struct {
        json headers;
        const char* before;
        const char* after;
        bool warned;
    } rows[] = {
        {json::array({{"Set-Cookie", "INGRESSCOOKIE=abc; Path=/"}, {"Set-Cookie", "OTHER=x=y"}}), "", "abc", false},
        {json::array({{"Set-Cookie", "INGRESSCOOKIE=one"}, {"Set-Cookie", "INGRESSCOOKIE=two"}}), "", "two", false},
        {json::array({{"Set-Cookie", "OTHER=1"}}), "kept", "kept", false},
        {json::array(), "", "", true},
        {json::array({{"Set-Cookie", "INGRESSCOOKIE="}}), "old", "", true},
    };
    Operations ops;
    for (const auto& row : rows) {
        ops.idp.clear();
        // The reference id is a number here and has to come back as the text "77".
        ops.idp.add({{"path", "/auth"}, {"json", {{"status", "success"}, {"reference_id", 77}}}, {"headers", row.headers}});
        std::string reference, cookie = row.before;
        test::CaptureStderr capture;
        EXPECT_EQ(ops.authenticator->InvokeAccept(*ops.alice, "f1", "", reference, cookie), 0);
        const std::string logged = capture.release();
        EXPECT_EQ(reference, "77");
        EXPECT_EQ(cookie, row.after) << row.headers.dump();
        EXPECT_EQ(logged.find(kIngressWarning) != std::string::npos, row.warned) << logged;
    }
    // A success without a reference id cannot be polled, so the call fails with 1137 and the
    // caller's reference is left alone.
    ops.answer("POST", "/auth", {{"status", "success"}});
    std::string reference = "r", cookie;
    EXPECT_EQ(ops.authenticator->InvokeAccept(*ops.alice, "f1", "", reference, cookie), 1137);  // no reference id
    EXPECT_EQ(reference, "r");
}

// A push polled to its end: each state of the table, the cookie sent back on every poll, one
// throttle reset for the accepted push only.
TEST(SecondFactor, CheckAcceptStatesCookieAndThrottle) {
    Operations ops;
    ops.idp.control({{"op", "push"}, {"user", "alice"}, {"states", {"PENDING", "DENIED", "EXPIRED", "FAILED", "WRONG", "OTHER", "ACCEPTED"}}});
    std::string reference, cookie;
    ASSERT_EQ(ops.authenticator->InvokeAccept(*ops.alice, "f1", "", reference, cookie), 0);
    // The mock hands out one state per poll, so these numbers follow the order of the list above:
    // PENDING 4, DENIED 1, EXPIRED 2, FAILED 3, WRONG 5. OTHER is an unknown word and gives -1,
    // yet the poll itself still returns 0.
    for (const int expected : {4, 1, 2, 3, 5, -1}) {
        int state = 99;
        EXPECT_EQ(ops.authenticator->CheckAccept(reference, *ops.alice, cookie, state), 0);
        EXPECT_EQ(state, expected);
    }
    // Six polls have ended without an acceptance, so there must be no reset yet.
    EXPECT_EQ(ops.idp.counts()["throttle"].size(), 0U);
    int state = 99;
    EXPECT_EQ(ops.authenticator->CheckAcceptLink(reference, *ops.alice, cookie, state), 0);
    EXPECT_EQ(state, 0);
    const json counts = ops.idp.counts();
    EXPECT_EQ(counts["throttle"]["alice"], 1);
    // Six polls through CheckAccept and one through CheckAcceptLink. Both use the same reference,
    // although the link form has a path of its own.
    EXPECT_EQ(counts["polls"][reference], 7);
    const auto seen = ops.apiRequests();
    // The reset is sent after the poll and is the last request, which puts the poll second to
    // last.
    EXPECT_EQ(seen[seen.size() - 2]["target"], "/realm1/api/v2/auth/link/" + reference);
    EXPECT_EQ(seen.back()["method"], "PUT");
    EXPECT_EQ(seen.back()["target"], "/realm1/api/v2/users/alice/throttle");
    EXPECT_EQ(ops.lastBody(), (json{{"user_id", "alice"}}));
    // Request 0 is the push itself, so request 1 is the first poll. The header is taken by
    // position, so a new header sent before Cookie would move it away from index 7.
    EXPECT_EQ(seen[1]["headers"][7], (json{"Cookie", "INGRESSCOOKIE=" + cookie}));
}

TEST(SecondFactor, CheckAcceptWithoutCookieAndFailedPolls) {
    Operations ops;
    ops.idp.control({{"op", "push"}, {"user", "alice"}, {"states", {"PENDING"}}, {"set_cookie", false}});
    std::string reference, cookie;
    ASSERT_EQ(ops.authenticator->InvokeAccept(*ops.alice, "f1", "", reference, cookie), 0);
    int state = 99;
    EXPECT_EQ(ops.authenticator->CheckAccept(reference, *ops.alice, "", state), 0);
    EXPECT_EQ(state, 4);
    // Without a cookie the header is still sent, with an empty value and without the INGRESSCOOKIE
    // name, so its position stays the same.
    EXPECT_EQ(ops.apiRequests().back()["headers"][7], (json{"Cookie", ""}));
    // A wrong cookie is refused by the provider: its code, state -1.
    EXPECT_EQ(ops.authenticator->CheckAccept(reference, *ops.alice, "stale", state), 1376);
    EXPECT_EQ(state, -1);
    ops.answer("GET", "/auth/r1", {{"status", "success"}});
    // Set back to 99, since the -1 of the refused poll would otherwise hide a call that writes
    // nothing.
    state = 99;
    EXPECT_EQ(ops.authenticator->CheckAccept("r1", *ops.alice, "", state), 1137);  // no "message"
    EXPECT_EQ(state, -1);
}

// The reset after an accepted push never changes the poll's result; it only warns.
TEST(SecondFactor, ThrottleResetFailuresOnlyWarn) {
    log::setLevel(log::WARN);
    // For the reset, "found" is the status that passes silently; "success" is logged as a failure
    // although other calls accept it. A missing message is logged as an empty one. The last three
    // rows fail at different depths: a refusal by the provider, a plain HTTP error, and a
    // connection that is closed without an answer.
    const struct {
        json rule;
        const char* line;
    } rows[] = {
        {{{"json", {{"status", "found"}}}}, nullptr},
        {{{"json", {{"status", "success"}, {"message", "later"}}}}, "Throttle reset counter failed with status: success   message: later"},
        {{{"json", {{"status", "Continue"}}}}, "Throttle reset counter failed with status: Continue   message: "},
        {{{"status", 404}, {"json", {{"status", "not_found"}, {"message", "no user"}}}},
         "Throttle reset counter failed, error: API_REQUEST: PUT '/api/v2/users/alice/throttle': (rval=1375"},
        {{{"status", 500}, {"reason", "Internal Server Error"}},
         "Throttle reset counter failed, error: HTTP_REQUEST: Error on request - HTTP response: 500 Internal Server Error"},
        {{{"action", "close"}}, "Throttle reset counter failed, error: qk::http::Exception"},
    };
    Operations ops;
    for (const auto& row : rows) {
        ops.idp.clear();
        // The poll answers ACCEPTED in every row, because the reset is sent for that state alone.
        // The row's rule is then limited to PUT so that it cannot answer the poll.
        ops.idp.add({{"method", "GET"}, {"path", "/auth/r1"}, {"json", {{"status", "success"}, {"message", "ACCEPTED"}}}});
        json rule = row.rule;
        rule["method"] = "PUT";
        ops.idp.add(rule);
        int state = 99;
        test::CaptureStderr capture;
        EXPECT_EQ(ops.authenticator->CheckAccept("r1", *ops.alice, "", state), 0);
        const std::string logged = capture.release();
        // The state is 0 in every row, including the one where the connection breaks during the
        // reset.
        EXPECT_EQ(state, 0);
        if (row.line == nullptr) {
            EXPECT_EQ(logged.find("Throttle reset counter failed"), std::string::npos) << logged;
        } else {
            EXPECT_NE(logged.find(row.line), std::string::npos) << logged;
        }
    }
}

// The reference id is one path segment whatever it holds; ";" stays (the encoding keeps it)
// and the URL parser refuses it before anything is sent.
TEST(SecondFactor, CheckAcceptEncodesTheReferenceId) {
    Operations ops;
    ops.idp.control({{"op", "push"}, {"user", "alice"}, {"reference_id", "a/b?c#d e%'"}, {"states", {"ACCEPTED"}}});
    std::string reference, cookie;
    ASSERT_EQ(ops.authenticator->InvokeAccept(*ops.alice, "f1", "", reference, cookie), 0);
    int state = 99;
    EXPECT_EQ(ops.authenticator->CheckAccept(reference, *ops.alice, cookie, state), 0);
    EXPECT_EQ(state, 0);
    const auto seen = ops.apiRequests();
    // Taken by index and not from the end, because the accepted push adds a reset after the poll.
    // The "/" in the id becomes %2F and so cannot open a new path segment, and the "%" becomes
    // %25; the apostrophe is left as it is.
    EXPECT_EQ(seen.at(1)["target"], "/realm1/api/v2/auth/a%2Fb%3Fc%23d%20e%25'");
    const std::size_t sent = seen.size();
    EXPECT_EQ(ops.authenticator->CheckAccept("a;b", *ops.alice, cookie, state), 1325);
    EXPECT_EQ(ops.apiRequests().size(), sent);
}

// No user: no poll, and so no reset that could go to "/users//throttle".
TEST(SecondFactor, CheckAcceptWithoutUserSendsNothing) {
    Operations ops;
    // The mock would answer ACCEPTED, so a poll that slipped through would change the state to 0
    // and start a reset. The state stays at 99, unlike after a failed poll, which sets it to -1.
    ops.answer("GET", "/auth/r1", {{"status", "success"}, {"message", "ACCEPTED"}});
    int state = 99;
    EXPECT_EQ(ops.authenticator->CheckAccept("r1", *ops.nobody, "", state), 1046);
    EXPECT_EQ(ops.authenticator->CheckAcceptLink("r1", *ops.nobody, "", state), 1046);
    EXPECT_EQ(state, 99);
    EXPECT_TRUE(ops.apiRequests().empty());
}

// --- The credential checks -------------------------------------------------------------------

using Check = std::function<int(AuthenticatorImpl&, const User&, bool&)>;

// Describes one validation call: how to run it, which path the mock must answer, and the two
// points in which the calls differ.
struct CheckCase {
    const char* name;
    const char* path;
    Check check;
    int refusedCode;     // the provider's "refused credential" code, mapped to (0, false); 0: none
    bool exactlyValid;   // only "valid" counts (else the whole success set)
};

std::vector<CheckCase> checks() {
    // Static, because the lambdas run after this function has returned and still need the buffers.
    static const SecureBuffer passcode("123456");
    static const SecureBuffer question("q1");
    return {
        {"ValidateOTP", "/otp/validate", [](AuthenticatorImpl& a, const User& u, bool& v) { return a.ValidateOTP(u, "", passcode, v); }, 1378, true},
        {"ValidateOATH", "/auth", [](AuthenticatorImpl& a, const User& u, bool& v) { return a.ValidateOATH(u, "f1", passcode, v); }, 0, true},
        {"ValidateYubicoOTP", "/auth", [](AuthenticatorImpl& a, const User& u, bool& v) { return a.ValidateYubicoOTP(u, passcode, v); }, 1378, false},
        {"ValidateKBQuestion", "/auth", [](AuthenticatorImpl& a, const User& u, bool& v) { return a.ValidateKBQuestion(u, question, passcode, v); }, 1379, false},
        {"ValidatePIN", "/auth", [](AuthenticatorImpl& a, const User& u, bool& v) { return a.ValidatePIN(u, passcode, v); }, 1380, false},
    };
}

// One status of each set, per operation: only a success is a valid credential (the account
// states, the adaptive answers and not_found "wrong" all pass the request).
TEST(SecondFactor, OnlyASuccessIsAValidCredential) {
    // Nine statuses, run against all five calls, and the code is 0 each time, so the verdict alone
    // separates them. "found" is a valid credential for ValidatePIN, which takes the whole success
    // set, but not for ValidateOTP, which insists on "valid". "lock_out" is not valid for either.
    const struct {
        json answer;
        int status;
        bool success;  // in the success set
        bool valid;    // is "valid"
    } rows[] = {
        {{{"status", "valid"}}, 200, true, true},
        {{{"status", "found"}}, 200, true, false},
        {{{"status", "success"}}, 200, true, false},
        {{{"status", "verified"}}, 200, true, false},
        {{{"status", "lock_out"}}, 200, false, false},
        {{{"status", "password_expired"}}, 200, false, false},
        {{{"status", "must_change_password"}}, 200, false, false},
        {{{"status", "TwoFactor"}}, 200, false, false},
        {{{"status", "not_found"}, {"message", "wrong"}}, 404, false, false},
    };
    Operations ops;
    for (const CheckCase& c : checks()) {
        for (const auto& row : rows) {
            ops.answer("POST", c.path, row.answer, row.status);
            bool valid = !row.valid;
            EXPECT_EQ(c.check(*ops.authenticator, *ops.alice, valid), 0) << c.name << " " << row.answer.dump();
            EXPECT_EQ(valid, c.exactlyValid ? row.valid : row.success) << c.name << " " << row.answer.dump();
        }
    }
}

TEST(SecondFactor, RefusedCredentialsAndOtherFailures) {
    // The message decides the code, and the wording matters: "PIN is invalid for user" gives 1380,
    // while "The PIN is invalid" stays at the general 1376.
    const struct {
        json answer;
        int status;
        int code;
    } rows[] = {
        {{{"status", "invalid"}, {"message", "OTP is invalid"}}, 400, 1378},
        {{{"status", "invalid"}, {"message", "Knowledge base answer is incorrect"}}, 400, 1379},
        {{{"status", "invalid"}, {"message", "PIN is invalid for user"}}, 400, 1380},
        {{{"status", "invalid"}, {"message", "The PIN is invalid"}}, 400, 1376},
        {json::object(), 401, 1338},
    };
    Operations ops;
    for (const CheckCase& c : checks()) {
        for (const auto& row : rows) {
            ops.answer("POST", c.path, row.answer, row.status);
            bool valid = true;
            // A wrong credential is a normal outcome for the call that asked about it, and an
            // error for the others. The 1378 row gives 0 under ValidateOTP but 1378 under
            // ValidatePIN. ValidateOATH has 0 as its refused code, which matches no row, so it
            // passes every code on.
            const int expected = row.code == c.refusedCode ? 0 : row.code;
            EXPECT_EQ(c.check(*ops.authenticator, *ops.alice, valid), expected) << c.name << " " << row.answer.dump();
            EXPECT_FALSE(valid) << c.name;
        }
        // An answer without "status": the request refuses it, except under ValidateOATH's
        // statusOptional, where the operation itself misses the member.
        ops.answer("POST", c.path, {{"message", "no status"}});
        bool valid = true;
        EXPECT_EQ(c.check(*ops.authenticator, *ops.alice, valid), std::string(c.name) == "ValidateOATH" ? 1137 : 1389)
            << c.name;
    }
}

TEST(SecondFactor, CheckBodiesAndMissingInputs) {
    Operations ops;
    ops.answer("POST", "/auth", {{"status", "valid"}});
    // Added after answer(), which clears the mock's rules first; in the other order this rule
    // would be lost and ValidateOTP would find no answer.
    ops.idp.add({{"path", "/otp/validate"}, {"json", {{"status", "valid"}}}});
    const SecureBuffer code("123456");
    const SecureBuffer question("q7");
    bool valid = false;
    // ValidateOTP names its passcode "otp" and sends the domain, while the four calls to /auth
    // send a "type" and name it "token". The knowledge question travels as the factor id.
    const struct {
        std::function<int()> call;
        json body;
    } rows[] = {
        {[&] { return ops.authenticator->ValidateOTP(*ops.alice, "CORP", code, valid); },
         {{"user_id", "alice"}, {"domain", "CORP"}, {"otp", "123456"}}},
        {[&] { return ops.authenticator->ValidateOATH(*ops.alice, "f1", code, valid); },
         {{"user_id", "alice"}, {"type", "oath"}, {"token", "123456"}, {"factor_id", "f1"}}},
        {[&] { return ops.authenticator->ValidateYubicoOTP(*ops.alice, code, valid); },
         {{"user_id", "alice"}, {"type", "yubikey"}, {"token", "123456"}}},
        {[&] { return ops.authenticator->ValidateKBQuestion(*ops.alice, question, code, valid); },
         {{"user_id", "alice"}, {"type", "kba"}, {"factor_id", "q7"}, {"token", "123456"}}},
        {[&] { return ops.authenticator->ValidatePIN(*ops.alice, code, valid); },
         {{"user_id", "alice"}, {"type", "pin"}, {"token", "123456"}}},
    };
    for (const auto& row : rows) {
        // The lambdas write to this one variable, so it is reset to keep a true from the previous
        // row from passing for this one.
        valid = false;
        EXPECT_EQ(row.call(), 0);
        EXPECT_TRUE(valid);
        EXPECT_EQ(ops.lastBody(), row.body);
    }
    // A passcode never filled fails; one filled with nothing passes.
    const SecureBuffer never;
    const SecureBuffer zeroLength(std::string_view(""));
    // The data pointer makes the difference: a zero-length buffer still has one, which sets it
    // apart from a buffer that was never filled.
    ASSERT_NE(zeroLength.data, nullptr);
    const std::size_t sent = ops.apiRequests().size();
    // Set to true so that a refused call that wrote false would be noticed below.
    valid = true;
    EXPECT_EQ(ops.authenticator->ValidateOTP(*ops.alice, "", never, valid), 1046);
    EXPECT_EQ(ops.authenticator->ValidateOATH(*ops.alice, "f1", never, valid), 1046);
    EXPECT_EQ(ops.authenticator->ValidateYubicoOTP(*ops.alice, never, valid), 1046);
    EXPECT_EQ(ops.authenticator->ValidatePIN(*ops.nobody, code, valid), 1046);
    EXPECT_EQ(ops.authenticator->ValidateKBQuestion(*ops.nobody, question, code, valid), 1046);
    EXPECT_TRUE(valid);  // untouched
    EXPECT_EQ(ops.apiRequests().size(), sent);
    // The empty passcode is really sent, and the provider's answer decides. The mock says "valid",
    // so the call returns 0.
    EXPECT_EQ(ops.authenticator->ValidateOTP(*ops.alice, "", zeroLength, valid), 0);
    EXPECT_EQ(ops.lastBody()["otp"], "");
}

}  // namespace
}  // namespace qk
