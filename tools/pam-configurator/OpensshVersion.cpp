#include "tools/pam-configurator/OpensshVersion.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/log/Log.h"
#include "tools/pam-configurator/ChildProcess.h"

namespace qk::pamconf {

namespace {

constexpr std::string_view kVersionPrefix = "OpenSSH_";
// The version is the first word; what the client writes after it is never needed.
constexpr std::size_t kKeptOutput = 64 * 1024;
// "ssh -V" answers at once; a client that hangs must not hang the tool.
constexpr std::chrono::seconds kVersionTimeLimit{5};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// A run of decimal digits as a signed 32-bit number, as stoi would read it.
std::optional<std::int32_t> toInt32(std::string_view digits) {
    std::int32_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

std::string_view firstWordOf(const std::string& text) {
    std::size_t begin = 0;
    while (begin < text.size() && isSpace(text[begin])) ++begin;
    std::size_t end = begin;
    while (end < text.size() && !isSpace(text[end])) ++end;
    return std::string_view(text).substr(begin, end - begin);
}

}  // namespace

OpensshVersion parse_openssh_version(std::string_view word) {
    // "OpenSSH_" followed by digits and any further ".<digits>" groups, searched anywhere in the
    // word; by hand, since the word is whatever the program printed.
    std::string_view digits;
    std::size_t at = 0;
    while ((at = word.find(kVersionPrefix, at)) != std::string_view::npos) {
        at += kVersionPrefix.size();
        std::size_t end = at;
        while (end < word.size() && isDigit(word[end])) ++end;
        if (end == at) continue;
        while (end + 1 < word.size() && word[end] == '.' && isDigit(word[end + 1])) {
            ++end;
            while (end < word.size() && isDigit(word[end])) ++end;
        }
        digits = word.substr(at, end - at);
        break;
    }
    if (digits.empty()) {
        logLine(log::ERROR, "Unable to obtain ssh version");
        return {};
    }
    const std::size_t firstDot = digits.find('.');
    const std::optional<std::int32_t> major = toInt32(digits.substr(0, firstDot));
    if (!major) {
        logLine(log::ERROR, "Unable to obtain ssh version");
        return {};
    }
    OpensshVersion version;
    version.major = static_cast<std::uint64_t>(*major);
    if (firstDot == std::string_view::npos) return version;
    std::string_view rest = digits.substr(firstDot + 1);
    const std::optional<std::int32_t> minor = toInt32(rest.substr(0, rest.find('.')));
    if (!minor) {
        logLine(log::ERROR, "Unable to obtain ssh version");
        return version;
    }
    version.minor = static_cast<std::uint64_t>(*minor);
    return version;
}

OpensshVersion get_openssh_version() {
    const ProgramResult result = run_program({"ssh", "-V"}, kKeptOutput, kVersionTimeLimit);
    if (!result.succeeded()) return {};
    return parse_openssh_version(firstWordOf(result.err));
}

}  // namespace qk::pamconf
