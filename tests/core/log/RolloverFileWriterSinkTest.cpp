// The log sink's file branch: every line goes through the rolling writer the sink keeps, under
// the sink mutex.

#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <algorithm>
#include <map>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include "core/fs/Files.h"
#include "core/fs/Selinux.h"
#include "core/log/Log.h"
#include "core/log/RolloverFileWriter.h"
#include "tests/core/log/LogLines.h"
#include "tests/support/CaptureStderr.h"
#include "tests/support/ForkedChild.h"
#include "tests/support/TempDir.h"

namespace qk {
namespace {

std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// (writer, line) of every "writer W line N ..." text in the bytes.
std::vector<std::pair<int, int>> numberedLines(const std::string& content) {
  static const std::string kWriter = "writer ";
  static const std::string kLine = " line ";
  std::vector<std::pair<int, int>> found;
  for (std::size_t pos = content.find(kWriter); pos != std::string::npos;
       pos = content.find(kWriter, pos + 1)) {
    const std::size_t writerAt = pos + kWriter.size();
    const std::size_t lineAt = content.find(kLine, writerAt);
    if (lineAt == std::string::npos) break;
    found.emplace_back(std::stoi(content.substr(writerAt, lineAt - writerAt)),
                       std::stoi(content.substr(lineAt + kLine.size())));
  }
  return found;
}

class LogFileSink : public ::testing::Test {
 protected:
  void SetUp() override {
    savedLevel = log::setLevel(log::DEBUG);
    savedSize = log::getMaxFileSize();
    savedCount = log::getMaxFileCount();
  }
  void TearDown() override {
    log::setLogFilePath("");
    log::setLevel(savedLevel);
    log::setMaxFileSize(savedSize);
    log::setMaxFileCount(savedCount);
    test::setSelinuxCalls(nullptr);
  }

  // The directory's entries (without "." and "..") with their contents.
  std::map<std::string, std::string> entries() const {
    std::vector<std::string> names;
    EXPECT_EQ(listDirectory(dir.path(), "", &names), 0);
    std::map<std::string, std::string> result;
    for (const std::string& name : names) {
      if (name != "." && name != "..") result[name] = contentOf(dir.file(name));
    }
    return result;
  }

