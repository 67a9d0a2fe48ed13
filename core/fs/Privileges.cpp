#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/error/ErrorCodes.h"
#include "core/error/ErrorTable.h"
#include "core/fs/Files.h"
#include "core/fs/Selinux.h"

// Everything here runs under the log sink's mutex when the log file is opened: no log line and
// no exception that logs itself, or the thread would wait on itself.
//
// Modes and owners are changed through a descriptor opened without following a link: chmod and
// chown by path would follow one planted where the module writes and hand its target over.

namespace qk {

namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

int applyContext(const std::string& path) {
  if (!getUseWorkingDirectory() && selinuxContextsApply()) {
    if (selinuxCalls().setFileCon(path.c_str(), selinuxFileContext) != 0) return errnoToErrorCode(errno);
  }
  return 0;
}

}  // namespace

int checkSingleLink(int fd, bool isDirectory) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return errnoToErrorCode(errno);
  if (isDirectory) return S_ISDIR(info.st_mode) ? 0 : ZT_ENOTDIR;
  if (S_ISDIR(info.st_mode)) return errnoToErrorCode(EISDIR);
  // A second name of the file may sit anywhere on the file system (fs.protected_hardlinks can be
  // off): whoever made it reaches whatever the module writes there.
  if (S_ISREG(info.st_mode) && info.st_nlink > 1) return ZT_ELINKED;
  return 0;
}

int openNoFollow(const std::string& path, int flags, unsigned mode) {
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd >= 0) return fd;
  // O_NOFOLLOW answers ELOOP for a link in the last component; O_DIRECTORY may answer ENOTDIR
  // for one instead, so a directory's link is told apart with lstat.
  const int error = errno;
  if (error == ELOOP) {
    errno = ELOOP;
    return -1;
  }
  if (error == ENOTDIR && (flags & O_DIRECTORY) != 0) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
      errno = ELOOP;
      return -1;
    }
  }
  errno = error;
  return -1;
}

int ensureDescriptorPrivileges(int fd, const std::string& path, bool isDirectory, bool keepOwner) {
  const int single = checkSingleLink(fd, isDirectory);
  if (single != 0) return single;
  const mode_t mode = isDirectory ? privateDirectoryMode : privateFileMode;
  if (::fchmod(fd, mode) != 0) return errnoToErrorCode(errno);

  int chownError = 0;
  if (!keepOwner && ::fchown(fd, 0, 0) != 0) chownError = errno;

  const int context = applyContext(path);
  if (context != 0) return context;
  return errnoToErrorCode(chownError);
}

int ensureFilePrivileges(const std::string& path, bool isDirectory, bool keepOwner) {
  // Read access is enough to change the mode and owner; O_NONBLOCK so that a FIFO in the way
  // cannot hold the caller.
  const int flags = (isDirectory ? O_DIRECTORY : 0) | O_RDONLY | O_NONBLOCK | O_NOCTTY;
  const Descriptor fd(openNoFollow(path, flags, 0));
  if (fd.get() < 0) return errno == ELOOP ? ZT_ELINKED : errnoToErrorCode(errno);
  return ensureDescriptorPrivileges(fd.get(), path, isDirectory, keepOwner);
}

int makePrivateDirectory(const std::string& path, bool keepOwner) {
  if (::mkdir(path.c_str(), privateDirectoryMode) == 0) return ensureFilePrivileges(path, true, keepOwner);
  const int error = errno;
  if (error != EEXIST) return errnoToErrorCode(error);

  // A folder that is already there may have been made by someone else first, where its parent
  // lets others write: taken over as if it had just been made here (owner the effective user,
  // root:root unless the owner is kept, mode 0700, the context), never through a link.
  const Descriptor fd(openNoFollow(path, O_RDONLY | O_DIRECTORY | O_NOCTTY, 0));
  if (fd.get() < 0) {
    if (errno == ELOOP) return ZT_ELINKED;
    return errno == ENOTDIR ? ZT_ENOTDIR : errnoToErrorCode(errno);
  }
  const bool rootOwned = !keepOwner && ::geteuid() == 0;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return errnoToErrorCode(errno);
  // With the owner kept, a folder already the effective user's keeps its group.
  const uid_t owner = rootOwned ? 0 : ::geteuid();
  const bool retake = info.st_uid != owner || (rootOwned && info.st_gid != 0);
  if (retake && ::fchown(fd.get(), owner, rootOwned ? 0 : ::getegid()) != 0) return errnoToErrorCode(errno);
  if ((info.st_mode & 07777) != privateDirectoryMode && ::fchmod(fd.get(), privateDirectoryMode) != 0) {
    return errnoToErrorCode(errno);
  }
  return applyContext(path);
}

}  // namespace qk
