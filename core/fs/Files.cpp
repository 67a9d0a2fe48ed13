#include "core/fs/Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <sstream>

#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>

#include "core/error/ErrorCodes.h"
#include "core/error/ErrorTable.h"
#include "core/error/Exception.h"
#include "core/log/Log.h"

namespace qk {

namespace {

// Written at start-up at most; atomic so that a test toggling it stays race-free.
constinit std::atomic<bool> useWorkingDirectory{false};

}  // namespace

// --- Existence tests ---------------------------------------------------------------------------

int isDirectory(const std::string& path, bool* out) {
  if (out == nullptr) return ZT_EINVAL;
  *out = false;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    const int error = errno;
    return error == ENOENT ? 0 : errnoToErrorCode(error);
  }
  if (!S_ISDIR(info.st_mode)) return ZT_ENOTDIR;
  *out = true;
  return 0;
}

bool directoryExists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

int isFile(const std::string& path, bool* out) {
  if (out == nullptr) return ZT_EINVAL;
  *out = false;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    const int error = errno;
    return error == ENOENT ? 0 : errnoToErrorCode(error);
  }
  *out = !S_ISDIR(info.st_mode);
  return 0;
}

bool fileExists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

// --- File helpers ------------------------------------------------------------------------------

int getFileSize(const std::string& path, std::uint64_t* out) {
  if (out == nullptr) return ZT_EINVAL;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return errnoToErrorCode(errno);
  *out = static_cast<std::uint64_t>(info.st_size);
  return 0;
}

int writeFile(const std::string& path, const void* data, std::size_t len) {
  if (path.empty() || (data == nullptr && len != 0)) return ZT_EINVAL;
  // Never through a link; truncated only once the file is known to have no other name.
  const int fd = openNoFollow(path, O_WRONLY | O_CREAT, privateFileMode);
  if (fd < 0) return errno == ELOOP ? ZT_ELINKED : errnoToErrorCode(errno);
  const int single = checkSingleLink(fd, false);
  if (single != 0 || ::ftruncate(fd, 0) != 0) {
    const int error = single != 0 ? single : errnoToErrorCode(errno);
    ::close(fd);
    return error;
  }
  const char* next = static_cast<const char*>(data);
  std::size_t left = len;
  int result = 0;
  while (left > 0) {
    const ssize_t written = ::write(fd, next, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      result = errnoToErrorCode(errno);
      break;
    }
    next += written;
    left -= static_cast<std::size_t>(written);
  }
  if (::close(fd) != 0 && result == 0) result = errnoToErrorCode(errno);
  return result;
}

int removeFile(const std::string& path) {
  boost::system::error_code error;
  const bool removed = boost::filesystem::remove(boost::filesystem::path(path), error);
  if (error) return fsErrorToErrorCode(error.value());
  return removed ? 0 : ZT_ENOENT;
}

int listDirectory(const std::string& directory, const std::string& prefix,
                  std::vector<std::string>* out) {
  if (out == nullptr) return ZT_EINVAL;
  out->clear();
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return errnoToErrorCode(errno);
  // readdir on a stream of our own is safe against other threads; errno tells the end of the
  // directory (unchanged) from a read error.
  int error = 0;
  for (;;) {
    errno = 0;
    const struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      error = errno;
      break;
    }
    const std::string name(entry->d_name);
    if (name.compare(0, prefix.size(), prefix) == 0) out->push_back(name);
  }
  ::closedir(dir);
  return errnoToErrorCode(error);
}

std::string ReadAsciiFile(const std::string& path) {
  if (path.empty()) throw InvalidArgument("ReadAsciiFile", "path", ZT_ERRNO_BASE);
  // Without blocking, so that a FIFO (or a device) named here cannot hang the caller; what is
  // not a regular file, or is larger than the bound, is refused before it is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    throw Exception(ZT_ERRNO_BASE, "ReadAsciiFile", concat("Unable to open file ", path),
                    exceptionLogLevel);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    throw Exception(ZT_ERRNO_BASE, "ReadAsciiFile", concat("Error when reading file ", path),
                    exceptionLogLevel);
  }
  if (!S_ISREG(status.st_mode)) {
    throw Exception(ZT_ERRNO_BASE, "ReadAsciiFile", concat("Not a regular file: ", path),
                    exceptionLogLevel);
  }
  const auto tooLarge = [&path] {
    return Exception(ZT_ERRNO_BASE, "ReadAsciiFile",
                     concat("File larger than ", kMaxAsciiFileSize, " bytes: ", path), exceptionLogLevel);
  };
  if (status.st_size > static_cast<off_t>(kMaxAsciiFileSize)) throw tooLarge();
  std::string text;
  // One byte past the bound shows a file that grew while it was read.
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      throw Exception(ZT_ERRNO_BASE, "ReadAsciiFile",
                      concat("Error when reading file ", path, ": ", systemErrorMessage(errno)),
                      exceptionLogLevel);
    }
    if (n == 0) break;
    if (text.size() + static_cast<std::size_t>(n) > kMaxAsciiFileSize) throw tooLarge();
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// --- Paths -------------------------------------------------------------------------------------

int splitPath(const std::string& path, std::string* directory, std::string* fileName) {
  if (fileName == nullptr) return ZT_EINVAL;
  if (directory != nullptr) directory->clear();
  fileName->clear();
  const std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) {
    if (directory != nullptr) *directory = ".";
    *fileName = path;
  } else {
    if (directory != nullptr) directory->assign(path, 0, slash);
    fileName->assign(path, slash + 1, std::string::npos);
  }
  return 0;
}

std::string joinPath(const std::string& first, const std::string& second) {
  const std::string::size_type firstEnd = first.find_last_not_of('/');
  const std::string head = firstEnd == std::string::npos ? std::string() : first.substr(0, firstEnd + 1);
  const std::string::size_type secondStart = second.find_first_not_of('/');
  const std::string tail = secondStart == std::string::npos ? std::string() : second.substr(secondStart);
  if (head.empty()) return tail;
  std::string joined;
  joined.reserve(head.size() + 1 + tail.size());
  joined.append(head).append(1, '/').append(tail);
  return joined;
}

int getCurrentDirectory(std::string* out) {
  if (out == nullptr) return ZT_EINVAL;
  char buffer[1024] = {};
  if (::getcwd(buffer, sizeof buffer) == nullptr) return errno;
  out->append(buffer);
  return 0;
}

int getOptDirectory(std::string* out) {
  if (out == nullptr) return ZT_EINVAL;
  out->append(optDirectory);
  return 0;
}

int getBaseDirectory(std::string* out) {
  if (out == nullptr) return ZT_EINVAL;
  out->clear();
  return getUseWorkingDirectory() ? getCurrentDirectory(out) : getOptDirectory(out);
}

std::string getTempDirectory(const std::string& fileName) {
  const char* tmp = std::getenv("TMPDIR");
  std::string path = tmp != nullptr ? tmp : ".";
  path.append(1, '/').append(fileName);
  return path;
}

void setUseWorkingDirectory(bool use) noexcept {
  useWorkingDirectory.store(use, std::memory_order_relaxed);
}

bool getUseWorkingDirectory() noexcept { return useWorkingDirectory.load(std::memory_order_relaxed); }

}  // namespace qk
