#pragma once

// Runs a program as a child process without a shell and collects what it writes.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace qk::pamconf {

struct ProgramResult {
    int waitStatus = 0;  // raw status from waitpid
    std::string out;     // the first bytes of its standard output (up to the kept size)
    std::string err;     // the first bytes of its standard error (up to the kept size)

    bool timedOut = false;  // killed at the time limit (waitStatus then says SIGKILL)

    // Ended through exit() with status 0.
    bool succeeded() const;
};

// Starts argv[0], looked up in the directories of PATH, with the arguments argv[1..]. Its standard
// input reads /dev/null; its standard output and standard error go to two pipes that are both read
// while it runs, so a child writing much to either never blocks. Of each, the first `keepBytes`
// bytes are kept and the rest is read and dropped. Waits for the child's end, at most `timeLimit`:
// the child runs in a process group of its own, and when the time is up (or its pipes are still
// held open by what it started) the whole group is killed, whatever was read so far is kept and
// the result has timedOut set.
// Throws std::system_error when the program cannot be started (not found, not executable) or the
// pipes cannot be made.
ProgramResult run_program(const std::vector<std::string>& argv, std::size_t keepBytes,
                          std::chrono::milliseconds timeLimit);

}  // namespace qk::pamconf
