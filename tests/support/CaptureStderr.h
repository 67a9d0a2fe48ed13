#pragma once

// Captures everything written to file descriptor 2 (stdio's stderr, std::cerr, raw writes)
// while the object lives, into an unlinked temporary file, so that output of any size never
// blocks the writer.
//
//   qk::test::CaptureStderr capture;
//   ...code that writes to standard error...
//   EXPECT_EQ(capture.release(), "...");
//
// Not for use by several threads at once; other threads' writes to fd 2 meanwhile are captured
// too.

#include <string>

namespace qk::test {

class CaptureStderr {
 public:
  // Throws std::runtime_error when the redirection cannot be set up.
  CaptureStderr();
  ~CaptureStderr();
  CaptureStderr(const CaptureStderr&) = delete;
  CaptureStderr& operator=(const CaptureStderr&) = delete;

  // The bytes captured so far; capturing goes on.
  std::string text() const;
  // Restores fd 2 and returns every byte captured. Later calls return the same bytes.
  std::string release();

 private:
  int savedFd_ = -1;
  int fileFd_ = -1;
  std::string released_;
};

}  // namespace qk::test
