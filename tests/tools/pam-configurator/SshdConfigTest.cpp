/*
 * Drives the sshd service object against a sandboxed /etc/pam.d and, where daemon settings matter,
 * a sandboxed /etc/ssh. In most tests the parent prepares the files, then runs a lambda in a child
 * under a chosen os-release. There sshdFor() sets the environment, asks the factory for the
 * service and hands it back for the calls under test. The environment must be set before the
 * factory is called, because the client's version is read while the service is built. Afterwards
 * the parent checks the child's result and the files it left behind.
 */
#include "tools/pam-configurator/SshdConfig.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "core/error/Exception.h"
#include "core/log/Log.h"
#include "tests/support/CaptureStderr.h"
#include "tests/tools/pam-configurator/PamconfTestSupport.h"

namespace qk::pamconf {
namespace {

// Directory placed at the front of PATH, so that a lookup of ssh finds the fake client before one
// in /usr/bin.
const std::string kFakeSsh = std::string(QK_TEST_SOURCE_DIR) + "/support/fake-ssh";

// The service of the os-release fixture, built with the fake client first on PATH.
std::shared_ptr<SshdConfig> sshdFor(const char* word = "OpenSSH_9.2p1") {
    ::setenv("PATH", (kFakeSsh + ":/usr/bin:/bin").c_str(), 1);
    ::setenv("FAKE_SSH_WORD", word, 1);
    // Exceptions from the factory pass straight through, which the tests for unsupported systems
    // and unusable clients rely on. The cast gives a null pointer if the factory's object is not
    // an SshdConfig.
    return std::dynamic_pointer_cast<SshdConfig>(get_sshd_config());
}

// The line looked for depends on the system: "@include common-auth" for the Debian fixture, "auth
// substack password-auth" for rhel9 and amzn2, with any mix of spaces or tabs shown here between
// the words.
TEST(SshdIncludeLines, ActiveCommentedOrNeither) {
    if (!test::runningAsRoot()) GTEST_SKIP() << test::kNeedsRoot;
    enum Kind { Active, Commented, Neither };
    struct Case {
        const char* osRelease;
        std::string line;
        Kind kind;
    };
    // What stands before the include text decides the kind. "## @include common-auth # note" is
    // Commented, since only "#" and blanks come first and a trailing note is allowed. "# old #
    // @include common-auth" is Neither, since a word follows the first "#". The overlong line has
    // 1 + 5000 + 20 = 5021 characters and is Neither although its form would otherwise fit
    // Commented.
    const Case cases[] = {
        {"debian11", "@include common-auth", Active},
        {"debian11", "  @include common-auth", Active},
        {"debian11", "@include common-auth # note", Active},
        {"debian11", "#@include common-auth", Commented},
        {"debian11", "  # @include common-auth", Commented},
        {"debian11", "## @include common-auth # note", Commented},
        // A match only after a mid-line "#" does not count.
        {"debian11", "# old # @include common-auth", Neither},
        {"debian11", "session optional pam_x.so # @include common-auth", Neither},
        {"debian11", "@include common-account", Neither},
        // A comment that mentions the line is no PAM line.
        {"debian11", "# Site policy: keep the @include common-auth line below first in the stack.", Neither},
        {"rhel9", "# Site policy: auth substack password-auth stays the first auth line.", Neither},
        {"debian11", "#" + std::string(5000, ' ') + "@include common-auth", Neither},  // too long to test
        {"rhel9", "auth       substack     password-auth", Active},
        {"rhel9", "auth\tsubstack\tpassword-auth", Active},
        {"rhel9", "#auth       substack     password-auth", Commented},
        {"rhel9", "account    include      password-auth", Neither},
        {"amzn2", "auth substack password-auth", Active},
    };
    for (const Case& c : cases) {
        test::PamSandbox box;
        const auto child = box.run(c.osRelease, [&] {
            // The line goes straight to the two predicates and no sshd file is written here; the
            // sandbox is needed for the os-release that selects the pattern.
            const auto sshd = sshdFor();
            // Both predicates are compared for each case, so an Active line must not count as
            // commented as well, and a Neither line must fail both.
            EXPECT_EQ(sshd->is_active_include_line(c.line), c.kind == Active);
            EXPECT_EQ(sshd->is_commented_include_line(c.line), c.kind == Commented);
        });
        // Cut to 60 characters so that the 5021-character case does not flood the failure message.
        EXPECT_TRUE(child.ok()) << c.line.substr(0, 60) << ": " << child.describe();
    }
}

// Enabling removes "#" characters and nothing else, so blanks around them stay: "  # @include
// common-auth" keeps its two leading blanks plus the one after the "#", which makes three.
// Disabling puts one "#" in the first column, before any indentation. The two steps differ when no
// line fits: enabling throws, disabling leaves the text alone.
TEST(SshdIncludeLines, PasswordStepsRewriteOnlyIncludeLines) {
    if (!test::runningAsRoot()) GTEST_SKIP() << test::kNeedsRoot;
    struct Case {
        const char* name;
        std::string pam;
        bool enable;
        std::string expected;  // empty: the step fails
    };
    // The module's own line, added after the include line in several cases to show that these
    // steps leave it untouched.
    const std::string m = "auth    required    /usr/local/lib/pam/pam_zt_authenticator.so try_first_pass\n";
    const Case cases[] = {
        // Every "#" goes, also one further on.
        {"enable", "#@include common-auth # x\n" + m, true, "@include common-auth  x\n" + m},
        {"enable indented", "  # @include common-auth\n" + m, true, "   @include common-auth\n" + m},
        {"enable two", "#@include common-auth\n#@include common-auth\n", true,
         "@include common-auth\n@include common-auth\n"},
        {"enable none there", "session required pam_env.so\n", true, ""},
        {"enable leaves a comment mentioning it", "# keep the @include common-auth line\n#@include common-auth\n", true,
         "# keep the @include common-auth line\n@include common-auth\n"},
        {"enable with only a comment mentioning it", "# keep the @include common-auth line\n", true, ""},
        {"disable", "  @include common-auth\n" + m, false, "#  @include common-auth\n" + m},
        {"disable keeps comments", "# @include common-auth\n@include common-auth # x\n", false,
         "# @include common-auth\n#@include common-auth # x\n"},
        {"disable none there", "session required pam_env.so\n", false, "session required pam_env.so\n"},
    };
    for (const Case& c : cases) {
        test::PamSandbox box;
        box.write("sshd", c.pam);
        const auto child = box.run("debian11", [&] {
            const auto sshd = sshdFor();
            if (c.expected.empty()) {
                EXPECT_THROW(sshd->enable_system_password_auth(), ServiceConfigException);
                // Leaves only the lambda; the parent still goes on to compare the file.
                return;
            }
            c.enable ? sshd->enable_system_password_auth() : sshd->disable_system_password_auth();
        });
        EXPECT_TRUE(child.ok()) << c.name << ": " << child.describe();
        // For a case that throws, the file must still equal its input, so a failed enable may not
        // leave a partial write behind.
        EXPECT_EQ(box.read("sshd"), c.expected.empty() ? c.pam : c.expected) << c.name;
    }
}

// A step with nothing to change writes nothing; disabling a service that is not enabled touches
// neither /etc/pam.d/sshd nor the daemon settings.
TEST(SshdService, NothingToChangeKeepsFilesAndInodes) {
    if (!test::runningAsRoot()) GTEST_SKIP() << test::kNeedsRoot;
    test::PamSandbox box;
    test::TempDir ssh;
    // The Include line is what a real removal would take out, so its survival shows that
    // _disable() stopped before the daemon settings.
    test::writeTextFile(ssh.file("sshd_config"), "Include \"/etc/ssh/sshd_config.d/00-korvane-sshd.conf\"\nUsePAM yes\n");
    box.write("sshd", "#@include common-auth\n#auth required /usr/local/lib/pam/pam_zt_authenticator.so\n");
    // Comparing text alone would miss a rewrite that puts identical bytes into a new file and
    // moves it into place; the inode number changes in that case.
    const ino_t pamInode = box.inode("sshd");
    const auto child = box.run("debian11", [&] {
        // Must come before the service is used, so that its paths under /etc/ssh lead to the
        // temporary directory. The parent reads the same files through ssh.path() afterwards.
        test::bindOver(ssh.path(), "/etc/ssh");
        const auto sshd = sshdFor();
        sshd->_disable();
        sshd->disable_system_password_auth();
    });
    EXPECT_TRUE(child.ok()) << child.describe();
    EXPECT_EQ(box.inode("sshd"), pamInode);
    EXPECT_EQ(box.read("sshd"), "#@include common-auth\n#auth required /usr/local/lib/pam/pam_zt_authenticator.so\n");
    EXPECT_EQ(test::readBytes(ssh.file("sshd_config")),
              "Include \"/etc/ssh/sshd_config.d/00-korvane-sshd.conf\"\nUsePAM yes\n");
}

// A missing sshd_config stays missing: disabling only deletes the drop-in.
TEST(SshdService, DisableWithoutSshdConfigDeletesOnlyTheDropIn) {
    if (!test::runningAsRoot()) GTEST_SKIP() << test::kNeedsRoot;
    test::PamSandbox box;
    test::TempDir ssh;
    std::filesystem::create_directories(ssh.file("sshd_config.d"));
    test::writeTextFile(ssh.file("sshd_config.d/00-korvane-sshd.conf"), "UsePAM yes\n");
    // The module line is active here, so _disable() has work to do: the whole line goes, with its
    // argument, and the include line stays.
    box.write("sshd", "@include common-auth\nauth required /usr/local/lib/pam/pam_zt_authenticator.so x\n");
    const auto child = box.run("debian11", [&] {
        test::bindOver(ssh.path(), "/etc/ssh");
        sshdFor()->_disable();
    });
    EXPECT_TRUE(child.ok()) << child.describe();
    EXPECT_EQ(box.read("sshd"), "@include common-auth\n");
    EXPECT_FALSE(std::filesystem::exists(ssh.file("sshd_config.d/00-korvane-sshd.conf")));
    // Removing settings from a file that does not exist must not create an empty one.
    EXPECT_FALSE(std::filesystem::exists(ssh.file("sshd_config")));
}

TEST(SshdService, FactoryPicksTheClassByIdInAnyCase) {
    if (!test::runningAsRoot()) GTEST_SKIP() << test::kNeedsRoot;
    struct Case {
        const char* osRelease;
        const char* kind;
    };
    // An empty kind means that the factory must throw. The capitals fixtures must give the same
    // class as their lower-case counterparts.
    const Case cases[] = {{"rhel8", "RHEL"},         {"centos7", "RHEL"},         {"CentOS-capitals", "RHEL"},
                          {"debian11", "Deb"},       {"UBUNTU-capitals", "Deb"},  {"amzn2023", "Amzn"},
                          {"Amzn-capitals", "Amzn"}, {"fedora", ""},              {"rhel-like", ""},
                          {"empty-id", ""}};
    for (const Case& c : cases) {
        test::PamSandbox box;
        const auto child = box.run(c.osRelease, [&] {
            if (*c.kind == '\0') {
                try {
                    sshdFor();
                    // Reached only if the factory returned a service for a system it should
                    // refuse.
                    ADD_FAILURE() << "no exception";
                } catch (const ServiceConfigException& e) {
                    EXPECT_STREQ(e.what(), "Get sshd config: Unsupported operative system");
                }
                return;
            }
            const auto sshd = sshdFor("OpenSSH_8.9p1");
            const std::string kind = c.kind;
            // The three casts are each compared, so exactly one may succeed. Deriving one of these
            // classes from another would make two of them succeed and fail the test.
            EXPECT_EQ(dynamic_cast<SshdRHEL*>(sshd.get()) != nullptr, kind == "RHEL");
            EXPECT_EQ(dynamic_cast<SshdDeb*>(sshd.get()) != nullptr, kind == "Deb");
            EXPECT_EQ(dynamic_cast<SshdAmzn*>(sshd.get()) != nullptr, kind == "Amzn");
            // "OpenSSH_8.9p1" must split into 8 and 9, with the "p1" suffix ignored.
            EXPECT_EQ(sshd->openssh_major, 8u);
            EXPECT_EQ(sshd->openssh_minor, 9u);
            EXPECT_EQ(sshd->name, "sshd");
            EXPECT_EQ(sshd->description, "ssh daemon connections");
            EXPECT_EQ(sshd->pam_file_path, "/etc/pam.d/sshd");
            EXPECT_EQ(sshd->module_path, "/usr/local/lib/pam/pam_zt_authenticator.so");
        });
        EXPECT_TRUE(child.ok()) << c.osRelease << ": " << child.describe();
    }
}

// Two failures that callers see differently: a client that runs but reports no usable version
// gives ServiceConfigException, while a client that cannot be found gives std::system_error.
TEST(SshdService, UnknownOrMissingClient) {
    if (!test::runningAsRoot()) GTEST_SKIP() << test::kNeedsRoot;
    // "garbage" holds no version at all, and "OpenSSH_0.5" is refused for its major number 0
    // despite the minor number 5.
    for (const char* word : {"garbage", "OpenSSH_0.5"}) {  // only the major number is tested
        test::PamSandbox box;
        const auto child = box.run("debian11", [&] {
            log::setLevel(log::ERROR);
            try {
                sshdFor(word);
                ADD_FAILURE() << "no exception";
            } catch (const ServiceConfigException& e) {
                EXPECT_STREQ(e.what(), "SSH: SSH unavailable");
            }
        });
        EXPECT_TRUE(child.ok()) << word << ": " << child.describe();
        // The log line is matched literally, spacing and wording included, so changing the message
        // means changing this text too.
        EXPECT_NE(child.err.find("ERROR 1   SSH service it's unavailable"), std::string::npos) << child.err;
    }
    test::PamSandbox box;
    test::TempDir empty;
    const auto child = box.run("debian11", [&] {
        ::setenv("PATH", empty.path().c_str(), 1);
        // Calls the factory directly, because sshdFor() would put the fake client back on PATH.
        EXPECT_THROW(get_sshd_config(), std::system_error);
    });
    EXPECT_TRUE(child.ok()) << child.describe();
}

TEST(SshdService, MenuTextsAndOptionsInByteOrder) {
    if (!test::runningAsRoot()) GTEST_SKIP() << test::kNeedsRoot;
    test::PamSandbox box;
    const auto child = box.run("ubuntu22.04", [&] {
        const auto sshd = sshdFor();
        EXPECT_TRUE(sshd->has_extra_config_options());
        EXPECT_EQ(sshd->get_extra_config_title(), "List of ssh authentication methods");
        EXPECT_EQ(sshd->get_extra_config_prompt(), "Select the required ssh authentication method");
        EXPECT_EQ(sshd->get_post_config_message(),
                  "To apply the changes, restart the SSH service. Use this command: sudo systemctl restart sshd");
        std::string labels;
        // Joins the labels in iteration order, so the comparison below checks order as well as
        // wording. "Password" sorts before "Public" because "a" is less than "u", and "Public key
        // +" before "Public key only" because "+" is less than "o".
        for (const auto& [label, action] : sshd->get_extra_config_options()) labels += label + "|";
        EXPECT_EQ(labels,
                  "Password + 2FA authentication|Public key + 2FA authentication|"
                  "Public key only or password + 2FA authentication|");
    });
    EXPECT_TRUE(child.ok()) << child.describe();
}

// Needs no root: the class is built directly from an OsRelease value, so no os-release file has to
// be mounted. The child keeps the changed PATH out of the test process.
TEST(SshdService, OsMajorVersion) {
    struct Case {
        const char* versionId;
        int major;  // -1: throws
    };
    // The major number is the first run of digits, so "v9" gives 9 and "6.10" gives 6. 4294967303
    // is 2^32 + 7: cut to 32 bits it would pass as 7, so it must be refused instead. Text without
    // digits is refused too.
    const Case cases[] = {{"20.04", 20}, {"2023", 2023}, {"7", 7}, {"6.10", 6}, {"v9", 9},
                          {"4294967303.1", -1}, {"", -1}, {"beta", -1}};
    const auto child = test::runInChild([&] {
        ::setenv("PATH", (kFakeSsh + ":/usr/bin:/bin").c_str(), 1);
        for (const Case& c : cases) {
            SshdRHEL sshd(OsRelease{"", "rhel", c.versionId});
            if (c.major >= 0) {
                EXPECT_EQ(sshd.get_os_major_version(), c.major) << c.versionId;
                continue;
            }
            try {
                sshd.get_os_major_version();
                ADD_FAILURE() << "no exception for " << c.versionId;
            } catch (const InvalidArgument& e) {
                EXPECT_STREQ(e.what(), "Parsing OS Major Version: Invalid version number");
                EXPECT_EQ(e.code(), 1024);
            }
        }
    });
    EXPECT_TRUE(child.ok()) << child.describe();
}

}  // namespace
}  // namespace qk::pamconf
