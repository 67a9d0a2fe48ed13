#include "tools/pam-configurator/ModuleLine.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tools/pam-configurator/FileRewrite.h"

namespace qk::pamconf {
namespace {

const std::string kConsole = "/usr/local/lib/pam/pam_zt_authenticator.so";
const std::string kGraphical = "/usr/local/lib/pam/pam_zt_authenticator_gnome.so";

struct LineCase {
    const char* name;
    std::string line;
    const std::string* path;
    bool active;
};

void PrintTo(const LineCase& c, std::ostream* out) { *out << c.name; }

class ModuleLineCases : public ::testing::TestWithParam<LineCase> {};

// The hand-written test and the expression it stands for must agree on every case.
TEST_P(ModuleLineCases, HandTestAndExpressionAgree) {
    const LineCase& c = GetParam();
    EXPECT_EQ(is_module_line(c.line, *c.path), c.active) << c.line;
    // The expression recurses once per character: the table's lines are short, long ones have
    // their own test.
    ASSERT_LE(c.line.size(), 2048u);
    const std::regex expression(module_line_regex_text(*c.path));
    EXPECT_EQ(std::regex_search(c.line, expression), c.active) << c.line;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ModuleLineCases,
    ::testing::Values(
        LineCase{"Written", "auth    required    " + kConsole + " try_first_pass", &kConsole, true},
        LineCase{"HashFirstColumn", "#auth    required    " + kConsole + " try_first_pass", &kConsole, false},
        LineCase{"HashIndented", "   # auth required " + kConsole + " try_first_pass", &kConsole, false},
        LineCase{"HashMidLineBeforePath", "auth required pam_unix.so # " + kConsole + " x", &kConsole, false},
        LineCase{"HashAfterPath", "auth required " + kConsole + " try_first_pass # note", &kConsole, true},
        LineCase{"PathAtEnd", "auth required " + kConsole, &kConsole, true},
        LineCase{"PathRightBeforeHash", "auth required " + kConsole + "# note", &kConsole, true},
        LineCase{"OldCopy", "auth required " + kConsole + ".old", &kConsole, false},
        LineCase{"OldCopyWithOption", "auth required " + kConsole + ".old try_first_pass", &kConsole, false},
        LineCase{"Tabs", "auth\trequired\t" + kConsole + "\ttry_first_pass", &kConsole, true},
        LineCase{"TrailingCarriageReturn", "auth required " + kConsole + "\r", &kConsole, true},
        LineCase{"OnlyBlanksBefore", "   " + kConsole + " try_first_pass", &kConsole, true},
        LineCase{"OneBlankBefore", " " + kConsole, &kConsole, false},
        LineCase{"PathFirst", kConsole + " try_first_pass", &kConsole, false},
        LineCase{"PathInsideAnotherPath", "auth required /chroot" + kConsole, &kConsole, false},
        LineCase{"BracketControl", "auth [success=ok default=bad] " + kConsole, &kConsole, true},
        LineCase{"GraphicalLineForConsolePath", "auth required " + kGraphical + " try_first_pass", &kConsole, false},
        LineCase{"ConsoleLineForGraphicalPath", "auth required " + kConsole + " try_first_pass", &kGraphical, false},
        LineCase{"GraphicalLine", "auth required " + kGraphical + " try_first_pass", &kGraphical, true},
        LineCase{"SecondOccurrenceCounts", "auth required x" + kConsole + " " + kConsole, &kConsole, true},
        LineCase{"Empty", "", &kConsole, false}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

TEST(ModuleLine, ExpressionText) {
    EXPECT_EQ(module_line_regex_text(kConsole), R"(^[^#]+\s/usr/local/lib/pam/pam_zt_authenticator\.so(\s|#|$))");
}

// A line longer than the limit is never a module line and never reaches std::regex; a line at the
// limit is still tested, and the include expressions survive it (the standard library's matcher
// recurses per matched character).
TEST(ModuleLine, LongLines) {
    const std::string moduleLine = "auth required " + kConsole + " ";
    const std::string atLimit = moduleLine + std::string(kMaxTestedLineLength - moduleLine.size(), ' ');
    ASSERT_EQ(atLimit.size(), kMaxTestedLineLength);
    EXPECT_TRUE(is_module_line(atLimit, kConsole));
    EXPECT_FALSE(is_module_line(atLimit + " ", kConsole));
    EXPECT_FALSE(is_module_line(moduleLine + std::string(30000, 'x'), kConsole));

    const std::regex include(R"(auth\s+substack\s+system-auth)");
    const std::string blanks = "auth" + std::string(kMaxTestedLineLength - 4 - 20, ' ') + "substack system-auth";
    ASSERT_EQ(blanks.size(), kMaxTestedLineLength);
    EXPECT_TRUE(search_line(include, blanks));
    EXPECT_FALSE(search_line(include, "auth" + std::string(30000, ' ') + "substack system-auth"));
}

}  // namespace
}  // namespace qk::pamconf
