/*
 * Runs eight logging threads in a forked child while a ninth keeps switching the level between
 * DEBUG and ERROR, then parses the child's standard error in the parent. The workers' ERROR lines
 * pass at either level, so each must arrive once and in order; their DEBUG lines may be dropped
 * and are only checked for a whole header.
 */
#include "core/log/Log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/log/TraceScope.h"
#include "tests/core/log/LogLines.h"
#include "tests/support/ForkedChild.h"

namespace qk {
namespace {

// Several threads log at once while another lowers and restores the level: every line must
// arrive whole, numbered for its own thread, and none of the ERROR lines may be lost.
TEST(LogThreadsTest, ConcurrentLinesStayWholeAndKeepTheirThreadNumbers) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  const int savedLevel = log::setLevel(log::OFF);
  const test::ChildResult child = test::runInChild([] {
    log::setLevel(log::DEBUG);
    std::atomic<bool> stop{false};
    std::thread toggler([&stop] {
      while (!stop.load()) {
        auto guard = log::setScopeLevelIf(log::ERROR, true);
        std::this_thread::yield();
      }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
      workers.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) {
          TraceScope scope(log::DEBUG, "Step");
          logLine(log::ERROR, "worker ", t, " line ", i);
          logLine(log::DEBUG, "maybe dropped ", t);
        }
      });
    }
    for (std::thread& worker : workers) worker.join();
    // Set only after the workers are done, so the level keeps changing for as long as they log.
    stop = true;
    toggler.join();
  });
  log::setLevel(savedLevel);
  ASSERT_TRUE(child.ok()) << child.describe();

  std::map<int, std::set<std::string>> numbersOfWorker;
  std::map<int, int> nextLineOfWorker;
  for (const std::string& line : test::logLines(child.err)) {
    ASSERT_EQ(line.rfind("BAD:", 0), std::string::npos) << line;
    ASSERT_EQ(line.rfind("UNTERMINATED:", 0), std::string::npos) << line;
    if (line.rfind("ERROR|", 0) != 0) continue;
    // "ERROR|<number>|worker <t> line <i>", indented when its trace scope had started
    std::istringstream fields(line.substr(10));
    std::string worker, lineWord;
    int t = -1;
    int i = -1;
    // Extraction skips leading blanks, so an indented line and a plain one read alike.
    fields >> worker >> t >> lineWord >> i;
    ASSERT_EQ(worker + lineWord, "workerline") << line;
    numbersOfWorker[t].insert(line.substr(6, 3));
    // Missing entries start at 0, so a lost, repeated or swapped line shows up as a wrong i here.
    EXPECT_EQ(i, nextLineOfWorker[t]++) << line;
  }
  ASSERT_EQ(numbersOfWorker.size(), static_cast<std::size_t>(kThreads));
  std::set<std::string> allNumbers;
  for (const auto& [worker, numbers] : numbersOfWorker) {
    EXPECT_EQ(numbers.size(), 1u) << "worker " << worker;
    EXPECT_EQ(nextLineOfWorker[worker], kLines) << "worker " << worker;
    allNumbers.insert(numbers.begin(), numbers.end());
  }
  // With one number per worker, eight distinct values mean that no two workers share one.
  EXPECT_EQ(allNumbers.size(), static_cast<std::size_t>(kThreads));
}

}  // namespace
}  // namespace qk
