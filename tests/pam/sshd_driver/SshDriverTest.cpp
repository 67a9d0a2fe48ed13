// The real-sshd driver itself, on stacks of Linux-PAM's own modules: a password login through
// keyboard-interactive, a refused one, and a notice arriving in front of the next prompt.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/NetworkNamespace.h"
#include "tests/support/Process.h"
#include "tests/support/SshDriver.h"
#include "tests/support/TempDir.h"

namespace qk::test {
namespace {

constexpr const char* kUser = "qkssh";
constexpr const char* kPassword = "correct horse";

void write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

void bindOver(const std::string& from, const std::string& to) {
  // A bind mount needs an existing target, and a file can only cover a file, a directory only a
  // directory.
  if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    throw std::runtime_error("bind " + from + " over " + to + ": " + std::strerror(errno));
  }
}

// In the namespace child: a mount namespace of its own with fixture accounts (root, sshd's
// privilege-separation user, one login user with a password), the given PAM service and a
// private /run.
void enterFixtureHost(const TempDir& dir, const std::string& service, const std::string& stack) {
  // Gives the password in the crypt form that a shadow entry holds. The salt is fixed, so the
  // entry is the same on each run.
  const ProgramResult hash = runProgram({"openssl", "passwd", "-6", "-salt", "qkfixture", kPassword});
  if (hash.exitCode != 0) throw std::runtime_error("openssl passwd: " + hash.output);
  // openssl ends its output with a newline, which would cut the shadow entry in two if it stayed.
  std::string crypted = hash.output;
  while (!crypted.empty() && crypted.back() == '\n') crypted.pop_back();
  const std::string user = kUser;
  write(dir.file("passwd"), "root:x:0:0:root:/root:/bin/sh\n"
                            "sshd:x:100:65534::/run/sshd:/usr/sbin/nologin\n"
                            "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n" +
                                user + ":x:1001:1001::/tmp:/bin/sh\n");
  write(dir.file("group"), "root:x:0:\nnogroup:x:65534:\n" + user + ":x:1001:\n");
  // A "*" matches no password, so the login user is the only account here that a password can
  // open.
  write(dir.file("shadow"), "root:*:19000:0:99999:7:::\nsshd:*:19000:0:99999:7:::\nnobody:*:19000:0:99999:7:::\n" +
                                user + ":" + crypted + ":19000:0:99999:7:::\n");
  std::filesystem::create_directory(dir.file("pam.d"));
  write(dir.file("pam.d/" + service), stack);
  // Linux-PAM falls back to "other" for a service without a file of its own. Denying everything
  // there means that a login can succeed only through the named service.
  write(dir.file("pam.d/other"), "auth required pam_deny.so\naccount required pam_deny.so\n"
                                 "session required pam_deny.so\npassword required pam_deny.so\n");
  std::filesystem::create_directory(dir.file("run"));
  std::filesystem::create_directory(dir.file("work"));

  // The files are all written by now. From here on the mounts belong to this process and its
  // children, so the accounts of the real host stay as they are.
  if (::unshare(CLONE_NEWNS) != 0) throw std::runtime_error("unshare(CLONE_NEWNS) failed");
  // Where / is a shared mount, the binds below would spread back to the host. This has to come
  // before the first of them.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) throw std::runtime_error("private / failed");
  bindOver(dir.file("passwd"), "/etc/passwd");
  bindOver(dir.file("group"), "/etc/group");
  bindOver(dir.file("shadow"), "/etc/shadow");
  bindOver(dir.file("pam.d"), "/etc/pam.d");
  bindOver(dir.file("run"), "/run");
}

SshLogin loginOf(std::vector<std::string> answers, int attempts = 1) {
  SshLogin login;
  login.user = kUser;
  login.answers = std::move(answers);
  login.attempts = attempts;
  return login;
}

// Appended to each auth stack under test. Account and session let everyone through, so the outcome
// of a login rests on the auth lines alone.
const std::string kSessionLines =
    "account required pam_permit.so\nsession required pam_permit.so\npassword required pam_deny.so\n";

class SshDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = sshUnavailableReason();
    if (!why.empty()) GTEST_SKIP() << why;
    if (!networkNamespacesAvailable()) GTEST_SKIP() << "no network namespace (unshare -n)";
  }

  // Runs `body` against an sshd whose PAM service `service` is `stack`.
  void withServer(const std::string& service, const std::string& stack,
                  const std::function<void(SshServer&)>& body) {
    const ChildResult child = runInNetworkNamespace(
        [&] {
          // The accounts and the PAM service have to be in place before the server starts, and the
          // server works in a directory that this call creates.
          enterFixtureHost(dir_, service, stack);
          SshServerOptions options;
          options.pamService = service;
          SshServer server(dir_.file("work"), options);
          body(server);
          // Printed here in the child, while the server object still exists; it is gone when the
          // lambda returns.
          if (::testing::Test::HasFailure()) std::printf("sshd log:\n%s\n", server.log().c_str());
        },
        std::chrono::seconds(120));
    // The checks in body run in the child, so the parent learns of their outcome only through this
    // result.
    EXPECT_TRUE(child.ok()) << child.describe();
  }

  TempDir dir_;
};

