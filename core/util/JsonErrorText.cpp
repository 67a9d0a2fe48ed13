/*
 * Cuts a JSON error message at the first of two fixed markers it finds and, for parse errors, adds
 * back an ending built from constants. The last-read marker is tried before the overflow marker,
 * and a message with neither is returned whole.
 */
#include "core/util/JsonErrorText.h"

#include <array>
#include <string_view>

#include "core/util/Concat.h"

namespace qk {
namespace {

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

std::string jsonErrorWithoutInput(const std::string& message) {
    static constexpr std::string_view kLastRead = "; last read: '";
    // The first occurrence counts, so a copy of the marker inside the quoted input falls behind
    // the cut.
    if (const auto at = message.find(kLastRead); at != std::string::npos) {
        // The token names the library puts after "; expected ".
        static constexpr std::array<std::string_view, 15> kTokens = {
            "<uninitialized>", "true literal", "false literal", "null literal", "string literal",
            "number literal",  "'['",          "'{'",           "']'",          "'}'",
            "':'",             "','",          "<parse error>", "end of input", "'[', '{', or a literal"};
        const std::string_view rest = std::string_view(message).substr(at + kLastRead.size());
        std::string result = message.substr(0, at);
        for (const std::string_view token : kTokens) {
            // The closing quote is part of the suffix: a rest of "x'; expected ']'" matches the
            // token ']' and gives back "; expected ']'".
            if (endsWith(rest, concat("'; expected ", token))) {
                result += concat("; expected ", token);
                break;
            }
        }
        return result;
    }
    static constexpr std::string_view kOverflow = "number overflow parsing '";
    if (const auto at = message.find(kOverflow); at != std::string::npos) {
        // Dropping two characters removes the space and the opening quote, leaving "number
        // overflow parsing".
        return message.substr(0, at + kOverflow.size() - 2);
    }
    return message;
}

}  // namespace qk
