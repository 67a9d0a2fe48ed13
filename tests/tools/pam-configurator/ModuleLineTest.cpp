/*
 * Checks how PAM configuration lines are recognised: which lines load a module at a given path,
 * which count as include lines, and how continued lines are joined before that question is asked.
 * Module lines are judged twice, by the hand-written test and by the regular expression with the
 * same meaning, and both must give the table's answer. Further tests pin the length limit that
 * keeps long lines away from std::regex. The last one maps the answer for a joined line back to
 * its physical lines.
 */
#include "tools/pam-configurator/ModuleLine.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "tools/pam-configurator/FileRewrite.h"

namespace qk::pamconf {
namespace {

// The two file names share a long beginning, so a search for one that ignored what follows the
// name could mistake the other for it.
const std::string kConsole = "/usr/local/lib/pam/pam_zt_authenticator.so";
const std::string kGraphical = "/usr/local/lib/pam/pam_zt_authenticator_gnome.so";

struct LineCase {
    // Becomes part of the test's name, so it must be unique and consist of letters and digits.
    const char* name;
    std::string line;
    // Points at one of the two constants above, which live as long as the program.
    const std::string* path;
    bool active;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// LineCase. Without it a failing case would be printed as raw bytes.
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
    // Searched, not matched whole: the expression is tied to the start of the line but ends right
    // after the path, so options may follow.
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
    // The part before the path needs one character other than "#" and then a blank. A single
    // leading blank cannot serve as both, so " " + path is no module line, while three blanks
    // before it are enough. The dot is escaped so that it stands only for itself.
    EXPECT_EQ(module_line_regex_text(kConsole), R"(^[^#]+\s/usr/local/lib/pam/pam_zt_authenticator\.so(\s|#|$))");
}

// A line longer than the limit is never a module line and never reaches std::regex; a line at the
// limit is still tested, and the include expressions survive it (the standard library's matcher
// recurses per matched character).
TEST(ModuleLine, LongLines) {
    const std::string moduleLine = "auth required " + kConsole + " ";
    // Padding with blanks changes nothing but the length, so the different answers at the limit
    // and one character beyond it can come only from the limit.
    const std::string atLimit = moduleLine + std::string(kMaxTestedLineLength - moduleLine.size(), ' ');
    ASSERT_EQ(atLimit.size(), kMaxTestedLineLength);
    EXPECT_TRUE(is_module_line(atLimit, kConsole));
    EXPECT_FALSE(is_module_line(atLimit + " ", kConsole));
    EXPECT_FALSE(is_module_line(moduleLine + std::string(30000, 'x'), kConsole));

    const std::regex include(R"(auth\s+substack\s+system-auth)");
    // 4 is the length of "auth" and 20 that of "substack system-auth" (8 + 1 + 11), so the line is
    // exactly as long as the limit. Nearly all of it is blanks that \s+ has to consume.
    const std::string blanks = "auth" + std::string(kMaxTestedLineLength - 4 - 20, ' ') + "substack system-auth";
    ASSERT_EQ(blanks.size(), kMaxTestedLineLength);
    EXPECT_TRUE(is_include_line(include, blanks));
    // The expression would match this text too; the line is refused for its length alone.
    EXPECT_FALSE(is_include_line(include, "auth" + std::string(30000, ' ') + "substack system-auth"));
}

// An include line is a PAM line (commented or not) in which the expression matches; a comment
// that only mentions one is none, whatever it says around it.
TEST(IncludeLine, PamLinesOnly) {
    const std::regex debian(R"(\@include\s+common-auth)");
    const std::regex redHat(R"(auth\s+include\s+system-auth)");
    // Matches anywhere in a line, so the cases with it show that a match is not enough: "auth
    // maybe pam_unix.so" contains the name but has no valid control.
    const std::regex pamUnix(R"(pam_unix\.so)");
    struct Case {
        const std::regex* expression;
        std::string line;
        bool include;
    };
    // Leading "#" characters and blanks are skipped and the rest must itself read as a PAM line.
    // "## # @include common-auth" therefore counts, but "# old # @include common-auth" does not,
    // because "old" comes first. "account include system-auth" is a proper PAM line that merely
    // fails the expression.
    const Case cases[] = {
        {&debian, "@include common-auth", true},
        {&debian, "  @include\tcommon-auth\r", true},
        {&debian, "#@include common-auth", true},
        {&debian, "## # @include common-auth # the shared stack", true},
        {&debian, "# Site policy: keep the @include common-auth line below first in the stack.", false},
        {&debian, "# @include common-auth stays first", true},  // Linux-PAM reads no further
        {&debian, "@include", false},
        {&debian, "# old # @include common-auth", false},
        {&debian, "session optional pam_x.so # @include common-auth", false},
        {&redHat, "auth include system-auth", true},
        {&redHat, "#auth       include      system-auth", true},
        {&redHat, "-auth include system-auth", true},
        {&redHat, "#auth include system-auth # see #12", true},
        {&redHat, "# NOTE: auth include system-auth must stay the first auth line", false},
        {&redHat, "# auth is read from: auth include system-auth", false},  // "is" is no control
        {&redHat, "#auth include", false},                                  // no target
        {&redHat, "account include system-auth", false},
        {&pamUnix, "auth [success=1 default=ignore] pam_unix.so nullok", true},
        {&pamUnix, "#auth [success=1 default=ignore pam_unix.so", false},  // unclosed list
        {&pamUnix, "auth [success=1]pam_unix.so", false},
        {&pamUnix, "-session optional pam_unix.so", true},
        {&pamUnix, "# see pam_unix.so", false},
        {&pamUnix, "auth maybe pam_unix.so", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_include_line(*c.expression, c.line), c.include) << c.line;
}

// Physical lines joined as Linux-PAM reads them: a backslash at the end (blanks after it allowed)
// goes on past blank and comment lines; a "#" ends the logical line.
TEST(LogicalLines, ContinuationsAndModuleParts) {
    struct Case {
        const char* name;
        std::string text;
        // One flag for each physical line, true if the line is part of a logical line that loads
        // the module.
        std::vector<bool> moduleParts;
    };
    const std::string p = kConsole;
    // In "PastCommentAndBlankLines" the first and fourth lines form one logical line; the comment
    // and the blank line between them are passed over and stay false. In "HashEndsTheLine" the
    // backslash is followed by "#" and so is not at the end: the first line stands alone, and the
    // second is a module line by itself.
    const Case cases[] = {
        {"OneLine", "auth required " + p + "\nauth required pam_unix.so\n", {true, false}},
        {"ArgumentsContinue", "auth required " + p + " \\\n    try_first_pass\n@include common-auth\n",
         {true, true, false}},
        {"PathContinues", "auth required \\\n    " + p + " try_first_pass\nauth required pam_unix.so\n",
         {true, true, false}},
        {"BlanksAfterBackslash", "auth \\ \t\nrequired \\\n" + p + "\n", {true, true, true}},
        {"PastCommentAndBlankLines", "auth required \\\n# note\n\n   " + p + "\n", {true, false, false, true}},
        {"HashEndsTheLine", "auth required \\# x\n   " + p + " x\n", {false, true}},
        {"CommentedBackslashDoesNotContinue", "#auth required \\\n   " + p + "\n", {false, true}},
        {"OtherModuleContinued", "auth required pam_unix.so \\\n  nullok\n", {false, false}},
        {"BackslashAtTheEnd", "auth required " + p + " \\", {true}},
    };
    for (const Case& c : cases) {
        // The lines are views and own no characters; c.text outlives them here.
        const std::vector<std::string_view> lines = split_lines(c.text);
        EXPECT_EQ(module_line_parts(lines, kConsole), c.moduleParts) << c.name;
    }
    const std::vector<LogicalLine> joined = logical_lines(split_lines("auth \\\n# x\n required \\\n  pam_unix.so\n"));
    ASSERT_EQ(joined.size(), 1u);
    EXPECT_EQ(joined[0].parts, (std::vector<std::size_t>{0, 2, 3}));
    // Each continuing backslash turns into one blank and the blanks around it stay: 1 + 1 + 1 = 3
    // before "required" and 1 + 1 + 2 = 4 before "pam_unix.so".
    EXPECT_EQ(joined[0].text, "auth   required    pam_unix.so");
}

}  // namespace
}  // namespace qk::pamconf
