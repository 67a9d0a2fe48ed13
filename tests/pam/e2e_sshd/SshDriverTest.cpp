// The real-sshd driver itself, on stacks of Linux-PAM's own modules: a password login through
// keyboard-interactive under the named PAM service, refused logins, and a notice arriving in
// front of the next prompt.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/SshDriver.h"
#include "tests/support/e2e/E2eHost.h"

namespace qk::test::e2e {
namespace {

// Checks the ssh login driver against PAM stacks whose verdict is known beforehand. withServer
// starts a private host, writes the tested service next to a denying fallback, starts sshd and
// hands it to the test's body. The body builds a request with loginOf, passes it to runSshLogin
// and compares the exit code, the prompts and the error text. Each test supplies its own auth
// lines, ending in a newline, and appends these three lines for the remaining PAM types.
const std::string kSessionLines =
    "account required pam_permit.so\nsession required pam_permit.so\npassword required pam_deny.so\n";

SshLogin loginOf(std::vector<std::string> answers, int attempts = 1) {
  SshLogin login;
  login.user = "alice";
  login.answers = std::move(answers);
  login.attempts = attempts;
  return login;
}

class SshDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = sshUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    if (auto why = unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  }

  // Runs `body` on a private host against an sshd whose PAM service `service` is `stack`; every
  // other service denies.
  static void withServer(const std::string& service, const std::string& stack,
                         const std::function<void(SshServer&)>& body) {
    HostOptions options;
    options.accounts.push_back({"sshd", "", 100, "/run/sshd"});  // sshd's privilege separation
    const ChildResult child = runOnPrivateHost(
        options,
        [&](Host& host) {
          host.writeService(service, stack);
          host.writeService("other", "auth required pam_deny.so\naccount required pam_deny.so\n"
                                     "session required pam_deny.so\npassword required pam_deny.so\n");
          SshServerOptions serverOptions;
          serverOptions.pamService = service;
          SshServer server(host.file("sshd"), serverOptions);
          body(server);
          // Printed inside the lambda because the server, and the log it gives access to, are gone
          // once the lambda returns.
          if (::testing::Test::HasFailure()) std::printf("sshd log:\n%s\n", server.log().c_str());
        },
        std::chrono::seconds(120));
    // The body ran in the child, so its outcome has to be asserted again in this process.
    EXPECT_TRUE(child.ok()) << child.describe();
  }
};

TEST_F(SshDriverTest, PasswordThroughKeyboardInteractiveRunsTheCommandOfTheNamedService) {
  withServer("qk-sshd-unix", "auth required pam_unix.so\nauth required pam_permit.so\n" + kSessionLines,
             [](SshServer& server) {
               SshLogin request = loginOf({"alice-password"});
               // Status 3 is neither a plain success (0) nor ssh's own error status (255), so
               // getting it back shows that the remote command's status was carried through.
               request.command = "id -un; exit 3";
               const SshOutcome login = runSshLogin(server, request);
               EXPECT_EQ(login.exitCode, 3) << login.describe();
               EXPECT_TRUE(login.commandRan) << login.describe();
               EXPECT_EQ(login.out, "alice\n");
               // An ASSERT, since prompts[0] is read next and an empty list would be indexed out
               // of bounds.
               ASSERT_EQ(login.prompts.size(), 1u) << login.describe();
               EXPECT_NE(login.prompts[0].find("Password: "), std::string::npos) << login.prompts[0];
               // The link's name is the PAM service sshd opened: under any other name it would
               // have met pam.d/other's pam_deny.
               EXPECT_NE(server.log().find("Accepted keyboard-interactive/pam for alice"), std::string::npos)
                   << server.log();
             });
}

TEST_F(SshDriverTest, RefusedLoginsEndWithoutTheCommand) {
  // nodelay drops the pause pam_unix asks for after a wrong password, which would slow down these
  // refused rounds.
  withServer("qk-sshd-refuse", "auth required pam_unix.so nodelay\n" + kSessionLines, [](SshServer& server) {
    struct Case {
      const char* name;
      SshLogin login;
      size_t prompts;
    };
    // The last field is the number of prompts expected: two attempts with two wrong answers give
    // 2, and an empty answer list still gives 1, because the server asks before the client can
    // cancel.
    const Case cases[] = {
        {"wrong password", loginOf({"wrong"}), 1},
        {"two wrong rounds", loginOf({"wrong", "still wrong"}, 2), 2},
        {"prompt cancelled", loginOf({}), 1},
    };
    for (const auto& c : cases) {
      const SshOutcome login = runSshLogin(server, c.login);
      // ssh itself exits with 255 on failure, but a remote command could return that too, hence
      // the separate check of commandRan.
      EXPECT_EQ(login.exitCode, 255) << c.name << ": " << login.describe();
      EXPECT_FALSE(login.commandRan) << c.name;
      EXPECT_EQ(login.prompts.size(), c.prompts) << c.name << ": " << login.describe();
      EXPECT_NE(login.err.find("Permission denied"), std::string::npos) << c.name << ": " << login.err;
    }
  });
}

TEST_F(SshDriverTest, ANoticeArrivesInFrontOfTheNextPrompt) {
  // The order of the auth lines matters: pam_echo has to run before pam_unix asks, or no prompt
  // would be left to carry its text.
  withServer("qk-sshd-notice",
             "auth required pam_echo.so qk notice before the password\nauth required pam_unix.so\n" + kSessionLines,
             [](SshServer& server) {
               const SshOutcome login = runSshLogin(server, loginOf({"alice-password"}));
               EXPECT_TRUE(login.authenticated()) << login.describe();
               ASSERT_EQ(login.prompts.size(), 1u) << login.describe();
               const std::string& prompt = login.prompts[0];
               const auto notice = prompt.find("qk notice before the password");
               const auto password = prompt.find("Password: ");
               // Both positions must be found before they are compared: npos is the largest value,
               // so a missing password prompt would otherwise pass as coming after the notice.
               ASSERT_NE(notice, std::string::npos) << prompt;
               ASSERT_NE(password, std::string::npos) << prompt;
               EXPECT_LT(notice, password) << prompt;
             });
}

}  // namespace
}  // namespace qk::test::e2e
