/*
 * Matches one configuration line against a key and returns the value as written, or nothing.
 * matchSettingLine moves an index from the left past blanks, key and equals sign, then checks the
 * rest by the kind of value asked for. The character helpers compare against fixed ASCII
 * characters, so the process locale has no influence.
 */
#include "records/SettingLine.h"

#include <cstddef>

namespace qk {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool isLineEnd(char c) { return c == '\n' || c == '\r'; }

bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `text` starts with `word`, compared without regard to ASCII letter case.
bool startsWithIgnoringCase(std::string_view text, std::string_view word) {
    if (text.size() < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (asciiLower(text[i]) != asciiLower(word[i])) return false;
    }
    return true;
}

std::size_t skipBlanks(std::string_view text, std::size_t at) {
    while (at < text.size() && isBlank(text[at])) ++at;
    return at;
}

bool allBlank(std::string_view text) { return skipBlanks(text, 0) == text.size(); }

}  // namespace

std::optional<std::string> matchSettingLine(std::string_view line, std::string_view key, SettingValue value) {
    std::size_t at = skipBlanks(line, 0);
    if (!startsWithIgnoringCase(line.substr(at), key)) return std::nullopt;
    at = skipBlanks(line, at + key.size());
    // This also turns away longer names that begin with the key: for ad_domain, the line
    // "ad_domain_x = y" stops at the underscore.
    if (at == line.size() || line[at] != '=') return std::nullopt;
    const std::string_view rest = line.substr(at + 1);
    const std::string_view body = rest.substr(skipBlanks(rest, 0));

    switch (value) {
        case SettingValue::Name: {
            std::size_t end = 0;
            while (end < body.size() && isNameChar(body[end])) ++end;
            // Nothing but blanks may follow the name, so "corp # main" gives no value rather than
            // "corp".
            if (end == 0 || !allBlank(body.substr(end))) return std::nullopt;
            return std::string(body.substr(0, end));
        }
        case SettingValue::Boolean:
            for (const std::string_view word : {std::string_view("true"), std::string_view("false")}) {
                if (startsWithIgnoringCase(body, word) && allBlank(body.substr(word.size()))) {
                    return std::string(body.substr(0, word.size()));
                }
            }
            return std::nullopt;
        case SettingValue::Text: {
            // skipBlanks has passed over the whole value here, but a blank other than CR or LF
            // still counts as text: for a space, a tab and a newline after "=" the answer is the
            // tab.
            if (body.empty()) {
                // Blanks only: the value is the last one that is not a line end.
                for (std::size_t i = rest.size(); i-- > 0;) {
                    if (!isLineEnd(rest[i])) return std::string(1, rest[i]);
                }
                return std::nullopt;
            }
            std::size_t end = 0;
            while (end < body.size() && !isLineEnd(body[end])) ++end;
            // Spaces before the line end stay in the value, so "a b " keeps its last one. Anything
            // but blanks after the line end makes the match fail.
            if (!allBlank(body.substr(end))) return std::nullopt;
            return std::string(body.substr(0, end));
        }
    }
    return std::nullopt;
}

}  // namespace qk
