// Push acceptances, sent passcodes, PINs, YubiKey OTPs and knowledge-base answers through the
// real client against the mock: its state sequences, its refusals 1378 to 1380, and a server
// that is gone.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/validators/with_mock_idp/RealClientFixture.h"
#include "validators/AcceptableValidator.h"
#include "validators/InvokableValidator.h"
#include "validators/KBQuestionsValidator.h"
#include "validators/PINValidator.h"
#include "validators/YubicoValidator.h"

namespace qk::test {
namespace {

using nlohmann::json;

// Scripts the mock's answers, runs a validator to its end with drive, and compares the outcome
// with what the mock and the fixture recorded. Push tests look at the poll count, the recorded
// pauses and the request paths; the table of provider checks looks at the secrets sent and at one
// request per scripted answer. The mock's counters and the pauses build up during a test, so tests
// with several cases start each case afresh or measure from a mark. For an unreachable provider, a
// test either builds the client on a closed port or stops the mock midway.
class WithMockIdp : public RealClientTest {
protected:
    // Calls Validate until it answers 0 or throws; the answers on the way are kept.
    Outcome drive(Validator& v, std::vector<int>* answers = nullptr) {
        // Only kFinished ends the loop normally. The bound of 100 calls makes a validator that
        // never finishes return -1 instead of hanging the suite. A call that throws adds nothing
        // to the answers, so the list ends with the last value returned before the exception.
        return outcomeOf([&] {
            for (int i = 0; i < 100; ++i) {
                const int r = v.Validate();
                if (answers != nullptr) answers->push_back(r);
                if (r == Validator::kFinished) return r;
            }
            return -1;
        });
    }
    int polls() const {
        int n = 0;
        // Held in a named variable because items() refers into it; iterating over a temporary
        // would leave the loop with a dangling reference. The sum runs over all push references
        // since the mock was created, not just the latest one.
        const json counts = mock->counts();
        for (const auto& [reference, count] : counts["polls"].items()) n += count.get<int>();
        return n;
    }
    // A server entry whose port nobody listens on any more.
    Api closedPort() {
        // Starting a mock of its own yields a port that was really in use, and the copied entry
        // outlives it. The fixture's mock keeps running and can be used afterwards.
        MockIdp gone;
        const Api api = gone.api();
        gone.stop();
        return api;
    }
};

TEST_F(WithMockIdp, PushStatesPendingThenTheAnswer) {
    // Each row is a number of PENDING answers followed by the deciding state. DENIED and WRONG end
    // alike as a Fail, while EXPIRED and FAILED abort with different codes. The row with 14 is the
    // longest wait that can still succeed, since its answer arrives on the fifteenth and last
    // poll.
    const struct {
        int pending;
        const char* last;
        Outcome::Kind kind;
        int code;
        const char* reason;
    } cases[] = {
        {0, "ACCEPTED", Outcome::None, 0, ""},
        {3, "ACCEPTED", Outcome::None, 0, ""},
        {2, "DENIED", Outcome::Fail, 1433, "Push notification was rejected or invalid."},
        {1, "WRONG", Outcome::Fail, 1433, "Push notification was rejected or invalid."},
        {4, "EXPIRED", Outcome::Abort, 1426, "Push notification timed out."},
        {2, "FAILED", Outcome::Abort, 1438, "Push notification was invalid or failed."},
        {14, "ACCEPTED", Outcome::None, 0, ""},
    };
    for (const auto& c : cases) {
        const std::string name = std::to_string(c.pending) + " x PENDING, " + c.last;
        std::vector<std::string> states(static_cast<std::size_t>(c.pending), "PENDING");
        states.push_back(c.last);
        // A new mock per row starts the poll, throttle and request records from nothing. The
        // client must be rebuilt after it, because the server entry belongs to the new mock.
        mock.emplace();
        useClient(mock->api());
        mock->control({{"op", "push"}, {"user", "alice"}, {"states", states}});
        // The pauses are kept by the fixture and not by the mock, so the new mock does not empty
        // them.
        pauses.clear();
        AcceptableValidator v(validatorUser(), "cap-1", "push_accept", "");
        v.Reset();
        const Outcome o = drive(v);
        EXPECT_EQ(o.kind, c.kind) << name << ": " << describe(o);
        if (c.kind != Outcome::None) {
            EXPECT_EQ(o.code, c.code) << name;
            EXPECT_EQ(o.message, credentialError(c.reason)) << name;
        }
        // Three PENDING answers and an ACCEPTED make 4 polls but 3 pauses: each PENDING is
        // followed by a pause, the deciding answer by none.
        EXPECT_EQ(polls(), c.pending + 1) << name;
        EXPECT_EQ(pauses, std::vector<int64_t>(static_cast<std::size_t>(c.pending), 3000)) << name;
        EXPECT_EQ(mock->counts()["throttle"].value("alice", 0), c.kind == Outcome::None ? 1 : 0)
            << name << ": an accepted push resets the failed-attempt counter";
        // The first request is the POST that starts the push; the polls come after it.
        const json sent = body(apiRequests().front());
        EXPECT_EQ(sent["type"], "push_accept") << name;
        EXPECT_EQ(sent["factor_id"], "cap-1") << name;
    }
}

TEST_F(WithMockIdp, FifteenPendingPollsThenTimeOutWithoutASixteenth) {
    // The one listed state answers all the polls, so the push never gets decided.
    mock->control({{"op", "push"}, {"user", "alice"}, {"states", {"PENDING"}}});
    AcceptableValidator v(validatorUser(), "cap-1", "push_accept", "");
    v.Reset();
    const Outcome o = drive(v);
    EXPECT_EQ(o.kind, Outcome::Abort) << describe(o);
    EXPECT_EQ(o.code, 1426);
    EXPECT_EQ(o.message, credentialError("Push notification timed out."));
    EXPECT_EQ(polls(), 15);
    // The fifteenth PENDING is still followed by a pause before the time-out. The accepted row
    // with 14 PENDING answers above makes the same 15 polls but only 14 pauses.
    EXPECT_EQ(pauses.size(), 15u);
}

TEST_F(WithMockIdp, SymbolBiometricAndLinkRequestsAndTheirPolls) {
    // The symbol is made of format directives, so the check on GetData shows that it comes through
    // as plain text.
    mock->control({{"op", "push"}, {"user", "alice"}, {"states", {"PENDING", "WRONG"}}, {"symbol", "%n%s"}});
    AcceptableValidator symbol(validatorUser(), "cap-1", "push_accept_symbol", "");
    symbol.Reset();
    std::vector<int> answers;
    const Outcome tapped = drive(symbol, &answers);
    // Three calls return and the fourth throws the refusal, which is why no kFinished appears
    // here.
    EXPECT_EQ(answers, (std::vector<int>{Validator::kShowData, Validator::kShowData, Validator::kResultReady}));
    EXPECT_EQ(symbol.GetData().view(), "%n%s");
    EXPECT_EQ(tapped.kind, Outcome::Fail) << describe(tapped);
    EXPECT_EQ(tapped.code, 1433);

    // This one script decides both pushes that follow, the biometric one and the link one.
    mock->control({{"op", "push"}, {"user", "alice"}, {"states", {"ACCEPTED"}}});
    AcceptableValidator face(validatorUser(), "cap-2", "push_accept_biometric", "face");
    face.Reset();
    EXPECT_EQ(drive(face).kind, Outcome::None);
    AcceptableValidator link(validatorUser(), "cap-3", "push_accept_link", "push_accept_link");
    link.Reset();
    EXPECT_EQ(drive(link).kind, Outcome::None);

    const std::vector<json> sent = apiRequests();
    std::vector<std::string> paths;
    for (const json& r : sent) paths.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    // The references count up with each push. The refused push has no throttle request, whereas
    // both accepted ones end with it, and the link push is polled under a path of its own.
    EXPECT_EQ(paths, (std::vector<std::string>{"POST /auth", "GET /auth/ref-1", "GET /auth/ref-1", "POST /auth",
                                               "GET /auth/ref-2", "PUT /users/alice/throttle", "POST /auth",
                                               "GET /auth/link/ref-3", "PUT /users/alice/throttle"}));
    // Entries 3 and 6 of the list above are the POSTs of the second and third push.
    EXPECT_EQ(body(sent[3])["type"], "push_accept_biometric");
    EXPECT_EQ(body(sent[3])["biometricType"], "face");
    EXPECT_EQ(body(sent[6])["type"], "push_accept_link");
}

// No server was ever reached: 1327 (no host online). The server lost after the client found it
// online: 1328 (connection refused).
TEST_F(WithMockIdp, PushWithTheProviderGone) {
    useClient(closedPort());
    AcceptableValidator before(validatorUser(), "cap-1", "push_accept", "");
    before.Reset();
    const Outcome unsent = drive(before);
    EXPECT_EQ(unsent.kind, Outcome::Abort) << describe(unsent);
    EXPECT_EQ(unsent.code, 1327);
    EXPECT_EQ(unsent.message, credentialError("ZT_HTTP_CANNOT_CONNECT: Failed to send push to accept notification."));

    // Back to the fixture's own mock, which closedPort did not touch.
    useClient(mock->api());
    mock->control({{"op", "push"}, {"user", "alice"}, {"states", {"PENDING"}}});
    AcceptableValidator during(validatorUser(), "cap-1", "push_accept", "");
    during.Reset();
    // One call made by hand leaves the push under way, so that the server can disappear between
    // two calls of the same validator.
    EXPECT_EQ(during.Validate(), Validator::kInProgress);
    mock->stop();
    const Outcome lost = drive(during);
    EXPECT_EQ(lost.kind, Outcome::Abort) << describe(lost);
    EXPECT_EQ(lost.code, 1328);
    EXPECT_EQ(lost.message, credentialError("Connection problem."));
    EXPECT_TRUE(pauses.empty()) << "an unreachable provider ends the attempt at once";
}

// One provider check per row: the validator, what it is given, the provider's answers in turn
// and how the attempt ends.
TEST_F(WithMockIdp, ProviderChecksAndTheirRefusals) {
    // Both words mean acceptance, at different places: the sms row gets "success" for sending the
    // passcode and "valid" for checking it.
    const json valid = {{"status", "valid"}};
    const json success = {{"status", "success"}};
    // Refusals share the status 400 and the word "invalid"; the message is the only part that
    // differs from row to row.
    auto refused = [](const char* message) {
        return json{{"status", 400}, {"json", {{"status", "invalid"}, {"message", message}}}};
    };
    auto answered = [](const json& answer) { return json{{"json", answer}}; };
    struct Row {
        const char* name;
        // A maker instead of a finished validator, so that each one is built and given its input
        // in its own turn, after the mock has its rules.
        std::function<std::unique_ptr<Validator>()> make;
        // Their number is also the number of requests the row must cause.
        std::vector<json> answers;  // POST answers in turn
        Outcome::Kind kind;
        int code;
        const char* reason;
        std::vector<std::string> tokens;  // the secrets sent, in turn
    };
    // Takes the validator over and returns it reset and holding its code, ready for drive.
    auto withCode = [](std::unique_ptr<Validator> v, const char* code) {
        v->Reset();
        v->SetPasscode(SecureBuffer(std::string_view(code)));
        return v;
    };
    auto kbq = [] {
        auto v = std::make_unique<KBQuestionsValidator>(validatorUser(), "q1", "kbq", "");
        v->Reset();
        v->SetQuestions({SecureBuffer(std::string_view("q1")), SecureBuffer(std::string_view("q2"))});
        v->SetAnswers({SecureBuffer(std::string_view("wrong answer")), SecureBuffer(std::string_view("right answer"))});
        // Setting the step by hand skips the round that asks the questions, so Validate goes
        // straight to checking the answers.
        v->SetStep(Validator::Step::WaitingForAnswers);
        return std::unique_ptr<Validator>(std::move(v));
    };
    // The scripted answers alone decide, not the secrets: the last row sends the text "wrong
    // answer" and still passes, because both its POSTs are answered with success.
    const Row rows[] = {
        {"sms accepted", [&] { return withCode(std::make_unique<InvokableValidator>(validatorUser(), "s1", "sms", ""), "4711"); },
         {answered(success), answered(valid)}, Outcome::None, 0, "", {"4711"}},
        {"sms 1378", [&] { return withCode(std::make_unique<InvokableValidator>(validatorUser(), "s1", "sms", ""), "4711"); },
         {answered(success), refused("OTP is invalid")}, Outcome::Fail, 1438, "OTP is invalid.", {"4711"}},
        {"pin accepted", [&] { return withCode(std::make_unique<PINValidator>(validatorUser(), "p1", "pin", ""), "2468"); },
         {answered(success)}, Outcome::None, 0, "", {"2468"}},
        {"pin 1380", [&] { return withCode(std::make_unique<PINValidator>(validatorUser(), "p1", "pin", ""), "2468"); },
         {refused("PIN is invalid")}, Outcome::Fail, 1438, "Failed to validate PIN: valid_otp=0.", {"2468"}},
        {"yubikey accepted", [&] { return withCode(std::make_unique<YubicoValidator>(validatorUser(), "y1", "yubikey", ""), "ccccyubi"); },
         {answered(success)}, Outcome::None, 0, "", {"ccccyubi"}},
        {"yubikey 1378", [&] { return withCode(std::make_unique<YubicoValidator>(validatorUser(), "y1", "yubikey", ""), "ccccyubi"); },
         {refused("OTP is invalid")}, Outcome::Fail, 1438, "Failed to validate YubicoOTP: valid_otp=0.", {"ccccyubi"}},
        {"kbq 1379 then right: both sent", kbq,
         {refused("Knowledge base answer is incorrect"), answered(success)}, Outcome::Fail, 1438,
         "Some of the answers provided were invalid.", {"wrong answer", "right answer"}},
        {"kbq both right", kbq, {answered(success), answered(success)}, Outcome::None, 0, "",
         {"wrong answer", "right answer"}},
    };
    for (const Row& row : rows) {
        mock->clear();
        // The mark separates this row's requests from those recorded earlier.
        const std::size_t before = apiRequests().size();
        for (const json& a : row.answers) {
            json rule = a;
            rule["method"] = "POST";
            // Each rule is used up by one POST, so the answers come in the order listed. For "sms
            // 1378" the first POST succeeds and the second gets the 400.
            rule["times"] = 1;
            mock->add(rule);
        }
        auto v = row.make();
        const Outcome o = drive(*v);
        EXPECT_EQ(o.kind, row.kind) << row.name << ": " << describe(o);
        if (row.kind != Outcome::None) {
            EXPECT_EQ(o.code, row.code) << row.name;
            EXPECT_EQ(o.message, credentialError(row.reason)) << row.name;
        }
        const std::vector<json> sent = apiRequests();
        // A request too many or too few ends the test here, before the secrets are compared.
        ASSERT_EQ(sent.size() - before, row.answers.size()) << row.name;
        std::vector<std::string> tokens;
        for (std::size_t i = before; i < sent.size(); ++i) {
            const json b = body(sent[i]);
            // The secret travels as "token" or as "otp", depending on the request. One with
            // neither adds nothing: the accepted sms row makes 2 requests but lists only "4711".
            if (b.contains("token")) tokens.push_back(b["token"]);
            if (b.contains("otp")) tokens.push_back(b["otp"]);
        }
        EXPECT_EQ(tokens, row.tokens) << row.name;
    }
}

TEST_F(WithMockIdp, ChecksWithTheProviderGone) {
    useClient(closedPort());
    // The rows are const but their pointers lead to validators that are not, so the loop can still
    // reset and drive them.
    const struct {
        const char* name;
        std::unique_ptr<Validator> v;
        // The sms row already fails while the passcode is being sent, so its code is never
        // checked. The other two fail at the check itself.
        const char* reason;
    } rows[] = {
        {"sms", std::make_unique<InvokableValidator>(validatorUser(), "s1", "sms", ""), "Invoke failed: 1327."},
        {"pin", std::make_unique<PINValidator>(validatorUser(), "p1", "pin", ""), "Failed to validate PIN: ret=1327."},
        {"yubikey", std::make_unique<YubicoValidator>(validatorUser(), "y1", "yubikey", ""),
         "Failed to validate YubicoOTP: ret=1327."},
    };
    for (const auto& row : rows) {
        row.v->Reset();
        row.v->SetPasscode(SecureBuffer(std::string_view("1234")));
        const Outcome o = drive(*row.v);
        // An unreachable provider aborts the attempt, whereas a refused secret in the table above
        // is a Fail.
        EXPECT_EQ(o.kind, Outcome::Abort) << row.name << ": " << describe(o);
        EXPECT_EQ(o.code, 1327) << row.name;
        EXPECT_EQ(o.message, credentialError(row.reason)) << row.name;
    }
}

}  // namespace
}  // namespace qk::test
