/*
 * Moves the process into a folder and back. The constructor remembers the current directory,
 * enters the folder and only then sets the mode, so a throw leaves the mode as it was.
 */
#include "tests/support/WorkingDirectoryMode.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "core/fs/Files.h"

namespace qk::test {

WorkingDirectoryMode::WorkingDirectoryMode(const std::string& folder) {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
        throw std::runtime_error(std::string("getcwd: ") + std::strerror(errno));
    }
    saved_ = cwd;
    if (::chdir(folder.c_str()) != 0) {
        throw std::runtime_error("chdir " + folder + ": " + std::strerror(errno));
    }
    setUseWorkingDirectory(true);
}

WorkingDirectoryMode::~WorkingDirectoryMode() {
    // Goes off before the return, which may fail; that failure is only printed, because a
    // destructor must not throw.
    setUseWorkingDirectory(false);
    if (::chdir(saved_.c_str()) != 0) {
        std::fprintf(stderr, "WorkingDirectoryMode: cannot go back to %s: %s\n", saved_.c_str(),
                     std::strerror(errno));
    }
}

}  // namespace qk::test
