/*
 * Runs helper programs for tests, either to completion with captured output or as a server that
 * lives as long as its object. Both ways prepare ExecArgs, fork, and let execChild() wire up the
 * descriptors and exec. ServerProcess then owns the child's pid, the read end of its output pipe
 * and a temporary file with its standard error. readLine() draws on the pipe, errorOutput() on the
 * file, and stop() ends and reaps the child. Two small functions at the end deal with loopback
 * ports.
 */
#include "tests/support/Process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qk::test {

namespace {

// Everything the exec needs, built before the fork: the child of a multi-threaded process may
// only make async-signal-safe calls.
struct ExecArgs {
  std::vector<std::string> argText;
  std::vector<std::string> envText;
  std::vector<char*> argv;
  std::vector<char*> envp;

  // argv and envp point into the strings of argText and envText, so both are complete before the
  // first pointer is taken and must not change afterwards.
  ExecArgs(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env)
      : argText(args) {
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      const std::string name = text.substr(0, text.find('='));
      // The preloads of the test process are not the helper's.
      bool dropped = name == "LD_PRELOAD";
      // A variable given in env replaces the inherited one instead of appearing twice: with
      // {"HOME", "/x"}, the inherited HOME entry is dropped and "HOME=/x" is added below.
      for (const auto& variable : env) dropped = dropped || name == variable.first;
      if (!dropped) envText.push_back(text);
    }
    for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
    for (std::string& a : argText) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
};

// In the child, after fork: never returns.
[[noreturn]] void execChild(ExecArgs& args, int outFd, int errFd, pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The death signal covers only a parent that dies after the prctl call. If it died earlier, the
  // child already has another parent and leaves here.
  if (::getppid() != parent) ::_exit(127);
  const int in = ::open("/dev/null", O_RDONLY);
  // A helper that reads standard input sees end of file at once. The dup2 copies survive the exec,
  // while the close-on-exec originals do not.
  if (in >= 0) ::dup2(in, STDIN_FILENO);
  ::dup2(outFd, STDOUT_FILENO);
  ::dup2(errFd, STDERR_FILENO);
  ::execvpe(args.argv[0], args.argv.data(), args.envp.data());
  // Reached only when execvpe returns, which means it failed. A raw write and _exit are used
  // because both are async-signal-safe.
  static const char text[] = "exec of the helper program failed\n";
  (void)!::write(STDERR_FILENO, text, sizeof text - 1);
  ::_exit(127);
}

void closeFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

std::string tempName(const char* stem) {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp. mkstemp replaces the X characters in place, hence
  // the writable copy below.
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + stem + "-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  const int fd = ::mkstemp(buf.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed for " + pattern);
  ::close(fd);
  return buf.data();
}

}  // namespace

