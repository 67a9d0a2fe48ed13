/*
 * Checks what writeSyslog sends, first through the in-process capture hook and then over a real
 * datagram socket. The socket tests need root: each forks a child, hides /dev behind a private
 * tmpfs, binds /dev/log there and reads back the datagrams the child itself sent. They compare the
 * priority prefix, the ident with the process id, and the text, also when the host process uses
 * syslog itself or several threads write at once.
 */
#include "core/system/Syslog.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/core/system/SystemTestSupport.h"
#include "tests/support/ForkedChild.h"

namespace qk {
namespace {

// expectedTail builds on this text, so it has to match the ident that writeSyslog puts on its
// lines.
constexpr const char* kIdent = "Korvane Brannoc Linux - PAM module";

TEST(Syslog, CaptureSeesPriorityAndUnchangedText) {
    std::vector<std::pair<int, std::string>> seen;
    // The lambda holds a reference to the local vector, so the capture must be taken off again
    // before this test returns; that happens ahead of the assertions, which may leave early.
    setSyslogCaptureForTest([&seen](int priority, const std::string& text) { seen.emplace_back(priority, text); });
    writeSyslog("Unable to obtain selinux file context for path /opt/x error: 1085");
    // The percent sequences must come out as written, which shows that the text is not used as a
    // format string.
    writeSyslog("100% of %s and %n stay text");
    setSyslogCaptureForTest(nullptr);

    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair(LOG_ERR, std::string("Unable to obtain selinux file context for path "
                                                           "/opt/x error: 1085")));
    EXPECT_EQ(seen[1], std::make_pair(LOG_ERR, std::string("100% of %s and %n stay text")));
}

// In the calling (forked) child: a private /dev whose /dev/log is a datagram socket the test
// reads. Returns the socket.
int bindPrivateDevLog() {
    // The namespace has to come first. Without it the tmpfs would cover the machine's real /dev
    // instead of the child's private view.
    test::enterPrivateMountNamespace();
    test::mountTmpfs("/dev");
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) test::failWithErrno("socket");
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "/dev/log");
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) test::failWithErrno("bind /dev/log");
    // Limits each receive to five seconds, so a message that never arrives gives an empty string
    // and a failed check instead of a hanging child.
    struct timeval timeout {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    return fd;
}

std::string receive(int fd) {
    char buffer[4096] = {};
    // One recv takes exactly one datagram, so each call returns one whole log message. A timeout
    // or error gives -1 and ends as the empty string.
    const ssize_t n = recv(fd, buffer, sizeof(buffer) - 1, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// "<139>Dec 21 18:05:00 <ident>[<pid>]: <text>": facility LOG_LOCAL1 (136) + LOG_ERR (3).
std::string expectedTail(const std::string& text) {
    // getpid is read at call time, so this must run in the same child that wrote the message; the
    // parent's id would not match.
    return std::string(kIdent) + "[" + std::to_string(getpid()) + "]: " + text;
}

TEST(Syslog, ReachesDevLogWithIdentFacilityAndPriority) {
    if (!test::runningAsRoot()) GTEST_SKIP() << test::kNeedsRoot;
    auto child = test::runInChild([] {
        // The socket must be bound before the first write, since a datagram sent to /dev/log with
        // no receiver is lost.
        const int fd = bindPrivateDevLog();
        const std::string text = "user cannot be built: %s %d 100%";
        writeSyslog(text);
        const std::string message = receive(fd);
        EXPECT_EQ(message.rfind("<139>", 0), 0u) << message;
        EXPECT_NE(message.find(expectedTail(text)), std::string::npos) << message;
        close(fd);
    });
    EXPECT_TRUE(child.ok()) << child.describe();
}

// The host keeps its own system-log state: the lines it writes after one of ours carry its ident
// and facility, whether it opened the log itself (sshd, su) or never did.
TEST(Syslog, TheHostsLaterLinesKeepItsIdentAndFacility) {
    if (!test::runningAsRoot()) GTEST_SKIP() << test::kNeedsRoot;
    // The prefix is facility plus severity: LOG_AUTH (32) + LOG_INFO (6) = 38. A process that
    // never calls openlog gets LOG_USER (8), so 8 + 6 = 14, and its short program name as ident.
    struct Case {
        const char* hostIdent;  // nullptr: the host never calls openlog
        int hostFacility;
        std::string expectedStart;
        std::string expectedIdent;
    } const cases[] = {
        {"sshd", LOG_AUTH, "<38>", "sshd"},
        {nullptr, 0, "<14>", program_invocation_short_name},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expectedIdent);
        auto child = test::runInChild([&c] {
            const int fd = bindPrivateDevLog();
            if (c.hostIdent != nullptr) openlog(c.hostIdent, LOG_PID, c.hostFacility);
            writeSyslog("ours");
            syslog(LOG_INFO, "the host's own line");
            // Datagrams on a local socket arrive in the order they were sent, so the first one is
            // ours and the second is the host's.
            const std::string ours = receive(fd);
            const std::string host = receive(fd);
            EXPECT_EQ(ours.rfind("<139>", 0), 0u) << ours;
            EXPECT_NE(ours.find(expectedTail("ours")), std::string::npos) << ours;
            EXPECT_EQ(host.rfind(c.expectedStart, 0), 0u) << host;
            // syslog(3) names the pid only where openlog asked for it (LOG_PID).
            const std::string pid = c.hostIdent != nullptr ? "[" + std::to_string(getpid()) + "]" : "";
            EXPECT_NE(host.find(c.expectedIdent + pid + ": the host's own line"), std::string::npos) << host;
            close(fd);
        });
        EXPECT_TRUE(child.ok()) << child.describe();
    }
}

TEST(Syslog, FirstUseFromSeveralThreadsOpensOnce) {
    if (!test::runningAsRoot()) GTEST_SKIP() << test::kNeedsRoot;
    auto child = test::runInChild([] {
        const int fd = bindPrivateDevLog();
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) threads.emplace_back([i] { writeSyslog("notice " + std::to_string(i)); });
        for (std::thread& t : threads) t.join();

        // The threads may write in any order, so the messages are gathered first and then
        // searched. A receive that times out only adds an empty string, which matches no tail, so
        // the lost notice shows up as a failed check.
        std::set<std::string> received;
        for (int i = 0; i < 4; ++i) received.insert(receive(fd));
        for (int i = 0; i < 4; ++i) {
            const std::string tail = expectedTail("notice " + std::to_string(i));
            bool found = false;
            for (const std::string& m : received) found = found || (m.rfind("<139>", 0) == 0 && m.find(tail) != std::string::npos);
            EXPECT_TRUE(found) << tail;
        }
        close(fd);
    });
    EXPECT_TRUE(child.ok()) << child.describe();
}

}  // namespace
}  // namespace qk
