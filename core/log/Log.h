#pragma once

// Leveled, time-stamped log lines written to one process-wide sink (standard error, or the log
// file once the hosting program's set-up has set a path).
//
//   logLine(log::DEBUG, "opened ", path, " in ", ms, " ms");
//
// A line whose level is above the current level costs one atomic int read: no clock, no stream.
// Any part that has a stream inserter (operator<<(std::ostream&, const T&)) can be logged; the
// header leaves the stream left-aligned with blank fill, so a std::setw given before a value pads
// after it.

#include <atomic>
#include <cxxabi.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

namespace qk::log {

// A higher number means more lines: a line is written when its level <= the current level.
enum Level : int { OFF = 0, ERROR, WARN, INFO, DEBUG, TRACE, XTRCE };

namespace detail {
// Constant-initialised, so they are valid before any static initialiser runs. Atomic because
// setScopeLevelIf lowers the level while other threads log.
extern std::atomic<int> currentLevel;
}  // namespace detail

// --- Settings (each setter returns the previous value; none validates its argument) ---------

inline int getLevel() noexcept { return detail::currentLevel.load(std::memory_order_relaxed); }
int setLevel(int level) noexcept;

// Empty: lines go to standard error. Both take the sink mutex (a detached worker of an earlier
// login may still be logging while the next one sets the path), so neither may be called from
// the sink's file branch.
std::string getLogFilePath();
std::string setLogFilePath(const std::string& path);

// The log file is kept open between lines (a new path closes it). This closes it until the next
// line, so that a host gets its descriptor table back as it was when a call of the module ends.
// Takes the sink mutex.
void closeLogFile() noexcept;

// Whether a line goes to standard error when no log file is set or the file cannot be written
// (true at start; returns the previous value). A PAM module turns it off: the host's standard
// streams are the caller's terminal, and a login must never write there what it logs.
bool setStandardErrorFallback(bool enabled) noexcept;

// Size in bytes at which the log file rolls over, and the number of rolled copies kept.
std::uint64_t getMaxFileSize() noexcept;
std::uint64_t setMaxFileSize(std::uint64_t size) noexcept;
int getMaxFileCount() noexcept;
int setMaxFileCount(int count) noexcept;

// --- Level names --------------------------------------------------------------------------

// "OFF" .. "XTRCE" for 0..6, nullptr for anything else.
const char* levelName(int level) noexcept;
// The seven names in level order followed by a nullptr entry.
const char* const* levelNames() noexcept;

// --- Writing -------------------------------------------------------------------------------

// Creates the line's stream in `storage` and writes the header into it: time, milliseconds,
// level name, the thread's log number and the trace-scope indentation. `nanos` is the system
// clock's count of nanoseconds since the epoch. Returns the stream.
std::ostringstream& formatLineHeader(std::optional<std::ostringstream>& storage, int level,
                                     std::int64_t nanos);

// Hands one finished line to the sink; the calling thread's first line is preceded by its
// framing (an empty line, the process's START line once, the THREAD line).
void writeLine(const char* data, std::size_t len);

// Writes bytes to the sink (log file or standard error) under the sink mutex.
void writeToSink(const char* data, std::size_t len);

// Writes an empty line straight to the sink when the calling thread has no open trace scope.
void writeScopeBreak();

// The calling thread's count of open trace scopes (printed as indentation).
std::uint64_t traceDepth() noexcept;
void incrementTraceDepth() noexcept;
void decrementTraceDepth() noexcept;

// --- Level scopes --------------------------------------------------------------------------

// Runs its restore action once, when it is destroyed. Move-only.
class ScopeLevelGuard {
 public:
  explicit ScopeLevelGuard(std::function<void()> restore) : restore_(std::move(restore)) {}
  ScopeLevelGuard(ScopeLevelGuard&& other) noexcept
      : done_(other.done_), restore_(std::move(other.restore_)) {
    other.done_ = true;
  }
  ScopeLevelGuard(const ScopeLevelGuard&) = delete;
  ScopeLevelGuard& operator=(const ScopeLevelGuard&) = delete;
  ScopeLevelGuard& operator=(ScopeLevelGuard&&) = delete;
  ~ScopeLevelGuard() {
    if (!done_) {
      done_ = true;
      if (restore_) restore_();
    }
  }

 private:
  bool done_ = false;
  std::function<void()> restore_;
};

// When `condition` holds and `level` is below the current level, lowers the current level to
// `level` until the returned guard is destroyed; otherwise the guard does nothing.
[[nodiscard]] ScopeLevelGuard setScopeLevelIf(int level, bool condition);

// While one is alive on a thread (and `condition` held when it was made), that thread writes no
// log lines at all; other threads go on. For a retry loop whose every try would write the same
// failure's lines again.
class ThreadSilence {
 public:
  explicit ThreadSilence(bool condition = true) noexcept;
  ~ThreadSilence();
  ThreadSilence(const ThreadSilence&) = delete;
  ThreadSilence& operator=(const ThreadSilence&) = delete;

 private:
  bool active_;
};

// --- Counted initialiser -------------------------------------------------------------------

// Every unit that includes this header holds one; the first constructed sets up the sink's
// path and mutex, which are never destroyed. So a static initialiser of any unit, a destructor
// running while the program or the module is unloaded, or a detached thread still logging at
// exit, finds the settings alive.
class LogSinkInit {
 public:
  LogSinkInit();
  ~LogSinkInit();
  LogSinkInit(const LogSinkInit&) = delete;
  LogSinkInit& operator=(const LogSinkInit&) = delete;
};
static LogSinkInit logSinkInit;

}  // namespace qk::log

namespace qk {

// The variadic log call: a level, then any parts that have a stream inserter. A line that
// cannot be built or written (memory exhausted) is dropped: logging never fails its caller, so a
// destructor or a handler may log. Only a thread cancellation's unwind goes on.
template <class... P>
void logLine(log::Level level, const P&... parts) {
  if (log::getLevel() < static_cast<int>(level)) return;
  try {
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    std::optional<std::ostringstream> storage;
    std::ostringstream& out = log::formatLineHeader(storage, static_cast<int>(level),
                                                    static_cast<std::int64_t>(nanos));
    ((void)(out << parts), ...);
    out << "\r\n";
    if (!out) return;  // the stream dropped what it could not store: never write a torn line
    const std::string text = std::move(out).str();
    log::writeLine(text.data(), text.size());
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
  }
}

// The name of a level 0..6; any other value throws qk::InvalidArgument (code 1024).
const char* levelToStr(int level);
// The level named by `name`, ignoring case; no match throws qk::InvalidArgument (code 1024).
log::Level strToLevel(const char* name);

// The hosting program's log set-up. Each deliverable (and the test and benchmark programs)
// links exactly one definition.
void applyLogSetup();

}  // namespace qk
