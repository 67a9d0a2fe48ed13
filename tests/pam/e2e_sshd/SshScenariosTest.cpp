// Logins through a real sshd (keyboard-interactive) with the console module after pam_unix: the
// online SMS login, a wrong passcode and a host without a configuration store. sshd relays the
// module's notices only with the next prompt (the last ones reach the client's standard error),
// so these check the outcome, the prompts and what the identity provider saw.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/MockIdp.h"
#include "tests/support/SshDriver.h"
#include "tests/support/e2e/Drivers.h"
#include "tests/support/e2e/E2eHost.h"
#include "tests/support/e2e/IdpScript.h"

namespace qk::test::e2e {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr const char* kService = "qk-e2e-sshd";

SshLogin aliceAnswering(std::vector<std::string> answers) {
  SshLogin login;
  login.user = "alice";
  login.answers = std::move(answers);
  return login;
}

void provisionFor(const MockIdp& idp, int accessLevel = 0) {
  Configuration configuration = mockConfiguration({idp.api()}, "v2", 5);
  configuration.lang_locale = "en_US";
  configuration.access_level = accessLevel;
  provisionConfiguration(configuration);
  provision({"loglevel", "4"});
}

class SshScenarios : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // sshd is not started with a sanitizer runtime, which an instrumented module needs first.
    GTEST_SKIP() << "logins through sshd run on the normal build only";
#endif
    if (auto why = sshUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    if (auto why = unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    if (consoleModule().empty()) GTEST_SKIP() << "this build has no console module";
  }

  // On a private host: the module's sshd service, then `body` with a started sshd.
  static void onHost(const std::function<void(Host&, SshServer&)>& body, const std::string& address = "127.0.0.1") {
    HostOptions options;
    options.accounts.push_back({"sshd", "", 100, "/run/sshd"});  // sshd's privilege separation
    const ChildResult child = runOnPrivateHost(
        options,
        [&](Host& host) {
          host.writeService(kService, pamtesterService(consoleModule()) +
                                          "session required pam_permit.so\npassword required pam_deny.so\n");
          SshServerOptions serverOptions;
          serverOptions.pamService = kService;
          serverOptions.address = address;
          SshServer server(host.file("sshd"), serverOptions);
          body(host, server);
          if (::testing::Test::HasFailure()) {
            std::printf("sshd log:\n%s\nmodule log:\n%s\n", server.log().c_str(), Host::loginLog().c_str());
          }
        },
        std::chrono::seconds(150));
    EXPECT_TRUE(child.ok()) << child.describe();
  }
};

TEST_F(SshScenarios, OnlineSmsLoginRunsTheSessionAndTellsTheProviderSms) {
  onHost([](Host&, SshServer& server) {
    MockIdp idp;
    scriptSmsLogin(idp, true);
    provisionFor(idp);
    const SshOutcome login = runSshLogin(server, aliceAnswering({"alice-password", "1", "123456"}));
    EXPECT_TRUE(login.authenticated()) << login.describe();
    ASSERT_EQ(login.prompts.size(), 3u) << login.describe();
    EXPECT_THAT(login.prompts[0], HasSubstr("Password: "));
    // 372 and the menu come in front of the method prompt.
    EXPECT_THAT(login.prompts[1], HasSubstr("Retrieving user's authentication info..."));
    EXPECT_THAT(login.prompts[1], HasSubstr("1. #####0001 - Receive passcode from SMS/Text"));
    EXPECT_THAT(login.prompts[1], HasSubstr("Enter the method number: "));
    EXPECT_THAT(login.prompts[2], HasSubstr("Enter passcode: "));
    const std::vector<std::string> paths = requestPaths(idp);
    EXPECT_THAT(paths, Contains("POST /auth"));
    EXPECT_THAT(paths, Contains("POST /otp/validate"));
    EXPECT_THAT(notices(idp), ElementsAre(Notice{"success", "SMS"}));
    EXPECT_THAT(refusedRequests(idp), IsEmpty());
    // sshd's PAM_RHOST is the client's loopback address, yet a login that sshd carries is remote.
    EXPECT_THAT(Host::loginLog(), HasSubstr("PAM network connection information: { host ip = '' , remote connection = "
                                            "true , remote session = true }"));
  });
}

// Whoever reaches sshd through a loopback relay (a port forward, a proxy) is as remote as any
// other peer of sshd: "second factor for remote logins" asks them for one, "for local logins"
// does not.
TEST_F(SshScenarios, ALoopbackPeerOfSshdLogsInAsARemoteLogin) {
  struct Case {
    const char* address;
    int accessLevel;
    bool secondFactor;
  } const cases[] = {
      {"127.0.0.1", 2, true},
      {"::1", 2, true},
      {"127.0.0.1", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " access_level " + std::to_string(c.accessLevel));
    onHost(
        [&](Host&, SshServer& server) {
          MockIdp idp;
          scriptSmsLogin(idp, true);
          provisionFor(idp, c.accessLevel);
          const SshOutcome login =
              runSshLogin(server, aliceAnswering(c.secondFactor ? std::vector<std::string>{"alice-password", "1", "123456"}
                                                                : std::vector<std::string>{"alice-password"}));
          EXPECT_TRUE(login.authenticated()) << login.describe();
          const std::string log = Host::loginLog();
          EXPECT_THAT(log, HasSubstr("remote connection = true , remote session = true }"));
          if (c.secondFactor) {
            ASSERT_EQ(login.prompts.size(), 3u) << login.describe();
            EXPECT_THAT(login.prompts[2], HasSubstr("Enter passcode: "));
            EXPECT_THAT(notices(idp), ElementsAre(Notice{"success", "SMS"}));
            EXPECT_THAT(log, Not(HasSubstr("but current login is local.")));
          } else {
            EXPECT_EQ(login.prompts.size(), 1u) << login.describe();
            EXPECT_THAT(log, HasSubstr("access_level is 1 (kLocalOnly) but current login is remote."));
          }
        },
        c.address);
  }
}

TEST_F(SshScenarios, WrongPasscodeIsRefusedAndTheProviderToldAborted) {
  onHost([](Host&, SshServer& server) {
    MockIdp idp;
    scriptSmsLogin(idp, false);
    provisionFor(idp);
    const SshOutcome login = runSshLogin(server, aliceAnswering({"alice-password", "1", "654321"}));
    EXPECT_EQ(login.exitCode, 255) << login.describe();
    EXPECT_FALSE(login.commandRan) << login.describe();
    EXPECT_THAT(login.err, HasSubstr("Permission denied"));
    ASSERT_EQ(login.prompts.size(), 3u) << login.describe();
    EXPECT_THAT(login.prompts[2], HasSubstr("Enter passcode: "));
    EXPECT_THAT(requestPaths(idp), Contains("POST /otp/validate"));
    EXPECT_THAT(notices(idp), ElementsAre(Notice{"aborted", "SMS"}));
    EXPECT_THAT(Host::loginLog(), HasSubstr("authenticateUser result = 'PAM_AUTH_ERR'"));
  });
}

TEST_F(SshScenarios, NoConfigurationStoreLetsTheLoginContinueWithTheFatalNotice) {
  onHost([](Host& host, SshServer& server) {
    const SshOutcome login = runSshLogin(server, aliceAnswering({"alice-password"}));
    EXPECT_TRUE(login.authenticated()) << login.describe();
    ASSERT_EQ(login.prompts.size(), 1u) << login.describe();
    // Nothing follows the notice: it reaches the client after the last prompt.
    EXPECT_NE(login.err.find("Fatal error"), std::string::npos) << login.describe();
    EXPECT_NE(login.err.find("Brannoc LINUX encountered an error"), std::string::npos) << login.describe();
    bool fatalLine = false;
    for (const auto& line : host.syslog()) {
      fatalLine = fatalLine || line.find(" - pam_sm_authenticate - Fatal error: ") != std::string::npos;
    }
    EXPECT_TRUE(fatalLine);
  });
}

}  // namespace
}  // namespace qk::test::e2e