// Output is collected until end of file or the time-out. exitCode is set only on a normal exit, so
// a killed program leaves it at its initial value.
ProgramResult runProgram(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                         const std::vector<std::pair<std::string, std::string>>& env) {
  if (argv.empty()) throw std::runtime_error("runProgram: no program");
  ExecArgs args(argv, env);
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    throw std::runtime_error("fork failed");
  }
  // Standard output and standard error share one pipe, so result.output holds both in the order
  // they were written.
  if (pid == 0) execChild(args, pipeFds[1], pipeFds[1], parent);
  ::close(pipeFds[1]);
  // The parent's write end must be closed by now, or read would never report end of file. A
  // grandchild that inherited the pipe keeps it open in the same way.
  ProgramResult result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      result.output += "\n[killed at the time-out]";
      break;
    }
    pollfd p{pipeFds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A poll that timed out goes round again, and the deadline check at the top does the killing.
    if (ready <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
    if (n > 0) {
      result.output.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(pipeFds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

ServerProcess::ServerProcess(const std::vector<std::string>& argv,
                             const std::vector<std::pair<std::string, std::string>>& env) {
  if (argv.empty()) throw std::runtime_error("ServerProcess: no program");
  ExecArgs args(argv, env);
  // Standard error goes to a file, so the server cannot block on a full pipe that nobody reads,
  // and errorOutput() can be called at any moment.
  stderrPath_ = tempName("qk-server-stderr");
  const int errFd = ::open(stderrPath_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  int pipeFds[2];
  if (errFd < 0 || ::pipe2(pipeFds, O_CLOEXEC) != 0) {
    if (errFd >= 0) ::close(errFd);
    throw std::runtime_error("ServerProcess: pipe or stderr file failed");
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(errFd);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) execChild(args, pipeFds[1], errFd, parent);
  ::close(errFd);
  ::close(pipeFds[1]);
  pid_ = pid;
  outFd_ = pipeFds[0];
}

ServerProcess::~ServerProcess() {
  stop();
  if (!stderrPath_.empty()) ::unlink(stderrPath_.c_str());
}

ServerProcess::ServerProcess(ServerProcess&& other) noexcept
    : pid_(other.pid_), outFd_(other.outFd_), pending_(std::move(other.pending_)),
      stderrPath_(std::move(other.stderrPath_)) {
  // The moved-from object must hold no pid, descriptor or path, or its destructor would stop the
  // process and delete the file that now belong to this one.
  other.pid_ = -1;
  other.outFd_ = -1;
  other.stderrPath_.clear();
}

ServerProcess& ServerProcess::operator=(ServerProcess&& other) noexcept {
  if (this != &other) {
    // The process held so far is stopped and its file removed before the new one is taken over.
    stop();
    if (!stderrPath_.empty()) ::unlink(stderrPath_.c_str());
    pid_ = other.pid_;
    outFd_ = other.outFd_;
    pending_ = std::move(other.pending_);
    stderrPath_ = std::move(other.stderrPath_);
    other.pid_ = -1;
    other.outFd_ = -1;
    other.stderrPath_.clear();
  }
  return *this;
}

bool ServerProcess::running() {
  if (pid_ < 0) return false;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    // This waitpid has reaped the child, so its pid may be reused; forgetting it keeps stop() from
    // signalling a stranger.
    pid_ = -1;
    return false;
  }
  return true;
}

std::string ServerProcess::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Buffered text is looked at before the deadline. If one read brings "CONTROL 41000\nPORT
    // 41001\n", the first call returns "CONTROL 41000" and the next takes "PORT 41001" from
    // pending_ without polling.
    const auto newline = pending_.find('\n');
    if (newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (outFd_ < 0 || left.count() <= 0) {
      throw std::runtime_error("helper program gave no line in time; its standard error:\n" + errorOutput());
    }
    pollfd p{outFd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buffer[1024];
    const ssize_t n = ::read(outFd_, buffer, sizeof buffer);
    if (n > 0) {
      pending_.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      // With the descriptor closed, a later call throws at once instead of waiting; an unfinished
      // last line is not returned.
      closeFd(outFd_);
      throw std::runtime_error("helper program ended before its line; its standard error:\n" + errorOutput());
    }
  }
}

// May be called repeatedly: closeFd() resets the descriptor, and a negative pid_ ends the call
// early.
void ServerProcess::stop(std::chrono::milliseconds grace) {
  closeFd(outFd_);
  if (pid_ < 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    // An error other than EINTR, such as no such child, means there is nothing left to wait for.
    if (r == pid_ || (r < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      // SIGKILL cannot be caught, so this wait may block; it also reaps the child, leaving no
      // zombie.
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
}

std::string ServerProcess::errorOutput() const {
  std::ifstream in(stderrPath_);
  std::stringstream text;
  // An empty or unreadable file inserts nothing, and the result is an empty string.
  text << in.rdbuf();
  return text.str();
}

int freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname then reads back.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  ::close(fd);
  // The socket is already closed, so the number was free a moment ago but is not reserved for the
  // caller.
  return ntohs(address.sin_port);
}

bool loopbackPortAccepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  // A successful probe is a real connection, so the server may see a client that leaves without
  // sending anything.
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

}  // namespace qk::test
