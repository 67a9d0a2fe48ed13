#pragma once

#include <string>

// Set-up shared by the benchmarks: private temporary directories and a quiet log.
namespace qk::bench {

// A private directory under the system's temporary directory, removed with everything in it
// when the object goes. path() is empty and ok() false when it could not be made.
class TempDirectory {
 public:
  TempDirectory();
  ~TempDirectory();
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// For the object's life, the working-directory mode inside a private temporary directory, so
// the stores and the key file live under <tmp>/com.korvane.ztap, never in the host's own; and
// the log level at ERROR (see quietLog). Both are put back, and the directory removed, at the end.
class PrivateAppDataDirectory {
 public:
  PrivateAppDataDirectory();
  ~PrivateAppDataDirectory();
  PrivateAppDataDirectory(const PrivateAppDataDirectory&) = delete;
  PrivateAppDataDirectory& operator=(const PrivateAppDataDirectory&) = delete;

  // False when the directory could not be made or entered.
  bool ok() const { return ok_; }

 private:
  TempDirectory dir_;  // removed after the destructor has left it
  std::string savedCwd_;
  bool ok_ = false;
  int previousLevel_ = 0;
};

// Sets the log level to ERROR: the stores and tables write DEBUG trace scopes, and log output
// is not what the benchmarks measure. Answers the previous level.
int quietLog();

}  // namespace qk::bench
