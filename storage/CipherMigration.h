#pragma once

// Brings a store file written by an earlier version up to the current cipher settings, in place:
// SQLCipher's own format migration, then a re-encryption into a copy with the system's
// key-derivation setting, which replaces the store in one rename. The two re-encryption steps are
// the static SqliteDatabase::MigrateCiphers and SqliteDatabase::MigrateCiphersKdfIter
// (storage/sqlite/SqliteDatabase.h), defined with this code.
//
// Run only by the setup helper, for one store at a time. Each of the two steps holds the store's
// lock file exclusively from before its first read until after its rename, so it runs only
// while no connection of any process (its own included) has the store open, and none can open
// it meanwhile; otherwise it answers ZT_SQLITE_DATABASE_BUSY and touches nothing. The store is never removed before its copy is in place: a failure or a kill at
// any point leaves either the old store or the complete new one at the store's path, and a
// later run clears whatever a killed run left behind.
//
// SQL texts that carry the key or a path are built with SQLite's quoting and never logged.

#include <string>

struct sqlite3;

namespace qk {

// The copy being written is the store's path followed by this suffix.
inline constexpr const char migratedCopySuffix[] = "_new";

// Migrates the store at `path` with the store key (getMasterKey), then gives the file mode 0600,
// owner root:root and the SELinux context. Throws qk::WrappedException: "Could not migrate
// ciphers.", "Could not migrate ciphers settings kdf iter." or "Could not ensure path
// privileges.", with the failing code's error-table row; getMasterKey's own exception passes.
void migrateSqliteCiphers(const std::string& path);

// Puts the closed copy at `source` in place of the store at `target` with one rename, which
// replaces the target without removing it first. Refused while the target's write-ahead log still
// holds data (another process has the store open): ZT_SQLITE_DATABASE_BUSY, nothing changed.
// Refused as well when the source still has a write-ahead log of its own. A leftover "-shm" of
// either file is removed first. Failures are logged at ERROR and answered with a code: the code
// of a program exception, else ZT_EFAIL.
int ReplaceDbFiles(const std::string& target, const std::string& source);

// sqlite3_open_v2 (read-write, create), the busy handler and sqlite3_key, with SQLCipher's
// default key derivation (no kdf_iter, no key check). 0 or the mapped SQLite result; *db receives
// the handle SQLite gave back, to be closed by the caller even after a failure.
int openWithKey(const std::string& path, const std::string& key, sqlite3** db);

#ifdef QK_TEST_HOOKS
namespace test_hooks {
// Faults for the migration's tests. `failStatement` (0 to 5) makes that statement of the copy
// answer `failResult` instead of running; `failRename` makes the final rename throw as a failing
// file-system call would. `atStep`, when set, is called at fixed points of
// MigrateCiphersKdfIter: 0 to 5 after each statement of the copy, 6 after the copy's first read
// (its connection still open), 7 right before the rename.
struct CipherMigrationFaults {
  int failStatement = -1;
  int failResult = 1;  // SQLITE_ERROR
  bool failRename = false;
  void (*atStep)(int step) = nullptr;
};
void setCipherMigrationFaults(const CipherMigrationFaults& faults);
void clearCipherMigrationFaults();
}  // namespace test_hooks
#endif

}  // namespace qk
