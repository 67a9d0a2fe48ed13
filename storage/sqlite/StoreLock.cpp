#include "storage/sqlite/StoreLock.h"

#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "core/fs/Files.h"
#include "storage/sqlite/SqliteDetail.h"

namespace qk {

namespace {

// stat answers for the effective ids; the access call would answer for the real uid, which in a
// setuid host is its caller's, who cannot see into the folder.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

using Clock = std::chrono::steady_clock;

std::atomic<std::int64_t> waitMs{StoreLock::kWait.count()};
// The end of the login's waits (steady-clock nanoseconds), 0 outside a login.
std::atomic<std::int64_t> loginDeadline{0};

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

std::int64_t waitNs() { return waitMs.load() * 1000000; }

// The lock file's descriptor, made when missing; -1 when it can be neither opened nor made, with
// errno ELOOP when a link is in its place. A process that may not write beside the store can
// still lock a lock file that is there.
int openLockFile(const std::string& storePath) {
  const std::string lockPath = storePath + storeLockSuffix;
  int fd = openNoFollow(lockPath, O_RDWR | O_CREAT, 0600);
  if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
    fd = openNoFollow(lockPath, O_RDONLY, 0);
  }
  if (fd >= 0 && checkSingleLink(fd, false) != 0) {
    ::close(fd);
    errno = ELOOP;
    return -1;
  }
  return fd;
}

int openFailure() {
  return errno == ELOOP ? ZT_ELINKED : sqlite_detail::mapOpenFailure(errno);
}

// flock without waiting: true when taken; false when another descriptor holds a conflicting
// lock or the call failed otherwise (errno tells).
bool tryLock(int fd, int operation) {
  for (;;) {
    if (::flock(fd, operation | LOCK_NB) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// The turnstile: an open-file-description lock on the first byte, without waiting.
bool tryTurnstile(int fd, short type) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = 0;
  range.l_len = 1;
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &range) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool turnstileBusy() { return errno == EAGAIN || errno == EACCES; }

// The process's connections per lock file (device and inode), so that a second connection of a
// process that holds one passes the turnstile. Never destroyed: detached workers may still close
// connections while static objects go away.
struct Holders {
  std::mutex mutex;
  std::map<std::pair<dev_t, ino_t>, int> count;
};

Holders& holders() {
  static Holders* const all = new Holders();
  return *all;
}

bool identity(int fd, std::pair<dev_t, ino_t>* id) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return false;
  *id = {info.st_dev, info.st_ino};
  return true;
}

bool holdsStore(int fd) {
  std::pair<dev_t, ino_t> id;
  if (!identity(fd, &id)) return false;
  Holders& all = holders();
  const std::lock_guard<std::mutex> guard(all.mutex);
  const auto found = all.count.find(id);
  return found != all.count.end() && found->second > 0;
}

void countHolder(int fd, int change) {
  std::pair<dev_t, ino_t> id;
  if (!identity(fd, &id)) return;
  Holders& all = holders();
  const std::lock_guard<std::mutex> guard(all.mutex);
  int& count = all.count[id];
  count += change;
  if (count <= 0) all.count.erase(id);
}

void pause(std::chrono::milliseconds step) { std::this_thread::sleep_for(step); }

}  // namespace

StoreLock::StoreLock(int fd) : fd_(fd) {}

StoreLock::~StoreLock() {
  if (counted_) countHolder(fd_, -1);
  ::close(fd_);
}

void StoreLock::startLoginWait() noexcept { loginDeadline.store(nowNs() + waitNs()); }

int StoreLock::shared(const std::string& storePath, bool createsStore, std::shared_ptr<const StoreLock>* out) {
  out->reset();
  if (!createsStore && !exists(storePath)) return 0;
  const int fd = openLockFile(storePath);
  if (fd < 0) return openFailure();
  std::unique_ptr<StoreLock> lock(new StoreLock(fd));

  const std::int64_t login = loginDeadline.load();
  const std::int64_t deadline = login != 0 ? login : nowNs() + waitNs();
  const bool reentrant = holdsStore(fd);
  for (;;) {
    bool passed = reentrant;
    if (!passed) {
      passed = tryTurnstile(fd, F_RDLCK);
      if (!passed && !turnstileBusy()) break;
    }
    if (passed) {
      const bool locked = tryLock(fd, LOCK_SH);
      const int error = errno;
      if (!reentrant) (void)tryTurnstile(fd, F_UNLCK);
      if (locked) {
        lock->counted_ = true;
        countHolder(fd, 1);
        *out = std::move(lock);
        return 0;
      }
      if (error != EWOULDBLOCK) break;
    }
    if (nowNs() >= deadline) break;
    pause(std::chrono::milliseconds(10));
  }
  return sqlite_detail::mapSqliteResult(SQLITE_BUSY);
}

int StoreLock::exclusive(const std::string& storePath, std::unique_ptr<const StoreLock>* out) {
  out->reset();
  const int fd = openLockFile(storePath);
  if (fd < 0) return openFailure();
  std::unique_ptr<const StoreLock> lock(new StoreLock(fd));
  const std::int64_t deadline = nowNs() + waitNs();
  // Without write access to the lock file there is no turnstile to hold: the step then only
  // waits for the flock.
  bool holdsTurnstile = (::fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY;
  for (;;) {
    if (!holdsTurnstile) {
      holdsTurnstile = tryTurnstile(fd, F_WRLCK);
      if (!holdsTurnstile && !turnstileBusy()) break;
    }
    if (holdsTurnstile) {
      if (tryLock(fd, LOCK_EX)) {
        *out = std::move(lock);
        return 0;
      }
      if (errno != EWOULDBLOCK) break;
    }
    if (nowNs() >= deadline) break;
    pause(std::chrono::milliseconds(5));
  }
  return sqlite_detail::mapSqliteResult(SQLITE_BUSY);
}

#ifdef QK_TEST_HOOKS
void StoreLock::setWaitForTests(std::chrono::milliseconds wait) noexcept {
  waitMs.store(wait.count() > 0 ? wait.count() : kWait.count());
  loginDeadline.store(0);
}
#endif

}  // namespace qk
