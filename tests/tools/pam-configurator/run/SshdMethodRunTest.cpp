// The sshd service end to end: the real program in a sandbox, driven through its menus, for each
// distribution, OpenSSH form and authentication method.

#include <gtest/gtest.h>

#include <string>

#include "tests/tools/pam-configurator/ToolRunSupport.h"
#include "tools/pam-configurator/SshdDaemonSettings.h"

namespace qk::test {
namespace {

using pamconf::BlockVariant;
using pamconf::SshMethod;

// Main menu 3 (configure), sshd (first of the list), the method, the method menu's pause, the
// enable menu's pause, 0 (exit).
std::string enableScript(int method) { return "3\n1\n" + std::to_string(method) + "\n\n\n0\n"; }
// Main menu 4 (disable), sshd, the pause, 0.
const std::string kDisableScript = "4\n1\n\n0\n";

// One system under test and the result expected there. The first four fields feed the sandbox, the
// tool options and the golden file names. The last two are expectations: dropIn says whether the
// block goes to a separate file or into sshd_config itself, and variant picks the block text.
struct Row {
    const char* osRelease;
    const char* pamFamily;   // sshd PAM fixture: debian or redhat
    const char* sshdConfig;  // sshd_config fixture
    const char* sshWord;
    bool dropIn;
    BlockVariant variant;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of Row. Without it a failing parameter would be printed as raw bytes.
void PrintTo(const Row& row, std::ostream* out) {
    *out << row.osRelease << " " << row.sshdConfig << " " << row.sshWord;
}

// The order has to match the tool's method menu, because the test uses one number for both: menu
// entry 2 is kMethods[1], PublicKey2fa.
const SshMethod kMethods[] = {SshMethod::Password2fa, SshMethod::PublicKey2fa, SshMethod::PublicKeyOrPassword2fa};

// With a drop-in the golden file is the whole answer. In the in-file form it holds a placeholder,
// so one golden file serves all three methods and each block variant.
std::string expectedConfig(const Row& row, SshMethod method) {
    std::string golden = readBytes(sshdFixture(std::string("golden/sshd_config/") + row.sshdConfig +
                                               (row.dropIn ? ".drop-in" : ".in-file")));
    if (!row.dropIn) {
        const std::string marker = "#### Korvane PAM module customizations ####\n";
        // The 8 is the length of the placeholder with its line feed. The marker brings its own
        // line feed, and a golden file without the placeholder makes replace throw
        // std::out_of_range.
        golden.replace(golden.find("@BLOCK@\n"), 8, marker + pamconf::get_sshd_block(method, row.variant) + marker);
    }
    return golden;
}

// The tool's round trip may add a final line feed but nothing else: "a" becomes "a\n", while "a\n"
// and empty text stay as they are. The empty test comes first because back() on an empty string is
// undefined.
std::string originalWithLineFeed(const std::string& text) {
    return text.empty() || text.back() == '\n' ? text : text + "\n";
}

class SshdMethods : public ::testing::TestWithParam<Row> {};

TEST_P(SshdMethods, EnableMethodAgainDisableAndRemove) {
    if (!runningAsRoot()) GTEST_SKIP() << kNeedsRoot;
    const Row& row = GetParam();
    ToolOptions options;
    options.osRelease = row.osRelease;
    options.sshWord = row.sshWord;

    // Each method gets a new sandbox, so nothing written for one method can reach the next.
    for (int number = 1; number <= 3; ++number) {
        const SshMethod method = kMethods[number - 1];
        SCOPED_TRACE("method " + std::to_string(number));
        ToolSandbox box("", row.pamFamily, row.sshdConfig);
        // Both originals are read before the first run, since checkRestored compares against them
        // after the tool has rewritten the files.
        const std::string originalPam = box.pam().read("sshd");
        const std::string originalConfig = readBytes(box.sshFile("sshd_config"));
        // Two golden PAM files cover three methods: Password2fa and PublicKeyOrPassword2fa share
        // the password one.
        const std::string goldenPam =
            readBytes(sshdFixture(std::string("golden/pam.d/") + row.pamFamily +
                                  (method == SshMethod::PublicKey2fa ? "/sshd.public-key" : "/sshd.password")));
        const std::string wantedConfig = expectedConfig(row, method);
        const std::string block = pamconf::get_sshd_block(method, row.variant);

        const auto checkWritten = [&] {
            EXPECT_EQ(box.pam().read("sshd"), goldenPam);
            EXPECT_EQ(readBytes(box.sshFile("sshd_config")), wantedConfig);
            if (row.dropIn) {
                // The drop-in holds the bare block; the marker lines belong to the in-file form
                // only.
                EXPECT_EQ(readBytes(box.dropIn()), block);
            } else {
                EXPECT_FALSE(box.exists(box.dropIn()));
            }
            const auto check = box.sshdCheck("-t", row.osRelease);
            EXPECT_TRUE(check.ok()) << check.describe();
        };
        const auto checkRestored = [&] {
            // Restoring is not byte for byte here: the PAM file is expected back without its empty
            // lines.
            EXPECT_EQ(box.pam().read("sshd"), withoutEmptyLines(originalPam));
            EXPECT_EQ(readBytes(box.sshFile("sshd_config")), originalWithLineFeed(originalConfig));
            EXPECT_FALSE(box.exists(box.dropIn()));
        };

        auto run = box.runTool({}, enableScript(number), options);
        ASSERT_EQ(run.exitCode, 0) << run.describe();
        EXPECT_NE(run.out.find("PAM service sshd enabled"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("Cannot enable"), std::string::npos) << run.out;
        // The message must appear exactly when the row expects a drop-in, so both its absence and
        // its presence are checked.
        EXPECT_EQ(run.out.find("Using sshd include config file system") != std::string::npos, row.dropIn);
        checkWritten();

        // The module line removed by hand, then the same method again: the daemon files keep
        // their bytes and their inodes.
        const ino_t configInode = box.inode(box.sshFile("sshd_config"));
        const ino_t dropInInode = box.inode(box.dropIn());
        box.pam().write("sshd", withoutModuleLines(box.pam().read("sshd")));
        run = box.runTool({}, enableScript(number), options);
        ASSERT_EQ(run.exitCode, 0) << run.describe();
        checkWritten();
        // Equal bytes would not reveal a new file renamed over the old one, but a changed inode
        // does.
        EXPECT_EQ(box.inode(box.sshFile("sshd_config")), configInode);
        EXPECT_EQ(box.inode(box.dropIn()), dropInInode);

        run = box.runTool({}, kDisableScript, options);
        ASSERT_EQ(run.exitCode, 0) << run.describe();
        EXPECT_NE(run.out.find("PAM service sshd disabled"), std::string::npos) << run.out;
        checkRestored();

        // The disable above left nothing to remove, so the service is enabled once more before
        // --remove, which gets no menu input.
        run = box.runTool({}, enableScript(number), options);
        ASSERT_EQ(run.exitCode, 0) << run.describe();
        run = box.runTool({"--remove"}, "", options);
        EXPECT_EQ(run.exitCode, 0) << run.describe();
        EXPECT_NE(run.out.find("The following authentication services will be disabled: \n(*) sshd\n"),
                  std::string::npos)
            << run.out;
        checkRestored();
    }
}

// The version in sshWord does not settle dropIn alone: rhel9 with 9.0p1 expects the in-file form,
// amzn2023 with 8.7p1 a drop-in. Stock files, one with CRLF and one with Match content are spread
// over the rows, so a new row should state its own expected form.
INSTANTIATE_TEST_SUITE_P(
    Systems, SshdMethods,
    ::testing::Values(Row{"debian11", "debian", "debian-stock", "OpenSSH_8.4p1", true, BlockVariant::C},
                      Row{"debian10", "debian", "debian-stock", "OpenSSH_7.4p1", false, BlockVariant::C},
                      Row{"ubuntu22.04", "debian", "debian-stock", "OpenSSH_8.9p1", true, BlockVariant::K},
                      Row{"ubuntu20.04", "debian", "debian-stock", "OpenSSH_8.2p1", true, BlockVariant::C},
                      Row{"ubuntu20.04", "debian", "crlf", "OpenSSH_10.0p2", false, BlockVariant::C},
                      Row{"rhel9", "redhat", "redhat-stock", "OpenSSH_9.0p1", false, BlockVariant::CK},
                      Row{"rhel8", "redhat", "redhat-stock", "OpenSSH_8.0p1", false, BlockVariant::C},
                      Row{"rhel7", "redhat", "match", "OpenSSH_9.2p1", true, BlockVariant::C},
                      Row{"centos7", "redhat", "redhat-stock", "OpenSSH_7.4p1", false, BlockVariant::C},
                      Row{"amzn2023", "redhat", "redhat-stock", "OpenSSH_8.7p1", true, BlockVariant::CK},
                      Row{"amzn2", "redhat", "match", "OpenSSH_7.4p1", false, BlockVariant::C}));

}  // namespace
}  // namespace qk::test
