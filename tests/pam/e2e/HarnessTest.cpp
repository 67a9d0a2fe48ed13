// The end-to-end harness itself, against the system's own modules: the private host keeps
// everything inside its namespaces, the drivers report what Linux-PAM did, the system log is
// captured, and the stores are provisioned.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <security/pam_appl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>

#include "core/system/Utmp.h"
#include "tests/support/ForkedChild.h"
#include "tests/support/MockIdp.h"
#include "tests/support/e2e/Drivers.h"
#include "tests/support/e2e/E2eHost.h"

namespace qk::test::e2e {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// A macro and not a function, because GTEST_SKIP returns from the function it stands in: inside a
// helper it would leave only the helper, and the test would go on. An empty reason means that the
// host can be used.
#define QK_NEEDS_PRIVATE_HOST()                                       \
    do {                                                              \
        const std::string why = unavailableReason();                  \
        if (!why.empty()) GTEST_SKIP() << why;                        \
    } while (0)

// For a namespace entry the link's text holds its type and inode number, so two different texts
// mean two different namespaces. A link that cannot be read gives an empty string instead of an
// exception.
std::string link(const std::string& path) {
    std::error_code ec;
    return std::filesystem::read_symlink(path, ec).string();
}

// Matches a piece anywhere within a single line; one split over two lines is not found, and an
// empty list gives false.
bool anyContains(const std::vector<std::string>& lines, const std::string& piece) {
    for (const auto& line : lines) {
        if (line.find(piece) != std::string::npos) return true;
    }
    return false;
}

TEST(E2eHarness, EverythingItWritesStaysInsideItsNamespaces) {
    QK_NEEDS_PRIVATE_HOST();
    // Read in the parent before the host starts; the child compares its own links with these
    // copies.
    const std::string mnt = link("/proc/self/ns/mnt"), net = link("/proc/self/ns/net");
    // The process id keeps a file left by another run from being taken for a leak of this one.
    const std::string marker = "qk-e2e-marker-" + std::to_string(::getpid());
    const ChildResult child = runOnPrivateHost({}, [&](Host& host) {
        EXPECT_NE(link("/proc/self/ns/mnt"), mnt);
        EXPECT_NE(link("/proc/self/ns/net"), net);
        for (const std::string dir : {"/opt", "/var/opt", "/run", "/tmp", "/etc/pam.d", "/dev"}) {
            Host::writeFile(dir + "/" + marker, "x");
        }
        host.writeService(marker, "auth required pam_permit.so\n");
        EXPECT_EQ(Host::readFile("/etc/pam.d/" + marker), "auth required pam_permit.so\n");
        EXPECT_THAT(Host::readFile("/etc/passwd"), HasSubstr("alice:x:1000:1000::/tmp:/bin/sh\n"));
        // Only loopback and the veth pair, no route beyond 192.0.2.0/24.
        const std::string links = runProgram({"ip", "-o", "link"}).output;
        // With -o, ip prints one line per interface: loopback and the two ends of the pair make 3.
        EXPECT_EQ(runProgram({"sh", "-c", "ip -o link | wc -l"}).output, "3\n") << links;
        EXPECT_EQ(runProgram({"ip", "route", "get", "198.51.100.1"}).exitCode, 2);
    });
    ASSERT_TRUE(child.ok()) << child.describe();
    // Looks at the same six folders again, now from the parent's namespaces, where no marker may
    // have appeared.
    for (const std::string dir : {"/opt", "/var/opt", "/run", "/tmp", "/etc/pam.d", "/dev"}) {
        EXPECT_FALSE(std::filesystem::exists(dir + "/" + marker)) << dir;
    }
}

// A checkout under a folder the host covers (/tmp is where many people try a project first)
// stays visible inside the host, and nothing else of that folder does.
TEST(E2eHarness, ATreeUnderACoveredFolderStaysVisibleInsideTheHost) {
    QK_NEEDS_PRIVATE_HOST();
    namespace fs = std::filesystem;
    const fs::path top = "/tmp/qk-e2e-checkout-" + std::to_string(::getpid());
    const fs::path other = "/tmp/qk-e2e-other-" + std::to_string(::getpid());
    fs::create_directories(top / "src" / "tests");
    Host::writeFile((top / "src" / "tests" / "script").string(), "x");
    Host::writeFile(other.string(), "y");
    const ChildResult child = runInChild([&] {
        // Unsharing alone is not enough: where the root mount is shared, a tmpfs mounted in the
        // child would propagate back and cover the real /tmp. Hence the recursive switch to
        // private, and the early return if either step fails.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            ADD_FAILURE() << "private mount namespace";
            return;
        }
        // The second path, build, was never created, so keeping a folder has to cope with one that
        // does not exist.
        mountTmpfsKeeping("/tmp", "1777", {top / "src" / "tests", top / "build"});
        EXPECT_EQ(Host::readFile((top / "src" / "tests" / "script").string()), "x");
        EXPECT_FALSE(fs::exists(other));
        Host::writeFile("/tmp/qk-e2e-inside", "z");
    });
    EXPECT_TRUE(child.ok()) << child.describe();
    // The file was written to the child's tmpfs, so it must not turn up in the real /tmp. The
    // checks here are not fatal, so that the two removals below are reached even after a failure.
    EXPECT_FALSE(fs::exists("/tmp/qk-e2e-inside"));
    fs::remove_all(top);
    fs::remove(other);
}

