#include "tools/pam-configurator/OpensshVersion.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <string>
#include <system_error>

#include "core/log/Log.h"
#include "tests/support/CaptureStderr.h"
#include "tests/support/ForkedChild.h"
#include "tests/support/TempDir.h"
#include "tests/tools/pam-configurator/PamconfTestSupport.h"

namespace qk::pamconf {
namespace {

const std::string kFakeSshDirectory = std::string(QK_TEST_SOURCE_DIR) + "/support/fake-ssh";
constexpr const char* kUnreadable = "Unable to obtain ssh version";

TEST(OpensshVersionWord, Table) {
    struct Case {
        std::string word;
        std::uint64_t major, minor;
        bool logged;
    };
    const Case cases[] = {
        {"OpenSSH_9.2p1", 9, 2, false},
        {"OpenSSH_7.4p1", 7, 4, false},
        {"OpenSSH_10.0p2", 10, 0, false},
        {"OpenSSH_8.9.1", 8, 9, false},
        {"OpenSSH_8", 8, 0, false},     // no minor number
        {"OpenSSH_08.02", 8, 2, false},  // read as decimal
        {"xOpenSSH_OpenSSH_8.2p1", 8, 2, false},  // searched, not matched whole
        {"garbage", 0, 0, true},
        {"OpenSSH_", 0, 0, true},
        {"OpenSSH_.2", 0, 0, true},
        {"", 0, 0, true},
        {"OpenSSH_2147483648.1", 0, 0, true},  // major past 32 bits
        {"OpenSSH_9.2147483648", 9, 0, true},  // minor past 32 bits: the major stays
    };
    for (const Case& c : cases) {
        log::setLevel(log::ERROR);
        test::CaptureStderr capture;
        const OpensshVersion version = parse_openssh_version(c.word);
        const std::string log = capture.release();
        EXPECT_EQ(version.major, c.major) << c.word;
        EXPECT_EQ(version.minor, c.minor) << c.word;
        EXPECT_EQ(log.find(kUnreadable) != std::string::npos, c.logged) << c.word << ": " << log;
    }
}

// Runs get_openssh_version in a child whose PATH starts with the fake client.
test::ChildResult runWithFakeSsh(const std::function<void()>& body) {
    return test::runInChild(
        [&] {
            ::setenv("PATH", (kFakeSshDirectory + ":/usr/bin:/bin").c_str(), 1);
            body();
        },
        std::chrono::seconds(30));
}

TEST(OpensshVersionProgram, ReadsTheFirstWordOfStandardError) {
    struct Case {
        const char* word;
        std::uint64_t major, minor;
    };
    const Case cases[] = {{"OpenSSH_7.4p1", 7, 4}, {"OpenSSH_8.0p1", 8, 0}, {"OpenSSH_8.2p1", 8, 2},
                          {"OpenSSH_8.4p1", 8, 4}, {"OpenSSH_8.9p1", 8, 9}, {"OpenSSH_9.0p1", 9, 0},
                          {"OpenSSH_9.2p1", 9, 2}, {"OpenSSH_10.0p2", 10, 0}, {"garbage", 0, 0}};
    for (const Case& c : cases) {
        const auto child = runWithFakeSsh([&] {
            ::setenv("FAKE_SSH_WORD", c.word, 1);
            const OpensshVersion version = get_openssh_version();
            EXPECT_EQ(version.major, c.major);
            EXPECT_EQ(version.minor, c.minor);
        });
        EXPECT_TRUE(child.ok()) << c.word << ": " << child.describe();
    }
}

TEST(OpensshVersionProgram, FailingExitAnswersZeroWithoutLogLine) {
    const auto child = runWithFakeSsh([] {
        ::setenv("FAKE_SSH_EXIT", "1", 1);
        const OpensshVersion version = get_openssh_version();
        EXPECT_EQ(version.major, 0u);
        EXPECT_EQ(version.minor, 0u);
    });
    EXPECT_TRUE(child.ok()) << child.describe();
    EXPECT_EQ(child.err.find(kUnreadable), std::string::npos) << child.err;
}

// 1 MiB on standard output and on standard error: both pipes are read while the client runs,
// or it would block on a full pipe for ever (the child's time-out catches that).
TEST(OpensshVersionProgram, DrainsBothPipesAndPassesExactlyDashV) {
    test::TempDir dir;
    const std::string argvLog = dir.file("argv");
    const auto child = runWithFakeSsh([&] {
        ::setenv("FAKE_SSH_STDOUT_BYTES", "1048576", 1);
        ::setenv("FAKE_SSH_STDERR_BYTES", "1048576", 1);
        ::setenv("FAKE_SSH_LOG", argvLog.c_str(), 1);
        const OpensshVersion version = get_openssh_version();
        EXPECT_EQ(version.major, 9u);
        EXPECT_EQ(version.minor, 2u);
    });
    EXPECT_TRUE(child.ok()) << child.describe();
    EXPECT_EQ(test::readBytes(argvLog), "1\n-V\n");
}

// A client that hangs (and a process it started that holds its pipes) is killed after a few
// seconds and counts as a failing exit, whatever it printed before.
TEST(OpensshVersionProgram, HangingClientIsKilledAndAnswersZero) {
    test::TempDir dir;
    const std::string pidFile = dir.file("pid");
    const auto child = runWithFakeSsh([&] {
        // Orphans of the client come to this process, which reaps them below.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        ::setenv("FAKE_SSH_HANG", "600", 1);
        ::setenv("FAKE_SSH_PID", pidFile.c_str(), 1);
        const auto start = std::chrono::steady_clock::now();
        const OpensshVersion version = get_openssh_version();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
        EXPECT_EQ(version.major, 0u);
        EXPECT_EQ(version.minor, 0u);
        // The client's whole process group is gone.
        const pid_t group = std::stoi(test::readBytes(pidFile));
        bool gone = false;
        for (int i = 0; i < 200 && !gone; ++i) {
            while (::waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            gone = ::kill(-group, 0) != 0 && errno == ESRCH;
            if (!gone) ::usleep(10 * 1000);
        }
        EXPECT_TRUE(gone);
    });
    EXPECT_TRUE(child.ok()) << child.describe();
}

TEST(OpensshVersionProgram, MissingClientThrowsSystemError) {
    test::TempDir empty;
    const auto child = test::runInChild([&] {
        ::setenv("PATH", empty.path().c_str(), 1);
        EXPECT_THROW(get_openssh_version(), std::system_error);
    });
    EXPECT_TRUE(child.ok()) << child.describe();
}

}  // namespace
}  // namespace qk::pamconf
