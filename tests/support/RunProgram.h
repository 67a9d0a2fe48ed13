#pragma once

// Runs another program as a child process, without a shell: the arguments reach it as given,
// whatever characters they hold.
//
//   auto run = qk::test::runProgram("/usr/bin/oathtool", {"--hotp", "-b", seed});
//   ASSERT_TRUE(run.ok()) << run.describe();
//   run.out ...

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/ForkedChild.h"

namespace qk::test {

// `path` is executed directly (no PATH search) with `args` after argv[0], this process's
// environment, and standard output and standard error captured. An exec failure ends the child
// with status 2 and the reason on its standard error. Throws std::runtime_error when the pipes or
// the fork cannot be made.
ChildResult runProgram(const std::string& path, const std::vector<std::string>& args,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Whether `path` names a file this process may execute.
bool isExecutable(const std::string& path);

}  // namespace qk::test
