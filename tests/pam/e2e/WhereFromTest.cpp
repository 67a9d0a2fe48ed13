// Scenario 9: where a login comes from and what the configuration allows for it: a remote host
// takes FIDO2 off the menu, access level 2 lets a local login through with the password alone,
// API v1 sends no notice, and a utmp host on the login's terminal makes the session remote while
// the flow stays local.

#include <algorithm>

#include "tests/pam/e2e/ScenarioFixture.h"

namespace qk::test::e2e {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

class WhereFrom : public E2eScenario {};

std::string menuOf(const LoginResult& login) {
    for (const std::string& text : login.infos()) {
        if (text.find("1. ") != std::string::npos || text.find("(1)") != std::string::npos) return text;
    }
    return "";
}

TEST_P(WhereFrom, RemoteHostGetsNoFido2) {
    onHost([&](Host& host) {
        MockIdp idp;
        idp.add(factorsRule("alice", {smsFactor(), fido2Factor()}));
        idp.add(adaptiveRule("2ndfactor"));
        idp.add(invokeRule());
        idp.add(otpValidateRule(true));
        idp.add(noticeRule());
        provisionHost(host, module(), scenarioConfiguration(idp));

        // The local login only shows its menu: its choice finds no answer and ends the login.
        const DriverRun run = pamDriver({driverLogin().from("203.0.113.7").answering({"1", "123456"}), driverLogin()});
        ASSERT_EQ(run.logins.size(), 2u) << run.process.describe();
        EXPECT_EQ(run.logins[0].rc, PAM_SUCCESS) << run.process.describe();
        const std::string remoteMenu = menuOf(run.logins[0]), localMenu = menuOf(run.logins[1]);
        const std::string fido2 = "Use registered security key or device";
        if (graphical()) {
            // The graphical menu never offers FIDO2; the remote one is the SMS alone.
            EXPECT_EQ(remoteMenu, "Type method as 1 or 1\u2013" "2.\n\n(1)  #####0001 :  Receive passcode from SMS/Text\n");
        } else {
            EXPECT_EQ(remoteMenu, "List of two-factor authentication methods\n\n1. #####0001 - Receive passcode from SMS/Text\n");
            EXPECT_THAT(localMenu, HasSubstr("1. " + fido2));
        }
        EXPECT_EQ(run.logins[1].unanswered, 1);
        EXPECT_THAT(Host::loginLog(), HasSubstr("PAM network connection information: { host ip = '203.0.113.7' , "
                                                "remote connection = true , remote session = true }"));
        // The adaptive query names the remote address.
        bool sawAddress = false;
        for (const auto& request : idp.requests()) {
            if (request.value("path", "") == "/adaptauth" &&
                request.value("body", "").find("203.0.113.7") != std::string::npos) {
                sawAddress = true;
            }
        }
        EXPECT_TRUE(sawAddress);
        expectSanitizerClean(run.process.err);
    });
}

TEST_P(WhereFrom, AccessLevelTwoLetsALocalLoginThroughWithThePasswordAlone) {
    onHost([&](Host& host) {
        MockIdp idp;
        idp.add(factorsRule("alice", {smsFactor()}));
        idp.add(adaptiveRule("2ndfactor"));
        idp.add(noticeRule());
        Configuration configuration = scenarioConfiguration(idp);
        configuration.access_level = kRemoteOnly;
        provisionHost(host, module(), configuration);

        const DriverRun run = pamDriver({driverLogin()});
        ASSERT_EQ(run.logins.size(), 1u) << run.process.describe();
        EXPECT_EQ(run.logins[0].rc, PAM_SUCCESS) << run.process.describe();
        EXPECT_TRUE(run.logins[0].prompts().empty());
        EXPECT_THAT(run.logins[0].infos(), ElementsAre(kRetrieving, kProcessing));
        EXPECT_THAT(notices(idp), ElementsAre(Notice{"success", "NONE"}));
        expectSanitizerClean(run.process.err);
    });
}

// sshd names the loopback address of a relayed peer as PAM_RHOST: what tells that sshd carries
// the login is its PAM_TTY "ssh" or the service "sshd", and such a login is remote.
TEST_P(WhereFrom, ALoginThatSshdCarriesIsRemoteWhateverItsAddress) {
    struct Case {
        const char* service;
        std::vector<std::string> items;
        bool remote;
    } const cases[] = {
        {"e2e", {"rhost=127.0.0.1", "tty=ssh"}, true},
        {"sshd", {"rhost=127.0.0.1"}, true},
        {"sshd", {"rhost=::1", "tty=ssh"}, true},
        {"e2e", {"rhost=127.0.0.1", "tty=pts/3"}, false},
        {"e2e", {"rhost=localhost"}, false},
    };
    onHost([&](Host& host) {
        MockIdp idp;
        Configuration configuration = scenarioConfiguration(idp);
        configuration.access_level = kRemoteOnly;
        provisionHost(host, module(), configuration);
        host.writeService("sshd", pamtesterService(module()));
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.service) + " " + ::testing::PrintToString(c.items));
            idp.clear();
            scriptSmsLogin(idp, true);
            const auto invokes = [&] {
                const std::vector<std::string> paths = requestPaths(idp);
                return std::count(paths.begin(), paths.end(), "POST /auth");
            };
            const auto invokedBefore = invokes();
            const std::size_t noticesBefore = notices(idp).size();
            const PamtesterRun tester = pamtester(c.service, "alice", {"alice-password", "1", "123456"}, c.items);
            EXPECT_EQ(tester.result, "successfully authenticated") << tester.describe();
            // Only a remote login is asked for its SMS passcode under access level 2.
            EXPECT_EQ(invokes() - invokedBefore == 1, c.remote) << tester.describe();
            const std::vector<Notice> told = notices(idp);
            ASSERT_EQ(told.size(), noticesBefore + 1);
            EXPECT_EQ(told.back(), (Notice{"success", c.remote ? "SMS" : "NONE"}));
        }
        const std::string log = Host::loginLog();
        EXPECT_THAT(log, HasSubstr("{ host ip = '' , remote connection = true , remote session = true }"));
    });
}

