#include "core/system/Utmp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>
#include <utmp.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/core/system/SystemTestSupport.h"
#include "tests/support/ForkedChild.h"
#include "tests/support/TempDir.h"

namespace qk {
namespace {

// A record with every byte set, so that a field read past its bound runs into other fields
// (or past the record) instead of stopping at a convenient zero.
struct utmp record(short type, const std::string& line, const std::string& host) {
    struct utmp r;
    std::memset(&r, 'A', sizeof(r));
    r.ut_type = type;
    std::memset(r.ut_line, 0, sizeof(r.ut_line));
    std::memcpy(r.ut_line, line.data(), std::min(line.size(), sizeof(r.ut_line)));
    std::memset(r.ut_host, 0, sizeof(r.ut_host));
    std::memcpy(r.ut_host, host.data(), std::min(host.size(), sizeof(r.ut_host)));
    return r;
}

void writeRecords(const std::string& path, const std::vector<struct utmp>& records, std::size_t tailBytes = 0,
                  const struct utmp* tail = nullptr) {
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    for (const struct utmp& r : records) ASSERT_EQ(std::fwrite(&r, sizeof(r), 1, file), 1u);
    if (tail != nullptr) {
        ASSERT_EQ(std::fwrite(tail, 1, tailBytes, file), tailBytes);
    }
    std::fclose(file);
}

TEST(UtmpHost, FindsTheFirstRecordOfTheLine) {
    test::TempDir dir;
    const std::string path = dir.file("utmp");
    writeRecords(path, {record(LOGIN_PROCESS, "tty1", ""),
                        record(DEAD_PROCESS, "pts/7", "198.51.100.9"),
                        record(USER_PROCESS, "pts/3", "203.0.113.7"),
                        record(USER_PROCESS, "pts/3", "192.0.2.1")});

    struct Case {
        const char* line;
        const char* host;
    };
    const Case cases[] = {
        {"pts/3", "203.0.113.7"},   // the first of two matching records
        {"PTS/3", "203.0.113.7"},   // letter case is ignored
        {"pts/7", "198.51.100.9"},  // the record type is not examined
        {"tty1", ""},               // a local console has no host
        {"pts/", ""},               // a prefix is no match
        {"pts/33", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(findUtmpHost(path, c.line), c.host) << "line '" << c.line << "'";
}

TEST(UtmpHost, FullWidthFieldsAreReadWithinTheirBounds) {
    // A 32-byte line and a 256-byte host have no terminating zero in the record.
    test::TempDir dir;
    const std::string path = dir.file("utmp");
    const std::string line(32, 'L');
    const std::string host(256, 'h');
    writeRecords(path, {record(USER_PROCESS, line, host)});

    EXPECT_EQ(findUtmpHost(path, line), host);
    EXPECT_EQ(findUtmpHost(path, line + "L"), "");
}

TEST(UtmpHost, PartialRecordAndMissingFileGiveNothing) {
    test::TempDir dir;
    const std::string path = dir.file("utmp");
    const struct utmp matching = record(USER_PROCESS, "pts/3", "203.0.113.7");
    writeRecords(path, {record(USER_PROCESS, "tty1", "")}, 200, &matching);

    EXPECT_EQ(findUtmpHost(path, "pts/3"), "");
    EXPECT_EQ(findUtmpHost(dir.file("absent"), "pts/3"), "");
}

TEST(UtmpHost, TerminalLineOfDevice) {
    struct Case {
        const char* device;
        const char* line;
    };
    const Case cases[] = {
        {"/dev/pts/3", "pts/3"}, {"/dev/tty1", "tty1"},         {"pts/3", "pts/3"},
        {"/devices/x", "/devices/x"}, {"/dev/x/dev/y", "x/dev/y"}, {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(terminalLineOf(c.device), c.line) << c.device;
}

TEST(UtmpHost, RemoteHostOfTheTerminalOnStandardInput) {
    if (!test::runningAsRoot()) GTEST_SKIP() << test::kNeedsRoot;
    auto child = test::runInChild([] {
        const int master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        const std::string slaveName = ptsname(master);
        const int slave = open(slaveName.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(slave, 0);

        // A private /run, so the fixture utmp never reaches the real one.
        test::enterPrivateMountNamespace();
        test::mountTmpfs("/var/run");
        writeRecords("/var/run/utmp", {record(USER_PROCESS, "tty1", ""),
                                       record(USER_PROCESS, terminalLineOf(slaveName), "203.0.113.7")});

        const int devNull = open("/dev/null", O_RDONLY);
        ASSERT_GE(devNull, 0);
        ASSERT_EQ(dup2(devNull, STDIN_FILENO), STDIN_FILENO);
        EXPECT_EQ(getRemoteHostOfTty(), "");  // no terminal

        ASSERT_EQ(dup2(slave, STDIN_FILENO), STDIN_FILENO);
        EXPECT_EQ(getRemoteHostOfTty(), "203.0.113.7");

        ASSERT_EQ(unlink("/var/run/utmp"), 0);
        EXPECT_EQ(getRemoteHostOfTty(), "");  // no utmp file
    });
    EXPECT_TRUE(child.ok()) << child.describe();
}

}  // namespace
}  // namespace qk
