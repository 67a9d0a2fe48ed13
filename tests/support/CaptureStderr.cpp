/*
 * Points file descriptor 2 at an unlinked temporary file and keeps a duplicate of the old one to
 * put back. Reading works while capturing goes on. After release(), the kept copy of the bytes
 * answers further calls, and a negative fileFd_ marks that state.
 */
#include "tests/support/CaptureStderr.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <vector>

namespace qk::test {

namespace {

void flushStderr() {
  std::cerr.flush();
  std::fflush(stderr);
}

}  // namespace

CaptureStderr::CaptureStderr() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qk-stderr-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  fileFd_ = ::mkostemp(name.data(), O_CLOEXEC);
  if (fileFd_ < 0) throw std::runtime_error("mkostemp failed for " + pattern);
  ::unlink(name.data());
  // Output still buffered from before must reach the old target, not the capture.
  flushStderr();
  savedFd_ = ::dup(STDERR_FILENO);
  if (savedFd_ < 0 || ::dup2(fileFd_, STDERR_FILENO) < 0) {
    if (savedFd_ >= 0) ::close(savedFd_);
    ::close(fileFd_);
    throw std::runtime_error("cannot redirect standard error");
  }
}

CaptureStderr::~CaptureStderr() { release(); }

std::string CaptureStderr::text() const {
  if (fileFd_ < 0) return released_;
  flushStderr();
  std::string bytes;
  char buffer[4096];
  off_t offset = 0;
  for (;;) {
    // pread leaves the file position alone. Descriptor 2 shares it, so a plain read would move
    // where the next write lands.
    const ssize_t n = ::pread(fileFd_, buffer, sizeof buffer, offset);
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
  return bytes;
}

std::string CaptureStderr::release() {
  if (fileFd_ < 0) return released_;
  // Read first, as this flushes pending output while descriptor 2 still points at the file.
  released_ = text();
  ::dup2(savedFd_, STDERR_FILENO);
  ::close(savedFd_);
  ::close(fileFd_);
  savedFd_ = -1;
  fileFd_ = -1;
  return released_;
}

}  // namespace qk::test
