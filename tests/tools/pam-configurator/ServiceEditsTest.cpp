// Enable and disable on small PAM files that show one rule each: line endings, several or
// commented include lines, the Red Hat replacement's exceptions, comments, over-long lines and
// the graphical against the console module.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "tests/tools/pam-configurator/PamconfTestSupport.h"
#include "tools/pam-configurator/GdmConfig.h"
#include "tools/pam-configurator/LoginConfig.h"
#include "tools/pam-configurator/PolkitConfig.h"
#include "tools/pam-configurator/SuConfig.h"
#include "tools/pam-configurator/SudoConfig.h"

namespace qk::pamconf {
namespace {

const std::string kConsole = "/usr/local/lib/pam/pam_zt_authenticator.so";
const std::string kGraphical = "/usr/local/lib/pam/pam_zt_authenticator_gnome.so";
const std::string M = "auth    required    " + kConsole + " try_first_pass";
const std::string G = "auth    required    " + kGraphical + " try_first_pass";
const std::string S = "auth    substack    system-auth";
const std::string kLongModuleLine = "auth required " + kConsole + " " + std::string(30000, 'x');
const std::string kLongIncludeLine = "@include common-auth" + std::string(30000, ' ');

struct Factory {
    const char* pamFile;
    std::function<std::shared_ptr<ServiceConfig>()> make;
};

const std::map<std::string, Factory>& factories() {
    static const std::map<std::string, Factory> all = {
        {"gdm", {"gdm-password", get_gdm_config}}, {"login", {"login", get_login_config}},
        {"polkit", {"polkit-1", get_polkit_config}}, {"su", {"su", get_su_config}},
        {"sudo", {"sudo", get_sudo_config}},
    };
    return all;
}

struct EditCase {
    const char* name;
    const char* osRelease;
    const char* service;
    std::string before;
    bool enabledBefore;
    std::string afterEnable;
    bool enabledAfterEnable;
    std::string afterDisable;  // disabling the enabled file
};

void PrintTo(const EditCase& c, std::ostream* out) { *out << c.name; }

class ServiceEdits : public ::testing::TestWithParam<EditCase> {};

TEST_P(ServiceEdits, EnableThenDisable) {
    if (!test::runningAsRoot()) GTEST_SKIP() << test::kNeedsRoot;
    const EditCase& c = GetParam();
    const Factory& factory = factories().at(c.service);
    test::PamSandbox sandbox;
    sandbox.write(factory.pamFile, c.before);

    const auto enable = sandbox.run(c.osRelease, [&] {
        const auto service = factory.make();
        EXPECT_EQ(service->is_enabled(), c.enabledBefore);
        service->_enable();
        EXPECT_EQ(service->is_enabled(), c.enabledAfterEnable);
    });
    ASSERT_TRUE(enable.ok()) << enable.describe();
    EXPECT_EQ(sandbox.read(factory.pamFile), c.afterEnable);

    const auto disable = sandbox.run(c.osRelease, [&] {
        const auto service = factory.make();
        service->_disable();
        EXPECT_FALSE(service->is_enabled());
    });
    ASSERT_TRUE(disable.ok()) << disable.describe();
    EXPECT_EQ(sandbox.read(factory.pamFile), c.afterDisable);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ServiceEdits,
    ::testing::Values(
        // A carriage return stays part of its line; a "\r" line is not empty.
        EditCase{"CrLf", "debian12", "login",
                 "auth optional pam_faildelay.so\r\n\r\n@include common-auth\r\n@include common-account\r\n", false,
                 "auth optional pam_faildelay.so\r\n\r\n@include common-auth\r\n" + M + "\n@include common-account\r\n",
                 true, "auth optional pam_faildelay.so\r\n\r\n@include common-auth\r\n@include common-account\r\n"},
        EditCase{"NoFinalLineFeed", "debian12", "su", "auth sufficient pam_rootok.so\n@include common-auth", false,
                 "auth sufficient pam_rootok.so\n@include common-auth\n" + M + "\n", true,
                 "auth sufficient pam_rootok.so\n@include common-auth\n"},
        EditCase{"TwoIncludes", "rhel9", "login", "auth substack system-auth\n\nauth  substack\tsystem-auth\n", false,
                 "auth substack system-auth\n" + M + "\nauth  substack\tsystem-auth\n" + M + "\n", true,
                 "auth substack system-auth\nauth  substack\tsystem-auth\n"},
        // A commented include line still counts as an include line.
        EditCase{"CommentedIncludeInsertion", "rhel9", "login", "#auth substack system-auth\nauth include postlogin\n",
                 false, "#auth substack system-auth\n" + M + "\nauth include postlogin\n", true,
                 "#auth substack system-auth\nauth include postlogin\n"},
        EditCase{"CommentedIncludeReplacement", "rhel9", "sudo",
                 "#auth include system-auth\naccount include system-auth\n", false,
                 "#auth include system-auth\n" + S + "\n" + M + "\n\naccount include system-auth\n", true,
                 "auth include system-auth\naccount include system-auth\n"},
        // The Red Hat disable strips every "#" of a commented include line...
        EditCase{"FurtherHashInInclude", "rhel9", "polkit", "auth include system-auth # see #12\n", false,
                 "#auth include system-auth # see #12\n" + S + "\n" + G + "\n\n", true,
                 "auth include system-auth  see 12\n"},
        // ...and removes any exact substack line, also the administrator's own.
        EditCase{"AdministratorSubstack", "amzn2", "sudo", "auth include system-auth\n" + S + "\n", false,
                 "#auth include system-auth\n" + S + "\n" + M + "\n\n" + S + "\n", true, "auth include system-auth\n"},
        EditCase{"DebianReplacementTouchesOnlyTheModuleLine", "ubuntu22.04", "sudo",
                 "#@include common-auth\n@include common-auth\n", false,
                 "#@include common-auth\n" + M + "\n\n@include common-auth\n" + M + "\n\n", true,
                 "#@include common-auth\n@include common-auth\n"},
        // Linux-PAM ignores a line from its first "#": none of these loads the module, and
        // disabling leaves them.
        EditCase{"CommentedModuleLines", "debian12", "su",
                 "#" + M + "\n  # " + M + "\nauth required pam_unix.so # " + M + "\n@include common-auth\n", false,
                 "#" + M + "\n  # " + M + "\nauth required pam_unix.so # " + M + "\n@include common-auth\n" + M + "\n",
                 true, "#" + M + "\n  # " + M + "\nauth required pam_unix.so # " + M + "\n@include common-auth\n"},
        // The path as the last word (or right before "#") loads the module: already enabled, so
        // enabling writes nothing, and disabling removes the line.
        EditCase{"PathAtEndIsActive", "debian12", "su",
                 "@include common-auth\n\nauth required " + kConsole + "\nauth optional " + kConsole + "#x\n", true,
                 "@include common-auth\n\nauth required " + kConsole + "\nauth optional " + kConsole + "#x\n", true,
                 "@include common-auth\n"},
        EditCase{"OldCopyIsNotTheModule", "debian12", "su",
                 "@include common-auth\nauth required " + kConsole + ".old\n", false,
                 "@include common-auth\n" + M + "\nauth required " + kConsole + ".old\n", true,
                 "@include common-auth\nauth required " + kConsole + ".old\n"},
        // A comment that only mentions the include line is left alone: nothing after it, and the
        // Red Hat restore does not uncomment it.
        EditCase{"IncludeMentionedInAComment", "debian12", "su",
                 "# Keep the @include common-auth line first.\n@include common-auth\n", false,
                 "# Keep the @include common-auth line first.\n@include common-auth\n" + M + "\n", true,
                 "# Keep the @include common-auth line first.\n@include common-auth\n"},
        EditCase{"IncludeMentionedInARedHatComment", "rhel9", "sudo",
                 "# NOTE: auth include system-auth must stay the first auth line\nauth include system-auth\n", false,
                 "# NOTE: auth include system-auth must stay the first auth line\n#auth include system-auth\n" + S +
                     "\n" + M + "\n\n",
                 true, "# NOTE: auth include system-auth must stay the first auth line\nauth include system-auth\n"},
        // A module line continued over several lines goes as a whole, whichever half names the
        // module; a comment line inside it stays.
        EditCase{"ContinuedPathRemovedWhole", "debian12", "su",
                 "@include common-auth\nauth required \\\n# the module\n    " + kConsole +
                     " try_first_pass\n@include common-account\n",
                 true,
                 "@include common-auth\nauth required \\\n# the module\n    " + kConsole +
                     " try_first_pass\n@include common-account\n",
                 true, "@include common-auth\n# the module\n@include common-account\n"},
        EditCase{"ContinuedArgumentsRemovedWhole", "rhel9", "sudo",
                 "auth include system-auth\nauth required " + kConsole + " \\\n  try_first_pass\naccount include "
                 "system-auth\n",
                 true,
                 "auth include system-auth\nauth required " + kConsole + " \\\n  try_first_pass\naccount include "
                 "system-auth\n",
                 true, "auth include system-auth\naccount include system-auth\n"},
        // Without an include line nothing is inserted, but the file is rewritten.
        EditCase{"NoIncludeLine", "debian12", "login", "auth required pam_unix.so\n\n", false,
                 "auth required pam_unix.so\n", false, "auth required pam_unix.so\n"},
        // Lines too long to test are kept and count as neither module nor include line.
        EditCase{"OverLongLinesKept", "debian12", "su",
                 "@include common-auth\n" + kLongModuleLine + "\n" + kLongIncludeLine + "\n", false,
                 "@include common-auth\n" + M + "\n" + kLongModuleLine + "\n" + kLongIncludeLine + "\n", true,
                 "@include common-auth\n" + kLongModuleLine + "\n" + kLongIncludeLine + "\n"},
        // gdm and polkit name the graphical module only; a console module line is not theirs.
        EditCase{"GraphicalAgainstConsole", "debian12", "gdm", "@include common-auth\n" + M + "\n", false,
                 "@include common-auth\n" + G + "\n" + M + "\n", true, "@include common-auth\n" + M + "\n"},
        EditCase{"ConsoleAgainstGraphical", "rhel8", "su", "auth substack system-auth\n" + G + "\n", false,
                 "auth substack system-auth\n" + M + "\n" + G + "\n", true, "auth substack system-auth\n" + G + "\n"}),
    [](const ::testing::TestParamInfo<EditCase>& info) { return std::string(info.param.name); });

// A missing PAM file is not enabled, disabling it does nothing, and enabling it fails without
// creating it.
TEST(ServiceEdits, MissingPamFile) {
    if (!test::runningAsRoot()) GTEST_SKIP() << test::kNeedsRoot;
    test::PamSandbox sandbox;
    const auto child = sandbox.run("rhel9", [] {
        const auto service = get_sudo_config();
        EXPECT_FALSE(service->is_enabled());
        service->_disable();
        try {
            service->_enable();
            ADD_FAILURE() << "enabled a missing file";
        } catch (const ServiceConfigException& e) {
            EXPECT_STREQ(e.what(), "Update PAM file: Unable to read /etc/pam.d/sudo: No such file or directory");
        }
    });
    EXPECT_TRUE(child.ok()) << child.describe();
    EXPECT_TRUE(std::filesystem::is_empty(sandbox.pamd()));
}

// The module file the lines would name must be a regular file (links followed), or enabling
// refuses before anything is written.
TEST(ServiceEdits, ModuleFileMustBeInstalled) {
    if (!test::runningAsRoot()) GTEST_SKIP() << test::kNeedsRoot;
    struct Case {
        const char* service;
        const char* osRelease;
        std::function<void(const std::string& path)> put;  // what stands at the module path
        bool enables;
    };
    const auto nothing = [](const std::string&) {};
    const auto file = [](const std::string& path) { test::writeTextFile(path, ""); };
    const auto directory = [](const std::string& path) { std::filesystem::create_directories(path); };
    const auto link = [](const std::string& path) {
        test::writeTextFile("/usr/local/lib/real-module.so", "");
        std::filesystem::create_symlink("/usr/local/lib/real-module.so", path);
    };
    const auto danglingLink = [](const std::string& path) {
        std::filesystem::create_symlink("/usr/local/lib/none.so", path);
    };
    const Case cases[] = {
        {"gdm", "debian12", nothing, false},     {"polkit", "rhel9", nothing, false},
        {"sudo", "debian12", nothing, false},    {"gdm", "rhel9", directory, false},
        {"polkit", "debian12", danglingLink, false}, {"gdm", "debian12", link, true},
        {"polkit", "rhel9", file, true},
    };
    for (const Case& c : cases) {
        const Factory& factory = factories().at(c.service);
        const std::string pamSet = std::string(c.osRelease).rfind("rhel", 0) == 0 ? "redhat" : "debian";
        test::PamSandbox sandbox(pamSet);
        const ino_t inode = sandbox.inode(factory.pamFile);
        const auto child = test::runInChild([&] {
            sandbox.enter(c.osRelease, false);
            std::filesystem::create_directories("/usr/local/lib/pam");
            const auto service = factory.make();
            c.put(service->module_path);
            if (c.enables) {
                service->_enable();
                EXPECT_TRUE(service->is_enabled());
                return;
            }
            try {
                service->_enable();
                ADD_FAILURE() << "enabled without " << service->module_path;
            } catch (const ServiceConfigException& e) {
                EXPECT_EQ(std::string(e.what()).rfind("Module: Unable to use " + service->module_path + ": ", 0), 0u)
                    << e.what();
            }
        });
        EXPECT_TRUE(child.ok()) << c.service << " " << c.osRelease << ": " << child.describe();
        if (!c.enables) {
            EXPECT_EQ(sandbox.read(factory.pamFile), sandbox.fixture(pamSet, factory.pamFile)) << c.service;
            EXPECT_EQ(sandbox.inode(factory.pamFile), inode) << c.service;
        }
    }
}

// A rewrite that cannot be written is reported, never taken for success, and the file stays.
TEST(ServiceEdits, FailedRewriteIsReportedAndKeepsTheFile) {
    if (!test::runningAsRoot()) GTEST_SKIP() << test::kNeedsRoot;
    test::PamSandbox sandbox("redhat");
    const auto child = sandbox.run("rhel9", [] {
        ASSERT_EQ(::mount(nullptr, "/etc/pam.d", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
        const auto service = get_sudo_config();
        try {
            service->_enable();
            ADD_FAILURE() << "no failure";
        } catch (const ServiceConfigException& e) {
            EXPECT_STREQ(e.what(), "Update PAM file: Unable to write /etc/pam.d/sudo: Read-only file system");
        }
        EXPECT_FALSE(service->is_enabled());
    });
    EXPECT_TRUE(child.ok()) << child.describe();
    EXPECT_EQ(sandbox.read("sudo"), sandbox.fixture("redhat", "sudo"));
}

}  // namespace
}  // namespace qk::pamconf
