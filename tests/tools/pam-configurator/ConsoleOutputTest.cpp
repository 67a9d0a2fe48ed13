/*
 * Checks the exact text of the configurator's console output: title, banner and coloured lines,
 * with codes on a terminal and without them elsewhere. Code that prints runs in a child, so its
 * changes to descriptor 1 stay out of the test process, and the parent then compares the captured
 * output. The terminal is a pseudo-terminal, opened directly in one test and provided by script(1)
 * around the real driver in another.
 */
#include "tools/pam-configurator/ConsoleOutput.h"

#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "tests/support/ForkedChild.h"
#include "tests/tools/pam-configurator/PamconfTestSupport.h"

namespace qk::pamconf {
namespace {

// Splits at line feeds, keeping blank lines as empty strings. A final line feed starts no further
// line: "a\nb\n" and "a\nb" both give two, and an empty text gives none.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            result.push_back(text.substr(start));
            break;
        }
        result.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

TEST(ConsoleOutput, ProductTitle) { EXPECT_EQ(get_product_title(), "Korvane Brannoc Linux - PAM module 23.09.04"); }

TEST(ConsoleOutput, BannerIsTenLinesFramedByRules) {
    const auto child = test::runInChild([] { print_banner(); });
    ASSERT_TRUE(child.ok()) << child.describe();
    // Checked on its own because lines() answers the same with or without the last line feed.
    ASSERT_EQ(child.out.back(), '\n');
    const std::vector<std::string> banner = lines(child.out);
    // Must stop the test on a mismatch, since the checks below index up to banner[8].
    ASSERT_EQ(banner.size(), 10u) << child.out;
    EXPECT_EQ(banner.front(), std::string(80, '*'));
    EXPECT_EQ(banner.back(), std::string(80, '*'));
    for (std::size_t i = 1; i <= 8; ++i) EXPECT_LE(banner[i].size(), 73u) << i;
    EXPECT_EQ(banner[8].size(), 73u);
    EXPECT_EQ(child.out.find('\x1b'), std::string::npos);
}

// Whether standard output is a terminal is asked on every call: the same process writes the
// codes to a pseudo-terminal and leaves them out once descriptor 1 is a pipe again.
TEST(ConsoleOutput, ColourCodesOnlyWhileStandardOutputIsATerminal) {
    const auto child = test::runInChild([] {
        // grantpt and unlockpt have to come before the other side is opened by its ptsname.
        // O_NOCTTY keeps the pair from becoming the controlling terminal.
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(::grantpt(master), 0);
        ASSERT_EQ(::unlockpt(master), 0);
        const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
        ASSERT_GE(terminal, 0);
        // Keeps the original descriptor 1 so that it can be put back for the last line.
        const int pipe = ::dup(STDOUT_FILENO);
        ASSERT_EQ(::dup2(terminal, STDOUT_FILENO), STDOUT_FILENO);
        print_red("failed");
        print_green("done");
        // The flush of std::endl matters: text still buffered when descriptor 1 is switched back
        // would go to the pipe. Only the code itself is written here, with no reset after the
        // text.
        write_color_code(std::cout, 35) << "plain" << std::endl;
        ASSERT_EQ(::dup2(pipe, STDOUT_FILENO), STDOUT_FILENO);
        print_green("piped");

        // The terminal turns each line feed into CR LF. One read may return only part of what
        // was written: read until the whole expected text is there or nothing more comes.
        const std::string expected = "\x1b[31mfailed\x1b[39m\r\n\x1b[32mdone\x1b[39m\r\n\x1b[35mplain\r\n";
        std::string seen;
        struct pollfd ready = {master, POLLIN, 0};
        // Each wait lasts at most five seconds, so missing output ends in a failed comparison, not
        // in a hang.
        while (seen.size() < expected.size() && ::poll(&ready, 1, 5000) == 1) {
            char buffer[256];
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n <= 0) break;
            seen.append(buffer, static_cast<std::size_t>(n));
        }
        EXPECT_EQ(seen, expected);
    });
    EXPECT_TRUE(child.ok()) << child.describe();
    EXPECT_EQ(child.out, "piped\n");
}

// The driver's lines through script(1)'s terminal, and the same run redirected.
TEST(ConsoleOutput, DriverLinesOnATerminalAndRedirected) {
    if (!test::runningAsRoot()) GTEST_SKIP() << test::kNeedsRoot;
    if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "script(1) (bsdutils) missing";
    const std::string driver = QK_PAMCONF_DRIVER;
    struct Run {
        const char* osRelease;
        std::string terminal;
        std::string redirected;
    };
    // The status line is green even for "disabled", because the operation itself succeeded. For
    // fedora the driver prints the message of the exception it caught, in red.
    const Run runs[] = {
        {"debian12", "\x1b[32msu disabled\x1b[39m\r\n", "su disabled\n"},
        {"fedora", "\x1b[31mGet su config: Unsupported operative system\x1b[39m\r\n",
         "Get su config: Unsupported operative system\n"},
    };
    for (const Run& r : runs) {
        test::PamSandbox sandbox("debian");
        const auto child = sandbox.run(r.osRelease, [&] {
            const auto capture = [](const std::string& command) {
                std::string out;
                FILE* pipe = ::popen(command.c_str(), "r");
                if (pipe == nullptr) return out;
                char buffer[512];
                for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
                ::pclose(pipe);
                return out;
            };
            // The inner redirection keeps the driver's log off the terminal, where both streams
            // would mix. script relays the terminal's output to the popen pipe, hence the CR LF;
            // the direct run below writes to that pipe itself.
            EXPECT_EQ(capture("script -qec '" + driver + " su status 2>/dev/null' /dev/null"), r.terminal);
            EXPECT_EQ(capture(driver + " su status 2>/dev/null"), r.redirected);
        });
        EXPECT_TRUE(child.ok()) << r.osRelease << ": " << child.describe();
    }
}

}  // namespace
}  // namespace qk::pamconf
