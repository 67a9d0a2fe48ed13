/*
 * Builds and strips the sshd_config texts that carry the two-factor settings, working on strings
 * alone and touching no file. A method and a variant become a block of lines; compose_sshd_files
 * first passes sshd_config through remove_sshd_settings, then puts an Include line or the marked
 * block at the insertion point and returns the resulting texts. The drop-in file name and the
 * marker line tie both directions together, since removal searches for the same constants that
 * insertion writes.
 */
#include "tools/pam-configurator/SshdDaemonSettings.h"

#include <string_view>
#include <vector>

#include "tools/pam-configurator/FileRewrite.h"

namespace qk::pamconf {

namespace {

// Serves as the file's name, as part of the Include line and as the search key of
// remove_sshd_settings. After a change here, lines written under the former name are no longer
// found.
constexpr const char* kDropInFileName = "00-korvane-sshd.conf";

// Copies the views into strings of their own, because compose_sshd_files passes a temporary text
// that is gone before its lines are used.
std::vector<std::string> splitLines(const std::string& text) {
    const std::vector<std::string_view> views = split_lines(text);
    return std::vector<std::string>(views.begin(), views.end());
}

std::string joinLines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line;
        text += '\n';
    }
    return text;
}

bool contains(const std::string& line, const char* text) { return line.find(text) != std::string::npos; }

// In AuthenticationMethods a comma joins steps that must all succeed in that order, and a space
// separates alternatives: "publickey,keyboard-interactive" asks for both, "publickey
// keyboard-interactive" accepts either. PasswordAuthentication is off in all three, so a password
// goes through keyboard-interactive and thus the PAM stack.
const char* methodLines(SshMethod method) {
    switch (method) {
        case SshMethod::Password2fa:
            return "# Korvane's configuration sshd config password + 2fa\n"
                   "UsePAM yes\n"
                   "PubkeyAuthentication no\n"
                   "PasswordAuthentication no\n"
                   "AuthenticationMethods keyboard-interactive\n";
        case SshMethod::PublicKey2fa:
            return "# Korvane's configuration sshd config public key + 2fa\n"
                   "UsePAM yes\n"
                   "PubkeyAuthentication yes\n"
                   "PasswordAuthentication no\n"
                   "AuthenticationMethods publickey,keyboard-interactive\n";
        case SshMethod::PublicKeyOrPassword2fa:
            return "# Korvane's configuration sshd config public key or (password + 2fa )\n"
                   "UsePAM yes\n"
                   "PubkeyAuthentication yes\n"
                   "PasswordAuthentication no\n"
                   "AuthenticationMethods publickey keyboard-interactive\n";
    }
    return "";
}

constexpr const char* kChallengeLine = "ChallengeResponseAuthentication yes\n";
constexpr const char* kKbdLine = "KbdInteractiveAuthentication yes\n";

}  // namespace

std::string get_sshd_include_file_name() { return kDropInFileName; }

std::string get_sshd_drop_in_path() { return std::string(kSshdDropInDirectory) + "/" + kDropInFileName; }

std::string get_sshd_include_line() {
    std::string quoted = "\"";
    for (const char c : get_sshd_drop_in_path()) {
        if (c == '"' || c == '&') quoted += '&';
        quoted += c;
    }
    quoted += '"';
    return "Include " + quoted;
}

std::string get_sshd_block(SshMethod method, BlockVariant variant) {
    std::string block = methodLines(method);
    switch (variant) {
        case BlockVariant::C:
            block += kChallengeLine;
            break;
        case BlockVariant::K:
            block += kKbdLine;
            break;
        case BlockVariant::CK:
            // The third method lists them the other way round.
            if (method == SshMethod::PublicKeyOrPassword2fa) {
                block += kChallengeLine;
                block += kKbdLine;
            } else {
                block += kKbdLine;
                block += kChallengeLine;
            }
            break;
    }
    return block;
}

bool uses_sshd_drop_in(std::uint64_t major, std::uint64_t minor) { return major >= 8 && minor >= 2; }

// Marks the lines to drop in a first pass and copies the rest in a second. The match is by
// substring, so a commented-out Include line naming the drop-in file goes too.
std::string remove_sshd_settings(const std::string& sshdConfig) {
    const std::vector<std::string> lines = splitLines(sshdConfig);
    std::vector<bool> drop(lines.size(), false);
    bool dropped = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (drop[i]) continue;
        if (contains(lines[i], kDropInFileName)) {
            drop[i] = dropped = true;
        } else if (contains(lines[i], kSshdMarkerLine)) {
            drop[i] = dropped = true;
            std::size_t close = i + 1;
            while (close < lines.size() && !contains(lines[close], kSshdMarkerLine)) ++close;
            // Without a closing marker only the opening one goes: what follows may be anything.
            if (close < lines.size()) {
                for (std::size_t j = i + 1; j <= close; ++j) drop[j] = true;
                i = close;
            }
        }
    }
    // joinLines would add a line feed to an unterminated last line and so alter a file that holds
    // nothing to remove.
    if (!dropped) return sshdConfig;
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!drop[i]) kept.push_back(lines[i]);
    }
    return joinLines(kept);
}

std::optional<SshdFiles> compose_sshd_files(const std::string& sshdConfig, const std::string& block,
                                            bool dropInForm) {
    std::vector<std::string> lines = splitLines(remove_sshd_settings(sshdConfig));
    // Passes over the leading run of lines starting with '#'. For "# a", "# b", "Port 22" it stops
    // at 2, and the insertion lands between "# b" and "Port 22". An indented comment also stops
    // it.
    std::size_t at = 0;
    while (at < lines.size() && !lines[at].empty() && lines[at][0] == '#') ++at;
    if (at == lines.size()) return std::nullopt;

    SshdFiles files;
    if (dropInForm) {
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), get_sshd_include_line());
        files.dropIn = block;
    } else {
        std::vector<std::string> marked = splitLines(block);
        marked.insert(marked.begin(), kSshdMarkerLine);
        marked.push_back(kSshdMarkerLine);
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), marked.begin(), marked.end());
    }
    files.sshdConfig = joinLines(lines);
    return files;
}

}  // namespace qk::pamconf
