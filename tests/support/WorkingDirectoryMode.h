#pragma once

// Runs the code under test in the working-directory mode inside a test's own folder: while the
// object lives, the process's current directory is that folder and the application-data
// directories resolve inside it, so nothing reaches the real /opt or /var/opt. The destructor
// switches the mode off and goes back to the directory the process was in.
//
//   std::optional<qk::test::WorkingDirectoryMode> mode;
//   mode.emplace(work_.path());   // in SetUp
//   mode.reset();                 // in TearDown

#include <string>

namespace qk::test {

class WorkingDirectoryMode {
public:
    // Throws std::runtime_error when the current directory cannot be read or `folder` entered.
    explicit WorkingDirectoryMode(const std::string& folder);
    ~WorkingDirectoryMode();
    WorkingDirectoryMode(const WorkingDirectoryMode&) = delete;
    WorkingDirectoryMode& operator=(const WorkingDirectoryMode&) = delete;

private:
    std::string saved_;
};

}  // namespace qk::test
