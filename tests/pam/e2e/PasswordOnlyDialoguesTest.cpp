// Scenarios 7 and 8: the dialogues of a password-only login. A running grace period offers the
// second factor instead ("YES" restarts, the second factor passes, the grace period ends; an
// unclear answer is asked again once, "no" goes on with the password); the first-login suggestion
// answered y, n and na (na is stored and not asked again). The graphical module asks neither:
// a notice and a WARN line, or a WARN line alone.

#include "tests/pam/e2e/ScenarioFixture.h"

namespace qk::test::e2e {
namespace {

using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class PasswordOnlyDialogues : public E2eScenario {
protected:
    // The grace-period notice with the time left of a period ending 90 minutes after it was
    // stored (a minute may pass before the login reads it).
    ::testing::Matcher<std::string> graceNotice() const {
        return AnyOf(notice("Warning!", "You can log in with password-only for 01:30 hours."),
                     notice("Warning!", "You can log in with password-only for 01:29 hours."));
    }
};

const std::string kGraceQuestion =
    "\nCancel password-only login and proceed with second-factor authentication? (yes/no) [no]: ";
const std::string kGraceAgain = "\nType 'yes' or 'no': ";
const std::string kSuggestion =
    std::string(80, '-') +
    "\nYou can log in with password-only but if you'll ever work offline from the network, log in once with second "
    "factors to establish them.\n" +
    std::string(80, '-');
const std::string kSuggestionQuestion =
    "\nDo you want to log in with second factors? Yes(y) / No(n) / No and don't ask again(na) [n]: ";
const std::string kBypassed =
    "\nYou can continue with password-only because your user is bypassed and no second factors will be saved.\n";

void scriptSms(const MockIdp& idp, const std::string& adaptive) {
    idp.add(factorsRule("alice", {smsFactor()}));
    idp.add(adaptiveRule(adaptive));
    idp.add(invokeRule());
    idp.add(otpValidateRule(true));
    idp.add(noticeRule());
}

void provisionGracePeriod(Host& host, const std::string& module, const MockIdp& idp) {
    Configuration configuration = scenarioConfiguration(idp);
    configuration.grace_period = 3;
    provisionHost(host, module, configuration);
    provision({"grace-end", "90"});
}

int adaptiveQueries(const MockIdp& idp) {
    int count = 0;
    for (const std::string& path : requestPaths(idp)) count += path == "POST /adaptauth" ? 1 : 0;
    return count;
}

TEST_P(PasswordOnlyDialogues, GracePeriodCancelledForTheSecondFactor) {
    onHost([&](Host& host) {
        MockIdp idp;
        scriptSms(idp, "2ndfactor");
        provisionGracePeriod(host, module(), idp);

        const DriverRun run = pamDriver({driverLogin().answering({"YES", "1", "123456"})});
        ASSERT_EQ(run.logins.size(), 1u) << run.process.describe();
        const LoginResult& login = run.logins[0];
        EXPECT_EQ(login.rc, PAM_SUCCESS) << run.process.describe();
        if (graphical()) {
            // Nothing is asked: the notice, a WARN line, the password alone.
            EXPECT_THAT(login.infos(), ElementsAre(kRetrieving, graceNotice(), kProcessing));
            EXPECT_TRUE(login.prompts().empty());
            EXPECT_EQ(logLinesAt("WARN", "PAM module runing on UI mode, grace period cannot be canceled before "
                                         "expiration time"),
                      1);
            EXPECT_THAT(notices(idp), ElementsAre(Notice{"success", "NONE"}));
            return;
        }
        ASSERT_GE(login.conversation.size(), 3u);
        EXPECT_EQ(login.conversation[1].text, login.infos()[1]);
        EXPECT_THAT(login.infos()[1], graceNotice());
        EXPECT_EQ(login.conversation[2], (Message{PAM_PROMPT_ECHO_ON, kGraceQuestion, "YES"}));
        EXPECT_THAT(login.prompts(), Contains("\nEnter passcode: "));
        EXPECT_EQ(login.infos().back(), kProcessing);
        EXPECT_EQ(adaptiveQueries(idp), 2);  // the restart resolved again
        EXPECT_THAT(notices(idp), ElementsAre(Notice{"success", "SMS"}));

        // The grace period is over for good: a new process goes straight to the second factor.
        const DriverRun later = pamDriver({driverLogin().answering({"1", "123456"})});
        ASSERT_EQ(later.logins.size(), 1u) << later.process.describe();
        EXPECT_EQ(later.logins[0].rc, PAM_SUCCESS);
        EXPECT_THAT(later.logins[0].prompts(), Not(Contains(kGraceQuestion)));
        expectSanitizerClean(run.process.err + later.process.err);
    });
}

// One pamtester process, two authentications: the first cancels its grace period for the second
// factor; the second finds the identity provider dropping its capability request. The forced
// second factor of the first must not turn that failure into a password-only login.
TEST_P(PasswordOnlyDialogues, AGracePeriodCancelForcesNothingOnTheNextLoginOfTheProcess) {
    if (graphical()) GTEST_SKIP() << "the graphical module never cancels a grace period";
    onHost([&](Host& host) {
        MockIdp idp;
        // The two capability requests of the first login (it restarts) are answered; every later
        // one is dropped without an answer.
        nlohmann::json factors = factorsRule("alice", {smsFactor()});
        factors["times"] = 2;
        idp.add(factors);
        idp.add({{"method", "GET"}, {"path", "/users/alice/factors"}, {"action", "close"}});
        scriptSms(idp, "2ndfactor");
        provisionGracePeriod(host, module(), idp);

        const PamtesterRun run = pamtester("e2e", "alice", {"alice-password", "YES", "1", "123456", "alice-password"},
                                           {}, {}, std::chrono::seconds(90), 2);
        EXPECT_THAT(run.err, HasSubstr(kGraceQuestion));
        EXPECT_THAT(run.err, HasSubstr("Enter passcode: "));
        std::size_t passes = 0;
        for (std::size_t at = run.out.find("successfully authenticated"); at != std::string::npos;
             at = run.out.find("successfully authenticated", at + 1)) {
            ++passes;
        }
        EXPECT_EQ(passes, 1u) << run.describe();
        EXPECT_NE(run.result, "successfully authenticated") << run.describe();
        int factorRequests = 0;
        for (const std::string& path : requestPaths(idp)) factorRequests += path == "GET /users/alice/factors";
        EXPECT_GE(factorRequests, 3) << "the second login never asked for its capabilities";
        EXPECT_FALSE(logHas("reason: 'force_2fa' flag"));
    });
}

TEST_P(PasswordOnlyDialogues, GracePeriodKeptAfterAnUnclearAnswerAndNo) {
    onHost([&](Host& host) {
        MockIdp idp;
        scriptSms(idp, "2ndfactor");
        provisionGracePeriod(host, module(), idp);

        const DriverRun run = pamDriver({driverLogin().answering({"maybe", "no"})});
        ASSERT_EQ(run.logins.size(), 1u) << run.process.describe();
        EXPECT_EQ(run.logins[0].rc, PAM_SUCCESS) << run.process.describe();
        const std::vector<std::string> asked =
            graphical() ? std::vector<std::string>{} : std::vector<std::string>{kGraceQuestion, kGraceAgain};
        EXPECT_EQ(run.logins[0].prompts(), asked);
        EXPECT_THAT(run.logins[0].infos(), ElementsAre(kRetrieving, graceNotice(), kProcessing));
        EXPECT_THAT(notices(idp), ElementsAre(Notice{"success", "NONE"}));

        // Still running in a new process.
        const DriverRun later = pamDriver({driverLogin().answering({"no"})});
        ASSERT_EQ(later.logins.size(), 1u) << later.process.describe();
        EXPECT_THAT(later.logins[0].infos(), Contains(graceNotice()));
        expectSanitizerClean(run.process.err + later.process.err);
    });
}

TEST_P(PasswordOnlyDialogues, FirstLoginSuggestion) {
    onHost([&](Host& host) {
        MockIdp idp;
        scriptSms(idp, "password");
        Configuration configuration = scenarioConfiguration(idp);
        configuration.suggest_first_login = true;
        provisionHost(host, module(), configuration);

        if (graphical()) {
            const DriverRun run = pamDriver({driverLogin()});
            ASSERT_EQ(run.logins.size(), 1u) << run.process.describe();
            EXPECT_EQ(run.logins[0].rc, PAM_SUCCESS);
            EXPECT_THAT(run.logins[0].infos(), ElementsAre(kRetrieving, kProcessing));
            EXPECT_TRUE(run.logins[0].prompts().empty());
            EXPECT_EQ(logLinesAt("WARN", "PAM module runing on UI mode, suggest first login feature cannot be performed."), 1);
            return;
        }
        // "n": the password alone, one resolution, asked again next time.
        const DriverRun no = pamDriver({driverLogin().answering({"n"})});
        ASSERT_EQ(no.logins.size(), 1u) << no.process.describe();
        EXPECT_EQ(no.logins[0].rc, PAM_SUCCESS);
        EXPECT_EQ(no.logins[0].conversation,
                  (std::vector<Message>{{PAM_TEXT_INFO, kRetrieving, std::nullopt},
                                        {PAM_TEXT_INFO, kSuggestion, std::nullopt},
                                        {PAM_PROMPT_ECHO_ON, kSuggestionQuestion, "n"},
                                        {PAM_TEXT_INFO, kProcessing, std::nullopt}}));
        EXPECT_EQ(adaptiveQueries(idp), 1);

        // "y": the login starts again (a second resolution), then text 368.
        idp.clear();
        scriptSms(idp, "password");
        const int before = adaptiveQueries(idp);
        const DriverRun yes = pamDriver({driverLogin().answering({"x", "y"})});
        ASSERT_EQ(yes.logins.size(), 1u) << yes.process.describe();
        EXPECT_EQ(yes.logins[0].rc, PAM_SUCCESS);
        EXPECT_EQ(yes.logins[0].prompts(), (std::vector<std::string>{kSuggestionQuestion, "\nType y/n/na [n]: "}));
        EXPECT_THAT(yes.logins[0].infos(), ElementsAre(kRetrieving, kSuggestion, kBypassed, kProcessing));
        EXPECT_EQ(adaptiveQueries(idp) - before, 2);

        // "na": stored; a new process does not ask.
        const DriverRun never = pamDriver({driverLogin().answering({"na"})});
        ASSERT_EQ(never.logins.size(), 1u) << never.process.describe();
        EXPECT_EQ(never.logins[0].rc, PAM_SUCCESS);
        const DriverRun after = pamDriver({driverLogin()});
        ASSERT_EQ(after.logins.size(), 1u) << after.process.describe();
        EXPECT_EQ(after.logins[0].rc, PAM_SUCCESS);
        EXPECT_TRUE(after.logins[0].prompts().empty());
        EXPECT_THAT(after.logins[0].infos(), ElementsAre(kRetrieving, kProcessing));
        expectSanitizerClean(no.process.err + yes.process.err + never.process.err + after.process.err);
    });
}

QK_E2E_FLAVOURS(PasswordOnlyDialogues);

}  // namespace
}  // namespace qk::test::e2e
