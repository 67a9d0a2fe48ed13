/*
 * Forks a child that executes this same test binary with a filter naming just the current test,
 * then turns the child's exit and its printed gtest summary into a verdict on the test in this
 * process. Both kinds of re-run go through rerunWith and differ in the base environment: the
 * present one, or the copy taken while the program started. A marker variable tells the child that
 * it is a re-run, and a count of started tests tells whether the current test is the first.
 */
#include "tests/support/Rerun.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace qk::test {

namespace {
constexpr const char* kMarker = "QK_TEST_RERUN";

std::vector<std::string> environmentNow() {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

// The environment as the program started, taken before any test could change it.
const std::vector<std::string>& startEnvironment() {
  static const std::vector<std::string> entries = environmentNow();
  return entries;
}

std::atomic<int> testsStarted{0};

class StartedTests : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { testsStarted.fetch_add(1); }
};

// Registered while the program starts, before any test runs; gtest owns the listener.
[[maybe_unused]] const bool registered = [] {
  // Forces the copy now; left to the first use, it would hold what earlier tests had set.
  startEnvironment();
  ::testing::UnitTest::GetInstance()->listeners().Append(new StartedTests);
  return true;
}();

ChildResult rerunWith(std::vector<std::string> base, const Environment& env, std::chrono::milliseconds timeout) {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr) throw std::runtime_error("no test is running");
  Environment variables = env;
  variables.emplace_back(kMarker, "1");

  std::vector<std::string> envText;
  for (std::string& text : base) {
    // "LD_PRELOAD=/a.so" gives "LD_PRELOAD"; an entry without '=' counts as a name as a whole.
    // Inherited entries set anew are dropped, so the child never sees both the old and the new
    // value.
    const std::string name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& variable : variables) replaced = replaced || name == variable.first;
    if (!replaced) envText.push_back(std::move(text));
  }
  for (const auto& [name, value] : variables) envText.push_back(name + "=" + value);

  const std::string program = "/proc/self/exe";
  std::vector<std::string> argText = {
      program,
      std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name(),
      "--gtest_color=no",
  };
  // Everything the exec needs is built before the fork.
  std::vector<char*> argv;
  // The pointers lead into the strings of argText, which must not change from here on; the same
  // holds for envText below.
  for (std::string& arg : argText) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : envText) envp.push_back(entry.data());
  envp.push_back(nullptr);

  return runInChild(
      [&] {
        ::execve(program.c_str(), argv.data(), envp.data());
        throw std::runtime_error(std::string("execve failed: ") + std::strerror(errno));
      },
      timeout);
}

// Records the re-run's verdict on the current test.
void judgeRerun(const ChildResult& child) {
  // gtest also exits with 0 when the test was skipped or the filter matched nothing, so the
  // summary text decides. GTEST_SKIP returns from here, and the check below is not reached.
  if (child.ok() && child.out.find("[  SKIPPED ] 1 test") != std::string::npos) {
    GTEST_SKIP() << "skipped in the re-run:\n" << child.out;
  }
  EXPECT_TRUE(child.ok() && child.out.find("[  PASSED  ] 1 test.") != std::string::npos)
      << "re-run: " << child.describe();
}
}  // namespace

bool runningAsRerun() {
  const char* value = std::getenv(kMarker);
  return value != nullptr && std::strcmp(value, "1") == 0;
}

ChildResult rerunCurrentTest(const Environment& env, std::chrono::milliseconds timeout) {
  return rerunWith(environmentNow(), env, timeout);
}

void expectRerunPasses(const Environment& env, std::chrono::milliseconds timeout) {
  judgeRerun(rerunCurrentTest(env, timeout));
}

// The count rises before a test's body runs, so the first test sees 1 and the second 2.
bool firstTestOfProcess() { return testsStarted.load() <= 1; }

void expectPassesInAFreshProcess(std::chrono::milliseconds timeout) {
  // A re-run runs one test: were it not the first, re-running again would never end.
  if (runningAsRerun()) {
    ADD_FAILURE() << "a re-run process had started another test before this one";
    return;
  }
  judgeRerun(rerunWith(startEnvironment(), {}, timeout));
}

std::string slowNssLibrary() {
#ifdef QK_SLOW_NSS_LIBRARY
  return QK_SLOW_NSS_LIBRARY;
#else
  return "";
#endif
}

}  // namespace qk::test
