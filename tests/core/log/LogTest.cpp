/*
 * Checks what the logger writes and how its settings, level names and level guard behave. Tests of
 * the output hand a body to childStderr, which runs it in a forked child; the returned bytes
 * usually go through logLines and are compared with a list of expected lines. The first line
 * written by a process or a thread brings extra framing lines, so these tests either list the
 * framing or spend it on a warm-up line and skip it. A body that logs sets its own level first,
 * because the child inherits OFF from SetUp.
 */
#include "core/log/Log.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error/Exception.h"
#include "tests/core/log/LogLines.h"
#include "tests/support/CaptureStderr.h"
#include "tests/support/ForkedChild.h"
#include "tests/support/TempDir.h"
#include "tests/support/Rerun.h"

namespace qk {
namespace {

using test::kStartText;
using test::logLines;
using Lines = std::vector<std::string>;

// Stand-ins for the HTTP client's phase and response: any type with a stream inserter found by
// argument-dependent lookup must plug into logLine without changes to the logger.
namespace demo {
enum class Phase : unsigned { Init, Connect };
std::ostream& operator<<(std::ostream& out, Phase phase) {
  return out << (phase == Phase::Connect ? "Connect" : "Init");
}
struct Response {
  int status;
  std::string reason;
};
std::ostream& operator<<(std::ostream& out, const Response& response) {
  return out << response.status << ' ' << response.reason;
}
}  // namespace demo

// Counts how often it is inserted: a dropped line must format none of its parts.
struct CountedPart {
  int* count;
};
std::ostream& operator<<(std::ostream& out, const CountedPart& part) {
  ++*part.count;
  return out << "counted";
}

std::string threadIdText(std::thread::id id) {
  std::ostringstream out;
  out << id;
  return out.str();
}

// Binary mode keeps the CR LF pairs that logLines splits at. A file that cannot be opened reads as
// an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The test process writes no line of its own (its level is OFF) and runs the test as the first
// of its process, so its per-thread and once-per-process log state is fresh for every forked
// child, whatever other tests of the program do.
class LogTest : public ::testing::Test {
 protected:
  // Both setters return the value they replace, which TearDown puts back. Forked children inherit
  // OFF and the empty path, so logLine writes nothing there until the body raises the level, and
  // then to standard error.
  void SetUp() override {
    savedLevel_ = log::setLevel(log::OFF);
    savedPath_ = log::setLogFilePath("");
  }
  void TearDown() override {
    log::setLevel(savedLevel_);
    log::setLogFilePath(savedPath_);
  }

  // Runs `body` in a forked child, expects it to succeed and returns its standard error.
  static std::string childStderr(const std::function<void()>& body, std::string* out = nullptr) {
    const test::ChildResult child = test::runInChild(body);
    EXPECT_TRUE(child.ok()) << child.describe();
    // The child works on a copy of the memory, so a body cannot hand results back through captured
    // variables; it prints them to std::cout and they arrive here.
    if (out != nullptr) *out = child.out;
    return child.err;
  }