TEST_P(WhereFrom, ApiVersionOneSendsNoNoticeAndWarns) {
    onHost([&](Host& host) {
        MockIdp idp;
        idp.add(factorsRule("alice", {smsFactor()}));
        idp.add(adaptiveRule("stop"));
        idp.add(noticeRule());
        Configuration configuration = scenarioConfiguration(idp);
        configuration.version = "v1";
        provisionHost(host, module(), configuration);

        const DriverRun run = pamDriver({driverLogin()});
        ASSERT_EQ(run.logins.size(), 1u) << run.process.describe();
        EXPECT_EQ(run.logins[0].rc, PAM_MAXTRIES) << run.process.describe();
        EXPECT_THAT(notices(idp), IsEmpty());
        EXPECT_THAT(Host::loginLog(), HasSubstr("API v2 is required in order to notify login result to IdP."));
    });
}

TEST_P(WhereFrom, UtmpHostOfTheTerminalMakesTheSessionRemoteButNotTheFlow) {
    onHost([&](Host& host) {
        MockIdp idp;
        idp.add(factorsRule("alice", {smsFactor(), fido2Factor()}));
        idp.add(adaptiveRule("stop"));
        idp.add(noticeRule());
        provisionHost(host, module(), scenarioConfiguration(idp));
        Terminal terminal;
        Host::writeUtmp(terminal.line(), "198.51.100.9");

        const DriverRun run = pamDriver({driverLogin()}, {}, std::chrono::seconds(90), terminal.slave());
        ASSERT_EQ(run.logins.size(), 1u) << run.process.describe();
        EXPECT_EQ(run.logins[0].rc, PAM_MAXTRIES) << run.process.describe();
        const std::string log = Host::loginLog();
        EXPECT_THAT(log, HasSubstr("PAM network connection information: { host ip = '', session ip = '198.51.100.9' , "
                                   "remote connection = false , remote session = true }"));
        // The flow itself is local: the adaptive query names no address.
        for (const auto& request : idp.requests()) {
            if (request.value("path", "") == "/adaptauth") {
                EXPECT_THAT(request.value("body", ""), Not(HasSubstr("ip_address")));
            }
        }
    });
}

QK_E2E_FLAVOURS(WhereFrom);

}  // namespace
}  // namespace qk::test::e2e
