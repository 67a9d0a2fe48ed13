#pragma once

// The version of the installed OpenSSH client, which decides where the daemon settings go.

#include <cstdint>
#include <string_view>

namespace qk::pamconf {

struct OpensshVersion {
    std::uint64_t major = 0;  // 0: the version could not be read
    std::uint64_t minor = 0;  // 0 also when the version has no minor number
};

// Runs "ssh -V" (found on PATH, no shell) and reads the version from the first word of its
// standard error. A non-zero exit status answers 0.0 without a log line; a word without a
// readable "OpenSSH_<digits>[.<digits>...]" logs "Unable to obtain ssh version" and answers 0.0,
// or the major number with minor 0 when only the minor number is out of range. A client still
// running after a few seconds is killed and counts as a non-zero exit status.
// Throws std::system_error when the program cannot be started.
OpensshVersion get_openssh_version();

// The version read from that first word (the rules above after the exit status).
OpensshVersion parse_openssh_version(std::string_view firstWord);

}  // namespace qk::pamconf