TEST(E2eHarness, PamtesterThroughPamUnixWithTheFixtureAccounts) {
    QK_NEEDS_PRIVATE_HOST();
    const ChildResult child = runOnPrivateHost({}, [](Host& host) {
        host.writeService("e2e", pamtesterService("pam_permit.so", ""));
        const PamtesterRun good = pamtester("e2e", "alice", {"alice-password"});
        EXPECT_EQ(good.exitCode, 0) << good.describe();
        EXPECT_EQ(good.result, "successfully authenticated") << good.describe();
        EXPECT_THAT(good.err, HasSubstr("Password: "));

        // The item rhost travels with the wrong password, so that the log lines checked below can
        // be tied to this attempt.
        const PamtesterRun bad = pamtester("e2e", "alice", {"wrong"}, {"rhost=203.0.113.7"});
        EXPECT_EQ(bad.exitCode, 1) << bad.describe();
        EXPECT_EQ(bad.result, "Authentication failure") << bad.describe();
        // pam_unix's own report of the failure reached the captured system log.
        const auto lines = host.syslog();
        EXPECT_TRUE(anyContains(lines, "authentication failure;")) << ::testing::PrintToString(lines);
        EXPECT_TRUE(anyContains(lines, "rhost=203.0.113.7")) << ::testing::PrintToString(lines);

        // pam_deny refuses without asking anything, so no answers are given; the result text
        // equals that of a wrong password.
        host.writeService("deny", "auth required pam_deny.so\n");
        EXPECT_EQ(pamtester("deny", "alice", {}).result, "Authentication failure");
    });
    EXPECT_TRUE(child.ok()) << child.describe();
}

