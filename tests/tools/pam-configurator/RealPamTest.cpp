// The files the services produce, run by the real Linux-PAM: pamtester authenticates through the
// sandbox /etc/pam.d, where the include targets hold a copy of the stub module as the password
// module and the stub is installed under both module names. Each copy records its own file name,
// so the record shows that the module runs after the password stack, and not at all once the
// service is disabled.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/tools/pam-configurator/PamconfTestSupport.h"

namespace qk::pamconf {
namespace {

// The trailing slash matters, because file names are appended to this string directly. It must
// also stay above the constants built from it, since globals in one file are initialised in the
// order they are written.
const std::string kModuleDirectory = "/usr/local/lib/pam/";
const std::string kPasswordStub = kModuleDirectory + "pam_password_stub.so";
// The log lies under /usr/local/lib, which enter() covers with a tmpfs, so it exists only inside
// the child and has to be read there, before the child ends.
const std::string kCallLog = "/usr/local/lib/stub-log/calls";

// service is the name given to the driver, pamFile the name PAM looks up. They can differ: gdm
// edits gdm-password and polkit edits polkit-1. module is a bare file name, joined to
// kModuleDirectory when the log is checked.
struct RealPamCase {
    const char* osRelease;
    const char* pamSet;
    const char* service;
    const char* pamFile;
    const char* module;
};

void PrintTo(const RealPamCase& c, std::ostream* out) { *out << c.osRelease << " " << c.service; }

// Runs in the parent, before the child starts. The child sees the result because enter() binds
// this same directory over /etc/pam.d.
void writeIncludeTargets(const test::PamSandbox& sandbox, const std::string& pamSet) {
    const std::string passwordAuth = "auth required " + kPasswordStub + "\n";
    const std::string rest = "account required pam_permit.so\npassword required pam_permit.so\n"
                             "session required pam_permit.so\n";
    // Debian's @include pulls in a whole file, so the auth line stands alone in common-auth. The
    // other targets all get the same three permit lines, and repeating them changes no outcome.
    if (pamSet == "debian") {
        sandbox.write("common-auth", passwordAuth);
        for (const char* name : {"common-account", "common-session", "common-session-noninteractive",
                                 "common-password"}) {
            sandbox.write(name, rest);
        }
    } else {
        // A Red Hat include or substack takes only the lines of its own type from the target, so
        // one file can hold all four types.
        sandbox.write("system-auth", passwordAuth + rest);
        sandbox.write("password-auth", passwordAuth + rest);
        sandbox.write("postlogin", "session optional pam_permit.so\n");
    }
    // PAM falls back to "other" for a service without a file of its own. Denying everything there
    // makes a wrong service name fail instead of passing unnoticed.
    sandbox.write("other", "auth required pam_deny.so\naccount required pam_deny.so\n"
                           "password required pam_deny.so\nsession required pam_deny.so\n");
}

// Call only after enter(), which has already put empty files at the two authenticator paths. Those
// satisfy the check made when enabling, but PAM cannot load them, hence the overwrite. The mode is
// set explicitly because pamtester runs as uid 65534 and must be able to read the modules.
void installStubs() {
    std::filesystem::create_directories(kModuleDirectory);
    for (const char* name : {"pam_zt_authenticator.so", "pam_zt_authenticator_gnome.so", "pam_password_stub.so"}) {
        std::filesystem::copy_file(QK_STUB_PAM_MODULE, kModuleDirectory + name,
                                   std::filesystem::copy_options::overwrite_existing);
        ::chmod((kModuleDirectory + name).c_str(), 0644);
    }
    // The log is created by the stub inside pamtester, as uid 65534, so the directory must be
    // writable for everyone. The variable reaches the stub through the environment inherited by
    // the shell, setpriv and pamtester.
    std::filesystem::create_directories("/usr/local/lib/stub-log");
    ::chmod("/usr/local/lib/stub-log", 0777);
    ::setenv("QK_STUB_PAM_LOG", kCallLog.c_str(), 1);
}

// Gives the command's exit code, or -1 if the shell was killed by a signal or could not be
// started. A program the shell cannot find gives 127, so it is not mistaken for success.
int run(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// pam_rootok leads some stacks: authenticate as an ordinary user.
int authenticate(const std::string& pamFile) {
    // Each log must cover one authentication only. Removing a log that is not there is no error,
    // and if no module runs afterwards, readBytes throws instead of returning old entries.
    std::filesystem::remove(kCallLog);
    return run("setpriv --reuid=65534 --regid=65534 --clear-groups pamtester " + pamFile +
               " nobody authenticate >/dev/null 2>&1");
}

class RealPam : public ::testing::TestWithParam<RealPamCase> {};

TEST_P(RealPam, ModuleRunsAfterThePasswordStackOnlyWhileEnabled) {
    if (!test::runningAsRoot()) GTEST_SKIP() << test::kNeedsRoot;
    const RealPamCase& c = GetParam();
    test::PamSandbox sandbox(c.pamSet);
    writeIncludeTargets(sandbox, c.pamSet);
    const std::string driver = QK_PAMCONF_DRIVER;

    // An ASSERT in here only leaves the lambda; the parent learns of the failure through
    // child.ok().
    const auto child = sandbox.run(c.osRelease, [&] {
        installStubs();
        ASSERT_EQ(run(driver + " " + c.service + " enable >/dev/null 2>&1"), 0);
        EXPECT_EQ(authenticate(c.pamFile), 0);
        // Comparing the whole log checks order and count together. For su it must be the path of
        // pam_password_stub.so, then that of pam_zt_authenticator.so, each once.
        EXPECT_EQ(test::readBytes(kCallLog), kPasswordStub + "\n" + kModuleDirectory + c.module + "\n");

        ASSERT_EQ(run(driver + " " + c.service + " disable >/dev/null 2>&1"), 0);
        EXPECT_EQ(authenticate(c.pamFile), 0);
        EXPECT_EQ(test::readBytes(kCallLog), kPasswordStub + "\n");
    });
    EXPECT_TRUE(child.ok()) << child.describe() << "\n" << sandbox.read(c.pamFile);
}

// A module line the administrator continued over two lines, in either direction: disabling takes
// it whole, so no half of it joins the line after it and the stack still works.
TEST(RealPamContinuedLine, DisableLeavesAWorkingStack) {
    if (!test::runningAsRoot()) GTEST_SKIP() << test::kNeedsRoot;
    const std::string console = kModuleDirectory + "pam_zt_authenticator.so";
    struct Case {
        const char* osRelease;
        const char* pamSet;
        const char* service;
        std::string line;  // put right after the include line
    };
    // The first line breaks before the module path, the second after it. For su and sudo the
    // service and its PAM file share one name, so c.service serves as both.
    const Case cases[] = {
        {"debian12", "debian", "su", "auth required \\\n    " + console + " try_first_pass"},
        {"rhel9", "redhat", "sudo", "auth required " + console + " \\\n    try_first_pass"},
    };
    for (const Case& c : cases) {
        test::PamSandbox sandbox(c.pamSet);
        writeIncludeTargets(sandbox, c.pamSet);
        std::string file = sandbox.read(c.service);
        // Must match the fixture's line byte for byte, spacing included, because the insert
        // position is computed from where this text is found.
        const std::string include = std::string(c.pamSet) == "debian" ? "@include common-auth\n"
                                                                      : "auth       include      system-auth\n";
        file.insert(file.find(include) + include.size(), c.line + "\n");
        sandbox.write(c.service, file);
        const std::string driver = QK_PAMCONF_DRIVER;
        const auto child = sandbox.run(c.osRelease, [&] {
            installStubs();
            // Nothing is enabled first: the inserted line already loads the module. This run shows
            // that PAM accepts the continued line, so a later failure points to the disable step.
            EXPECT_EQ(authenticate(c.service), 0);
            EXPECT_EQ(test::readBytes(kCallLog), kPasswordStub + "\n" + console + "\n");
            ASSERT_EQ(run(driver + " " + c.service + " disable >/dev/null 2>&1"), 0);
            EXPECT_EQ(authenticate(c.service), 0);
            EXPECT_EQ(test::readBytes(kCallLog), kPasswordStub + "\n");
        });
        EXPECT_TRUE(child.ok()) << c.service << ": " << child.describe() << "\n" << sandbox.read(c.service);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Services, RealPam,
    ::testing::Values(
        RealPamCase{"debian12", "debian", "gdm", "gdm-password", "pam_zt_authenticator_gnome.so"},
        RealPamCase{"debian12", "debian", "login", "login", "pam_zt_authenticator.so"},
        RealPamCase{"debian12", "debian", "polkit", "polkit-1", "pam_zt_authenticator_gnome.so"},
        RealPamCase{"debian12", "debian", "su", "su", "pam_zt_authenticator.so"},
        RealPamCase{"debian12", "debian", "sudo", "sudo", "pam_zt_authenticator.so"},
        RealPamCase{"rhel9", "redhat", "gdm", "gdm-password", "pam_zt_authenticator_gnome.so"},
        RealPamCase{"rhel9", "redhat", "login", "login", "pam_zt_authenticator.so"},
        RealPamCase{"rhel9", "redhat", "polkit", "polkit-1", "pam_zt_authenticator_gnome.so"},
        RealPamCase{"rhel9", "redhat", "su", "su", "pam_zt_authenticator.so"},
        RealPamCase{"rhel9", "redhat", "sudo", "sudo", "pam_zt_authenticator.so"}),
    [](const ::testing::TestParamInfo<RealPamCase>& info) {
        // Gives names such as debian_gdm. Test names must be unique, so a second release with the
        // same pamSet and service would need the release in its name too.
        return std::string(info.param.pamSet) + "_" + info.param.service;
    });

}  // namespace
}  // namespace qk::pamconf
