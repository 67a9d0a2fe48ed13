#pragma once

// The SSH daemon side of the sshd service: the settings blocks of the three authentication
// methods and the texts of /etc/ssh/sshd_config and the drop-in file that hold them.
//
// Two forms: a drop-in file under /etc/ssh/sshd_config.d pulled in by one Include line, or one
// block between two marker lines inside sshd_config. Either is inserted before the first line of
// sshd_config that is not a comment, so it lands in the global section and before any setting it
// has to win over (the daemon keeps the first value it reads). Writing always starts from the
// text with both forms taken out, so runs never nest blocks or pile up Include lines.

#include <cstdint>
#include <optional>
#include <string>

namespace qk::pamconf {

inline constexpr const char* kSshdConfigPath = "/etc/ssh/sshd_config";
inline constexpr const char* kSshdDropInDirectory = "/etc/ssh/sshd_config.d";
inline constexpr const char* kSshdMarkerLine = "#### Korvane PAM module customizations ####";
inline constexpr unsigned kSshdDropInDirectoryMode = 0755;
inline constexpr unsigned kSshdDropInFileMode = 0644;

enum class SshMethod {
    Password2fa,             // "Password + 2FA authentication"
    PublicKey2fa,            // "Public key + 2FA authentication"
    PublicKeyOrPassword2fa,  // "Public key only or password + 2FA authentication"
};

// The lines after the method's five lines: which keyboard-interactive switch the daemon knows.
enum class BlockVariant {
    C,   // ChallengeResponseAuthentication
    K,   // KbdInteractiveAuthentication
    CK,  // both
};

// "00-korvane-sshd.conf".
std::string get_sshd_include_file_name();
// "/etc/ssh/sshd_config.d/00-korvane-sshd.conf".
std::string get_sshd_drop_in_path();
// Include "/etc/ssh/sshd_config.d/00-korvane-sshd.conf" (the path quoted, '"' and '&' escaped
// with '&').
std::string get_sshd_include_line();

// The settings block of the method in the variant, every line ended by a line feed.
std::string get_sshd_block(SshMethod method, BlockVariant variant);

// The drop-in form is used when the major number is at least 8 and the minor number at least 2,
// each compared on its own (9.0 and 10.0 use the in-file form).
bool uses_sshd_drop_in(std::uint64_t major, std::uint64_t minor);

// sshd_config without what this tool writes: every line holding the drop-in file name and every
// marked block (an opening marker line without a closing one is dropped alone). Lines end at a
// line feed; a carriage return stays part of its line. When nothing is dropped the text comes
// back unchanged; otherwise every kept line is ended by one line feed.
std::string remove_sshd_settings(const std::string& sshdConfig);

// The wanted files for one method.
struct SshdFiles {
    std::string sshdConfig;
    std::optional<std::string> dropIn;  // empty: there is no drop-in file
};

// sshd_config (with remove_sshd_settings applied first) and the drop-in for a block in the chosen
// form. Nothing when sshd_config has no place for the insertion: no line that is not a comment
// ("#" in the first column; an empty line is a place).
std::optional<SshdFiles> compose_sshd_files(const std::string& sshdConfig, const std::string& block,
                                            bool dropInForm);

}  // namespace qk::pamconf
