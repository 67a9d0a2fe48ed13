#pragma once

#include <string>

namespace qk {

// The operating system's identification from /etc/os-release.
struct OsRelease {
    std::string prettyName;  // PRETTY_NAME
    std::string id;          // ID ("debian", "ubuntu", "rhel", ...)
    std::string versionId;   // VERSION_ID
};

// Reads "/etc/os-release". A missing file or key leaves the field empty; nothing is reported.
OsRelease readOsRelease();

// The same reading rules applied to any file in the os-release format:
// - each non-empty line is split at its '=' characters; a line without '=' is skipped;
// - the key is the first piece, the value the second (a value ends at its first '='), with
//   every double quote removed;
// - PRETTY_NAME, ID and VERSION_ID are taken (exact case), a later line wins;
// - when reading fails part-way (an I/O error), prettyName becomes "<sysname> <release>" of
//   uname and the other fields keep what was read.
OsRelease readOsReleaseFile(const std::string& path);

// The prettyName of readOsRelease().
std::string getOsDescription();

}  // namespace qk
