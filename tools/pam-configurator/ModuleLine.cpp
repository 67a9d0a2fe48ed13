#include "tools/pam-configurator/ModuleLine.h"

#include <array>

#include "core/util/StringUtils.h"
#include "tools/pam-configurator/FileRewrite.h"

namespace qk::pamconf {
namespace {

// The ECMAScript class \s for char in the "C" locale.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Linux-PAM skips a line that is blank or begins, after blanks, with "#".
bool isSkipped(std::string_view line) {
    std::size_t first = 0;
    while (first < line.size() && isBlank(line[first])) ++first;
    return first == line.size() || line[first] == '#';
}

// The next white-space separated word of `text` from `at` on, `at` moved past it.
std::string_view nextWord(std::string_view text, std::size_t* at) {
    while (*at < text.size() && isSpace(text[*at])) ++*at;
    const std::size_t begin = *at;
    while (*at < text.size() && !isSpace(text[*at])) ++*at;
    return text.substr(begin, *at - begin);
}

bool isType(std::string_view word) {
    if (!word.empty() && word.front() == '-') word.remove_prefix(1);
    return word == "auth" || word == "account" || word == "password" || word == "session";
}

bool isControlWord(std::string_view word) {
    static constexpr std::array<std::string_view, 6> kWords = {"required", "requisite", "sufficient",
                                                               "optional", "include",   "substack"};
    for (const std::string_view known : kWords) {
        if (word == known) return true;
    }
    return false;
}

// Whether the text (already free of "#") has the shape of a PAM line.
bool isPamLine(std::string_view text) {
    std::size_t at = 0;
    const std::string_view first = nextWord(text, &at);
    // Linux-PAM reads the file name after "@include" and nothing after it.
    if (first == "@include") return !nextWord(text, &at).empty();
    if (!isType(first)) return false;
    while (at < text.size() && isSpace(text[at])) ++at;
    if (at < text.size() && text[at] == '[') {
        const std::size_t close = text.find(']', at);
        if (close == std::string_view::npos) return false;
        at = close + 1;
        // The target is a word of its own.
        if (at < text.size() && !isSpace(text[at])) return false;
    } else if (!isControlWord(nextWord(text, &at))) {
        return false;
    }
    return !nextWord(text, &at).empty();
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

std::vector<LogicalLine> logical_lines(const std::vector<std::string_view>& lines) {
    std::vector<LogicalLine> result;
    std::size_t number = 0;
    while (number < lines.size()) {
        if (isSkipped(lines[number])) {
            ++number;
            continue;
        }
        LogicalLine logical;
        for (;;) {
            logical.parts.push_back(number);
            const std::string_view line = lines[number++];
            const std::size_t hash = line.find('#');
            if (hash != std::string_view::npos) {
                // The "#" ends the logical line, a backslash before it included.
                logical.text += line.substr(0, hash);
                break;
            }
            std::size_t end = line.size();
            while (end > 0 && isBlank(line[end - 1])) --end;
            if (end == 0 || line[end - 1] != '\\') {
                logical.text += line;
                break;
            }
            logical.text += line.substr(0, end - 1);
            logical.text += ' ';
            while (number < lines.size() && isSkipped(lines[number])) ++number;
            if (number == lines.size()) break;
        }
        result.push_back(std::move(logical));
    }
    return result;
}

std::vector<bool> module_line_parts(const std::vector<std::string_view>& lines, const std::string& module_path) {
    std::vector<bool> parts(lines.size(), false);
    for (const LogicalLine& logical : logical_lines(lines)) {
        if (!is_module_line(logical.text, module_path)) continue;
        for (const std::size_t number : logical.parts) parts[number] = true;
    }
    return parts;
}

bool is_commented_line(std::string_view line) {
    std::size_t first = 0;
    while (first < line.size() && isBlank(line[first])) ++first;
    return first < line.size() && line[first] == '#';
}

bool is_include_line(const std::regex& expression, std::string_view line) {
    if (line.size() > kMaxTestedLineLength) return false;
    std::size_t begin = 0;
    while (begin < line.size() && (line[begin] == '#' || isBlank(line[begin]))) ++begin;
    const std::string_view text = line.substr(begin, line.find('#', begin) - begin);
    if (!isPamLine(text)) return false;
    return std::regex_search(text.begin(), text.end(), expression);
}

}  // namespace qk::pamconf
