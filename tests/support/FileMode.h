#pragma once

#include <sys/stat.h>

#include <string>

namespace qk::test {

// The permission bits (07777) of the file at `path`; 0 when it cannot be stat'ed.
inline unsigned fileMode(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// Whether the file at `path` exists and belongs to root:root.
inline bool ownedByRoot(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && info.st_uid == 0 && info.st_gid == 0;
}

}  // namespace qk::test
