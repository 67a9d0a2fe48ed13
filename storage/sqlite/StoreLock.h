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
// Not for use outside storage/.

#include <memory>
#include <string>

namespace qk {

inline constexpr const char storeLockSuffix[] = "-lock";

class StoreLock {
 public:
  ~StoreLock();
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

  // The shared lock of a connection to `storePath`. The lock file is made only when the store
  // exists or `createsStore` (the open may create it); for a missing store that is not to be
  // created, no lock and 0, and the caller's open finds no store. Waits as SQLite's busy handler
  // does (10 waits of 40 ms), then ZT_SQLITE_DATABASE_BUSY; ZT_SQLITE_CANTOPEN when the lock file
  // cannot be opened or made.
  static int shared(const std::string& storePath, bool createsStore, std::shared_ptr<const StoreLock>* out);

  // The exclusive lock of a migration step, without waiting: ZT_SQLITE_DATABASE_BUSY while any
  // connection holds the store open (or is opening it); ZT_SQLITE_CANTOPEN when the lock file
  // cannot be opened or made.
  static int exclusive(const std::string& storePath, std::unique_ptr<const StoreLock>* out);

 private:
  explicit StoreLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace qk
