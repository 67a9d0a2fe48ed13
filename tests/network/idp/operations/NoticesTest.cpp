/*
 * Checks three calls that inform or question the provider outside a login step: QueryAdaptive,
 * NotifyAuthenticationStatus and CheckAPI. The provider's words are turned into numbers for the
 * adaptive result, and a status number is turned into a word for the notification, so the tests
 * pin both directions of these tables. CheckAPI is judged by its return code and, where a row
 * names one, by a line in the captured log. Inputs that are refused with 1046 must not cause a
 * request.
 */
#include <gtest/gtest.h>

#include "core/log/Log.h"
#include "tests/network/idp/operations/OperationsFixture.h"
#include "tests/support/CaptureStderr.h"

namespace qk {
namespace {

using nlohmann::json;
using test::Operations;

TEST(Notices, AdaptiveTables) {
    // The position in each list is the number the authenticator must return, so reordering the
    // entries breaks the test. "persistent_token" and "redirect" are both 5. The seventh entries
    // are unknown words and give -1; "Stop" is one of them because the comparison is
    // case-sensitive, while "stop" is 4.
    const char* workflows[] = {"username_2ndfactor_password", "username_password", "2ndfactor", "usernamepassword_2ndfactor",
                               "usernamepassword", "persistent_token", "other"};
    const char* actions[] = {"2ndfactor_password", "password", "2ndfactor", "none", "stop", "redirect", "Stop"};
    Operations ops;
    for (int i = 0; i < 7; ++i) {
        ops.answer("POST", "/adaptauth", {{"status", "Redirect"}, {"message", "m"}, {"redirect_url", "https://r"},
                                          {"realm_workflow", workflows[i]}, {"suggested_action", actions[i]}});
        AdaptiveResult result;
        ASSERT_EQ(ops.authenticator->QueryAdaptive(*ops.alice, "192.0.2.1", result), 0);
        EXPECT_EQ(result.realm_workflow, i < 6 ? i : -1);
        EXPECT_EQ(result.suggested_action, i < 6 ? i : -1);
        EXPECT_EQ(result.status, "Redirect");
        EXPECT_EQ(result.message, "m");
        EXPECT_EQ(result.redirect_url, "https://r");
    }
    EXPECT_EQ(ops.lastBody(), (json{{"user_id", "alice"}, {"parameters", {{"ip_address", "192.0.2.1"}}}}));
}

TEST(Notices, AdaptiveRows) {
    Operations ops;
    ops.answer("POST", "/adaptauth", {{"status", "Continue"}, {"message", ""}, {"suggested_action", "stop"}});
    // One result is kept for the whole test, so that a later failing call can be seen to leave the
    // earlier values in place.
    AdaptiveResult result;
    // An empty user is sent as it is, and an empty address sends no "parameters".
    ASSERT_EQ(ops.authenticator->QueryAdaptive(*ops.nobody, "", result), 0);
    EXPECT_EQ(ops.lastBody(), (json{{"user_id", ""}}));
    // "stop" is number 4 in the action table. The answer has no workflow and no redirect address,
    // which is no error: they become -1 and an empty string.
    EXPECT_EQ(result.suggested_action, 4);
    EXPECT_EQ(result.realm_workflow, -1);
    EXPECT_EQ(result.redirect_url, "");
    // Without "message": 1137, the record untouched.
    ops.answer("POST", "/adaptauth", {{"status", "TwoFactor"}, {"suggested_action", "none"}});
    EXPECT_EQ(ops.authenticator->QueryAdaptive(*ops.alice, "", result), 1137);
    // "none" would have been 3, so the 4 shows that nothing was stored before the missing message
    // was noticed.
    EXPECT_EQ(result.suggested_action, 4);
    EXPECT_EQ(result.status, "Continue");
    ops.answer("POST", "/adaptauth", {{"status", "invalid"}, {"message", "x"}}, 400);
    EXPECT_EQ(ops.authenticator->QueryAdaptive(*ops.alice, "", result), 1376);
}

TEST(Notices, NotifyAuthenticationStatus) {
    Operations ops;
    ops.answer("POST", "/authenticated", {{"status", "success"}});
    // A null entry marks a number that has no word: 0 and 4 lie just outside the accepted range of
    // 1 to 3 and are refused with 1046. The request count is taken before the call to show that a
    // refused status sends nothing.
    const char* names[] = {nullptr, "success", "cancelled", "aborted", nullptr};
    for (int status = 0; status <= 4; ++status) {
        const std::size_t before = ops.apiRequests().size();
        const int code = ops.authenticator->NotifyAuthenticationStatus(*ops.alice, status, "PUSH");
        if (names[status] == nullptr) {
            EXPECT_EQ(code, 1046) << status;
            EXPECT_EQ(ops.apiRequests().size(), before);
        } else {
            EXPECT_EQ(code, 0);
            EXPECT_EQ(ops.lastBody(), (json{{"user_id", "alice"}, {"authenticated", names[status]}, {"authregmethod", "PUSH"}}));
        }
    }
    // One bad input at a time: a negative status, an empty method, an empty user. The other
    // arguments are good, so the 1046 comes from that one.
    EXPECT_EQ(ops.authenticator->NotifyAuthenticationStatus(*ops.alice, -1, "PUSH"), 1046);
    EXPECT_EQ(ops.authenticator->NotifyAuthenticationStatus(*ops.alice, 1, ""), 1046);
    EXPECT_EQ(ops.authenticator->NotifyAuthenticationStatus(*ops.nobody, 1, "PUSH"), 1046);
    ops.answer("POST", "/authenticated", {{"status", "server_error"}}, 400);
    EXPECT_EQ(ops.authenticator->NotifyAuthenticationStatus(*ops.alice, 1, "PUSH"), 1386);
}

TEST(Notices, CheckApi) {
    // The rows below look for log lines, so the level is opened up to TRACE first.
    log::setLevel(log::TRACE);
    const char* disabled = "API seems to be disabled in this realm, please check that 'Enable API for this realm' is checked in IDP web interface.";
    const char* healthy = "We didn't get an authentication error which is sufficient to affirm that API is correctly configured.";
    // The call looks up the factors of a fixed user name, and that user need not exist. "User not
    // found" is a good result, because the request got past authentication; the same 404 with the
    // text about a missing resource means that the API is off and gives 1329. The message alone
    // tells the two apart.
    const struct {
        json rule;
        int code;
        const char* line;
    } rows[] = {
        {{{"json", {{"status", "found"}, {"factors", json::array()}}}}, 0, nullptr},
        {{{"status", 404}, {"json", {{"status", "not_found"}, {"message", "User not found"}}}}, 0, healthy},
        {{{"status", 404}, {"json", {{"status", "not_found"}, {"message", "The requested resource cannot be found"}}}}, 1329, disabled},
        {{{"status", 401}, {"body", "no"}}, 1338, "Exception caught: (1338)"},
    };
    Operations ops;
    for (const auto& row : rows) {
        ops.idp.clear();
        ops.idp.add(row.rule);
        test::CaptureStderr capture;
        EXPECT_EQ(ops.authenticator->CheckAPI(), row.code);
        const std::string logged = capture.release();
        if (row.line != nullptr) {
            EXPECT_NE(logged.find(row.line), std::string::npos) << logged;
        }
        // The rules name neither method nor path, so the address that was asked for is checked
        // here.
        EXPECT_EQ(ops.apiRequests().back()["target"], "/realm1/api/v2/users/Korvane_API_Test/factors");
    }
    test::MockIdp offline({.probeStatus = 401});
    EXPECT_EQ(createAuthenticator(test::mockConfiguration({offline.api()}))->CheckAPI(), 1327);
}

}  // namespace
}  // namespace qk
