#pragma once

// The mock identity provider's answers for whole logins (MockIdp.h rules), and what the module
// is expected to show, for the end-to-end scenarios:
//
//   idp.add(factorsRule("alice", {smsFactor()}));
//   idp.add(adaptiveRule("2ndfactor"));
//   idp.add(invokeRule());
//   idp.add(otpValidateRule(true));
//   idp.add(noticeRule());
//   ... login ...
//   EXPECT_EQ(notices(idp), (std::vector<Notice>{{"success", "SMS"}}));

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/MockIdp.h"
#include "tests/support/e2e/Drivers.h"

namespace qk::test::e2e {

inline nlohmann::json smsFactor(const std::string& id = "sms1", const std::string& phone = "+15550001") {
    return {{"id", id}, {"value", phone}, {"type", "sms"}};
}
inline nlohmann::json oathFactor(const std::string& id = "oath1", const std::string& tokenType = "hotp") {
    return {{"id", id}, {"value", "Token " + id}, {"type", "oath"}, {"tokentype", tokenType}};
}
inline nlohmann::json fido2Factor(const std::string& id = "fido1") {
    return {{"id", id}, {"value", "Security key"}, {"type", "fido2"}};
}

// GET /users/<user>/factors.
inline nlohmann::json factorsRule(const std::string& user, const std::vector<nlohmann::json>& factors) {
    return {{"method", "GET"},
            {"path", "/users/" + user + "/factors"},
            {"json", {{"status", "found"}, {"factors", factors}}}};
}

// POST /adaptauth with a suggested action: "2ndfactor", "password" or "stop".
inline nlohmann::json adaptiveRule(const std::string& action) {
    const std::string status = action == "stop" ? "HardStop" : action == "password" ? "SkipTwoFactor" : "TwoFactor";
    return {{"method", "POST"},
            {"path", "/adaptauth"},
            {"json", {{"status", status}, {"message", "adaptive " + action}, {"suggested_action", action}}}};
}

// POST /auth: the passcode is sent (SMS, call, e-mail).
inline nlohmann::json invokeRule(int times = 0) {
    nlohmann::json rule = {{"method", "POST"}, {"path", "/auth"}, {"json", {{"status", "success"}, {"message", "sent"}}}};
    if (times > 0) rule["times"] = times;
    return rule;
}

// POST /otp/validate: the passcode's verdict.
// A refused one is answered as the provider does: 400 "invalid", "OTP is invalid".
inline nlohmann::json otpValidateRule(bool valid, int times = 0) {
    nlohmann::json rule = {{"method", "POST"},
                           {"path", "/otp/validate"},
                           {"status", valid ? 200 : 400},
                           {"json", {{"status", valid ? "valid" : "invalid"}, {"message", valid ? "ok" : "OTP is invalid"}}}};
    if (times > 0) rule["times"] = times;
    return rule;
}

// POST /authenticated: the login-result notice.
inline nlohmann::json noticeRule() {
    return {{"method", "POST"}, {"path", "/authenticated"}, {"json", {{"status", "success"}}}};
}

// A whole online SMS login of alice: her one SMS factor, the adaptive "2ndfactor", the invoke,
// the passcode check (valid or not) and the login-result notice.
inline void scriptSmsLogin(const MockIdp& idp, bool passcodeValid) {
    idp.add(factorsRule("alice", {smsFactor()}));
    idp.add(adaptiveRule("2ndfactor"));
    idp.add(invokeRule());
    idp.add(otpValidateRule(passcodeValid));
    idp.add(noticeRule());
}

// Alice's refused SMS login scripted afresh: the rules with "times" are used up by each login.
inline void scriptWrongPasscode(const MockIdp& idp) {
    idp.clear();
    scriptSmsLogin(idp, false);
}

// The stores of a login against `idp` alone (request time-out 5 s), at the DEBUG log level.
inline void provisionMockLogin(const MockIdp& idp) {
    provisionConfiguration(mockConfiguration({idp.api()}, "v2", 5));
    provision({"loglevel", "4"});
}

struct Notice {
    std::string authenticated;  // "success", "cancelled", "aborted"
    std::string method;         // authregmethod: "SMS", "NONE", ...
    bool operator==(const Notice&) const = default;
};

inline void PrintTo(const Notice& notice, std::ostream* out) {
    *out << "{" << notice.authenticated << ", " << notice.method << "}";
}

// Every login-result notice the mock received, in order.
inline std::vector<Notice> notices(const MockIdp& idp) {
    std::vector<Notice> out;
    for (const auto& request : idp.requests()) {
        if (request.value("path", "") != "/authenticated") continue;
        const auto body = nlohmann::json::parse(request.value("body", "{}"));
        out.push_back({body.value("authenticated", ""), body.value("authregmethod", "")});
    }
    return out;
}

// "METHOD path" of every request the mock received (HEAD probes left out), in order.
inline std::vector<std::string> requestPaths(const MockIdp& idp) {
    std::vector<std::string> out;
    for (const auto& request : idp.requests()) {
        if (request.value("method", "") == "HEAD") continue;
        out.push_back(request.value("method", "") + " " + request.value("path", ""));
    }
    return out;
}

// Requests the mock refused as not signed or formed as the provider wants (should be none).
inline std::vector<std::string> refusedRequests(const MockIdp& idp) {
    std::vector<std::string> out;
    for (const auto& request : idp.requests()) {
        if (!request.value("check", "").empty()) out.push_back(request.value("path", "") + ": " + request.value("check", ""));
    }
    return out;
}

// A notice as the module shows it: the console's framed title and text, or the graphical
// module's "title\ntext".
inline std::string shownNotice(const std::string& title, const std::string& text, bool graphical) {
    if (graphical) return title + "\n" + text;
    const std::string frame(80, '-');
    const std::size_t length = title.size();
    const std::size_t width = std::max(length + 4, (length + 80) / 2);
    return frame + "\n" + std::string(width - length, ' ') + title + "\n" + text + "\n" + frame;
}

inline const std::string kRetrieving = "\nRetrieving user's authentication info...\n";
inline const std::string kProcessing = "\nProcessing authentication. Please wait for system response\n";

}  // namespace qk::test::e2e
