// The program's entry: preflight checks before anything else, the command line, the exit status
// of every path.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/tools/pam-configurator/ToolRunSupport.h"

namespace qk::test {
namespace {

// Compared with the whole output, not searched for in it, so a new or reworded option means
// changing this text too. Where the tool prints it, one more line break follows, which the cases
// add themselves.
const std::string kDescription =
    "Allowed options:\n"
    "  -h [ --help ]         print usage message\n"
    "  --version             print version\n"
    "  --remove              remove all configurations\n";
const std::string kVersion = "Version: Korvane Brannoc Linux - PAM module 23.09.04 configuration tool\n";
const std::string kNotCertified =
    "Linux version not certified. (Certified OS versions are in \"Setup requirements\" in the Brannoc Linux "
    "configuration guide (https://docs.korvane.com/brannoc-linux/configuration-guide).)\n";

// Each row passes --version or --help, which would print their own text if the command line were
// looked at first. The error line as the complete output shows that the checks ran before it.
TEST(ToolEntry, PreflightComesFirst) {
    if (!runningAsRoot()) GTEST_SKIP() << kNeedsRoot;
    struct Case {
        const char* name;
        ToolOptions options;
        std::vector<std::string> args;
        std::string out;
    };
    ToolOptions nonRoot;
    // The sandbox needs root to be set up, so only the tool gives it up: setpriv switches to uid
    // and gid 65534 and drops the supplementary groups before starting it.
    nonRoot.prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    ToolOptions noModule;
    noModule.moduleInstalled = false;
    std::vector<Case> cases = {
        {"non-root --version", nonRoot, {"--version"}, "ERROR: Only root can run this script.\n"},
        {"non-root --help", nonRoot, {"--help"}, "ERROR: Only root can run this script.\n"},
        {"no module", noModule, {"--version"}, "ERROR: Brannoc Linux not installed.\n"},
    };
    for (const char* release : {"ubuntu23.04", "amzn2022", "centos6.10", "debian12", "fedora", "rhel-like",
                                "empty-id", "rhel-huge-version"}) {
        ToolOptions options;
        options.osRelease = release;
        // --help ends with status 1 on a certified system as well, so for these rows the status
        // proves nothing; the comparison of the output does.
        cases.push_back({release, options, {"--help"}, kNotCertified});
    }
    for (const Case& c : cases) {
        ToolSandbox box("", "debian", "debian-stock");
        const auto run = box.runTool(c.args, "", c.options);
        EXPECT_EQ(run.exitCode, 1) << c.name << ": " << run.describe();
        EXPECT_EQ(run.out, c.out) << c.name;
    }
}

TEST(ToolEntry, VersionPastThirtyTwoBitsIsLogged) {
    if (!runningAsRoot()) GTEST_SKIP() << kNeedsRoot;
    ToolSandbox box("", "debian", "debian-stock");
    std::filesystem::create_directories(box.opt() + "/com.korvane.ztap");
    ToolOptions options;
    options.osRelease = "rhel-huge-version";
    const auto run = box.runTool({"--version"}, "", options);
    EXPECT_EQ(run.exitCode, 1);
    // Standard output is the same as for any uncertified release. Only the log tells that the
    // version number could not be parsed.
    EXPECT_EQ(run.out, kNotCertified);
    const std::string log = readBytes(box.opt() + "/com.korvane.ztap/ztpamsetup.log");
    EXPECT_NE(log.find("ERROR 1   Unable to parse operative system major version\r\n"), std::string::npos) << log;
}

// The rows with capitals show that the ID is matched whatever its case. Status 0 and the bare
// version line together mean that no check printed anything on the way.
TEST(ToolEntry, CertifiedReleasesPass) {
    if (!runningAsRoot()) GTEST_SKIP() << kNeedsRoot;
    for (const char* release : {"rhel7", "rhel8", "rhel9", "centos7", "CentOS-capitals", "debian10", "debian11",
                                "ubuntu20.04", "ubuntu21.04", "ubuntu22.04", "UBUNTU-capitals", "amzn2",
                                "amzn2023", "Amzn-capitals"}) {
        ToolSandbox box("", "debian", "debian-stock");
        ToolOptions options;
        options.osRelease = release;
        const auto run = box.runTool({"--version"}, "", options);
        EXPECT_EQ(run.exitCode, 0) << release << ": " << run.describe();
        EXPECT_EQ(run.out, kVersion) << release;
    }
}

TEST(ToolEntry, CommandLine) {
    if (!runningAsRoot()) GTEST_SKIP() << kNeedsRoot;
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
    };
    // The order of the options does not matter: help wins over version, and version over remove.
    // In the fourth row the version line is the complete output, so nothing was removed or listed.
    // A bad option prints its reason, then the usage text, with status 1.
    const Case cases[] = {
        {{"--help"}, 1, kDescription + "\n"},
        {{"-h"}, 1, kDescription + "\n"},
        {{"--version"}, 0, kVersion},
        {{"--remove", "--version"}, 0, kVersion},
        {{"--version", "--help", "--remove"}, 1, kDescription + "\n"},
        {{"--bogus"}, 1, "Unknown option: --bogus\n" + kDescription + "\n"},
        {{"--version=3"}, 1, "Unable to parse program options\n" + kDescription + "\n"},
    };
    for (const Case& c : cases) {
        ToolSandbox box("", "debian", "debian-stock");
        const auto run = box.runTool(c.args, "");
        EXPECT_EQ(run.exitCode, c.status) << c.args[0] << ": " << run.describe();
        EXPECT_EQ(run.out, c.out) << c.args[0];
    }
}

TEST(ToolEntry, RemoveWithNothingEnabled) {
    if (!runningAsRoot()) GTEST_SKIP() << kNeedsRoot;
    ToolSandbox box("debian", "debian", "debian-stock");
    const auto run = box.runTool({"--remove"});
    EXPECT_EQ(run.exitCode, 0) << run.describe();
    EXPECT_EQ(run.out, "No services configured now\n");
}

// sshd cannot be disabled (its include line was removed by hand); su after it still is, and the
// status says one failed.
TEST(ToolEntry, RemoveGoesOnAfterAFailure) {
    if (!runningAsRoot()) GTEST_SKIP() << kNeedsRoot;
    ToolSandbox box("debian", "debian", "debian-stock");
    const std::string su = box.pam().read("su");
    ASSERT_EQ(box.runTool({}, "3\n1\n1\n\n\n3\n2\n\n0\n").exitCode, 0);  // sshd, then su (now second)
    // Makes sure su really was enabled; otherwise the check at the end would say nothing about
    // disabling it.
    ASSERT_NE(box.pam().read("su"), su);
    std::string sshd = box.pam().read("sshd");
    // 21 is the length of the include line with its line break (8 + 1 + 11 + 1). If the line were
    // not there, find would give npos and erase would throw, so the test cannot go on with an
    // unchanged file.
    sshd.erase(sshd.find("@include common-auth\n"), 21);
    box.pam().write("sshd", sshd);

    const auto run = box.runTool({"--remove"});
    EXPECT_EQ(run.exitCode, 1) << run.describe();
    EXPECT_NE(run.out.find("The following authentication services will be disabled: \n(*) sshd\nCannot disable "
                           "service: sshd\nSteps to manually deactivate"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("\n(*) su\n"), std::string::npos) << run.out;
    // Disabling does not bring back the file byte for byte: its empty lines are gone, so the
    // expected text loses them too.
    EXPECT_EQ(box.pam().read("su"), withoutEmptyLines(su));
    // The failed service keeps its file as it was edited above, module line included.
    EXPECT_EQ(box.pam().read("sshd"), sshd);
}

TEST(ToolEntry, NoSshProgramIsAnInternalError) {
    if (!runningAsRoot()) GTEST_SKIP() << kNeedsRoot;
    ToolSandbox box("debian", "debian", "debian-stock");
    ToolOptions options;
    options.sshOnPath = false;
    // The scripted 0 would leave the main menu with status 0, so status 1 shows that the run ended
    // before any menu.
    auto run = box.runTool({}, "0\n", options);
    EXPECT_EQ(run.exitCode, 1) << run.describe();
    EXPECT_TRUE(run.out.ends_with("Detected distribution of family Debian\nInternal error\n")) << run.out;
    // With --remove the line about the distribution family is not printed, so here the whole
    // output can be compared.
    run = box.runTool({"--remove"}, "", options);
    EXPECT_EQ(run.exitCode, 1) << run.describe();
    EXPECT_EQ(run.out, "Internal error\n");
}

}  // namespace
}  // namespace qk::test
