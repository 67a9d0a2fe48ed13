/*
 * Redirects the whole process into a throwaway directory by changing its working directory, path
 * mode and log level, then undoes this in the destructor, so two such objects should not overlap.
 */
#include "bench/BenchSupport.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "core/fs/Files.h"
#include "core/log/Log.h"

namespace qk::bench {

TempDirectory::TempDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qk-bench-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so pattern holds the real name only after
  // success.
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDirectory::~TempDirectory() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

PrivateAppDataDirectory::PrivateAppDataDirectory() {
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) != nullptr) savedCwd_ = cwd;
  ok_ = dir_.ok() && ::chdir(dir_.path().c_str()) == 0;
  qk::setUseWorkingDirectory(true);
  previousLevel_ = quietLog();
}

PrivateAppDataDirectory::~PrivateAppDataDirectory() {
  qk::log::setLevel(previousLevel_);
  // Switches the mode off outright, whatever it was before construction.
  qk::setUseWorkingDirectory(false);
  if (!savedCwd_.empty()) (void)!::chdir(savedCwd_.c_str());
}

int quietLog() { return qk::log::setLevel(qk::log::ERROR); }

}  // namespace qk::bench
