// The utilities run on login-flow and probe threads at once; they share nothing but constant
// tables and the escape regex built on first use.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/util/Digest.h"
#include "core/util/Encoding.h"
#include "core/util/StringUtils.h"

namespace qk {
namespace {

TEST(UtilThreads, ParallelCallsAgree) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&failures] {
      for (int i = 0; i < 200; ++i) {
        std::string hex;
        if (computeHmacHex(DigestType::SHA256, "Jefe", 4, "what do ya want for nothing?", 28,
                           &hex) != 0 ||
            hex != "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843") {
          ++failures;
        }
        std::string date;
        if (httpDate(&date) != 0 || date.size() < 31) ++failures;
        if (regexEscape("a.b") != "a\\.b") ++failures;
        std::string encoded;
        if (base64Encode("abc", 3, &encoded) != 0 || encoded != "YWJj") ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace qk
