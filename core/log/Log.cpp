/*
 * Carries log lines to one process-wide sink and keeps the settings that govern it. A line that
 * passes the level test in logLine gets its header from formatLineHeader, then goes through
 * writeLine, which puts the thread's framing before its first line, to writeToSink, which picks
 * the file or standard error. The level, size, count and fallback settings are atomics, while the
 * path and the open file are guarded by the sink mutex. Numbering, silence and trace depth belong
 * to the thread and need no lock.
 */
#include "core/log/Log.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <locale>
#include <mutex>
#include <new>
#include <thread>

#include "core/error/ErrorCodes.h"
#include "core/error/Exception.h"
#include "core/log/LogFileBranch.h"

namespace qk::log {

namespace detail {
constinit std::atomic<int> currentLevel{DEBUG};
}  // namespace detail

namespace {

constinit std::atomic<std::uint64_t> maxFileSize{10485760};
constinit std::atomic<int> maxFileCount{5};
constinit std::atomic<std::uint64_t> threadCounter{0};
constinit std::atomic<bool> standardErrorFallback{true};

// The path and the sink mutex live in raw storage that the first LogSinkInit fills, so they
// exist before any unit's static initialiser logs, whatever the order of initialisation.
constinit int sinkInitCounter = 0;
alignas(std::string) unsigned char pathStorage[sizeof(std::string)];
alignas(std::mutex) unsigned char mutexStorage[sizeof(std::mutex)];

std::string& logFilePath() { return *std::launder(reinterpret_cast<std::string*>(pathStorage)); }
std::mutex& sinkMutex() { return *std::launder(reinterpret_cast<std::mutex*>(mutexStorage)); }

struct ThreadState {
  bool firstLine = true;
  bool hasNumber = false;
  std::uint64_t number = 0;
  std::uint64_t traceDepth = 0;
  std::uint32_t silenced = 0;  // ThreadSilence guards alive
};
constinit thread_local ThreadState threadState;

// Indexed by level, so the order must match the Level enum. The closing nullptr ends the walk in
// levelNameWidth and is left out of kLevelCount.
constexpr const char* kLevelNames[] = {"OFF", "ERROR", "WARN", "INFO", "DEBUG", "TRACE", "XTRCE",
                                       nullptr};
constexpr int kLevelCount = 7;
constexpr std::uint64_t kMaxIndentedDepth = 10;

std::size_t levelNameWidth() {
  static const std::size_t width = [] {
    std::size_t longest = 0;
    for (const char* const* name = kLevelNames; *name != nullptr; ++name) {
      longest = std::max(longest, std::strlen(*name));
    }
    return longest;
  }();
  return width;
}

void writeToStderr(const char* data, std::size_t len) {
  // Nothing can be done about a failing standard error; the result is deliberately ignored.
  if (std::fwrite(data, 1, len, stderr) != len) {
  }
}

}  // namespace

LogSinkInit::LogSinkInit() {
  if (sinkInitCounter++ == 0) {
    new (pathStorage) std::string();
    new (mutexStorage) std::mutex();
  }
}

LogSinkInit::~LogSinkInit() {
  // Neither the path nor the mutex is ever destroyed: an abandoned lookup task or a late
  // login-flow worker may still log while the process (or the host unloading us) goes down.
  --sinkInitCounter;
}

bool setStandardErrorFallback(bool enabled) noexcept { return standardErrorFallback.exchange(enabled); }

int setLevel(int level) noexcept { return detail::currentLevel.exchange(level); }

std::string getLogFilePath() {
  std::lock_guard<std::mutex> lock(sinkMutex());
  return logFilePath();
}

std::string setLogFilePath(const std::string& path) {
  // Copied before the lock, so an allocation that throws leaves the path as it was. After the swap
  // this string holds the old path.
  std::string replacement = path;
  std::lock_guard<std::mutex> lock(sinkMutex());
  logFilePath().swap(replacement);
  // The detail version is called because the mutex is already held; the public closeLogFile would
  // lock it a second time.
  if (replacement != logFilePath()) detail::closeLogFile();
  return replacement;
}

void closeLogFile() noexcept {
  std::lock_guard<std::mutex> lock(sinkMutex());
  detail::closeLogFile();
}

std::uint64_t getMaxFileSize() noexcept { return maxFileSize.load(); }
std::uint64_t setMaxFileSize(std::uint64_t size) noexcept { return maxFileSize.exchange(size); }
int getMaxFileCount() noexcept { return maxFileCount.load(); }
int setMaxFileCount(int count) noexcept { return maxFileCount.exchange(count); }

const char* levelName(int level) noexcept {
  if (level < 0 || level >= kLevelCount) return nullptr;
  return kLevelNames[level];
}

const char* const* levelNames() noexcept { return kLevelNames; }

std::ostringstream& formatLineHeader(std::optional<std::ostringstream>& storage, int level,
                                     std::int64_t nanos) {
  const std::size_t nameWidth = levelNameWidth();
  ThreadState& state = threadState;
  if (!state.hasNumber) {
    state.number = threadCounter.fetch_add(1) + 1;
    state.hasNumber = true;
  }

  // localtime_r: several threads format time stamps at once.
  const time_t seconds = static_cast<time_t>(nanos / 1000000000);
  struct tm local {};
  localtime_r(&seconds, &local);
  char stamp[32];
  const std::size_t stampLen = std::strftime(stamp, sizeof stamp, "%m-%d %H:%M:%S", &local);

  const char* name = levelName(level);
  if (name == nullptr) name = "???";

  std::ostringstream& out = storage.emplace();
  out.write(stamp, static_cast<std::streamsize>(stampLen));
  // For 1005000000 nanos the count of milliseconds is 1005 and its remainder 5, printed as ".005".
  // Fill and alignment stay set on a stream, unlike the width, so both are switched again after
  // the digits.
  out << '.' << std::right << std::setfill('0') << std::setw(3) << (nanos / 1000000) % 1000
      << std::setfill(' ') << ' ' << std::left << std::setw(static_cast<int>(nameWidth)) << name
      << ' ' << std::setw(3) << state.number << ' ';

  // Four blanks a scope: depth 2 gives 8, depth 10 gives 40, and from 11 on the indentation stays
  // at 40 blanks followed by "... ".
  if (state.traceDepth <= kMaxIndentedDepth) {
    out << std::string(static_cast<std::size_t>(state.traceDepth) * 4, ' ');
  } else {
    out << std::string(kMaxIndentedDepth * 4, ' ') << "... ";
  }
  return out;
}

void writeLine(const char* data, std::size_t len) {
  ThreadState& state = threadState;
  if (state.silenced != 0) return;
  if (state.firstLine) {
    // Cleared before the framing is logged, because both logLine calls can come back into
    // writeLine on this thread and would otherwise start the framing again.
    state.firstLine = false;
    writeToSink("\r\n", 2);
    // Used up by the first thread's first line, whether or not INFO passes at that moment.
    static const bool startLineDone = [] {
      logLine(INFO, "********** START ****************************************************");
      return true;
    }();
    (void)startLineDone;
    logLine(DEBUG, "THREAD: ", std::this_thread::get_id());
  }
  writeToSink(data, len);
}

void writeToSink(const char* data, std::size_t len) {
  std::lock_guard<std::mutex> lock(sinkMutex());
  const std::string& path = logFilePath();
  // An empty path skips the file branch, which relies on never getting one. With the fallback off,
  // bytes that no file took are dropped.
  if (path.empty() || !detail::writeToLogFile(path, data, len)) {
    if (standardErrorFallback.load(std::memory_order_relaxed)) writeToStderr(data, len);
  }
}

void writeScopeBreak() {
  if (threadState.traceDepth == 0 && threadState.silenced == 0) writeToSink("\r\n", 2);
}

std::uint64_t traceDepth() noexcept { return threadState.traceDepth; }
void incrementTraceDepth() noexcept { ++threadState.traceDepth; }
void decrementTraceDepth() noexcept {
  if (threadState.traceDepth > 0) --threadState.traceDepth;
}

// A count rather than a flag, so nested guards end the silence when the last one goes. It is per
// thread, so a guard must be destroyed on the thread that made it.
ThreadSilence::ThreadSilence(bool condition) noexcept : active_(condition) {
  if (active_) ++threadState.silenced;
}

ThreadSilence::~ThreadSilence() {
  if (active_) --threadState.silenced;
}

// The level is process-wide, so other threads are affected too. With DEBUG (4) current, a request
// for WARN (2) sets 2 and the guard puts 4 back; a request for TRACE (5) changes nothing. Nested
// guards must go in reverse order, as each restores the value it found.
ScopeLevelGuard setScopeLevelIf(int level, bool condition) {
  if (condition) {
    const int saved = getLevel();
    if (level < saved) {
      setLevel(level);
      return ScopeLevelGuard([saved] { setLevel(saved); });
    }
  }
  return ScopeLevelGuard(nullptr);
}

}  // namespace qk::log

namespace qk {

const char* levelToStr(int level) {
  const char* name = log::levelName(level);
  if (name == nullptr) throw InvalidArgument("levelToStr", "Level", ZT_ERRNO_BASE);
  return name;
}

// Lengths are compared first, so a shortened name never matches and the inner loop stays within
// both strings. "Debug" fails on the first letter of ERROR and matches DEBUG, giving 4. A null
// name falls through to the throw.
log::Level strToLevel(const char* name) {
  if (name != nullptr) {
    const std::locale locale;
    const std::size_t len = std::strlen(name);
    for (int level = 0; level < log::kLevelCount; ++level) {
      const char* candidate = log::kLevelNames[level];
      if (std::strlen(candidate) != len) continue;
      bool same = true;
      for (std::size_t i = 0; i < len && same; ++i) {
        same = std::toupper(name[i], locale) == std::toupper(candidate[i], locale);
      }
      if (same) return static_cast<log::Level>(level);
    }
  }
  throw InvalidArgument("strToLevel", "level", ZT_ERRNO_BASE);
}

}  // namespace qk
