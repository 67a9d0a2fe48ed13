// Online logins through both modules: the SMS passcode accepted and refused, the adaptive stop,
// an account the module cannot make a user of, a host without a configuration store, and
// control characters in the user name and the remote host.

#include "tests/pam/e2e/ScenarioFixture.h"

namespace qk::test::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class OnlineLogin : public E2eScenario {};

const std::string kSmsMenu = "List of two-factor authentication methods\n\n1. #####0001 - Receive passcode from SMS/Text\n";

// Scenario 1, both drivers: the passcode sent by SMS passes; 372 before, 373 after; the mock saw
// the sending, the check and the success notice naming SMS.
TEST_P(OnlineLogin, SmsPasscodeAccepted) {
    onHost([&](Host& host) {
        MockIdp idp;
        scriptSmsLogin(idp, true);
        provisionHost(host, module(), scenarioConfiguration(idp));

        const DriverRun run = pamDriver({driverLogin().answering({"1", "123456"})});
        ASSERT_EQ(run.logins.size(), 1u) << run.process.describe();
        const LoginResult& login = run.logins[0];
        EXPECT_EQ(login.rc, PAM_SUCCESS) << run.process.describe();
        EXPECT_EQ(login.unanswered, 0);
        const std::vector<std::string> infos = login.infos();
        ASSERT_GE(infos.size(), 2u);
        EXPECT_EQ(infos.front(), kRetrieving);
        EXPECT_EQ(infos.back(), kProcessing);
        if (!graphical()) {
            EXPECT_EQ(login.conversation,
                      (std::vector<Message>{{PAM_TEXT_INFO, kRetrieving, std::nullopt},
                                            {PAM_TEXT_INFO, kSmsMenu, std::nullopt},
                                            {PAM_PROMPT_ECHO_ON, "\nEnter the method number: ", "1"},
                                            {PAM_PROMPT_ECHO_OFF, "\nEnter passcode: ", "123456"},
                                            {PAM_TEXT_INFO, kProcessing, std::nullopt}}));
        }
        expectSanitizerClean(run.process.err);
        const std::vector<std::string> paths = requestPaths(idp);
        EXPECT_THAT(paths, ::testing::Contains("POST /auth"));
        EXPECT_THAT(paths, ::testing::Contains("POST /otp/validate"));
        EXPECT_THAT(notices(idp), ElementsAre(Notice{"success", "SMS"}));
        EXPECT_THAT(refusedRequests(idp), ::testing::IsEmpty());
        const auto body = nlohmann::json::parse(idp.requests().back().value("body", "{}"));
        EXPECT_EQ(body.value("user_id", ""), "alice");

        // Driver A: the same login through pam_unix and pamtester.
        idp.clear();
        scriptSmsLogin(idp, true);
        const PamtesterRun tester = pamtester("e2e", "alice", {"alice-password", "1", "123456"});
        EXPECT_EQ(tester.exitCode, 0) << tester.describe();
        EXPECT_EQ(tester.result, "successfully authenticated") << tester.describe();
        EXPECT_THAT(tester.out, HasSubstr(kRetrieving + "\n"));
        EXPECT_THAT(tester.out, HasSubstr(kProcessing + "\n"));
        EXPECT_THAT(tester.err, HasSubstr("Enter passcode: "));
        const std::string log = Host::loginLog();
        EXPECT_THAT(log, HasSubstr("PAM network connection information: { host ip = '', session ip = '' , remote "
                                   "connection = false , remote session = false }"));
        EXPECT_THAT(log, HasSubstr("ProductName: 'Korvane Brannoc Linux - PAM module 23.09.04'"));
        EXPECT_THAT(log, Not(HasSubstr("123456")));
    });
}

// Scenario 2: the passcode refused: PAM_AUTH_ERR, the "Failed" / "Incorrect passcode" notice,
// no 373, the notice "aborted" naming SMS.
TEST_P(OnlineLogin, SmsPasscodeRefused) {
    onHost([&](Host& host) {
        MockIdp idp;
        scriptSmsLogin(idp, false);
        provisionHost(host, module(), scenarioConfiguration(idp));

        const DriverRun run = pamDriver({driverLogin().answering({"1", "000000"})});
        ASSERT_EQ(run.logins.size(), 1u) << run.process.describe();
        EXPECT_EQ(run.logins[0].rc, PAM_AUTH_ERR) << run.process.describe();
        EXPECT_THAT(run.logins[0].infos(), ::testing::Contains(notice("Failed", "Incorrect passcode")));
        EXPECT_THAT(run.logins[0].infos(), Not(::testing::Contains(kProcessing)));
        EXPECT_THAT(notices(idp), ElementsAre(Notice{"aborted", "SMS"}));
        expectSanitizerClean(run.process.err);

        idp.clear();
        scriptSmsLogin(idp, false);
        const PamtesterRun tester = pamtester("e2e", "alice", {"alice-password", "1", "000000"});
        EXPECT_EQ(tester.exitCode, 1) << tester.describe();
        EXPECT_EQ(tester.result, "Authentication failure") << tester.describe();
    });
}

