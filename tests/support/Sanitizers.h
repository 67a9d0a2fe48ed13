#pragma once

// How much slower the sanitizer builds run memory-heavy code (large bodies are copied and wiped
// byte by byte): time bounds of tests that check "ends soon after its deadline" scale by it.

namespace qk::test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int kSanitizerSlowdown = 4;
#else
inline constexpr int kSanitizerSlowdown = 1;
#endif

}  // namespace qk::test
