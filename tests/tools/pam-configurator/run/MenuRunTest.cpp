// The menus and the registry as the administrator meets them: the real program, scripted input.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/tools/pam-configurator/ToolRunSupport.h"

namespace qk::test {
namespace {

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The names listed by "List supported authentication services", in their order.
std::vector<std::string> supported(const std::string& out) {
    std::vector<std::string> names;
    std::size_t at = 0;
    while ((at = out.find("\n(*) ", at)) != std::string::npos) {
        at += 5;
        names.push_back(out.substr(at, out.find(':', at) - at));
    }
    return names;
}

TEST(ServiceRegistry, OrderAndLeftOutServices) {
    if (!runningAsRoot()) GTEST_SKIP() << kNeedsRoot;
    using Names = std::vector<std::string>;
    struct Case {
        const char* name;
        const char* pamSet;
        const char* osRelease;
        const char* sshExit;
        bool withoutGdm;
        Names expected;
        const char* family;
        bool sshHangs = false;  // killed after a few seconds: sshd is left out
    };
    const Case cases[] = {
        {"debian", "debian", "debian11", "0", false, {"sshd", "sudo", "su", "login", "gdm", "polkit"}, "Debian"},
        {"debian without gdm", "debian", "debian11", "0", true, {"sshd", "sudo", "su", "login", "polkit"}, "Debian"},
        {"ubuntu", "debian", "ubuntu22.04", "0", false, {"sshd", "sudo", "su", "login", "gdm", "polkit"},
         "Debian"},
        {"amazon", "redhat", "amzn2023", "0", false, {"sshd", "sudo", "su"}, "Amazon Linux"},
        {"red hat, ssh exits 1", "redhat", "rhel9", "1", false, {"sudo", "su", "login", "gdm", "polkit"},
         "Red Hat Enterprise Linux"},
        {"debian, ssh hangs", "debian", "debian11", "0", false, {"sudo", "su", "login", "gdm", "polkit"}, "Debian",
         true},
    };
    for (const Case& c : cases) {
        ToolSandbox box(c.pamSet, "debian", "debian-stock");
        if (c.withoutGdm) std::filesystem::remove(box.pam().pamFile("gdm-password"));
        ToolOptions options;
        options.osRelease = c.osRelease;
        options.sshExit = c.sshExit;
        if (c.sshHangs) options.prepare = [] { ::setenv("FAKE_SSH_HANG", "600", 1); };
        const auto run = box.runTool({}, "1\n\n0\n", options);
        EXPECT_FALSE(run.timedOut) << c.name;
        EXPECT_EQ(run.exitCode, 0) << c.name << ": " << run.describe();
        EXPECT_EQ(supported(run.out), c.expected) << c.name;
        EXPECT_NE(run.out.find(std::string("Detected distribution of family ") + c.family + "\n"), std::string::npos)
            << c.name;
        EXPECT_NE(run.out.find("The following authentication services are now supported to use Korvane Brannoc "
                               "Linux - PAM module 23.09.04:\n\n(*) "),
                  std::string::npos)
            << c.name;
        EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << "colour codes without a terminal";
    }
}

TEST(MainMenu, InputRows) {
    if (!runningAsRoot()) GTEST_SKIP() << kNeedsRoot;
    struct Case {
        const char* input;
        std::size_t prompts;     // "Select an action: "
        std::size_t pauses;      // "Press <enter> to continue: "
        std::size_t enableMenus; // enable menu shown
        std::size_t listed;      // "No services configured now" (list of enabled services)
    };
    const Case cases[] = {
        {"7\n0\n", 2, 0, 0, 0},       // above the entries: asked again
        {"x\n0\n", 2, 0, 0, 0},       // no number: the line goes
        {"0\n", 1, 0, 0, 0},          // exit at once, no pause
        {"2 3\n\n0\n", 2, 1, 0, 1},   // entry 2 runs, the 3 goes with its line
        {"9 3\n0\n0\n", 3, 0, 1, 0},  // 9 refused, 3 from the same line; 0 leaves the enable menu at once
    };
    for (const Case& c : cases) {
        ToolSandbox box("", "debian", "debian-stock");
        const auto run = box.runTool({}, c.input);
        EXPECT_EQ(run.exitCode, 0) << c.input << ": " << run.describe();
        EXPECT_EQ(count(run.out, "Select an action: "), c.prompts) << c.input;
        EXPECT_EQ(count(run.out, "Press <enter> to continue: "), c.pauses) << c.input;
        EXPECT_EQ(count(run.out, "List of authentication services you can enable: "), c.enableMenus) << c.input;
        EXPECT_EQ(count(run.out, "No services configured now\n"), c.listed) << c.input;
    }
}

// The method menu has no 0 entry: 0 is asked again. Then its pause, the post-configuration
// message, the enable menu's pause.
TEST(MainMenu, MethodMenuRefusesZero) {
    if (!runningAsRoot()) GTEST_SKIP() << kNeedsRoot;
    ToolSandbox box("", "debian", "debian-stock");
    const auto run = box.runTool({}, "3\n1\n0\n1\n\n\n0\n");
    EXPECT_EQ(run.exitCode, 0) << run.describe();
    EXPECT_EQ(count(run.out, "Select the required ssh authentication method: "), 2u);
    EXPECT_EQ(run.out.find("0. Return to previous menu\n----------------------------------------\n\nSelect the "
                           "required"),
              std::string::npos);
    EXPECT_NE(run.out.find("Configuring ssh connections to use Password + 2FA authentication\nUsing sshd include "
                           "config file system\n\nPress <enter> to continue: \nTo apply the changes, restart the "
                           "SSH service. Use this command: sudo systemctl restart sshd\n\nPress <enter> to "
                           "continue: "),
              std::string::npos)
        << run.out;
}

// Every service enabled, one after the other (sshd first, then always the first candidate), then
// listed; then nothing is left to configure; then every one is disabled again.
TEST(MainMenu, AllEnabledThenAllDisabled) {
    if (!runningAsRoot()) GTEST_SKIP() << kNeedsRoot;
    ToolSandbox box("debian", "debian", "debian-stock");
    std::string enableAll = "3\n1\n1\n\n\n";
    for (int i = 0; i < 5; ++i) enableAll += "3\n1\n\n";
    auto run = box.runTool({}, enableAll + "2\n\n3\n\n0\n");
    EXPECT_EQ(run.exitCode, 0) << run.describe();
    EXPECT_EQ(count(run.out, "Cannot"), 0u) << run.out;
    EXPECT_NE(run.out.find("The following authentication services are now configured to use Korvane Brannoc Linux "
                           "- PAM module 23.09.04:\n\n(*) sshd\n(*) sudo\n(*) su\n(*) login\n(*) gdm\n(*) polkit\n\n\n"
                           "Press <enter>"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("No available services to configure\n\nPress <enter> to continue: "), std::string::npos);

    std::string disableAll;
    for (int i = 0; i < 6; ++i) disableAll += "4\n1\n\n";
    run = box.runTool({}, disableAll + "4\n\n0\n");
    EXPECT_EQ(run.exitCode, 0) << run.describe();
    EXPECT_EQ(count(run.out, "Cannot"), 0u) << run.out;
    EXPECT_EQ(count(run.out, " disabled\n"), 6u);
    EXPECT_NE(run.out.find("\nNo services configured now\n\nPress <enter>"), std::string::npos) << run.out;
    for (const char* name : {"sudo", "su", "login", "gdm-password", "polkit-1"}) {
        EXPECT_EQ(box.pam().read(name), withoutEmptyLines(box.pam().fixture("debian", name))) << name;
    }
}

// gdm and polkit name the graphical module: without it neither is enabled, the files stay, and
// the administrator gets the red line and the manual steps.
TEST(MainMenu, GraphicalServicesNeedTheGraphicalModule) {
    if (!runningAsRoot()) GTEST_SKIP() << kNeedsRoot;
    ToolSandbox box("debian", "debian", "debian-stock");
    ToolOptions options;
    options.graphicalModuleInstalled = false;
    // The enable menu: sshd, sudo, su, login, gdm, polkit.
    const auto run = box.runTool({}, "3\n5\n\n3\n6\n\n0\n", options);
    EXPECT_EQ(run.exitCode, 0) << run.describe();
    for (const std::string name : {"gdm", "polkit"}) {
        EXPECT_NE(run.out.find("Cannot enable service: " + name + "\nSteps to manually activate the PAM module are in "
                               " the Brannoc Linux configuration guide ("),
                  std::string::npos)
            << run.out;
        EXPECT_EQ(run.out.find("PAM service " + name + " enabled"), std::string::npos) << run.out;
    }
    for (const char* name : {"gdm-password", "polkit-1"}) {
        EXPECT_EQ(box.pam().read(name), box.pam().fixture("debian", name)) << name;
    }
}

// Nobody left to answer: the run ends with status 1 wherever it waits, without "Internal error".
TEST(MainMenu, EndOfInputAtEveryKindOfPrompt) {
    if (!runningAsRoot()) GTEST_SKIP() << kNeedsRoot;
    for (const char* input : {"", "3\n", "3\n1\n", "1\n", "3\n1\n1\n", "3\n1\n1\n\n", "x"}) {
        ToolSandbox box("", "debian", "debian-stock");
        const auto run = box.runTool({}, input);
        EXPECT_FALSE(run.timedOut) << input;
        EXPECT_EQ(run.exitCode, 1) << input << ": " << run.describe();
        EXPECT_EQ(run.out.find("Internal error"), std::string::npos) << input;
        EXPECT_NE(run.err.find("Standard input ended"), std::string::npos) << input << ": " << run.err;
    }
}

}  // namespace
}  // namespace qk::test