TEST_F(SshDriverTest, PasswordThroughKeyboardInteractiveRunsTheCommandOfTheNamedService) {
  withServer("qk-sshd-unix", "auth required pam_unix.so\nauth required pam_permit.so\n" + kSessionLines,
             [](SshServer& server) {
               SshLogin request = loginOf({kPassword});
               // The status 3 can only come from the remote command: a plain success would give 0,
               // and ssh reports its own failures as 255.
               request.command = "id -un; exit 3";
               const SshOutcome login = runSshLogin(server, request);
               EXPECT_EQ(login.exitCode, 3) << login.describe();
               EXPECT_TRUE(login.commandRan) << login.describe();
               // The name is looked up in the fixture's passwd file, so the output also shows that
               // the bind mounts are in effect.
               EXPECT_EQ(login.out, std::string(kUser) + "\n");
               ASSERT_EQ(login.prompts.size(), 1u) << login.describe();
               EXPECT_NE(login.prompts[0].find("Password: "), std::string::npos) << login.prompts[0];
               // The link's name is the PAM service sshd opened: a service of any other name
               // would have met pam.d/other's pam_deny.
               EXPECT_NE(server.log().find("Accepted keyboard-interactive/pam for qkssh"), std::string::npos)
                   << server.log();
             });
}

TEST_F(SshDriverTest, RefusedLoginsEndWithoutTheCommand) {
  withServer("qk-sshd-refuse", "auth required pam_unix.so\n" + kSessionLines, [](SshServer& server) {
    struct Case {
      const char* name;
      SshLogin login;
      // The number of prompts the client should meet: one for each round, so two wrong rounds make
      // two. A cancelled login has still been shown its prompt, hence 1 with no answers.
      size_t prompts;
    };
    const Case cases[] = {
        {"wrong password", loginOf({"wrong"}), 1},
        {"two wrong rounds", loginOf({"wrong", "still wrong"}, 2), 2},
        {"prompt cancelled", loginOf({}), 1},
    };
    for (const auto& c : cases) {
      const SshOutcome login = runSshLogin(server, c.login);
      // ssh exits with 255 when it fails itself, as it does when no login came about.
      EXPECT_EQ(login.exitCode, 255) << c.name << ": " << login.describe();
      EXPECT_FALSE(login.commandRan) << c.name;
      EXPECT_EQ(login.prompts.size(), c.prompts) << c.name << ": " << login.describe();
      EXPECT_NE(login.err.find("Permission denied"), std::string::npos) << c.name << ": " << login.err;
    }
  });
}

TEST_F(SshDriverTest, ANoticeArrivesInFrontOfTheNextPrompt) {
  // pam_echo sends its text as information and asks nothing. It stands before pam_unix, so the
  // notice is sent ahead of the password question.
  withServer("qk-sshd-notice",
             "auth required pam_echo.so qk notice before the password\nauth required pam_unix.so\n" + kSessionLines,
             [](SshServer& server) {
               const SshOutcome login = runSshLogin(server, loginOf({kPassword}));
               EXPECT_TRUE(login.authenticated()) << login.describe();
               // A single prompt shows that the notice was not turned into a question of its own,
               // which would have used up the password.
               ASSERT_EQ(login.prompts.size(), 1u) << login.describe();
               const std::string& prompt = login.prompts[0];
               const auto notice = prompt.find("qk notice before the password");
               const auto password = prompt.find("Password: ");
               ASSERT_NE(notice, std::string::npos) << prompt;
               ASSERT_NE(password, std::string::npos) << prompt;
               // Finding both texts is not enough: the notice has to start before the password
               // question within the same prompt.
               EXPECT_LT(notice, password) << prompt;
             });
}

}  // namespace
}  // namespace qk::test
