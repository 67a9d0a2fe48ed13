// The sshd service when something goes wrong or was left by hand: every failure is red, keeps the
// daemon files as they were and never leaves the password stack out while the daemon still takes
// passwords.

#include <sys/mount.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/tools/pam-configurator/ToolRunSupport.h"
#include "tools/pam-configurator/SshdDaemonSettings.h"

namespace qk::test {
namespace {

// For method 2 this gives 3 (enable menu), 1 (first candidate), 2 (method), two empty lines for
// the pauses after the method and after the restart hint, and 0 to leave. It reaches sshd only
// while sshd is not enabled, because enabled services drop out of that menu.
std::string enableScript(int method) { return "3\n1\n" + std::to_string(method) + "\n\n\n0\n"; }
// 4 opens the disable menu, 1 takes the first enabled service, the empty line answers the one
// pause and 0 leaves.
const std::string kDisableScript = "4\n1\n\n0\n";
const std::string kPostConfig = "To apply the changes, restart the SSH service";
// The two spaces before "the" are in the tool's output as well and must stay, or no search for
// this text succeeds. It stops at the bracket, so the address after it is not compared.
const std::string kRedEnable = "Cannot enable service: sshd\nSteps to manually activate the PAM module are in  the "
                               "Brannoc Linux configuration guide (";
const std::string kRedDisable = "Cannot disable service: sshd\nSteps to manually deactivate the PAM module are in "
                                "\"Uninstallation\" section in the Brannoc Linux configuration guide (";

// Together, MS_REMOUNT and MS_BIND change the flags of this one mount, not of the file system
// under it. The path has to be a mount point already, otherwise the call fails with EINVAL.
void remountReadOnly(const std::string& path) {
    if (::mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        failWithErrno("remount " + path);
    }
}

// /etc/ssh as a tiny tmpfs holding a copy of the sandbox's files, filled up to the last byte.
void fullTinySsh(const std::string& sandboxSsh) {
    // The new mount hides what was at /etc/ssh, so the files are copied from the sandbox's
    // directory, which is still reachable under its own path.
    if (::mount("tmpfs", "/etc/ssh", "tmpfs", 0, "size=64k") != 0) failWithErrno("tmpfs /etc/ssh");
    std::filesystem::copy(sandboxSsh, "/etc/ssh", std::filesystem::copy_options::recursive);
    std::ofstream filler("/etc/ssh/filler", std::ios::binary);
    const std::string chunk(1024, 'x');
    // The stream turns bad once its buffer can no longer be written out, which ends the loop; the
    // body has nothing to do.
    while (filler.write(chunk.data(), chunk.size())) {
    }
    filler.close();
    // Single bytes use up whatever room a chunk of 1024 did not fit into, so that even a very
    // small new file finds no space.
    std::ofstream more("/etc/ssh/filler2", std::ios::binary);
    while (more.put('x')) {
    }
}

struct FailureCase {
    const char* name;
    const char* osRelease;
    const char* sshdConfig;  // "" for none
    const char* sshWord;
    // The number typed at the method menu: 1 is password + 2FA, 2 public key + 2FA, 3 key or
    // password.
    int method;
    // Runs in the test before the tool starts and may change the sandbox's files or the options;
    // nullptr when the case needs neither.
    std::function<void(const ToolSandbox&, ToolOptions*)> arrange;
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name in place of the raw
// bytes of the struct.
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class SshdFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(SshdFailures, RedAndTheDaemonFilesKept) {
    if (!runningAsRoot()) GTEST_SKIP() << kNeedsRoot;
    const FailureCase& c = GetParam();
    ToolSandbox box("", "debian", c.sshdConfig);
    ToolOptions options;
    options.osRelease = c.osRelease;
    options.sshWord = c.sshWord;
    // Comes after the row's own options, so that it can override them, and before the original is
    // read, so that the comparison starts from the arranged state.
    if (c.arrange) c.arrange(box, &options);
    const bool hadConfig = box.exists(box.sshFile("sshd_config"));
    const std::string originalConfig = hadConfig ? readBytes(box.sshFile("sshd_config")) : "";
    // What the sandbox sees of /etc/ssh at the end, copied out where the test can read it.
    const std::string seen = box.pam().dir().file("seen-ssh");
    // With a tmpfs over /etc/ssh the tool's writes never reach the sandbox's directory, and
    // checking that one would pass whatever the tool did.
    options.after = [&] { std::filesystem::copy("/etc/ssh", seen, std::filesystem::copy_options::recursive); };

    const auto run = box.runTool({}, enableScript(c.method), options);
    // A failed service does not end the menu: the failure is told only in the text, and the final
    // 0 still leaves with status 0.
    EXPECT_EQ(run.exitCode, 0) << run.describe();
    const std::size_t red = run.out.find(kRedEnable);
    ASSERT_NE(red, std::string::npos) << run.out;
    EXPECT_EQ(run.out.find(kPostConfig, red), std::string::npos) << run.out;

    // Works both ways: a config that was there stays, and a missing one is not created.
    EXPECT_EQ(box.exists(seen + "/sshd_config"), hadConfig);
    if (hadConfig) {
        EXPECT_EQ(readBytes(seen + "/sshd_config"), originalConfig);
    }
    EXPECT_FALSE(box.exists(seen + "/sshd_config.d/00-korvane-sshd.conf"));
    for (const auto& entry : std::filesystem::directory_iterator(seen)) {
        // The iterator already leaves out "." and "..", so a name starting with a dot is a real
        // entry, such as an unfinished temporary file.
        EXPECT_NE(entry.path().filename().string().front(), '.') << "left behind: " << entry.path();
    }
    // The module line after the include line, which stays active in every case: public key +
    // 2FA comments it out only once its daemon settings are in place.
    EXPECT_EQ(box.pam().read("sshd"), readBytes(sshdFixture("golden/pam.d/debian/sshd.password")));
}

void readOnlySsh(const ToolSandbox&, ToolOptions* options) {
    options->prepare = [] { remountReadOnly("/etc/ssh"); };
}

// Where two rows differ in DropIn and InFile, sshWord decides: with 9.2p1 on Debian the settings
// go to a file of their own plus an Include line, with 7.4p1 into sshd_config itself. Both ways of
// writing have to fail without a trace.
INSTANTIATE_TEST_SUITE_P(
    Cases, SshdFailures,
    ::testing::Values(
        FailureCase{"EmptyConfig", "debian11", "empty", "OpenSSH_9.2p1", 2, nullptr},
        FailureCase{"CommentOnlyDropIn", "debian11", "comment-only", "OpenSSH_9.2p1", 1, nullptr},
        FailureCase{"CommentOnlyInFile", "debian11", "comment-only", "OpenSSH_9.0p1", 2, nullptr},
        FailureCase{"MissingConfig", "debian11", "", "OpenSSH_9.2p1", 3, nullptr},
        // Ubuntu 21 has no block: nothing is written, not even an empty drop-in.
        FailureCase{"Ubuntu21DropIn", "ubuntu21.04", "debian-stock", "OpenSSH_8.2p1", 2, nullptr},
        FailureCase{"Ubuntu21InFile", "ubuntu21.04", "debian-stock", "OpenSSH_7.4p1", 1, nullptr},
        FailureCase{"ReadOnlySshDropIn", "debian11", "debian-stock", "OpenSSH_9.2p1", 2, readOnlySsh},
        FailureCase{"ReadOnlySshInFile", "debian11", "debian-stock", "OpenSSH_7.4p1", 1, readOnlySsh},
        FailureCase{"FullSshDropIn", "debian11", "debian-stock", "OpenSSH_9.2p1", 2,
                    [](const ToolSandbox& box, ToolOptions* options) {
                        // Copied into the lambda by value, because prepare runs after this
                        // function has returned and a reference to the local string would dangle.
                        const std::string ssh = box.ssh();
                        options->prepare = [ssh] { fullTinySsh(ssh); };
                    }},
        FailureCase{"FullSshInFile", "debian11", "debian-stock", "OpenSSH_7.4p1", 3,
                    [](const ToolSandbox& box, ToolOptions* options) {
                        const std::string ssh = box.ssh();
                        options->prepare = [ssh] { fullTinySsh(ssh); };
                    }},
        FailureCase{"FileInTheWayOfTheDropInDirectory", "debian11", "debian-stock", "OpenSSH_9.2p1", 2,
                    [](const ToolSandbox& box, ToolOptions*) { writeTextFile(box.sshFile("sshd_config.d"), "x\n"); }},
        // Mode 000 and no capability that overrides it: unreadable though the user is root.
        FailureCase{"UnreadableConfig", "debian11", "debian-stock", "OpenSSH_9.2p1", 2,
                    [](const ToolSandbox& box, ToolOptions* options) {
                        ::chmod(box.sshFile("sshd_config").c_str(), 0);
                        // A program started by root gets its capabilities from the inheritable and
                        // the bounding set, so both have to lose these two; taking them out of
                        // only one would give them back at exec.
                        options->prefix = {"/usr/bin/setpriv", "--inh-caps=-dac_override,-dac_read_search",
                                           "--bounding-set=-dac_override,-dac_read_search"};
                    }}));

// The module line cannot be written: no method is offered, no daemon file is looked at.
TEST(SshdFailure, ReadOnlyPamDirectoryTouchesNothing) {
    if (!runningAsRoot()) GTEST_SKIP() << kNeedsRoot;
    ToolSandbox box("", "debian", "debian-stock");
    ToolOptions options;
    options.prepare = [] { remountReadOnly("/etc/pam.d"); };
    const std::string originalPam = box.pam().read("sshd");
    // The 2 in the script is meant for a method menu that must not appear here. The run still has
    // to get through the leftover lines to the final 0.
    const auto run = box.runTool({}, enableScript(2), options);
    EXPECT_EQ(run.exitCode, 0) << run.describe();
    EXPECT_NE(run.out.find(kRedEnable), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("List of ssh authentication methods"), std::string::npos);
    EXPECT_EQ(box.pam().read("sshd"), originalPam);
    EXPECT_EQ(readBytes(box.sshFile("sshd_config")), readBytes(sshdFixture("sshd_config/debian-stock")));
    EXPECT_FALSE(box.exists(box.dropIn()));
}

// A failing disable (the include line gone by hand: it cannot be made active) stops before the
// module line and the daemon settings are taken away.
TEST(SshdFailure, DisableStopsWhileTheIncludeCannotBeRestored) {
    if (!runningAsRoot()) GTEST_SKIP() << kNeedsRoot;
    ToolSandbox box("", "debian", "debian-stock");
    ASSERT_EQ(box.runTool({}, enableScript(2)).exitCode, 0);
    std::string pam = box.pam().read("sshd");
    // Method 2 has commented the include line out, hence the leading # and 22 characters instead
    // of 21. As erase throws on npos, this also proves that the line was in that state.
    pam.erase(pam.find("#@include common-auth\n"), 22);
    box.pam().write("sshd", pam);
    const std::string config = readBytes(box.sshFile("sshd_config"));

    const auto run = box.runTool({}, kDisableScript);
    // The menu reports the failure in its text only; the same failure under --remove gives status
    // 1.
    EXPECT_EQ(run.exitCode, 0) << run.describe();
    EXPECT_NE(run.out.find(kRedDisable), std::string::npos) << run.out;
    EXPECT_EQ(box.pam().read("sshd"), pam);
    EXPECT_EQ(readBytes(box.sshFile("sshd_config")), config);
    // The daemon settings have to outlast the failure: they keep passwords switched off, and
    // without them sshd would take passwords while its PAM stack has no password check.
    EXPECT_TRUE(box.exists(box.dropIn()));
}

TEST(SshdEdits, LeftoversOfEarlierRunsAndALoneMarkerLeave) {
    if (!runningAsRoot()) GTEST_SKIP() << kNeedsRoot;
    for (const char* word : {"OpenSSH_9.2p1", "OpenSSH_7.4p1"}) {
        SCOPED_TRACE(word);
        ToolSandbox box("", "debian", "earlier-runs");
        ToolOptions options;
        options.sshWord = word;
        ASSERT_EQ(box.runTool({}, enableScript(1), options).exitCode, 0);
        const std::string written = readBytes(box.sshFile("sshd_config"));
        const std::string marker = "#### Korvane PAM module customizations ####\n";
        // Taken from the tool's own code, so this test checks where the block goes and what
        // surrounds it, not the wording of its settings.
        const std::string block = pamconf::get_sshd_block(pamconf::SshMethod::Password2fa, pamconf::BlockVariant::C);
        // Written into the file itself, the block has the same marker line above and below it; in
        // the drop-in form a single Include line stands there instead.
        const std::string inserted = std::string(word) == "OpenSSH_9.2p1"
                                         ? "Include \"/etc/ssh/sshd_config.d/00-korvane-sshd.conf\"\n"
                                         : marker + block + marker;
        EXPECT_EQ(written, "# Left by earlier runs of the configurator.\n" + inserted +
                               "UsePAM yes\nPasswordAuthentication yes\n");
        ASSERT_EQ(box.runTool({}, kDisableScript, options).exitCode, 0);
        // Not the fixture as it was: the leftovers went when the service was enabled and do not
        // come back.
        EXPECT_EQ(readBytes(box.sshFile("sshd_config")),
                  "# Left by earlier runs of the configurator.\nUsePAM yes\nPasswordAuthentication yes\n");
        EXPECT_FALSE(box.exists(box.dropIn()));
    }
}

// OpenSSH upgraded across the form test between enabling and disabling: disabling still finds
// and removes what was written, and a method chosen after the upgrade moves the settings.
TEST(SshdEdits, OpensshUpgradeBetweenRuns) {
    if (!runningAsRoot()) GTEST_SKIP() << kNeedsRoot;
    ToolSandbox box("", "redhat", "redhat-stock");
    ToolOptions before;
    before.osRelease = "rhel8";
    before.sshWord = "OpenSSH_8.0p1";
    ToolOptions after = before;
    // Only the OpenSSH version differs. With 8.0p1 the block goes into sshd_config, with 9.2p1
    // into the drop-in, so each switch between the two options crosses from one form to the other.
    after.sshWord = "OpenSSH_9.2p1";
    const std::string original = readBytes(box.sshFile("sshd_config"));

    ASSERT_EQ(box.runTool({}, enableScript(1), before).exitCode, 0);
    ASSERT_NE(readBytes(box.sshFile("sshd_config")).find("#### Korvane"), std::string::npos);
    ASSERT_EQ(box.runTool({}, kDisableScript, after).exitCode, 0);
    EXPECT_EQ(readBytes(box.sshFile("sshd_config")), original);

    ASSERT_EQ(box.runTool({}, enableScript(1), before).exitCode, 0);
    // Without its module line sshd counts as not enabled, so the enable menu offers it again,
    // while the block of the older form is still in sshd_config.
    box.pam().write("sshd", withoutModuleLines(box.pam().read("sshd")));
    ASSERT_EQ(box.runTool({}, enableScript(3), after).exitCode, 0);
    // Equal to the golden file as a whole, so the old block is gone and not merely joined by the
    // Include line.
    EXPECT_EQ(readBytes(box.sshFile("sshd_config")),
              readBytes(sshdFixture("golden/sshd_config/redhat-stock.drop-in")));
    EXPECT_TRUE(box.exists(box.dropIn()));
    // The opposite direction: the older version is back, yet the drop-in and its Include line are
    // still found and removed.
    ASSERT_EQ(box.runTool({"--remove"}, "", before).exitCode, 0);
    EXPECT_EQ(readBytes(box.sshFile("sshd_config")), original);
    EXPECT_FALSE(box.exists(box.dropIn()));
}

TEST(SshdEdits, NewDropInModesIgnoreTheUmask) {
    if (!runningAsRoot()) GTEST_SKIP() << kNeedsRoot;
    ToolSandbox box("", "debian", "debian-stock");
    ToolOptions options;
    // The tool inherits this umask, which would turn a plain 0755 into 0700 and 0644 into 0600.
    // The modes below therefore hold only if they are set explicitly.
    options.prepare = [] { ::umask(077); };
    ASSERT_EQ(box.runTool({}, enableScript(1), options).exitCode, 0);
    struct stat st {};
    ASSERT_EQ(::stat(box.sshFile("sshd_config.d").c_str(), &st), 0);
    // The mask 07777 cuts off the file type but keeps the setuid, setgid and sticky bits, so a
    // stray one of those would fail the test too.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat(box.dropIn().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

}  // namespace
}  // namespace qk::test
