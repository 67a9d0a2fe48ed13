#pragma once

// Helper programs of the tests: a tool run to its end (openssl), and a server that runs beside
// the test (the Python servers, tinyproxy) and is always stopped, by its process id, when the
// object goes away, also when the test fails. A server also dies with the test process
// (PR_SET_PDEATHSIG), so a crashed test leaves none behind.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace qk::test {

struct ProgramResult {
  int exitCode = -1;   // -1 when it did not exit normally
  std::string output;  // standard output and standard error together
};

// Runs argv[0] (looked up in PATH) with the rest as arguments, no shell, standard input from
// /dev/null; kills it at the time-out. Throws std::runtime_error when it cannot be started.
ProgramResult runProgram(const std::vector<std::string>& argv,
                         std::chrono::milliseconds timeout = std::chrono::seconds(60),
                         const std::vector<std::pair<std::string, std::string>>& env = {});

// A program that runs until stopped. Its standard output is read line by line through a pipe;
// its standard error goes to a file (stderrPath()), kept for failure messages.
class ServerProcess {
 public:
  ServerProcess() = default;
  // Starts the program; throws std::runtime_error when it cannot be started.
  explicit ServerProcess(const std::vector<std::string>& argv,
                         const std::vector<std::pair<std::string, std::string>>& env = {});
  ~ServerProcess();
  ServerProcess(ServerProcess&& other) noexcept;
  ServerProcess& operator=(ServerProcess&& other) noexcept;
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // The next line of standard output without its line end; throws std::runtime_error with the
  // program's standard error at the time-out or when the program ends first.
  std::string readLine(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // SIGTERM, then SIGKILL after `grace`; waits for it. Safe to call twice.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));
  // What the program wrote to standard error so far.
  std::string errorOutput() const;

 private:
  pid_t pid_ = -1;
  int outFd_ = -1;
  std::string pending_;
  std::string stderrPath_;
};

// A port on 127.0.0.1 that was free a moment ago (for programs that cannot listen on port 0).
int freeLoopbackPort();
// Whether something accepts TCP connections on 127.0.0.1:port.
bool loopbackPortAccepts(int port);

}  // namespace qk::test