 private:
  int savedLevel_ = log::DEBUG;
  std::string savedPath_;
};

// A plain TEST, because the fixture's SetUp would have replaced the default level before it could
// be read. Each setter is called twice: the first call must return the default, the second the
// value just stored, which also puts the default back.
TEST(LogSettingsTest, DefaultsAndSettersReturnThePreviousValue) {
  QK_IN_A_FRESH_PROCESS();
  EXPECT_EQ(log::getLevel(), log::DEBUG);
  EXPECT_EQ(log::getLogFilePath(), "");
  EXPECT_EQ(log::getMaxFileSize(), 10485760u);
  EXPECT_EQ(log::getMaxFileCount(), 5);

  EXPECT_EQ(log::setLevel(log::WARN), log::DEBUG);
  EXPECT_EQ(log::setLevel(log::DEBUG), log::WARN);
  EXPECT_EQ(log::setLogFilePath("/tmp/x.log"), "");
  EXPECT_EQ(log::setLogFilePath(""), "/tmp/x.log");
  EXPECT_EQ(log::setMaxFileSize(100), 10485760u);
  EXPECT_EQ(log::setMaxFileSize(10485760), 100u);
  EXPECT_EQ(log::setMaxFileCount(2), 5);
  EXPECT_EQ(log::setMaxFileCount(5), 2);
}

TEST_F(LogTest, LevelNamesCoverTheSevenLevelsOnly) {
  const struct {
    int level;
    const char* name;
  } cases[] = {{-1, nullptr},     {0, "OFF"},   {1, "ERROR"}, {2, "WARN"}, {3, "INFO"},
               {4, "DEBUG"},      {5, "TRACE"}, {6, "XTRCE"}, {7, nullptr},
               {1000, nullptr}};
  for (const auto& c : cases) {
    const char* name = log::levelName(c.level);
    if (c.name == nullptr) {
      EXPECT_EQ(name, nullptr) << c.level;
    } else {
      ASSERT_NE(name, nullptr) << c.level;
      EXPECT_STREQ(name, c.name);
      EXPECT_STREQ(levelToStr(c.level), c.name);
      // EXPECT_EQ on two char pointers compares addresses, so the table and levelName must hand
      // out the same string, not merely equal text.
      EXPECT_EQ(log::levelNames()[c.level], name);
    }
  }
  EXPECT_EQ(log::levelNames()[7], nullptr);
}

TEST_F(LogTest, LevelToStrRejectsValuesOutsideTheLevels) {
  for (int level : {7, -1}) {
    try {
      levelToStr(level);
      ADD_FAILURE() << "no exception for " << level;
    } catch (const InvalidArgument& e) {
      EXPECT_EQ(e.code(), 1024);
      EXPECT_STREQ(e.what(), "levelToStr: Invalid or incorrect argument \"Level\" used");
    }
  }
}

TEST_F(LogTest, StrToLevelIgnoresCaseButNothingElse) {
  EXPECT_EQ(strToLevel("DEBUG"), log::DEBUG);
  EXPECT_EQ(strToLevel("debug"), log::DEBUG);
  EXPECT_EQ(strToLevel("dEbUg"), log::DEBUG);
  EXPECT_EQ(strToLevel("off"), log::OFF);
  EXPECT_EQ(strToLevel("Xtrce"), log::XTRCE);
  // The match covers the whole string: a blank at either end or the prefix "DEBU" is refused, and
  // null must throw instead of being read. The cast gives the list one element type; a bare
  // nullptr would stop its deduction.
  for (const char* bad : {"DEBUG ", " DEBUG", "", "DEBU", "verbose", static_cast<const char*>(nullptr)}) {
    try {
      strToLevel(bad);
      ADD_FAILURE() << "no exception for '" << (bad ? bad : "(null)") << "'";
    } catch (const InvalidArgument& e) {
      EXPECT_EQ(e.code(), 1024);
      EXPECT_STREQ(e.what(), "strToLevel: Invalid or incorrect argument \"level\" used");
    }
  }
}

TEST_F(LogTest, HeaderHoldsTimeMillisecondsLevelAndThreadNumber) {
  QK_IN_A_FRESH_PROCESS();
  childStderr([] {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    const std::int64_t at = 1672628645LL * 1000000000;  // 01-02 03:04:05 UTC
    const struct {
      int level;
      std::int64_t nanos;
      const char* header;
    } cases[] = {
        {log::WARN, at + 7000000, "01-02 03:04:05.007 WARN  1   "},
        {log::INFO, at + 999999, "01-02 03:04:05.000 INFO  1   "},
        {log::XTRCE, at + 999999999, "01-02 03:04:05.999 XTRCE 1   "},
        {log::ERROR, at + 86400LL * 1000000000 + 120000000, "01-03 03:04:05.120 ERROR 1   "},
        {9, at, "01-02 03:04:05.000 ???   1   "},
        {-1, at, "01-02 03:04:05.000 ???   1   "},
    };
    for (const auto& c : cases) {
      std::optional<std::ostringstream> storage;
      std::ostringstream& out = log::formatLineHeader(storage, c.level, c.nanos);
      EXPECT_EQ(out.str(), c.header);
      // Left alignment and blank fill stay in force for the caller's parts.
      out << std::setw(4) << 7 << '|';
      // The width of 4 applies to the 7 alone and gives "7   "; the '|' marks where the fill ends.
      // Right alignment would have put the blanks before the 7.
      EXPECT_EQ(out.str(), std::string(c.header) + "7   |");
    }
  });
}

TEST_F(LogTest, LineIsHeaderPartsAndCrLf) {
  QK_IN_A_FRESH_PROCESS();
  const std::string err = childStderr([] {
    log::setLevel(log::INFO);
    logLine(log::INFO, "warm-up");  // takes the framing
    logLine(log::INFO, "c string");
    logLine(log::INFO, std::string("std string"), ' ', std::string_view("view"), 'x');
    logLine(log::INFO, -42, ' ', std::numeric_limits<std::uint64_t>::max());
    logLine(log::INFO, 3.14159265358979, ' ', std::setprecision(3), 3.14159265358979, ' ', 2.5);
    logLine(log::INFO, reinterpret_cast<const void*>(std::uintptr_t{0x1234}));
    logLine(log::INFO, std::thread::id());
    logLine(log::INFO, std::setw(6), 42, "|", std::hex, 255);
    // The 200 must come out in decimal: std::hex from the line before may not carry over into this
    // one.
    logLine(log::INFO, demo::Phase::Connect, ": ", demo::Response{200, "OK"});
    logLine(log::INFO);
  });
  const Lines lines = logLines(err);
  // At INFO the framing is two lines, the empty one and the start line, as the THREAD line is
  // logged at DEBUG. This check guards the +2 below, which could step past the end of a shorter
  // list.
  ASSERT_GE(lines.size(), 3u);
  const Lines expected = {
      "INFO |1  |warm-up",
      "INFO |1  |c string",
      "INFO |1  |std string viewx",
      "INFO |1  |-42 18446744073709551615",
      "INFO |1  |3.14159 3.14 2.5",
      "INFO |1  |0x1234",
      "INFO |1  |thread::id of a non-executing thread",
      "INFO |1  |42    |ff",
      "INFO |1  |Connect: 200 OK",
      "INFO |1  |",
  };
  EXPECT_EQ(Lines(lines.begin() + 2, lines.end()), expected);
}

TEST_F(LogTest, DroppedLineFormatsNothingAndLeavesTheFramingForLater) {
  QK_IN_A_FRESH_PROCESS();
  std::string out;
  const std::string err = childStderr(
      [] {
        log::setLevel(log::WARN);
        int inserted = 0;
        logLine(log::INFO, CountedPart{&inserted});
        EXPECT_EQ(inserted, 0);
        log::setLevel(log::DEBUG);
        // The main thread took no log number, so the next thread to log is number 1 and gets
        // the start line.
        std::string workerId;
        std::thread worker([&workerId] {
          workerId = threadIdText(std::this_thread::get_id());
          logLine(log::DEBUG, "from worker");
        });
        // Joining before main logs fixes the numbering, worker 1 and main 2, and lets workerId be
        // read without a data race.
        worker.join();
        logLine(log::DEBUG, "from main");
        std::cout << workerId << '\n' << threadIdText(std::this_thread::get_id());
      },
      &out);
  const std::string workerId = out.substr(0, out.find('\n'));
  const std::string mainId = out.substr(out.find('\n') + 1);
  const Lines expected = {
      "",
      "INFO |1  |" + kStartText,
      "DEBUG|1  |THREAD: " + workerId,
      "DEBUG|1  |from worker",
      "",
      "DEBUG|2  |THREAD: " + mainId,
      "DEBUG|2  |from main",
  };
  EXPECT_EQ(logLines(err), expected);
}

TEST_F(LogTest, FirstLineAtDebugIsFramedByStartAndThreadLines) {
  QK_IN_A_FRESH_PROCESS();
  std::string out;
  const std::string err = childStderr(
      [] {
        log::setLevel(log::DEBUG);
        logLine(log::DEBUG, "first");
        logLine(log::INFO, "second");
        std::cout << threadIdText(std::this_thread::get_id());
      },
      &out);
  const Lines expected = {
      "",
      "INFO |1  |" + kStartText,
      "DEBUG|1  |THREAD: " + out,
      "DEBUG|1  |first",
      "INFO |1  |second",
  };
  EXPECT_EQ(logLines(err), expected);
  // The empty line opens the output; every line ends in CR LF.
  EXPECT_EQ(err.substr(0, 2), "\r\n");
  EXPECT_EQ(err.substr(err.size() - 2), "\r\n");
}

// A written first line uses up the framing even where its level hides it: at WARN only the empty
// line appears, and raising the level later brings back neither the start line nor main's THREAD
// line. A second thread still gets its own empty line and THREAD line.
TEST_F(LogTest, FirstLineFilteredAtWarnUsesUpTheStartLine) {
  QK_IN_A_FRESH_PROCESS();
  std::string out;
  const std::string err = childStderr(
      [] {
        log::setLevel(log::WARN);
        logLine(log::WARN, "first");
        log::setLevel(log::DEBUG);
        logLine(log::DEBUG, "later");
        std::string workerId;
        std::thread worker([&workerId] {
          workerId = threadIdText(std::this_thread::get_id());
          logLine(log::DEBUG, "other thread");
        });
        worker.join();
        std::cout << workerId;
      },
      &out);
  const Lines expected = {
      "",
      "WARN |1  |first",
      "DEBUG|1  |later",
      "",
      "DEBUG|2  |THREAD: " + out,
      "DEBUG|2  |other thread",
  };
  EXPECT_EQ(logLines(err), expected);
}

TEST_F(LogTest, IndentationFollowsTheTraceDepth) {
  QK_IN_A_FRESH_PROCESS();
  const std::string err = childStderr([] {
    log::setLevel(log::DEBUG);
    logLine(log::DEBUG, "warm-up");
    // Four blanks per level up to depth 10, so depth 1 gives 4 and depth 10 gives 40; from 11 on
    // the indentation stays at 40 and "... " stands before the text. Each round returns the depth
    // to zero, as the next one counts up from there.
    for (int depth : {0, 1, 10, 11, 12, 30}) {
      for (int i = 0; i < depth; ++i) log::incrementTraceDepth();
      EXPECT_EQ(log::traceDepth(), static_cast<std::uint64_t>(depth));
      logLine(log::DEBUG, "x");
      for (int i = 0; i < depth; ++i) log::decrementTraceDepth();
    }
  });
  const std::string forty(40, ' ');
  const Lines expected = {
      "DEBUG|1  |x",
      "DEBUG|1  |    x",
      "DEBUG|1  |" + forty + "x",
      "DEBUG|1  |" + forty + "... x",
      "DEBUG|1  |" + forty + "... x",
      "DEBUG|1  |" + forty + "... x",
  };
  const Lines lines = logLines(err);
  ASSERT_EQ(lines.size(), 4 + expected.size());
  EXPECT_EQ(Lines(lines.begin() + 4, lines.end()), expected);
}

TEST_F(LogTest, ScopeBreakOnlyOutsideTraceScopes) {
  QK_IN_A_FRESH_PROCESS();
  const std::string err = childStderr([] {
    // The child still has level OFF from SetUp, so the break does not depend on the level. The
    // second call runs at depth 1 and writes nothing, leaving two bare CR LF pairs with no framing
    // before them.
    log::writeScopeBreak();
    log::incrementTraceDepth();
    log::writeScopeBreak();
    log::decrementTraceDepth();
    log::writeScopeBreak();
  });
  EXPECT_EQ(err, "\r\n\r\n");
}

TEST_F(LogTest, ScopeLevelGuardLowersOnlyWhenAskedAndBelowTheCurrentLevel) {
  // `during` is the smaller of current and requested when the condition holds, otherwise current.
  // A lower number lets fewer lines through, so OFF with ERROR requested stays OFF, and INFO with
  // TRACE requested stays INFO.
  const struct {
    int current;
    int requested;
    bool condition;
    int during;
  } cases[] = {
      {log::DEBUG, log::ERROR, true, log::ERROR}, {log::DEBUG, log::ERROR, false, log::DEBUG},
      {log::ERROR, log::ERROR, true, log::ERROR}, {log::OFF, log::ERROR, true, log::OFF},
      {log::INFO, log::TRACE, true, log::INFO},   {log::XTRCE, log::OFF, true, log::OFF},
  };
  for (const auto& c : cases) {
    log::setLevel(c.current);
    {
      log::ScopeLevelGuard guard = log::setScopeLevelIf(c.requested, c.condition);
      EXPECT_EQ(log::getLevel(), c.during) << c.current << " " << c.requested << " " << c.condition;
    }
    EXPECT_EQ(log::getLevel(), c.current) << c.current << " " << c.requested;
  }
}

TEST_F(LogTest, ScopeLevelGuardRestoresOnceEvenWhenMoved) {
  log::setLevel(log::DEBUG);
  {
    log::ScopeLevelGuard outer = log::setScopeLevelIf(log::WARN, true);
    {
      // Moving hands over the duty to restore: the end of `moved` brings DEBUG back while `outer`
      // still exists.
      log::ScopeLevelGuard moved(std::move(outer));
      EXPECT_EQ(log::getLevel(), log::WARN);
    }
    EXPECT_EQ(log::getLevel(), log::DEBUG);
    // A mark for the last check: if `outer` restored as well, the level would read DEBUG there.
    log::setLevel(log::TRACE);
  }
  // The moved-from guard does not restore a second time.
  EXPECT_EQ(log::getLevel(), log::TRACE);
}

TEST_F(LogTest, LinesFollowTheLogFilePathAndFallBackToStderr) {
  QK_IN_A_FRESH_PROCESS();
  test::TempDir dir;
  const std::string logFile = dir.file("a.log");
  // A path below a regular file can never be opened.
  std::ofstream(dir.file("plain")) << "x";
  const std::string unwritable = dir.file("plain/b.log");
  const std::string err = childStderr([&] {
    log::setLevel(log::DEBUG);
    log::setLogFilePath(logFile);
    logLine(log::INFO, "to file");
    EXPECT_EQ(log::setLogFilePath(""), logFile);
    logLine(log::INFO, "to stderr");
    log::setLogFilePath(unwritable);
    logLine(log::INFO, "fallback");
  });
  const Lines inFile = logLines(readFile(logFile));
  // Four lines: empty, start, THREAD and the text. The THREAD line is not compared, as its id is
  // known to the child alone. The framing is spent on the first destination, so the two lines on
  // standard error come without it.
  ASSERT_EQ(inFile.size(), 4u);
  EXPECT_EQ(inFile[0], "");
  EXPECT_EQ(inFile[1], "INFO |1  |" + kStartText);
  EXPECT_EQ(inFile[3], "INFO |1  |to file");
  EXPECT_EQ(logLines(err), (Lines{"INFO |1  |to stderr", "INFO |1  |fallback"}));
}

TEST_F(LogTest, CapturedStandardErrorHoldsTheSinkBytes) {
  QK_IN_A_FRESH_PROCESS();
  const std::string err = childStderr([] {
    log::setLevel(log::INFO);
    logLine(log::INFO, "warm-up");
    std::string captured;
    {
      // text() reads what has arrived while capturing goes on; release() ends the capture and
      // returns everything since its start, so the first line is in `captured` as well.
      test::CaptureStderr capture;
      logLine(log::INFO, "captured");
      EXPECT_EQ(logLines(capture.text()), (Lines{"INFO |1  |captured"}));
      logLine(log::WARN, std::string(100000, 'x'));
      captured = capture.release();
      logLine(log::INFO, "after release");
    }
    const Lines lines = logLines(captured);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "WARN |1  |" + std::string(100000, 'x'));
  });
  const Lines lines = logLines(err);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], "INFO |1  |warm-up");
  EXPECT_EQ(lines[3], "INFO |1  |after release");
}

}  // namespace
}  // namespace qk