TEST(E2eHarness, DriverBRunsSeveralLoginsInOneProcessWithItemsAndAnswers) {
    QK_NEEDS_PRIVATE_HOST();
    const ChildResult child = runOnPrivateHost({}, [](Host& host) {
        // The password taken from the item pam_set_items set; pam_unix asks for nothing then.
        host.writeService("e2e", driverService("pam_unix.so", "use_first_pass"));
        // A service that asks: pam_unix's own prompt, answered from the list.
        host.writeService("ask", "auth required pam_unix.so nodelay\n");
        // pam_exec hands the items (not the caller's environment) to its program.
        host.writeService("items", driverService("pam_exec.so", "log=/tmp/qk-e2e/items /usr/bin/printenv PAM_RHOST"));
        // The results come back in the order of this list, and the checks below go by index. All
        // five logins share one process, so a failed one must not disturb those after it.
        const DriverRun run = pamDriver(
            {
                Login().password("alice-password"),
                Login().password("wrong").from("203.0.113.7"),
                Login().through("ask").answering({"alice-password"}),
                Login().through("ask"),
                Login().through("items").from("203.0.113.7"),
            });
        ASSERT_EQ(run.logins.size(), 5u) << run.process.describe();
        EXPECT_EQ(run.logins[0].rc, PAM_SUCCESS) << run.process.describe();
        // An empty conversation shows that the password came from the item: a prompt would have
        // been recorded here.
        EXPECT_TRUE(run.logins[0].conversation.empty());
        EXPECT_EQ(run.logins[1].rc, PAM_AUTH_ERR);
        EXPECT_EQ(run.logins[1].name, "Authentication failure");
        EXPECT_EQ(run.logins[2].rc, PAM_SUCCESS);
        ASSERT_EQ(run.logins[2].conversation.size(), 1u);
        EXPECT_EQ(run.logins[2].conversation[0], (Message{PAM_PROMPT_ECHO_OFF, "Password: ", "alice-password"}));
        // No answer left: the conversation fails and the prompt is counted.
        EXPECT_NE(run.logins[3].rc, PAM_SUCCESS);
        EXPECT_EQ(run.logins[3].unanswered, 1);
        EXPECT_EQ(run.logins[4].rc, PAM_SUCCESS);
        // The log option sends the program's output to this file. Login 1 uses the same address
        // but another service, so the text can only come from login 4.
        EXPECT_THAT(Host::readFile("/tmp/qk-e2e/items"), HasSubstr("203.0.113.7\n"));
    });
    EXPECT_TRUE(child.ok()) << child.describe();
}

TEST(E2eHarness, ProvisioningWritesTheStoresAndTheMockAnswersOnLoopback) {
    QK_NEEDS_PRIVATE_HOST();
    const ChildResult child = runOnPrivateHost({}, [](Host&) {
        MockIdp idp;
        Configuration configuration = mockConfiguration({idp.api()});
        configuration.grace_period = 3;
        provisionConfiguration(configuration);
        // Steps and their values form one flat list of words: "loglevel" is followed by its "5"
        // and "dont-ask-again" by the user, while "without-idp" stands alone.
        provision({"loglevel", "5", "without-idp", "grace-end", "60", "dont-ask-again", "alice"});
        EXPECT_TRUE(std::filesystem::exists("/opt/com.korvane.ztap/.ztconf"));
        EXPECT_TRUE(std::filesystem::exists("/opt/com.korvane.ztap/.ztpref"));
        // The configuration passes through a temporary file, which must be gone once the stores
        // are written.
        EXPECT_FALSE(std::filesystem::exists("/tmp/qk-e2e/config.json"));
        // A step that fails, or one that is not known, has to reach the caller as an exception;
        // otherwise a test would go on with stores that were never provisioned.
        EXPECT_THROW(provision({"config", "/tmp/qk-e2e/missing.json"}), std::runtime_error);
        EXPECT_THROW(provision({"no-such-step"}), std::runtime_error);
        EXPECT_TRUE(loopbackPortAccepts(idp.port()));
    });
    EXPECT_TRUE(child.ok()) << child.describe();
}

TEST(E2eHarness, ATerminalOfThePrivateDevptsWithItsUtmpHost) {
    QK_NEEDS_PRIVATE_HOST();
    const ChildResult child = runOnPrivateHost({}, [](Host&) {
        Terminal terminal;
        EXPECT_EQ(terminal.line(), "pts/0");  // a fresh devpts instance
        // The record is stored under the line name without "/dev/", the same form in which
        // findUtmpHost is asked for it.
        Host::writeUtmp(terminal.line(), "198.51.100.9");
        EXPECT_EQ(findUtmpHost("/var/run/utmp", terminal.line()), "198.51.100.9");
        // The driver's standard input is that terminal.
        const ChildResult tty = runWithInput({"tty"}, "", {}, std::chrono::seconds(10), terminal.slave());
        EXPECT_EQ(tty.out, "/dev/pts/0\n") << tty.describe();
    });
    EXPECT_TRUE(child.ok()) << child.describe();
}

}  // namespace
}  // namespace qk::test::e2e
