#pragma once

// Helpers for the host-fact tests that replace fixed system paths inside a forked child: a
// private mount namespace whose mounts never reach the rest of the machine, bind mounts of
// fixture files over real paths and tmpfs mounts over real directories.

#include <sys/mount.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

namespace qk::test {

inline bool runningAsRoot() { return ::geteuid() == 0; }

inline constexpr const char* kNeedsRoot =
    "needs root: the check runs in a private mount or network namespace";

inline void failWithErrno(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Call in a forked child only: later mounts stay inside the child.
inline void enterPrivateMountNamespace() {
    if (::unshare(CLONE_NEWNS) != 0) failWithErrno("unshare(CLONE_NEWNS)");
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) failWithErrno("make / private");
}

inline void bindOver(const std::string& source, const std::string& target) {
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        failWithErrno("bind " + source + " over " + target);
    }
}

inline void mountTmpfs(const std::string& target) {
    if (::mount("tmpfs", target.c_str(), "tmpfs", 0, "mode=0755") != 0) failWithErrno("tmpfs on " + target);
}

inline void writeTextFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace qk::test
