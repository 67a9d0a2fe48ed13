#include "core/log/RolloverFileWriter.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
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
  int fd = -1;
  // The file the descriptor was opened on, and the mode and owner it was left with: a line goes
  // through the kept descriptor only while the path still names that very file.
  struct stat opened {};
  std::string path;
  bool secureFile = false;
  std::uint64_t maxSize = 0;
  int maxCount = 0;

  Impl(const std::string& p, bool secure, std::uint64_t size, int count)
      : path(p), secureFile(secure), maxSize(size), maxCount(count) {}
  ~Impl() { close(); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Opens the file at the path when none is kept; `info` gets the open file's status.
  int open(struct stat* info) {
    if (fd >= 0) return ::fstat(fd, info) == 0 ? 0 : errnoToErrorCode(errno);
    // Created 0600 from the start, so that no other user can open a new log in the moment
    // before its privileges are applied. Close-on-exec: the host may start programs meanwhile.
    // Never through a link: one planted where the log goes would have this process append to,
    // and take over, whatever it points at.
    const int opening = openNoFollow(path, O_WRONLY | O_APPEND | O_CREAT, privateFileMode);
    if (opening < 0) return errno == ELOOP ? ZT_ELINKED : errnoToErrorCode(errno);
    const int single = checkSingleLink(opening, false);
    if (single != 0) {
      ::close(opening);
      return single;
    }
    if (secureFile) (void)ensureDescriptorPrivileges(opening, path, false, false);
    if (::fstat(opening, info) != 0) {
      const int error = errno;
      ::close(opening);
      return errnoToErrorCode(error);
    }
    fd = opening;
    opened = *info;
    return 0;
  }

  // Whether the kept descriptor may take the next line, with the status of the file at the path
  // in `info`. Not when the path names another file (another process rolled the log over, or it
  // was removed or replaced, by a link too), when the file gained a second name or lost the mode
  // or owner it was given (the checks of an open are due again), nor when the descriptor itself
  // is no longer the file opened: a host that closes descriptors it does not know (a daemon
  // after fork) may have reused the number for a file of its own, which is then left alone.
  bool keptFileIsCurrent(struct stat* info) {
    if (fd < 0) return false;
    struct stat kept {};
    if (::fstat(fd, &kept) != 0 || kept.st_dev != opened.st_dev || kept.st_ino != opened.st_ino) {
      fd = -1;
      return false;
    }
    if (::lstat(path.c_str(), info) != 0) return false;
    return info->st_dev == opened.st_dev && info->st_ino == opened.st_ino &&
           !(S_ISREG(info->st_mode) && info->st_nlink > 1) && info->st_mode == opened.st_mode &&
           info->st_uid == opened.st_uid && info->st_gid == opened.st_gid;
  }

  int close() {
    if (fd < 0) return 0;
    const int closing = fd;
    fd = -1;
    return ::close(closing) == 0 ? 0 : errnoToErrorCode(errno);
  }

  int writeAll(const void* data, std::size_t len) const {
    const char* at = static_cast<const char*>(data);
    while (len > 0) {
      const ssize_t written = ::write(fd, at, len);
      if (written < 0) {
        if (errno == EINTR) continue;
        return errnoToErrorCode(errno);
      }
      // Nothing written without an error is still a failure.
      if (written == 0) return errnoToErrorCode(EIO);
      at += written;
      len -= static_cast<std::size_t>(written);
    }
    return 0;
  }
};

RolloverFileWriter::RolloverFileWriter(const std::string& path, bool secureFile,
                                       std::uint64_t maxSize, int maxCount)
    : impl_(std::make_shared<Impl>(path, secureFile, maxSize, maxCount)) {}

int RolloverFileWriter::write(const void* data, std::size_t len) {
  if (data == nullptr || len == 0) return ZT_EINVAL;
  if (len > impl_->maxSize) return ZT_EOUTOFRANGE;

  // The file stays open between lines; one look at the path per line tells whether it is still
  // the log, and its size decides the rollover. Otherwise it is opened again with every check.
  struct stat info {};
  if (!impl_->keptFileIsCurrent(&info)) {
    (void)impl_->close();
    const int result = impl_->open(&info);
    if (result != 0) return result;
  }

  if (static_cast<std::uint64_t>(info.st_size) + len > impl_->maxSize) {
    const RolloverLock lock(impl_->path, impl_->secureFile);
    // Another process may have rolled the log over while this one waited for the lock: the
    // file open here may be a copy by now, so the decision is taken again on the file then at
    // the path, and the line goes there.
    (void)impl_->close();
    int result = impl_->open(&info);
    if (result != 0) return result;
    if (static_cast<std::uint64_t>(info.st_size) + len > impl_->maxSize) {
      (void)rollover();
      result = impl_->open(&info);
      if (result != 0) return result;
    }
    // Unbuffered: the line is in the file before the lock goes, so the next process to decide
    // sees its size.
    return impl_->writeAll(data, len);
  }
  // Unbuffered: the line reaches the file at once, so the result tells whether it was written
  // (a full disk shows here, not in a later flush).
  return impl_->writeAll(data, len);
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
