#include "tools/pam-configurator/ModuleLine.h"

#include <string_view>

#include "core/util/StringUtils.h"
#include "tools/pam-configurator/FileRewrite.h"

namespace qk::pamconf {
namespace {

// The ECMAScript class \s for char in the "C" locale.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

bool is_module_line(const std::string& line, const std::string& module_path) {
    if (module_path.empty() || line_too_long_to_test(line)) return false;
    // Linux-PAM stops reading a line at its first "#".
    const std::string_view active = std::string_view(line).substr(0, line.find('#'));
    // At least one character, then a white-space character, then the path.
    for (std::size_t pos = active.find(module_path, 2); pos != std::string_view::npos;
         pos = active.find(module_path, pos + 1)) {
        if (!isSpace(active[pos - 1])) continue;
        const std::size_t end = pos + module_path.size();
        // The end of the active text is the end of the line or the "#" that cuts it.
        if (end == active.size() || isSpace(active[end])) return true;
    }
    return false;
}

std::string module_line_regex_text(const std::string& module_path) {
    return "^[^#]+\\s" + regexEscape(module_path) + "(\\s|#|$)";
}

bool search_line(const std::regex& expression, const std::string& line) {
    if (line_too_long_to_test(line)) return false;
    return std::regex_search(line, expression);
}

}  // namespace qk::pamconf
