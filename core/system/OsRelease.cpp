/*
 * Turns the lines of an os-release file into an OsRelease: readOsReleaseFile feeds them one by one
 * to takeLine, which overwrites the matching field. The other two functions apply this to the
 * system's file and read it anew on each call.
 */
#include "core/system/OsRelease.h"

#include <sys/utsname.h>

#include <exception>
#include <fstream>
#include <vector>

#include "core/util/StringUtils.h"

namespace qk {

namespace {

constexpr const char* kOsReleasePath = "/etc/os-release";

void takeLine(const std::string& line, OsRelease* out) {
    // VERSION_ID="12" gives the pieces VERSION_ID and "12"; the quotes are removed afterwards,
    // leaving 12.
    const std::vector<std::string> pieces = split(line, '=');
    if (pieces.size() < 2) return;
    const std::string& key = pieces[0];
    std::string value = pieces[1];
    removeChar(value, '"');
    if (key == "PRETTY_NAME") {
        out->prettyName = std::move(value);
    } else if (key == "VERSION_ID") {
        out->versionId = std::move(value);
    } else if (key == "ID") {
        out->id = std::move(value);
    }
}

}  // namespace

OsRelease readOsReleaseFile(const std::string& path) {
    OsRelease result;
    std::ifstream in(path);
    if (!in.is_open()) return result;
    try {
        // A read error (not the end of the file) throws, so that a half-read file falls back to
        // the kernel's own name below.
        in.exceptions(std::ios::badbit);
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty()) continue;
            takeLine(line, &result);
        }
    } catch (const std::exception&) {
        struct utsname name {};
        // If uname fails as well, prettyName keeps whatever was read before the error.
        if (uname(&name) == 0) {
            result.prettyName = std::string(name.sysname) + " " + name.release;
        }
    }
    return result;
}

OsRelease readOsRelease() { return readOsReleaseFile(kOsReleasePath); }

std::string getOsDescription() { return readOsRelease().prettyName; }

}  // namespace qk
