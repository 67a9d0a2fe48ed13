/*
 * Ties a uniquely named folder to an object's lifetime: mkdtemp names and creates it, and the
 * destructor deletes the tree.
 */
#include "tests/support/TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace qk::test {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qk-test-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed for " + pattern);
  }
  path_ = buf.data();
}

TempDir::~TempDir() {
  // With an error code remove_all reports failure without throwing, which in a destructor would
  // end the program.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace qk::test
