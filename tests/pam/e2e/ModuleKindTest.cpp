// Scenario 11: what differs between the two modules. The graphical one shows notices as
// "title\ntext", its grouped menu ("Type method as 1 or 1–2."), logs its banner WARN, and turns the
// allow_self_signed warning into two WARN lines at the process's first login; the console one
// shows that warning framed, also only at the first login of the process.

#include "tests/pam/e2e/ScenarioFixture.h"

namespace qk::test::e2e {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

// The tests take the module flavour as their parameter; graphical() then picks the expectations
// where the two differ.
class ModuleKind : public E2eScenario {};

// Serves both as the text of the framed warning and as the expected log line, so the two flavours
// are held to the same wording.
const std::string kSelfSignedText =
    "'allow_self_signed' is enabled. This will cause security vulnerabilities after distributing to users. Disable "
    "this flag in config.json when testing is complete.";

// The order of the factors fixes the menu numbers: the text message is 1, the e-mail 2. With
// passcodeValid false the provider refuses the code, which gives the tests their failed login.
void scriptTwoMethods(const MockIdp& idp, bool passcodeValid) {
    idp.add(factorsRule("alice", {smsFactor(), {{"id", "mail1"}, {"value", "alice@example.com"}, {"type", "email"}}}));
    idp.add(adaptiveRule("2ndfactor"));
    idp.add(invokeRule());
    idp.add(otpValidateRule(passcodeValid));
    idp.add(noticeRule());
}

TEST_P(ModuleKind, SelfSignedWarningAtTheFirstLoginOfTheProcessOnly) {
    onHost([&](Host& host) {
        MockIdp idp;
        scriptTwoMethods(idp, true);
        Configuration configuration = scenarioConfiguration(idp);
        configuration.allow_self_signed = true;
        provisionHost(host, module(), configuration);

        // Both logins run in one driver process. Two separate runs would each count as a first
        // login, and the warning would rightly appear twice.
        const DriverRun run = pamDriver({driverLogin().answering({"1", "123456"}), driverLogin().answering({"1", "123456"})});
        ASSERT_EQ(run.logins.size(), 2u) << run.process.describe();
        EXPECT_EQ(run.logins[0].rc, PAM_SUCCESS) << run.process.describe();
        EXPECT_EQ(run.logins[1].rc, PAM_SUCCESS);
        const std::string warning = notice("Warning!", kSelfSignedText);
        EXPECT_THAT(run.logins[1].infos(), Not(Contains(warning)));
        if (graphical()) {
            EXPECT_THAT(run.logins[0].infos(), Not(Contains(warning)));
            // A count of exactly 1 after two logins shows that the log lines, too, are written at
            // the first login only.
            EXPECT_EQ(logLinesAt("WARN", "PAM module runing on UI mode, self signed warning will not be displayed to end user"), 1);
            EXPECT_EQ(logLinesAt("WARN", kSelfSignedText), 1);
        } else {
            // The warning is the second message of the login. Access through at() throws on a
            // shorter list instead of reading past its end.
            EXPECT_EQ(run.logins[0].infos().at(1), warning);
            EXPECT_EQ(logLinesAt("WARN", "self signed warning will not be displayed"), 0);
        }
        expectSanitizerClean(run.process.err);
    });
}

TEST_P(ModuleKind, MenuAndNoticesOfTheModule) {
    onHost([&](Host& host) {
        MockIdp idp;
        scriptTwoMethods(idp, false);
        Configuration configuration = scenarioConfiguration(idp);
        configuration.custom_error_message = "Call the help desk on 555-0100.";
        provisionHost(host, module(), configuration);

        // "2" picks the e-mail method and "000000" is the passcode that the provider is scripted
        // to refuse.
        const DriverRun run = pamDriver({driverLogin().answering({"2", "000000"})});
        ASSERT_EQ(run.logins.size(), 1u) << run.process.describe();
        EXPECT_EQ(run.logins[0].rc, PAM_AUTH_ERR) << run.process.describe();
        // The custom text leads the message, joined by CR LF.
        const std::string refused = notice("Failed", "Call the help desk on 555-0100.\r\nIncorrect passcode");
        // The graphical branch compares the whole conversation, prompts and answers included; the
        // console branch compares only the information messages, in their order.
        if (graphical()) {
            EXPECT_EQ(run.logins[0].conversation,
                      (std::vector<Message>{
                          {PAM_TEXT_INFO, kRetrieving, std::nullopt},
                          {PAM_TEXT_INFO,
                           "Type method as 1 or 1\u2013" "2.\n\n(1)  #####0001 :  Receive passcode from SMS/Text\n"
                           "(2)  a****@example.com :  Receive passcode from\nemail\n",
                           std::nullopt},
                          {PAM_PROMPT_ECHO_ON, "Enter method: ", "2"},
                          {PAM_PROMPT_ECHO_OFF, "\nEnter passcode: ", "000000"},
                          {PAM_TEXT_INFO, refused, std::nullopt}}));
            // Spells the expected text out, because notice() builds the expectations above: if the
            // helper framed the text for this flavour, this line would show it.
            EXPECT_EQ(refused, "Failed\nCall the help desk on 555-0100.\r\nIncorrect passcode");
            EXPECT_EQ(logLinesAt("WARN", "PAM module on UI mode, experience will be limited"), 1);
        } else {
            EXPECT_THAT(run.logins[0].infos(), ElementsAre(kRetrieving,
                                                           "List of two-factor authentication methods\n\n1. #####0001 "
                                                           "- Receive passcode from SMS/Text\n2. a****@example.com - "
                                                           "Receive passcode from email\n",
                                                           refused));
            EXPECT_EQ(logLinesAt("WARN", "PAM module on UI mode"), 0);
        }
        // The chosen method was the e-mail one.
        bool sentByMail = false;
        // Looks for the factor's id in the requests the provider received, since the menu text
        // alone does not prove which method was used. Requests without a path or a body count as
        // empty and are passed over.
        for (const auto& request : idp.requests()) {
            if (request.value("path", "") == "/auth" && request.value("body", "").find("mail1") != std::string::npos) {
                sentByMail = true;
            }
        }
        EXPECT_TRUE(sentByMail);
        // Exactly one notice is allowed: the refused passcode is reported as aborted, under the
        // method that was chosen.
        EXPECT_THAT(notices(idp), ElementsAre(Notice{"aborted", "EMAIL"}));
        expectSanitizerClean(run.process.err);
    });
}

// Without an instantiation the parameterised tests above would not run for any flavour.
QK_E2E_FLAVOURS(ModuleKind);

}  // namespace
}  // namespace qk::test::e2e