// Scenario 3: the adaptive answer "stop": PAM_MAXTRIES, nothing asked, no 373, the notice
// "cancelled" with the empty capability "NONE".
TEST_P(OnlineLogin, AdaptiveStop) {
    onHost([&](Host& host) {
        MockIdp idp;
        idp.add(factorsRule("alice", {smsFactor()}));
        idp.add(adaptiveRule("stop"));
        idp.add(noticeRule());
        provisionHost(host, module(), scenarioConfiguration(idp));

        const DriverRun run = pamDriver({driverLogin()});
        ASSERT_EQ(run.logins.size(), 1u) << run.process.describe();
        EXPECT_EQ(run.logins[0].rc, PAM_MAXTRIES) << run.process.describe();
        EXPECT_THAT(run.logins[0].infos(), ElementsAre(kRetrieving));
        EXPECT_TRUE(run.logins[0].prompts().empty());
        EXPECT_THAT(notices(idp), ElementsAre(Notice{"cancelled", "NONE"}));
        expectSanitizerClean(run.process.err);
    });
}

// Scenario 4: a login name the module cannot make a user of (an Azure AD account, which this
// module does not serve): PAM_USER_UNKNOWN, "Failed" with text 350, and the two lines in the
// system log. Nothing reaches the identity provider.
TEST_P(OnlineLogin, AccountThatCannotBeAUser) {
    onHost([&](Host& host) {
        MockIdp idp;
        provisionHost(host, module(), scenarioConfiguration(idp));

        const DriverRun run = pamDriver({driverLogin().as("AzureAD\\bob")});
        ASSERT_EQ(run.logins.size(), 1u) << run.process.describe();
        EXPECT_EQ(run.logins[0].rc, PAM_USER_UNKNOWN) << run.process.describe();
        EXPECT_THAT(run.logins[0].infos(),
                    ElementsAre(kRetrieving, notice("Failed", "The account was not found. Please contact your "
                                                              "administrator for assistance.")));
        const std::vector<std::string> syslog = host.syslog();
        EXPECT_THAT(syslog, ElementsAre("PAMZTAuthenticator - pam_sm_authenticate - User creation error: AzureAD users "
                                        "are not supported.",
                                        "PAMZTAuthenticator - pam_sm_authenticate result = PAM_USER_UNKNOWN"));
        EXPECT_THAT(requestPaths(idp), ::testing::IsEmpty());
        expectSanitizerClean(run.process.err);
    });
}

// Scenario 5: no configuration store at all: only the fatal-error notice (329 / 330, "LINUX"),
// PAM_SUCCESS so that the rest of the stack decides, and the failure in the system log.
TEST_P(OnlineLogin, NoConfigurationStore) {
    onHost([&](Host& host) {
        host.writeService("e2e", pamtesterService(module()));
        host.writeService("drv", driverService(module()));
        const std::string fatal = notice(
            "Fatal error",
            "Brannoc LINUX encountered an error, but you can continue with your login.\nNotify your administrator "
            "about this error, and to check the system log or the login.log file for details.");

        const DriverRun run = pamDriver({driverLogin()});
        ASSERT_EQ(run.logins.size(), 1u) << run.process.describe();
        EXPECT_EQ(run.logins[0].rc, PAM_SUCCESS) << run.process.describe();
        // The configuration is read before text 372, so the notice comes alone.
        EXPECT_THAT(run.logins[0].infos(), ElementsAre(fatal));
        const std::vector<std::string> syslog = host.syslog();
        EXPECT_TRUE(anyLineHas(syslog, "PAMZTAuthenticator - pam_sm_authenticate - Fatal error: "))
            << ::testing::PrintToString(syslog);
        EXPECT_TRUE(anyLineHas(syslog, "PAMZTAuthenticator - pam_sm_authenticate result = PAM_SUCCESS (with errors)"))
            << ::testing::PrintToString(syslog);
        expectSanitizerClean(run.process.err);

        const PamtesterRun tester = pamtester("e2e", "alice", {"alice-password"});
        EXPECT_EQ(tester.exitCode, 0) << tester.describe();
        EXPECT_THAT(tester.out, HasSubstr(fatal));
    });
}

// Scenario 14: a user name and a remote host holding a line feed and ESC reach the log and the
// system log escaped, each on one line; the module still answers.
TEST_P(OnlineLogin, ControlCharactersInNameAndRemoteHostAreEscaped) {
    onHost([&](Host& host) {
        MockIdp idp;
        idp.add(adaptiveRule("stop"));
        idp.add(noticeRule());
        provisionHost(host, module(), scenarioConfiguration(idp));

        const std::string name = "eve\nFAKE\x1b[31m";
        const std::string rhost = "203.0.113.7\nFORGED\x1b[0m";
        const DriverRun run = pamDriver({driverLogin().as(name).from(rhost), driverLogin().as("AzureAD\\" + name)});
        ASSERT_EQ(run.logins.size(), 2u) << run.process.describe();
        EXPECT_EQ(run.logins[1].rc, PAM_USER_UNKNOWN);
        const std::string log = Host::loginLog();
        for (const char* raw : {"\nFAKE", "\nFORGED", "\x1b"}) {
            EXPECT_EQ(log.find(raw), std::string::npos) << ::testing::PrintToString(std::string(raw));
        }
        EXPECT_THAT(log, HasSubstr("PAM network connection information: { host ip = '"));
        for (const std::string& line : host.syslog()) {
            EXPECT_EQ(line.find('\n'), std::string::npos) << ::testing::PrintToString(line);
            EXPECT_EQ(line.find('\x1b'), std::string::npos) << ::testing::PrintToString(line);
        }
        EXPECT_TRUE(anyLineHas(host.syslog(), "User creation error")) << ::testing::PrintToString(host.syslog());
        expectSanitizerClean(run.process.err);
    });
}

QK_E2E_FLAVOURS(OnlineLogin);

}  // namespace
}  // namespace qk::test::e2e
