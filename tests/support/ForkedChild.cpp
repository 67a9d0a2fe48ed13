/*
 * Forks a child whose standard output and error go into two pipes, reads both in the parent until
 * they close or the deadline passes, then reaps the child and turns its wait status into a
 * ChildResult. The child never returns from childMain, so only the parent comes back to the
 * caller. runProgram takes the same path, with a body that replaces the child by another program.
 */
#include "tests/support/ForkedChild.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <stdexcept>

namespace qk::test {

namespace {

// The -1 makes a second call harmless and also tells the drain loop in runInChild that this stream
// has ended.
void closeFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

[[noreturn]] void childMain(const std::function<void()>& body, int outFd, int errFd) {
  std::fflush(stdout);
  std::fflush(stderr);
  // The pipes are close-on-exec but the dup2 copies are not, so descriptors 1 and 2 still reach
  // the parent after an execv in the body.
  if (::dup2(outFd, STDOUT_FILENO) < 0 || ::dup2(errFd, STDERR_FILENO) < 0) ::_exit(3);
  ::close(outFd);
  ::close(errFd);
  int code = 0;
  try {
    body();
    if (::testing::Test::HasFailure()) code = 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "exception in child: %s\n", e.what());
    code = 2;
  } catch (...) {
    std::fprintf(stderr, "unknown exception in child\n");
    code = 2;
  }
  // _exit flushes no stream buffers, so output still held in them would be lost without these
  // calls.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  // _exit: the parent's atexit handlers and static destructors are not the child's to run.
  ::_exit(code);
}

}  // namespace

std::string ChildResult::describe() const {
  std::string text;
  // A child killed at the time-out normally shows up as signaled too, so the time-out is tested
  // first to name the real cause.
  if (timedOut) {
    text = "child timed out and was killed";
  } else if (exited) {
    text = "child exited with status " + std::to_string(exitCode);
  } else if (signaled) {
    text = "child killed by signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
  } else {
    text = "child ended with wait status " + std::to_string(status);
  }
  return text + "\n--- child stdout ---\n" + out + "\n--- child stderr ---\n" + err;
}

ChildResult runInChild(const std::function<void()>& body, std::chrono::milliseconds timeout) {
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  if (::pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    closeFd(outPipe[0]);
    closeFd(outPipe[1]);
    throw std::runtime_error("pipe failed");
  }
  // Text still buffered at the fork would exist in both processes and be written twice.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    for (int* fd : {&outPipe[0], &outPipe[1], &errPipe[0], &errPipe[1]}) closeFd(*fd);
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    childMain(body, outPipe[1], errPipe[1]);
  }
  // A pipe reports end of file only once its last write end is closed; with these open here, the
  // loop below would run until the deadline.
  closeFd(outPipe[1]);
  closeFd(errPipe[1]);

  ChildResult result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Drain both pipes together so a child filling one of them never blocks.
  int fds[2] = {outPipe[0], errPipe[0]};
  std::string* sinks[2] = {&result.out, &result.err};
  while (fds[0] >= 0 || fds[1] >= 0) {
    // The time-out covers the whole run, not each wait: with 60 s allowed and 45 s gone, poll
    // waits at most 15 s.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      result.timedOut = true;
      break;
    }
    pollfd polls[2];
    nfds_t count = 0;
    // Maps a poll slot back to its stream: once standard output has closed, slot 0 holds standard
    // error and which[0] is 1.
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (fds[i] >= 0) {
        polls[count] = {fds[i], POLLIN, 0};
        which[count++] = i;
      }
    }
    const int ready = ::poll(polls, count, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      ::kill(pid, SIGKILL);
      break;
    }
    for (nfds_t p = 0; p < count; ++p) {
      // A hang-up can arrive with data still in the pipe, so it leads to a read as well; the
      // stream is closed only when read returns 0 or fails with something other than EINTR.
      if ((polls[p].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const int i = which[p];
      char buffer[4096];
      const ssize_t n = ::read(fds[i], buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        closeFd(fds[i]);
      }
    }
  }
  closeFd(fds[0]);
  closeFd(fds[1]);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = status;
  if (WIFEXITED(status)) {
    result.exited = true;
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signaled = true;
    result.signal = WTERMSIG(status);
  }
  return result;
}

ChildResult runProgram(const std::string& path, const std::vector<std::string>& arguments,
                       std::chrono::milliseconds timeout) {
  // Everything the exec needs is built before the fork: the child of a threaded test process
  // must not allocate.
  std::vector<std::string> copies;
  copies.push_back(path);
  copies.insert(copies.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // These pointers refer into the strings of copies, which must not change or grow from here on.
  for (std::string& item : copies) argv.push_back(item.data());
  argv.push_back(nullptr);
  return runInChild(
      [&] {
        ::execv(path.c_str(), argv.data());
        // Reached only when execv fails, since a successful one does not return.
        std::fprintf(stderr, "exec %s failed: %s\n", path.c_str(), std::strerror(errno));
        std::fflush(stderr);
        ::_exit(127);
      },
      timeout);
}

bool isExecutable(const std::string& path) { return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0; }

}  // namespace qk::test
