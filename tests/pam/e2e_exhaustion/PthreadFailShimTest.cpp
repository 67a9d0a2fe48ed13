// The thread-creation failure shim the exhaustion logins are run with: every N-th
// pthread_create of the process fails with EAGAIN, the others start their thread, and each call
// is recorded.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/support/Rerun.h"
#include "tests/support/TempDir.h"

namespace qk::test {
namespace {

TEST(PthreadFailShim, EveryThirdThreadCreationFailsWithEagainAndIsRecorded) {
  static TempDir dir;  // the re-run's own: the parent's copy is not seen there
  const std::string log = dir.file("calls");
  if (!runningAsRerun()) {
    expectRerunPasses({{"LD_PRELOAD", QK_PTHREAD_FAIL_LIBRARY},
                       {"QK_PTHREAD_FAIL_EVERY", "3"},
                       {"QK_PTHREAD_FAIL_LOG", log}});
    return;
  }
  const char* logPath = std::getenv("QK_PTHREAD_FAIL_LOG");
  ASSERT_NE(logPath, nullptr);
  std::vector<bool> started;
  for (int i = 0; i < 7; ++i) {
    try {
      bool ran = false;
      std::thread worker([&ran] { ran = true; });
      worker.join();
      started.push_back(ran);
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::errc::resource_unavailable_try_again) << e.what();
      started.push_back(false);
    }
  }
  EXPECT_EQ(started, (std::vector<bool>{true, true, false, true, true, false, true}));
  std::ifstream in(logPath);
  std::stringstream recorded;
  recorded << in.rdbuf();
  EXPECT_EQ(recorded.str(), "1 ok\n2 ok\n3 EAGAIN\n4 ok\n5 ok\n6 EAGAIN\n7 ok\n");
}

}  // namespace
}  // namespace qk::test
