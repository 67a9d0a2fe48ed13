#include "core/log/TraceScope.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/core/log/LogLines.h"
#include "tests/support/FailingAllocation.h"
#include "tests/support/ForkedChild.h"
#include "tests/support/Rerun.h"

namespace qk {
namespace {

using test::logLines;
using Lines = std::vector<std::string>;

struct ThrowingPart {};
std::ostream& operator<<(std::ostream&, const ThrowingPart&) {
  throw std::runtime_error("cannot format");
}

// Splits an exit line's text ("... < name : 12.3 us   note") into what comes before the value,
// the value, the unit and what follows. False for any other line.
bool splitExitLine(const std::string& line, std::string* head, std::string* value,
                   std::string* unit, std::string* tail) {
  const std::size_t mark = line.find("< ");
  const std::size_t colon = mark == std::string::npos ? mark : line.find(" : ", mark);
  if (colon == std::string::npos) return false;
  const std::size_t valueAt = colon + 3;
  const std::size_t blank = line.find(' ', valueAt);
  if (blank == std::string::npos) return false;
  const std::size_t unitEnd = std::min(line.find(' ', blank + 1), line.size());
  *head = line.substr(0, valueAt);
  *value = line.substr(valueAt, blank - valueAt);
  *unit = line.substr(blank + 1, unitEnd - blank - 1);
  *tail = line.substr(unitEnd);
  for (const char* known : {"us", "ms", "segs", "mins", "hours"}) {
    if (*unit == known) return !value->empty();
  }
  return false;
}

// Replaces the elapsed time and unit of exit lines by "<t> <unit>", keeping what follows, so that
// whole outputs can be compared whatever the speed of the machine.
Lines withoutTimes(const Lines& lines) {
  Lines result;
  for (const std::string& line : lines) {
    std::string head, value, unit, tail;
    result.push_back(splitExitLine(line, &head, &value, &unit, &tail) ? head + "<t> <unit>" + tail
                                                                      : line);
  }
  return result;
}

// Every test runs its scopes in a forked child at a level it sets itself, from a process in which
// no line was written yet (no other test ran there, and the test itself writes none), so the
// children start with fresh framing and thread numbers.
class TraceScopeTest : public ::testing::Test {
 protected:
  void SetUp() override { savedLevel_ = log::setLevel(log::OFF); }
  void TearDown() override { log::setLevel(savedLevel_); }

  // The child's log lines after its framing (empty line, start line, thread line).
  static Lines childLines(const std::function<void()>& body) {
    const test::ChildResult child = test::runInChild([&] {
      log::setLevel(log::DEBUG);
      logLine(log::DEBUG, "warm-up");
      body();
    });
    EXPECT_TRUE(child.ok()) << child.describe();
    const Lines lines = logLines(child.err);
    if (lines.size() < 4) return {"too few lines: " + child.err};
    return withoutTimes(Lines(lines.begin() + 4, lines.end()));
  }

