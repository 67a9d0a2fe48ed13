#include "storage/sqlite/StoreLock.h"

#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "storage/sqlite/SqliteDetail.h"

namespace qk {

namespace {

// stat, not access(2): a setuid host's real uid is its caller's, who cannot see into the folder.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The lock file's descriptor, made when missing; -1 when it can be neither opened nor made. A
// process that may not write beside the store can still lock a lock file that is there.
int openLockFile(const std::string& storePath) {
  const std::string lockPath = storePath + storeLockSuffix;
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
    fd = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  }
  return fd;
}

// flock without waiting: true when taken; false when another descriptor holds a conflicting
// lock or the call failed otherwise.
bool tryLock(int fd, int operation) {
  for (;;) {
    if (::flock(fd, operation | LOCK_NB) == 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

StoreLock::~StoreLock() { ::close(fd_); }

int StoreLock::shared(const std::string& storePath, bool createsStore, std::shared_ptr<const StoreLock>* out) {
  out->reset();
  if (!createsStore && !exists(storePath)) return 0;
  const int fd = openLockFile(storePath);
  if (fd < 0) return sqlite_detail::mapOpenFailure(errno);
  std::shared_ptr<const StoreLock> lock(new StoreLock(fd));
  for (int waits = 0; !tryLock(fd, LOCK_SH); ++waits) {
    if (errno != EWOULDBLOCK || sqlite_detail::sqliteBusyHandler(nullptr, waits) == 0) {
      return sqlite_detail::mapSqliteResult(SQLITE_BUSY);
    }
  }
  *out = std::move(lock);
  return 0;
}

int StoreLock::exclusive(const std::string& storePath, std::unique_ptr<const StoreLock>* out) {
  out->reset();
  const int fd = openLockFile(storePath);
  if (fd < 0) return sqlite_detail::mapOpenFailure(errno);
  std::unique_ptr<const StoreLock> lock(new StoreLock(fd));
  if (!tryLock(fd, LOCK_EX)) return sqlite_detail::mapSqliteResult(SQLITE_BUSY);
  *out = std::move(lock);
  return 0;
}

}  // namespace qk
