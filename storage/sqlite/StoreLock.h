#pragma once

// The lock file beside a store ("<store>-lock", mode 0600) that keeps the cipher migration and
// the store's connections apart. SQLite never opens it, so its own byte locks on the store and
// its "-shm" are left alone: closing a second descriptor of the store itself would drop every
// fcntl lock the process holds on it, the shared lock of a WAL reader among them.
//
// Every connection holds a shared flock for its whole life; a migration step holds it exclusive
// from before its first read of the store until after the rename. The locks are flock locks on
// separate descriptors, so two connections of one process never release each other's lock, and
// a connection of the migrating process itself conflicts with the migration as one of another
// process would.
//
// flock lets a new shared lock pass an exclusive one that waits, so a migration step waiting
// for the connections of busy logins to close would starve. A turnstile keeps it fair: an
// open-file-description lock on the lock file's first byte (independent of the flock), which
// a migration step holds for writing from before it waits for the flock until it is over, and
// which a new connection takes for reading only for the moment of its own flock. A process that
// already holds a connection to the store passes the turnstile: its second connection must not
// wait for a migration that waits for its first.
//
// Waits are bounded: a login waits for migrations StoreLock::kWait at most in all, from
// startLoginWait on (it opens stores several times); outside a login each open waits that long,
// and so does each migration step for the connections that hold the store.
//
// Not for use outside storage/.

#include <chrono>
#include <memory>
#include <string>

namespace qk {

inline constexpr const char storeLockSuffix[] = "-lock";

class StoreLock {
 public:
  // The bound of a login's waits for migrations, and of a migration step's wait for the
  // connections that hold its store.
  static constexpr std::chrono::milliseconds kWait{5000};

  ~StoreLock();
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

  // The shared lock of a connection to `storePath`. The lock file is made only when the store
  // exists or `createsStore` (the open may create it); for a missing store that is not to be
  // created, no lock and 0, and the caller's open finds no store. Waits while a migration step
  // holds or waits for the store, within the login's bound, then ZT_SQLITE_DATABASE_BUSY;
  // ZT_SQLITE_CANTOPEN when the lock file cannot be opened or made, ZT_ELINKED when it is a link.
  static int shared(const std::string& storePath, bool createsStore, std::shared_ptr<const StoreLock>* out);

  // The exclusive lock of a migration step: holds back new connections, then waits up to kWait
  // for those that hold the store, and answers ZT_SQLITE_DATABASE_BUSY when they are still
  // there; ZT_SQLITE_CANTOPEN when the lock file cannot be opened or made, ZT_ELINKED when it
  // is a link.
  static int exclusive(const std::string& storePath, std::unique_ptr<const StoreLock>* out);

  // Starts the login's bound: the opens of the stores from now on wait for migrations until
  // kWait from now, together. Process-wide (one login at a time per host process).
  static void startLoginWait() noexcept;

#ifdef QK_TEST_HOOKS
  // Replaces kWait (a zero or negative value restores it) and forgets the login's bound.
  static void setWaitForTests(std::chrono::milliseconds wait) noexcept;
#endif

 private:
  explicit StoreLock(int fd);
  int fd_;
  // Counted among the process's holders of the store (a shared lock that was taken).
  bool counted_ = false;
};

}  // namespace qk
