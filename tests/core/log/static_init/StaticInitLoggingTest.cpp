// Logging from static initialisers and from destructors that run at exit: the logger's settings
// must be alive whenever a unit that includes the logging header runs its static code. This is a
// program of its own because the static initialiser below uses up the process's first line.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "core/log/Log.h"
#include "tests/core/log/LogLines.h"
#include "tests/support/ForkedChild.h"
#include "tests/support/TempDir.h"

namespace qk {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Logs to a file of its own while the program's statics are being built, before main.
struct EarlyLogger {
  std::string path;
  EarlyLogger() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qk-early-log-XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) return;
    ::close(fd);
    path = pattern;
    log::setLogFilePath(path);
    logLine(log::INFO, "logged from a static initialiser");
    log::setLogFilePath("");
  }
  ~EarlyLogger() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};
EarlyLogger earlyLogger;

// Destroyed at exit, before this unit's logging initialiser: logs when armed. A path long enough
// to live on the heap makes a released path setting show up under the address sanitizer.
struct LateLogger {
  bool armed = false;
  ~LateLogger() {
    if (armed) logLine(log::INFO, "logged from a static destructor");
  }
};
LateLogger lateLogger;

TEST(StaticInitLoggingTest, StaticInitialiserFindsTheSettingsAlive) {
  ASSERT_FALSE(earlyLogger.path.empty());
  const auto lines = test::logLines(readFile(earlyLogger.path));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "INFO |1  |" + test::kStartText);
  EXPECT_EQ(lines[3], "INFO |1  |logged from a static initialiser");
}

TEST(StaticInitLoggingTest, DestructorAtExitFindsTheSettingsAlive) {
  test::TempDir dir;
  const std::string path = dir.file(std::string(100, 'l') + ".log");
  const test::ChildResult child = test::runInChild([&path] {
    log::setLogFilePath(path);
    lateLogger.armed = true;
    std::exit(0);
  });
  ASSERT_TRUE(child.ok()) << child.describe();
  const auto lines = test::logLines(readFile(path));
  ASSERT_FALSE(lines.empty()) << child.describe();
  EXPECT_EQ(lines.back(), "INFO |1  |logged from a static destructor");
}

}  // namespace
}  // namespace qk
