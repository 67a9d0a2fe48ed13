/*
 * Checks the facts gathered about the host and the eight-line banner built from them. Most tests
 * run in a forked child, because they change the environment, the log level, the product name or
 * the mounts, all of which belong to the whole process. The banner test fixes each input it can,
 * captures stderr, splits it with logLines and strips each header with infoText before comparing.
 * Values that cannot be fixed, such as the uptime, are checked for shape or between two clock
 * readings.
 */
#include "core/system/SystemInfo.h"

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/log/Log.h"
#include "tests/core/system/SystemTestSupport.h"
#include "tests/support/CaptureStderr.h"
#include "tests/support/ForkedChild.h"
#include "tests/support/TempDir.h"

namespace qk {
namespace {

constexpr const char* kRule = "*********************************************************************";

// Splits at "\r\n" and drops the separators: "a\r\nb\r\n" gives a and b, with no empty entry for
// the end. A last piece without a separator is kept, so cut-off output still shows up in the line
// count.
std::vector<std::string> logLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

bool allDigits(const std::string& text) {
    // Empty text is refused explicitly, since a search for a non-digit finds nothing there and
    // would otherwise pass it.
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// The text of an INFO line after its header: "MM-DD hh:mm:ss.mmm INFO  <thread> ".
std::string infoText(const std::string& line) {
    // A mismatch returns this text instead of failing here, so the caller's comparison fails and
    // prints the offending line.
    const std::string bad = "<not an INFO line: " + line + ">";
    // Each '0' stands for any digit and every other character must match exactly. Number ranges
    // are not checked, so month 99 would pass.
    const std::string shape = "00-00 00:00:00.000 INFO  ";
    if (line.size() < shape.size()) return bad;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool digitWanted = shape[i] == '0';
        const bool isDigit = line[i] >= '0' && line[i] <= '9';
        if (digitWanted ? !isDigit : line[i] != shape[i]) return bad;
    }
    // After the fixed part come the thread's digits and at least one space. For "03-09
    // 12:00:00.123 INFO  4711 text" the result is "text". All spaces after the digits are skipped,
    // so a text that starts with spaces would lose them.
    std::size_t at = shape.size();
    const std::size_t digitsEnd = line.find_first_not_of("0123456789", at);
    if (digitsEnd == at || digitsEnd == std::string::npos) return bad;
    at = line.find_first_not_of(' ', digitsEnd);
    if (at == digitsEnd || at == std::string::npos) return bad;
    return line.substr(at);
}

TEST(ProductName, EmptyUntilSetThenReplaced) {
    // The first check needs a process in which no other test has set a name yet; changes made in
    // the child also stay there.
    auto child = test::runInChild([] {
        EXPECT_EQ(getProductName(), "");
        setProductName("Korvane Brannoc Linux - PAM module 23.09.04");
        EXPECT_EQ(getProductName(), "Korvane Brannoc Linux - PAM module 23.09.04");
        setProductName("BrannocEndpointInstaller");
        EXPECT_EQ(getProductName(), "BrannocEndpointInstaller");
    });
    EXPECT_TRUE(child.ok()) << child.describe();
}

TEST(Banner, WritesTheEightLinesAtInfo) {
    if (!test::runningAsRoot()) GTEST_SKIP() << test::kNeedsRoot;
    auto child = test::runInChild([] {
        // A fixture os-release, so the OSVersion line is known.
        test::TempDir dir;
        test::writeTextFile(dir.file("os-release"), "PRETTY_NAME=\"Fixture Linux 1.2\"\nID=fixture\n");
        // The fixture is bound over the real path only after entering the namespace, so the
        // machine's own /etc/os-release is untouched.
        test::enterPrivateMountNamespace();
        test::bindOver(dir.file("os-release"), "/etc/os-release");
        setenv("TZ", "UTC", 1);
        setenv("LC_ALL", "C", 1);
        setProductName("Brannoc Test 9.9");
        log::setLevel(log::INFO);
        logLine(log::INFO, "warm-up");  // the process's and the thread's framing lines

        // One byte is held back so that the name stays zero-terminated even if gethostname cuts
        // it.
        char host[1024] = {};
        ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);

        // Capture begins after the warm-up line, so the count of eight covers the banner alone.
        test::CaptureStderr capture;
        logSystemInformation();
        const std::vector<std::string> lines = logLines(capture.release());

        // This must stop the test on a mismatch, because the checks below index up to lines[7].
        ASSERT_EQ(lines.size(), 8u);
        EXPECT_EQ(infoText(lines[0]), kRule);
        EXPECT_EQ(infoText(lines[1]), std::string("***  LocalComputerName: '") + host + "'");
        EXPECT_EQ(infoText(lines[2]), "***  OSVersion: 'Fixture Linux 1.2'");
        const std::string uptime = infoText(lines[3]);
        const std::string uptimeLabel = "***  Uptime: '";
        EXPECT_EQ(uptime.rfind(uptimeLabel, 0), 0u) << uptime;
        EXPECT_EQ(uptime.back(), '\'') << uptime;
        // Cuts out what lies between the label and the closing quote. The label has 14 characters,
        // so an 18-character line leaves 18 - 14 - 1 = 3 digits.
        EXPECT_TRUE(allDigits(uptime.substr(uptimeLabel.size(), uptime.size() - uptimeLabel.size() - 1))) << uptime;
        EXPECT_EQ(infoText(lines[4]), "***  LocalLanguageName: 'C'");
        EXPECT_EQ(infoText(lines[5]), "***  TimeZone: '(UTC+00:00) UTC'");
        EXPECT_EQ(infoText(lines[6]), "***  ProductName: 'Brannoc Test 9.9'");
        EXPECT_EQ(infoText(lines[7]), kRule);
        // Shows that the default reader sees the bound fixture as well.
        EXPECT_EQ(readOsRelease().id, "fixture");
    });
    EXPECT_TRUE(child.ok()) << child.describe();
}

TEST(Banner, WritesNothingBelowInfo) {
    auto child = test::runInChild([] {
        for (int level : {log::OFF, log::ERROR, log::WARN}) {
            log::setLevel(level);
            test::CaptureStderr capture;
            logSystemInformation();
            EXPECT_EQ(capture.release(), "") << "level " << level;
        }
    });
    EXPECT_TRUE(child.ok()) << child.describe();
}

struct ZoneCase {
    const char* tz;
    const char* offset;
    std::vector<std::string> abbreviations;  // the one in effect now is one of these
};

TEST(TimeZoneText, StandardOffsetAndCurrentAbbreviation) {
    // In a POSIX rule such as ABC+9:45 the sign counts hours west of UTC, so the expected text has
    // a minus. Kathmandu has no letter abbreviation in the zone data, only +0545. Zones with
    // daylight saving list both abbreviations, so the test passes in any season.
    const ZoneCase cases[] = {
        {"UTC", "(UTC+00:00)", {"UTC"}},
        {"Asia/Kolkata", "(UTC+05:30)", {"IST"}},
        {"America/St_Johns", "(UTC-03:30)", {"NST", "NDT"}},
        // The offset stays the standard one while the abbreviation follows daylight saving.
        {"America/New_York", "(UTC-05:00)", {"EST", "EDT"}},
        {"Asia/Kathmandu", "(UTC+05:45)", {"+0545"}},
        {"ABC+9:45", "(UTC-09:45)", {"ABC"}},
    };
    for (const ZoneCase& c : cases) {
        auto child = test::runInChild([&c] {
            setenv("TZ", c.tz, 1);
            const std::string text = getTimeZoneText();
            bool known = false;
            for (const std::string& abbreviation : c.abbreviations) {
                known = known || text == std::string(c.offset) + " " + abbreviation;
            }
            EXPECT_TRUE(known) << c.tz << " gave " << text;
        });
        EXPECT_TRUE(child.ok()) << c.tz << ": " << child.describe();
    }
}

TEST(LocaleName, FromTheEnvironmentOrEnUsWhenUnusable) {
    struct LocaleCase {
        const char* lcAll;
        const char* expected;
    };
    // The last name is one no host should have installed, which forces the fallback.
    const LocaleCase cases[] = {{"C", "C"}, {"C.utf8", "C.utf8"}, {"xx_XX.nonexistent", "en_US"}};
    for (const LocaleCase& c : cases) {
        auto child = test::runInChild([&c] {
            setenv("LC_ALL", c.lcAll, 1);
            EXPECT_EQ(getCurrentLocaleName(), c.expected);
        });
        EXPECT_TRUE(child.ok()) << c.lcAll << ": " << child.describe();
    }
}

TEST(HostFacts, HostNameAndMonotonicSeconds) {
    char host[1024] = {};
    ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
    EXPECT_EQ(getHostName(), host);

    // Whole seconds are compared, so the value must lie between the two readings: with 100.9
    // before and 101.1 after, both 100 and 101 pass.
    struct timespec before {};
    ASSERT_EQ(clock_gettime(CLOCK_MONOTONIC, &before), 0);
    const std::int64_t seconds = getMonotonicSeconds();
    struct timespec after {};
    ASSERT_EQ(clock_gettime(CLOCK_MONOTONIC, &after), 0);
    EXPECT_GE(seconds, before.tv_sec);
    EXPECT_LE(seconds, after.tv_sec);
}

}  // namespace
}  // namespace qk
