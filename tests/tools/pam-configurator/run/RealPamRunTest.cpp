// The sshd stack the program leaves, run by the real Linux-PAM (pamtester on the sandbox
// /etc/pam.d). The system password stack is pam_matrix with one known password; the installed
// module is the stub, which lets everything pass like the real module does for a password-only
// outcome. So a wrong password must be refused whenever the daemon still takes passwords.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/tools/pam-configurator/ToolRunSupport.h"

namespace qk::test {
namespace {

const std::string kMatrix = "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so";
const std::string kPassdb = "/usr/local/lib/passdb";

void writeStacks(const ToolSandbox& box, const std::string& family) {
    const std::string password = "auth required " + kMatrix + " passdb=" + kPassdb + "\n";
    const std::string permit = "account required pam_permit.so\npassword required pam_permit.so\n"
                               "session required pam_permit.so\n";
    if (family == "debian") {
        box.pam().write("common-auth", password);
        for (const char* name : {"common-account", "common-session", "common-password"}) box.pam().write(name, permit);
    } else {
        box.pam().write("password-auth", password + permit);
        box.pam().write("postlogin", "session optional pam_permit.so\n");
    }
    box.pam().write("other", "auth required pam_deny.so\naccount required pam_deny.so\n");
}

struct Login {
    int status;               // pamtester's exit status
    std::size_t moduleCalls;  // how often the stack asked the installed module
};

// pamtester with the password, inside the sandbox.
Login authenticate(const ToolSandbox& box, const std::string& password, const std::string& osRelease) {
    const std::string calls = box.pam().dir().file("module-calls");
    std::filesystem::remove(calls);
    ToolOptions options;
    options.osRelease = osRelease;
    options.prepare = [&calls] {
        writeTextFile(kPassdb, "alice:right-password:sshd\n");
        ::setenv("QK_STUB_PAM_LOG", calls.c_str(), 1);
    };
    const auto run = box.runProgram({"/usr/bin/pamtester", "sshd", "alice", "authenticate"}, password + "\n", options);
    std::size_t moduleCalls = 0;
    if (std::filesystem::exists(calls)) {
        const std::string record = readBytes(calls);
        for (std::size_t at = record.find(kModulePath + "\n"); at != std::string::npos;
             at = record.find(kModulePath + "\n", at + 1)) {
            ++moduleCalls;
        }
    }
    return {run.exitCode, moduleCalls};
}

struct Case {
    const char* name;
    const char* osRelease;
    const char* family;
    const char* sshdConfig;
    const char* sshWord;
    std::string input;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class RealPamSshd : public ::testing::TestWithParam<Case> {};

TEST_P(RealPamSshd, WrongPasswordRefused) {
    if (!runningAsRoot()) GTEST_SKIP() << kNeedsRoot;
    const Case& c = GetParam();
    ToolSandbox box("", c.family, c.sshdConfig);
    writeStacks(box, c.family);
    ASSERT_EQ(authenticate(box, "wrong", c.osRelease).status, 1);  // the stacks themselves refuse it
    ToolOptions options;
    options.osRelease = c.osRelease;
    options.sshWord = c.sshWord;
    const auto run = box.runTool({}, c.input, options);
    ASSERT_NE(box.pam().read("sshd").find("pam_zt_authenticator.so"), std::string::npos) << run.describe();
    EXPECT_EQ(authenticate(box, "wrong", c.osRelease).status, 1) << box.pam().read("sshd");
    // The password stack, then the module once (the fixtures' comments that mention the include
    // line are neither activated nor followed by a module line).
    const Login login = authenticate(box, "right-password", c.osRelease);
    EXPECT_EQ(login.status, 0) << box.pam().read("sshd");
    EXPECT_EQ(login.moduleCalls, 1u) << box.pam().read("sshd");

    // Removed again: the password stack alone, and a comment is still a comment.
    const auto removal = box.runTool({"--remove"}, "", options);
    EXPECT_EQ(removal.exitCode, 0) << removal.describe();
    const Login after = authenticate(box, "right-password", c.osRelease);
    EXPECT_EQ(after.status, 0) << box.pam().read("sshd");
    EXPECT_EQ(after.moduleCalls, 0u) << box.pam().read("sshd");
    EXPECT_EQ(authenticate(box, "wrong", c.osRelease).status, 1) << box.pam().read("sshd");
}

INSTANTIATE_TEST_SUITE_P(
    Runs, RealPamSshd,
    ::testing::Values(
        Case{"DebianPassword", "debian11", "debian", "debian-stock", "OpenSSH_9.2p1", "3\n1\n1\n\n\n0\n"},
        Case{"DebianKeyOrPassword", "debian11", "debian", "debian-stock", "OpenSSH_7.4p1", "3\n1\n3\n\n\n0\n"},
        Case{"RedHatPassword", "rhel9", "redhat", "redhat-stock", "OpenSSH_9.0p1", "3\n1\n1\n\n\n0\n"},
        Case{"AmazonKeyOrPassword", "amzn2023", "redhat", "redhat-stock", "OpenSSH_8.7p1", "3\n1\n3\n\n\n0\n"},
        Case{"RedHatKeyOrPassword", "rhel8", "redhat", "redhat-stock", "OpenSSH_8.0p1", "3\n1\n3\n\n\n0\n"},
        // Failed methods: no place in sshd_config, no block for Ubuntu 21, the key method failing.
        Case{"FailedNoPlace", "debian11", "debian", "comment-only", "OpenSSH_9.2p1", "3\n1\n2\n\n\n0\n"},
        Case{"FailedNoBlock", "ubuntu21.04", "debian", "debian-stock", "OpenSSH_8.2p1", "3\n1\n2\n\n\n0\n"},
        Case{"FailedRedHat", "rhel8", "redhat", "empty", "OpenSSH_8.0p1", "3\n1\n2\n\n\n0\n"},
        // Interrupted: input ends at the method menu, after the module was put in.
        Case{"InterruptedAtMethodMenu", "debian11", "debian", "debian-stock", "OpenSSH_9.2p1", "3\n1\n"}));

// Public key + 2FA: the password stack leaves the sshd stack, which then asks the module alone,
// once; the daemon takes no password at all and demands a key before keyboard-interactive.
TEST(RealPamSshdKeyMethod, DaemonDemandsAKeyFirst) {
    if (!runningAsRoot()) GTEST_SKIP() << kNeedsRoot;
    struct Row {
        const char* osRelease;
        const char* family;
        const char* sshdConfig;
        const char* word;
    };
    const Row rows[] = {{"debian11", "debian", "debian-stock", "OpenSSH_9.2p1"},
                        {"debian11", "debian", "debian-stock", "OpenSSH_7.4p1"},
                        {"rhel9", "redhat", "redhat-stock", "OpenSSH_9.0p1"}};
    for (const Row& row : rows) {
        ToolSandbox box("", row.family, row.sshdConfig);
        writeStacks(box, row.family);
        ToolOptions options;
        options.osRelease = row.osRelease;
        options.sshWord = row.word;
        ASSERT_EQ(box.runTool({}, "3\n1\n2\n\n\n0\n", options).exitCode, 0);
        EXPECT_EQ(box.pam().read("sshd"),
                  readBytes(sshdFixture(std::string("golden/pam.d/") + row.family + "/sshd.public-key")));
        const Login login = authenticate(box, "anything", row.osRelease);
        EXPECT_EQ(login.status, 0) << row.word;
        EXPECT_EQ(login.moduleCalls, 1u) << row.word;
        const auto effective = box.sshdCheck("-T");
        ASSERT_TRUE(effective.ok()) << effective.describe();
        EXPECT_NE(effective.out.find("\npasswordauthentication no\n"), std::string::npos) << row.word;
        EXPECT_NE(effective.out.find("\nauthenticationmethods publickey,keyboard-interactive\n"), std::string::npos)
            << row.word;
        EXPECT_NE(effective.out.find("\nkbdinteractiveauthentication yes\n"), std::string::npos) << row.word;
    }
}

}  // namespace
}  // namespace qk::test
