/*
 * Builds the argument array in the parent and replaces a forked child with the program, leaving
 * capture and time-out to runInChild.
 */
#include "tests/support/RunProgram.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace qk::test {

ChildResult runProgram(const std::string& path, const std::vector<std::string>& args,
                       std::chrono::milliseconds timeout) {
    // Everything the exec needs is built before the fork.
    std::vector<std::string> argText;
    argText.reserve(args.size() + 1);
    argText.push_back(path);
    argText.insert(argText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // execv wants mutable, null-terminated pointers; they lead into argText, so it must stay
    // unchanged until the child has run.
    for (std::string& arg : argText) argv.push_back(arg.data());
    argv.push_back(nullptr);
    return runInChild(
        [&] {
            ::execv(path.c_str(), argv.data());
            throw std::runtime_error("execv " + path + " failed: " + std::strerror(errno));
        },
        timeout);
}

bool isExecutable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

}  // namespace qk::test
