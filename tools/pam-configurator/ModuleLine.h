#pragma once

// Whether a PAM line makes Linux-PAM load a given module. Linux-PAM ignores everything from a
// line's first "#" on, wherever it stands, so only the text before it is looked at. The module
// path must follow at least one character and then a white-space character, and be followed by
// white space, a "#" or the end of the line: the same lines as the ECMAScript expression of
// module_line_regex_text, "^[^#]+\s<escaped path>(\s|#|$)", but tested by hand so that a line of
// any length is safe. A line longer than kMaxTestedLineLength never counts.

#include <regex>
#include <string>

namespace qk::pamconf {

bool is_module_line(const std::string& line, const std::string& module_path);

// "^[^#]+\s" + regexEscape(module_path) + "(\s|#|$)".
std::string module_line_regex_text(const std::string& module_path);

// std::regex_search of the expression in the line, false for a line longer than
// kMaxTestedLineLength (which is thus kept unchanged and counts as no include line).
bool search_line(const std::regex& expression, const std::string& line);

}  // namespace qk::pamconf