 private:
  int savedLevel_ = log::DEBUG;
};

TEST_F(TraceScopeTest, OuterScopeIsPrecededByAnEmptyLineAndIndentsItsLines) {
  QK_IN_A_FRESH_PROCESS();
  const Lines lines = childLines([] {
    TraceScope outer("Open", "username=", std::string("bob"), ", n=", 3);
    logLine(log::INFO, "inside");
    {
      TraceScope inner(log::DEBUG, "Read");
      logLine(log::INFO, "deeper");
    }
    logLine(log::INFO, "after inner");
  });
  const Lines expected = {
      "",
      "DEBUG|1  |> Open(username=bob, n=3)",
      "INFO |1  |    inside",
      "DEBUG|1  |    > Read()",
      "INFO |1  |        deeper",
      "DEBUG|1  |    < Read : <t> <unit>",
      "INFO |1  |    after inner",
      "DEBUG|1  |< Open : <t> <unit>",
  };
  EXPECT_EQ(lines, expected);
}

TEST_F(TraceScopeTest, ScopeAboveTheLevelWritesNothingAndAddsNoIndentation) {
  QK_IN_A_FRESH_PROCESS();
  const Lines lines = childLines([] {
    log::setLevel(log::INFO);
    TraceScope scope(log::DEBUG, "Quiet");
    EXPECT_EQ(log::traceDepth(), 0u);
    logLine(log::INFO, "inside");
    TraceScope traced(log::TRACE, "Quieter");
  });
  EXPECT_EQ(lines, (Lines{"INFO |1  |inside"}));
}

TEST_F(TraceScopeTest, ExitLineNotesAnEscapingException) {
  QK_IN_A_FRESH_PROCESS();
  const Lines lines = childLines([] {
    try {
      TraceScope scope("Validate");
      throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
    TraceScope after("Next");
  });
  const Lines expected = {
      "",
      "DEBUG|1  |> Validate()",
      "DEBUG|1  |< Validate : <t> <unit>   (An exception was thrown)",
      "",
      "DEBUG|1  |> Next()",
      "DEBUG|1  |< Next : <t> <unit>",
  };
  EXPECT_EQ(lines, expected);
}

TEST_F(TraceScopeTest, LoweredLevelDropsTheExitLineButGivesBackTheDepth) {
  QK_IN_A_FRESH_PROCESS();
  const Lines lines = childLines([] {
    {
      TraceScope scope("Lowered");
      log::setLevel(log::INFO);
    }
    EXPECT_EQ(log::traceDepth(), 0u);
    logLine(log::INFO, "outside");
  });
  EXPECT_EQ(lines, (Lines{"", "DEBUG|1  |> Lowered()", "INFO |1  |outside"}));
}

// Logging never fails its caller: an entry line that cannot be built is dropped, the scope
// still opens and closes.
TEST_F(TraceScopeTest, AnEntryLineThatCannotBeBuiltIsDropped) {
  QK_IN_A_FRESH_PROCESS();
  const Lines lines = childLines([] {
    EXPECT_NO_THROW(TraceScope("Broken", ThrowingPart{}));
    EXPECT_EQ(log::traceDepth(), 0u);
    logLine(log::INFO, "outside");
  });
  EXPECT_EQ(lines, (Lines{"", "DEBUG|1  |< Broken : <t> <unit>", "INFO |1  |outside"}));
}

// A destructor cannot throw: an exit line that meets exhausted memory is dropped instead of
// ending the program (std::terminate out of the implicitly noexcept destructor).
TEST_F(TraceScopeTest, AnExitLineWithoutMemoryIsDropped) {
  QK_IN_A_FRESH_PROCESS();
  const test::ChildResult child = test::runInChild([] {
    log::setLevel(log::DEBUG);
    std::optional<test::FailingAllocation> failing;
    {
      // Deep enough that the exit line's indentation needs the heap.
      TraceScope first("First"), second("Second"), third("Third"), fourth("Fourth");
      TraceScope scope("Starved");
      failing.emplace();
      logLine(log::INFO, "a line that cannot be built either");
    }
    failing.reset();
    EXPECT_EQ(log::traceDepth(), 0u);
    logLine(log::INFO, "after");
  });
  EXPECT_TRUE(child.ok()) << child.describe();
  const Lines lines = logLines(child.err);
  EXPECT_TRUE(std::find(lines.begin(), lines.end(), "INFO |1  |after") != lines.end()) << child.err;
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("cannot be built"), std::string::npos) << line;
    EXPECT_EQ(line.find("< Starved"), std::string::npos) << line;
  }
}

TEST_F(TraceScopeTest, ExitLineShowsTheElapsedTimeWithFourSignificantDigits) {
  QK_IN_A_FRESH_PROCESS();
  const test::ChildResult child = test::runInChild([] {
    log::setLevel(log::DEBUG);
    TraceScope scope("Nap");
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  });
  ASSERT_TRUE(child.ok()) << child.describe();
  const Lines lines = logLines(child.err);
  ASSERT_FALSE(lines.empty());
  std::string head, value, unit, tail;
  ASSERT_TRUE(splitExitLine(lines.back(), &head, &value, &unit, &tail)) << lines.back();
  EXPECT_EQ(head, "DEBUG|1  |< Nap : ");
  EXPECT_EQ(unit, "ms");
  EXPECT_EQ(tail, "");
  std::string digits = value;
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  EXPECT_LE(digits.size(), 4u) << value;
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << value;
  EXPECT_GE(std::stod(value), 3.0);
}

TEST(TraceScopeElapsedTest, ScalesThroughTheUnitsWithStrictSteps) {
  constexpr std::int64_t us = 1000;
  constexpr std::int64_t s = 1000 * 1000 * us;
  const struct {
    std::int64_t nanos;
    double value;
    const char* unit;
  } cases[] = {
      {0, 0, "us"},
      {999 * us, 999, "us"},
      {1000 * us, 1000, "us"},
      {1001 * us, 1.001, "ms"},
      {1000 * 1000 * us, 1000, "ms"},
      {30 * s, 30, "segs"},
      {60 * s, 60, "segs"},
      {61 * s, 61.0 / 60, "mins"},
      {3600 * s, 60, "mins"},
      {2 * 3600 * s, 2, "hours"},
  };
  for (const auto& c : cases) {
    const ElapsedTime elapsed = scaleElapsed(c.nanos);
    EXPECT_NEAR(elapsed.value, c.value, 1e-9) << c.nanos;
    EXPECT_STREQ(elapsed.unit, c.unit) << c.nanos;
  }
}

TEST(TraceScopeNameTest, CleansCompilerGivenNames) {
  const struct {
    const char* raw;
    const char* clean;
  } cases[] = {
      {"Validate", "Validate"},
      {"`anonymous-namespace'::load", "{anon}::load"},
      {"a::`anonymous-namespace'::b::`anonymous-namespace'::c", "a::{anon}::b::{anon}::c"},
      {"Flow::run::<lambda_1f3a_x>::operator ()", "Flow::run::<lambda()>"},
      {"<lambda>::operator()", "<lambda()>"},
      {"<lambda_2>::operator   ()", "<lambda()>"},
      {"<lambda_A>::operator ()", "<lambda_A>::operator ()"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(traceScopeName(c.raw), c.clean) << c.raw;
}

}  // namespace
}  // namespace qk
