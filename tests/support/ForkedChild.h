#pragma once

// Runs a piece of a test in a forked child process, for code whose process-wide one-time state
// (the log's START line and thread numbers, caches built on first use) would make the result
// depend on which tests ran before. The child starts as a copy of the parent at the fork: state
// the parent already set up is inherited.
//
//   auto child = qk::test::runInChild([] { ...; EXPECT_EQ(...); });
//   EXPECT_TRUE(child.ok()) << child.describe();
//   EXPECT_EQ(child.err, "...");
//
// The child's standard output and standard error are captured through pipes. The child exits 0
// when the callable returns normally with no failed gtest assertion in the child; an exception
// leaving the callable gives exit status 2 (its what() goes to the child's standard error), a
// failed assertion exit status 1 (gtest prints the failure to the child's standard output). A
// child still running at the time-out is killed with SIGKILL. A failure the parent recorded before
// the fork counts as the child's too.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace qk::test {

struct ChildResult {
  int status = 0;         // raw status from waitpid
  bool exited = false;    // ended through exit()
  int exitCode = -1;      // when exited
  bool signaled = false;  // ended by a signal
  int signal = 0;         // when signaled
  bool timedOut = false;  // killed at the time-out
  std::string out;        // everything the child wrote to standard output
  std::string err;        // everything the child wrote to standard error

  // Exited with status 0.
  bool ok() const { return exited && exitCode == 0; }
  // How the child ended plus its captured output, for assertion messages.
  std::string describe() const;
};

// Throws std::runtime_error when the pipes or the fork cannot be made.
ChildResult runInChild(const std::function<void()>& body,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Whether `path` names a file this process may execute.
bool isExecutable(const std::string& path);

// Runs the program at `path` with `arguments` (argv[1] onwards) in a forked child, with the
// environment of this process, and captures its output the same way. An exec failure is exit
// status 127.
ChildResult runProgram(const std::string& path, const std::vector<std::string>& arguments,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace qk::test
