// The cost of a log call whose level is above the current level (it must read one int and
// nothing else) next to a line that is formatted and written.
//
//   qk_bench --benchmark_filter=Log

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "bench/BenchSupport.h"
#include "core/log/Log.h"
#include "core/log/TraceScope.h"

namespace {

using qk::logLine;
namespace log = qk::log;

// Points standard error at /dev/null for the life of a benchmark run, so emitted lines cost
// their formatting and the write call but no terminal.
class QuietStderr {
 public:
  QuietStderr() : saved_(::dup(STDERR_FILENO)) {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, STDERR_FILENO);
      ::close(null);
    }
  }
  ~QuietStderr() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
    }
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_;
};

const std::string kUser = "alice@example.org";

void BM_LogLineDropped(benchmark::State& state) {
  const int saved = log::setLevel(log::INFO);
  for (auto _ : state) {
    logLine(log::DEBUG, "user ", kUser, " has ", 3, " capabilities, took ", 1.25, " ms");
  }
  log::setLevel(saved);
}
BENCHMARK(BM_LogLineDropped);

void BM_LogLineEmittedToStderr(benchmark::State& state) {
  QuietStderr quiet;
  const int saved = log::setLevel(log::DEBUG);
  for (auto _ : state) {
    logLine(log::DEBUG, "user ", kUser, " has ", 3, " capabilities, took ", 1.25, " ms");
  }
  log::setLevel(saved);
}
BENCHMARK(BM_LogLineEmittedToStderr);

// Through the file branch into a log file of a private temporary directory (never a shared
// path such as /dev/null: the branch hardens the file it writes).
void BM_LogLineEmittedToFile(benchmark::State& state) {
  const qk::bench::TempDirectory dir;
  if (!dir.ok()) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const int saved = log::setLevel(log::DEBUG);
  const std::string savedPath = log::setLogFilePath(dir.path() + "/bench.log");
  for (auto _ : state) {
    logLine(log::DEBUG, "user ", kUser, " has ", 3, " capabilities, took ", 1.25, " ms");
  }
  log::setLogFilePath(savedPath);
  log::setLevel(saved);
}
BENCHMARK(BM_LogLineEmittedToFile);

void BM_TraceScopeDropped(benchmark::State& state) {
  const int saved = log::setLevel(log::INFO);
  for (auto _ : state) {
    qk::TraceScope scope("Validate", "username=", kUser);
  }
  log::setLevel(saved);
}
BENCHMARK(BM_TraceScopeDropped);

}  // namespace
