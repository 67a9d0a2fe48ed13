#pragma once

// How Linux-PAM reads the lines of a service file, as far as the configurator needs it.
//
// Module lines. Linux-PAM ignores everything from a line's first "#" on, wherever it stands, and
// a line that is blank or whose first non-blank character is "#" is no line at all. A line
// whose text (before any "#") ends with a backslash, blanks after it allowed, goes on in the
// next line that is not such a skipped one: the physical lines form one logical line. A logical
// line loads a module when the module path follows at least one character and then a
// white-space character, and is followed by white space or the end of the text: the same lines
// as the ECMAScript expression of module_line_regex_text, "^[^#]+\s<escaped path>(\s|#|$)", but
// tested by hand so that a line of any length is safe. A line longer than kMaxTestedLineLength
// never counts.
//
// Include lines. A line is an include line of an include expression when its text after the
// leading "#"s and blanks, up to a later "#", is a PAM line, and the expression matches in that
// text. A PAM line is "@include" and a file name (what follows it is not read), or a type (auth, account, password, session,
// with or without a leading "-"), a control (a control word or a bracketed list) and a module
// or include target, arguments allowed after it. So a comment that only mentions an include
// line is no include line: nothing is inserted after it, and it is never uncommented.

#include <cstddef>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace qk::pamconf {

// Whether one logical line's text loads the module (a physical line is tested as its own text,
// which is cut at its first "#").
bool is_module_line(const std::string& line, const std::string& module_path);

// "^[^#]+\s" + regexEscape(module_path) + "(\s|#|$)".
std::string module_line_regex_text(const std::string& module_path);

// The physical lines (numbers into `lines`) that make up one logical line, and its text as
// Linux-PAM assembles it (each continuing backslash turned into a blank).
struct LogicalLine {
    std::vector<std::size_t> parts;
    std::string text;
};
std::vector<LogicalLine> logical_lines(const std::vector<std::string_view>& lines);

// For each physical line, whether it belongs to a logical line that loads the module.
std::vector<bool> module_line_parts(const std::vector<std::string_view>& lines, const std::string& module_path);

// Whether the first non-blank character of the line is "#".
bool is_commented_line(std::string_view line);

// Whether the line is an include line of the expression (commented or not; see above). False
// for a line longer than kMaxTestedLineLength.
bool is_include_line(const std::regex& expression, std::string_view line);

}  // namespace qk::pamconf