  test::TempDir dir;
  const std::string logPath = dir.file("pam_login.log");
  int savedLevel = 0;
  std::uint64_t savedSize = 0;
  int savedCount = 0;
};

TEST_F(LogFileSink, FiftyThousandLinesLeaveTheLogAndItsCopiesOnly) {
  constexpr int kThreads = 4;
  constexpr int kLinesPerThread = 12500;
  log::setMaxFileSize(64 * 1024);
  log::setLogFilePath(logPath);
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kLinesPerThread; ++i) {
          logLine(log::INFO, "writer ", t, " line ", i, " of the fifty thousand lines run");
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  log::setLogFilePath("");

  const auto files = entries();
  std::vector<std::string> names;
  for (const auto& [name, content] : files) names.push_back(name);
  // The rollover lock beside them.
  EXPECT_EQ(names, (std::vector<std::string>{".pam_login.log.lock", "pam_login.log", "pam_login.log.0",
                                             "pam_login.log.1", "pam_login.log.2", "pam_login.log.3",
                                             "pam_login.log.4"}));
  for (const auto& [name, content] : files) {
    if (name == ".pam_login.log.lock") continue;
    EXPECT_LE(content.size(), 64u * 1024u) << name;
    // Whole lines only: a line is never split between two files or mixed with another.
    for (const std::string& line : test::logLines(content)) {
      ASSERT_EQ(line.rfind("BAD:", 0), std::string::npos) << name << ": " << line;
      ASSERT_EQ(line.rfind("UNTERMINATED:", 0), std::string::npos) << name << ": " << line;
    }
  }
  // The newest copy was full: the next line would not have fitted.
  EXPECT_GT(files.at("pam_login.log.0").size() + 60, 64u * 1024u);
  // Copies are in age order: for every writer, each line of copy k+1 came before each line of
  // copy k, and those of copy 0 before those of the log.
  std::vector<int> newerMin(kThreads, kLinesPerThread);
  for (const std::string& name : {std::string("pam_login.log"), std::string("pam_login.log.0"),
                                  std::string("pam_login.log.1"), std::string("pam_login.log.2"),
                                  std::string("pam_login.log.3"), std::string("pam_login.log.4")}) {
    std::vector<int> fileMin(kThreads, kLinesPerThread);
    std::vector<int> fileMax(kThreads, -1);
    const std::string& content = files.at(name);
    for (const auto& [t, i] : numberedLines(content)) {
      fileMin[t] = std::min(fileMin[t], i);
      fileMax[t] = std::max(fileMax[t], i);
    }
    for (int t = 0; t < kThreads; ++t) {
      if (fileMax[t] < 0) continue;
      EXPECT_LT(fileMax[t], newerMin[t]) << name << ", writer " << t;
      newerMin[t] = fileMin[t];
    }
  }
}

TEST_F(LogFileSink, NewLogFileIsPrivate) {
  log::setLogFilePath(logPath);
  logLine(log::INFO, "hello");
  log::setLogFilePath("");
  struct stat info {};
  ASSERT_EQ(::stat(logPath.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  if (::geteuid() == 0) {
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_gid, 0u);
  }
  EXPECT_NE(contentOf(logPath).find("hello\r\n"), std::string::npos);
}

TEST_F(LogFileSink, LineLongerThanTheMaximumGoesToStandardError) {
  log::setMaxFileSize(200);
  log::setLogFilePath(logPath);
  logLine(log::INFO, "short line");  // the framing lines and this one fit
  const std::string before = contentOf(logPath);
  const std::string longText(300, 'L');
  test::CaptureStderr capture;
  logLine(log::INFO, longText);
  const std::string err = capture.release();
  log::setLogFilePath("");
  EXPECT_NE(err.find(longText + "\r\n"), std::string::npos);
  EXPECT_EQ(contentOf(logPath), before);
  EXPECT_FALSE(fileExists(logPath + ".0"));
}

TEST_F(LogFileSink, LogFileThatCannotBeOpenedFallsBackToStandardError) {
  log::setLogFilePath(dir.file("missing/pam_login.log"));
  test::CaptureStderr capture;
  logLine(log::INFO, "nowhere to go");
  const std::string err = capture.release();
  log::setLogFilePath("");
  EXPECT_NE(err.find("nowhere to go\r\n"), std::string::npos);
}

TEST_F(LogFileSink, RollsAtTheLineThatWouldNotFit) {
  log::setMaxFileSize(1000);
  log::setLogFilePath(logPath);
  logLine(log::INFO, "framing");
  int lines = 0;
  while (!fileExists(logPath + ".0")) {
    logLine(log::INFO, "filler ", lines++);
    ASSERT_LT(lines, 100);
  }
  log::setLogFilePath("");
  const std::string copy = contentOf(logPath + ".0");
  const std::string current = contentOf(logPath);
  EXPECT_LE(copy.size(), 1000u);
  EXPECT_GT(copy.size() + current.size(), 1000u);
  EXPECT_EQ(current.rfind("\r\n"), current.size() - 2);
  EXPECT_EQ(test::logLines(current).size(), 1u);
}

// The file branch runs under the sink mutex; if hardening the file, the SELinux step or the
// rollover logged, the thread would wait on itself. A child with a time-out turns such a hang
// into a failure.
struct FailingSelinux {
  static int isEnabled() { return 1; }
  static int getEnforce() { return 1; }
  static int getFileCon(const char*, char**) {
    errno = ENODATA;
    return -1;
  }
  static int setFileCon(const char*, const char*) {
    errno = EACCES;
    return -1;
  }
  static void freeCon(char*) {}
  static constexpr SelinuxCalls table{&isEnabled, &getEnforce, &getFileCon, &setFileCon, &freeCon};
};

TEST_F(LogFileSink, FileBranchNeverReentersTheLogger) {
  const auto child = test::runInChild(
      [&] {
        test::setSelinuxCalls(&FailingSelinux::table);
        log::setLevel(log::XTRCE);
        log::setMaxFileSize(300);
        log::setMaxFileCount(2);
        log::setLogFilePath(logPath);
        for (int i = 0; i < 50; ++i) logLine(log::DEBUG, "line ", i);
        logLine(log::DEBUG, std::string(400, 'x'));  // refused, goes to standard error
        log::setLogFilePath("");
        EXPECT_TRUE(fileExists(logPath + ".1"));
        EXPECT_FALSE(fileExists(logPath + ".2"));
      },
      std::chrono::seconds(30));
  ASSERT_FALSE(child.timedOut) << "the log sink deadlocked";
  EXPECT_TRUE(child.ok()) << child.describe();
  EXPECT_NE(child.err.find(std::string(400, 'x')), std::string::npos);
  EXPECT_NE(contentOf(logPath).find("line 49\r\n"), std::string::npos);
}

std::size_t openDescriptorCount() {
  std::size_t count = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  while (const dirent* e = ::readdir(d)) count += e->d_name[0] != '.' ? 1 : 0;
  ::closedir(d);
  return count - 1;  // the directory's own
}

// The sink keeps the log open between lines: one descriptor while a path is set, whatever the
// number of lines, paths and rollovers, and none once the path is cleared or the file closed.
TEST_F(LogFileSink, KeptLogHoldsOneDescriptor) {
  const std::size_t before = openDescriptorCount();
  log::setMaxFileSize(4096);
  for (const std::string& path : {logPath, dir.file("second.log"), logPath}) {
    log::setLogFilePath(path);
    for (int i = 0; i < 500; ++i) logLine(log::INFO, "line ", i, " of ", path);
    EXPECT_EQ(openDescriptorCount(), before + 1) << path;
  }
  log::closeLogFile();
  EXPECT_EQ(openDescriptorCount(), before);
  logLine(log::INFO, "after the close");
  EXPECT_EQ(openDescriptorCount(), before + 1);
  log::setLogFilePath("");
  EXPECT_EQ(openDescriptorCount(), before);
  EXPECT_NE(contentOf(logPath).find("after the close\r\n"), std::string::npos);
  EXPECT_TRUE(fileExists(logPath + ".0"));
}

// A child forked without exec inherits the kept descriptor. Once the log has been rolled over
// (here by another writer, as another process would), neither the child nor the parent writes
// into the copy.
TEST_F(LogFileSink, ForkedChildAndParentFollowARollover) {
  log::setLogFilePath(logPath);
  logLine(log::INFO, "parent before the rollover");
  RolloverFileWriter other(logPath, true, 1 << 20, 5);
  ASSERT_EQ(other.rollover(), 0);
  const auto child = test::runInChild([] { logLine(log::INFO, "child after the rollover"); });
  EXPECT_TRUE(child.ok()) << child.describe();
  logLine(log::INFO, "parent after the rollover");
  log::setLogFilePath("");
  const std::string copy = contentOf(logPath + ".0");
  const std::string current = contentOf(logPath);
  EXPECT_NE(copy.find("parent before the rollover"), std::string::npos);
  EXPECT_EQ(copy.find("after the rollover"), std::string::npos) << copy;
  EXPECT_NE(current.find("child after the rollover\r\n"), std::string::npos) << current;
  EXPECT_NE(current.find("parent after the rollover\r\n"), std::string::npos) << current;
}

}  // namespace
}  // namespace qk
