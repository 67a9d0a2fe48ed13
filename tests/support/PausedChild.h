#pragma once

// A forked process that stops half-way until the parent lets it go on, for races in which
// another process must hold something (an open store, a lock) at a chosen moment.
//
//   qk::test::PausedChild holder([&] { return openStore(db) == 0 ? "" : "open failed"; },
//                                [&] { return write(db) == 0 ? "" : "write failed"; });
//   ASSERT_EQ(holder.firstPart(), "");   // the child now holds the store
//   ... act in the parent ...
//   EXPECT_EQ(holder.resume(), "");      // the child ran its second part and ended
//
// letGo() starts the second part without waiting for it; secondPart(timeout) then waits for its
// text a bounded time. A child inherits the parent's descriptors, and with them the parent's
// flock locks, so a child that must compete for a lock is forked before the parent takes it.
//
// Each part answers a text (by convention empty for success). An exception leaving a part is
// reported as its text; a child that crashes or ends otherwise than cleanly has that appended
// to the text resume() answers. The child is killed by SIGALRM after a minute. The caller must
// hold no SQLite connection at the fork: connections do not survive it.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>

namespace qk::test {

class PausedChild {
 public:
  explicit PausedChild(const std::function<std::string()>& first,
                       const std::function<std::string()>& second = nullptr) {
    int report[2];
    int go[2];
    if (::pipe(report) != 0) return;
    if (::pipe(go) != 0) {
      ::close(report[0]);
      ::close(report[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report[0]);
      ::close(go[1]);
      ::alarm(60);
      send(report[1], run(first));
      char byte;
      (void)!::read(go[0], &byte, 1);  // returns when the parent closes its end
      send(report[1], second ? run(second) : std::string());
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(go[0]);
    report_ = report[0];
    go_ = go[1];
    if (pid_ < 0) {
      ::close(report_);
      ::close(go_);
      report_ = go_ = -1;
    }
  }
  ~PausedChild() { (void)resume(); }
  PausedChild(const PausedChild&) = delete;
  PausedChild& operator=(const PausedChild&) = delete;

  // The first part's text, or no value when it did not come within `timeout` (the child may
  // still be running it).
  std::optional<std::string> firstPart(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    if (!first_) first_ = receive(timeout);
    return first_;
  }

  // Lets the child run its second part, without waiting for it.
  void letGo() {
    if (go_ >= 0) ::close(go_);
    go_ = -1;
  }

  // The second part's text, or no value when it did not come within `timeout`. Lets the child go
  // on first.
  std::optional<std::string> secondPart(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    if (!first_) first_ = receive(std::chrono::seconds(60));
    letGo();
    if (!second_) second_ = receive(timeout);
    return second_;
  }

  // Lets the child run its second part and waits for its end; answers that part's text and, when
  // the child did not end cleanly, how it ended.
  std::string resume() {
    if (pid_ <= 0) return pid_ == 0 ? std::string() : "fork failed";
    std::string text = secondPart().value_or(" [no report from the child]");
    ::close(report_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      text += " [child ended with status " + std::to_string(status) + "]";
    }
    pid_ = 0;
    return text;
  }

 private:
  static std::string run(const std::function<std::string()>& part) {
    try {
      return part();
    } catch (const std::exception& e) {
      return std::string("exception: ") + e.what();
    } catch (...) {
      return "unknown exception";
    }
  }

  // A report is its text followed by one NUL byte.
  static void send(int fd, const std::string& text) {
    const std::string framed = text + '\0';
    (void)!::write(fd, framed.data(), framed.size());
  }

  std::optional<std::string> receive(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const std::size_t end = buffer_.find('\0');
      if (end != std::string::npos) {
        std::string text = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return text;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd poller{report_, POLLIN, 0};
      if (::poll(&poller, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[512];
      const ssize_t n = ::read(report_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int report_ = -1;
  int go_ = -1;
  std::optional<std::string> first_;
  std::optional<std::string> second_;
  std::string buffer_;
};

}  // namespace qk::test
