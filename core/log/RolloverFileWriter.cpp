#include "core/log/RolloverFileWriter.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "core/error/ErrorCodes.h"
#include "core/error/ErrorTable.h"
#include "core/fs/Files.h"

namespace qk {

namespace {

int renameEntry(const std::string& directory, const std::string& from, const std::string& to) {
  if (std::rename(joinPath(directory, from).c_str(), joinPath(directory, to).c_str()) == -1) {
    return errnoToErrorCode(errno);
  }
  return 0;
}

// Whether renaming the sorted names, from the last to the first, to "<fileName>.<position>"
// would replace an entry that is still to be renamed.
bool renumberingOverwrites(const std::vector<std::string>& sorted, const std::string& fileName) {
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    const std::string target = fileName + "." + std::to_string(i);
    const auto end = sorted.begin() + static_cast<std::ptrdiff_t>(i);
    if (sorted[i] != target && std::binary_search(sorted.begin(), end, target)) return true;
  }
  return false;
}

// The lock that serialises rollovers of one log between processes: an flock on a file beside
// the log. Not on the log itself, whose lock would follow it to its copy at the rename, and
// not named after it, or the rollover would take the lock file for a copy. Best effort: when
// the file cannot be opened, or another process holds the lock longer than a rollover ever
// takes (stopped in the middle of one), the rollover goes ahead unlocked rather than hold the
// login up.
class RolloverLock {
 public:
  static constexpr std::chrono::milliseconds kWait{2000};

  RolloverLock(const std::string& logPath, bool secureFile) {
    std::string directory;
    std::string fileName;
    if (splitPath(logPath, &directory, &fileName) != 0 || fileName.empty()) return;
    const std::string lockPath = joinPath(directory, rolloverLockName(fileName));
    fd_ = openNoFollow(lockPath, O_RDWR | O_CREAT, privateFileMode);
    if (fd_ < 0) return;
    if (checkSingleLink(fd_, false) != 0) {
      release();
      return;
    }
    if (secureFile) (void)ensureDescriptorPrivileges(fd_, lockPath, false, false);
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) {
        release();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ~RolloverLock() { release(); }
  RolloverLock(const RolloverLock&) = delete;
  RolloverLock& operator=(const RolloverLock&) = delete;

 private:
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

}  // namespace

std::string rolloverLockName(const std::string& fileName) { return "." + fileName + ".lock"; }

struct RolloverFileWriter::Impl {
  std::FILE* file = nullptr;
  std::string path;
  bool secureFile = false;
  std::uint64_t maxSize = 0;
  int maxCount = 0;

  Impl(const std::string& p, bool secure, std::uint64_t size, int count)
      : path(p), secureFile(secure), maxSize(size), maxCount(count) {}
  ~Impl() { close(); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  int open() {
    if (file != nullptr) return 0;
    // Created 0600 from the start, so that no other user can open a new log in the moment
    // before its privileges are applied. Close-on-exec: the host may start programs meanwhile.
    // Never through a link: one planted where the log goes would have this process append to,
    // and take over, whatever it points at.
    const int fd = openNoFollow(path, O_WRONLY | O_APPEND | O_CREAT, privateFileMode);
    if (fd < 0) return errno == ELOOP ? ZT_ELINKED : errnoToErrorCode(errno);
    const int single = checkSingleLink(fd, false);
    if (single != 0) {
      ::close(fd);
      return single;
    }
    if (secureFile) (void)ensureDescriptorPrivileges(fd, path, false, false);
    file = ::fdopen(fd, "ab");
    if (file == nullptr) {
      const int error = errno;
      ::close(fd);
      return errnoToErrorCode(error);
    }
    // Unbuffered: the one fwrite of a line reaches the file at once, so its result tells
    // whether the line was written (a full disk shows there, not in a later flush).
    std::setvbuf(file, nullptr, _IONBF, 0);
    return 0;
  }

  int close() {
    if (file == nullptr) return 0;
    std::FILE* closing = file;
    file = nullptr;
    return std::fclose(closing) == 0 ? 0 : errnoToErrorCode(errno);
  }

  int size(std::uint64_t* out) const {
    if (out == nullptr) return ZT_EINVAL;
    *out = 0;
    if (file == nullptr) return ZT_EINVAL;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return errnoToErrorCode(errno);
    *out = static_cast<std::uint64_t>(info.st_size);
    return 0;
  }
};

RolloverFileWriter::RolloverFileWriter(const std::string& path, bool secureFile,
                                       std::uint64_t maxSize, int maxCount)
    : impl_(std::make_shared<Impl>(path, secureFile, maxSize, maxCount)) {}

int RolloverFileWriter::write(const void* data, std::size_t len) {
  if (data == nullptr || len == 0) return ZT_EINVAL;
  if (len > impl_->maxSize) return ZT_EOUTOFRANGE;

  int result = impl_->open();
  if (result != 0) return result;

  std::uint64_t current = 0;
  std::optional<RolloverLock> lock;
  if (impl_->size(&current) == 0 && current + len > impl_->maxSize) {
    lock.emplace(impl_->path, impl_->secureFile);
    // Another process may have rolled the log over while this one waited for the lock: the
    // file open here may be a copy by now, so the decision is taken again on the file at the
    // path, and the line goes there.
    (void)impl_->close();
    result = impl_->open();
    if (result != 0) return result;
    if (impl_->size(&current) == 0 && current + len > impl_->maxSize) {
      (void)rollover();
      result = impl_->open();
      if (result != 0) return result;
    }
  }

  errno = 0;
  if (std::fwrite(data, 1, len, impl_->file) != len) {
    // A short write with errno left at 0 is still a failure.
    return errnoToErrorCode(errno != 0 ? errno : EIO);
  }
  if (std::fflush(impl_->file) != 0) return errnoToErrorCode(errno != 0 ? errno : EIO);
  return 0;
}

int RolloverFileWriter::rollover() {
  (void)impl_->close();

  std::string directory;
  std::string fileName;
  int result = splitPath(impl_->path, &directory, &fileName);
  if (result != 0) return result;

  std::vector<std::string> names;
  result = listDirectory(directory, fileName, &names);
  if (result != 0) return result;
  if (names.empty()) return 0;

  std::sort(names.begin(), names.end());

  const auto keep = static_cast<std::uint32_t>(impl_->maxCount);
  while (names.size() > keep) {
    if (std::remove(joinPath(directory, names.back()).c_str()) != 0) return errnoToErrorCode(errno);
    names.pop_back();
  }

  // The entry at sorted position i becomes copy i. With more than ten copies the byte-wise
  // order can make a target the name of an entry not yet moved ("x.1" before "x.10"); renaming
  // over it would lose that copy, so then every entry first takes a name of its own.
  std::vector<std::string> sources = names;
  if (renumberingOverwrites(names, fileName)) {
    for (std::size_t i = names.size(); i-- > 0;) {
      std::string parked = fileName + ".~" + std::to_string(i);
      result = renameEntry(directory, names[i], parked);
      if (result != 0) return result;
      sources[i] = std::move(parked);
    }
  }
  for (std::size_t i = sources.size(); i-- > 0;) {
    result = renameEntry(directory, sources[i], fileName + "." + std::to_string(i));
    if (result != 0) return result;
  }
  return 0;
}

}  // namespace qk
