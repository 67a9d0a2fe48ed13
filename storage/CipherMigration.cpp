#include "core/error/CaughtException.h"
#include "storage/CipherMigration.h"

#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "core/error/ErrorCodes.h"
#include "core/error/ErrorTable.h"
#include "core/error/Exception.h"
#include "core/fs/Files.h"
#include "core/log/Log.h"
#include "core/log/TraceScope.h"
#include "core/util/SecureBuffer.h"
#include "core/util/StringUtils.h"
#include "storage/MasterKey.h"
#include "storage/sqlite/SqliteDatabase.h"
#include "storage/sqlite/SqliteDetail.h"
#include "storage/sqlite/StoreGate.h"
#include "storage/sqlite/StoreLock.h"

namespace qk {

namespace {

namespace fs = std::filesystem;
using sqlite_detail::mapSqliteResult;

#ifdef QK_TEST_HOOKS
test_hooks::CipherMigrationFaults activeFaults;

void reachStep(int step) {
  if (activeFaults.atStep != nullptr) activeFaults.atStep(step);
}
#else
void reachStep(int /*step*/) {}
#endif

// An SQL text built with SQLite's %q quoting. It may carry the store key, so its bytes are wiped
// before SQLite's allocation is released. Null when SQLite is out of memory.
class QuotedSql {
 public:
  template <class... Args>
  explicit QuotedSql(const char* format, Args... args) {
    const StoreGate::Pass pass;
    text_ = sqlite3_mprintf(format, args...);
  }
  ~QuotedSql() {
    if (text_ != nullptr) {
      const StoreGate::Pass pass;
      secureWipe(text_, std::strlen(text_));
      sqlite3_free(text_);
    }
  }
  QuotedSql(const QuotedSql&) = delete;
  QuotedSql& operator=(const QuotedSql&) = delete;
  const char* get() const { return text_; }

 private:
  char* text_ = nullptr;
};

int execRaw(sqlite3* db, const char* sql) {
  if (sql == nullptr) return SQLITE_NOMEM;
  const StoreGate::Pass pass;
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

// A migration connection, closed with sqlite3_close_v2 on every way out; a failing close there is
// only logged (as "SQLite error: ").
class Connection {
 public:
  Connection() = default;
  ~Connection() {
    const int rc = close();
    if (rc != SQLITE_OK) mapSqliteResult(rc);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3** out() { return &handle_; }
  sqlite3* get() const { return handle_; }
  // The raw result of the close; the handle is forgotten in any case.
  int close() {
    if (handle_ == nullptr) return SQLITE_OK;
    const StoreGate::Pass pass;
    const int rc = sqlite3_close_v2(handle_);
    handle_ = nullptr;
    return rc;
  }

 private:
  sqlite3* handle_ = nullptr;
};

int openWithKeyRaw(const std::string& path, const std::string& key, sqlite3** db) {
  const StoreGate::Pass pass;
  int rc = sqlite3_open_v2(path.c_str(), db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) return rc;
  rc = sqlite3_busy_handler(*db, &sqlite_detail::sqliteBusyHandler, nullptr);
  if (rc != SQLITE_OK) return rc;
  return sqlite3_key(*db, key.data(), static_cast<int>(key.size()));
}

// "PRAGMA <name>;" read as one integer (0 without a row), with the raw SQLite result; a failing
// step is reported by the finalize.
int readPragmaValue(sqlite3* db, const char* name, int64_t* value) {
  *value = 0;
  const std::string sql = std::string("PRAGMA ") + name + ";";
  const StoreGate::Pass pass;
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
  if (rc != SQLITE_OK) return rc;
  if (sqlite3_step(stmt) == SQLITE_ROW) *value = sqlite3_column_int64(stmt, 0);
  return sqlite3_finalize(stmt);
}

// The copy and the two files SQLite keeps beside it while it is open.
const char* const sqliteSideSuffixes[] = {"", "-wal", "-shm"};

// Removes the copy of an earlier run that was killed: a stale "-wal" next to a new copy would be
// replayed into it. 0, or the file-system error + 4096.
int removeStaleCopy(const std::string& copyPath) {
  for (const char* suffix : sqliteSideSuffixes) {
    std::error_code ec;
    fs::remove(copyPath + suffix, ec);
    if (ec) {
      logLine(log::ERROR, "Unable to remove the leftover of an earlier migration of kdf iter on path: ",
              copyPath, suffix);
      return fsErrorToErrorCode(ec.value());
    }
  }
  return 0;
}

// On every way out after the copy was begun, removes what is left of it, but only while the store
// itself is still there: with the store's path missing the copy may be the only one.
class CopyCleanup {
 public:
  CopyCleanup() = default;
  ~CopyCleanup() {
    if (copyPath_.empty()) return;
    if (!fileExists(storePath_)) {
      if (fileExists(copyPath_)) {
        logLine(log::ERROR, "The db is missing on path: ", storePath_,
                ", the migrated copy is kept on path: ", copyPath_);
      }
      return;
    }
    // After a successful replacement nothing is left to remove.
    std::error_code ec;
    for (const char* suffix : sqliteSideSuffixes) fs::remove(copyPath_ + suffix, ec);
  }
  CopyCleanup(const CopyCleanup&) = delete;
  CopyCleanup& operator=(const CopyCleanup&) = delete;

  void arm(const std::string& storePath, const std::string& copyPath) {
    storePath_ = storePath;
    copyPath_ = copyPath;
  }

 private:
  std::string storePath_;
  std::string copyPath_;
};

// The six statements that write the copy through the old connection: attach it keyed, give it
// the system's key derivation, WAL and the old user version, export everything, detach.
int runCopyStatement(sqlite3* db, int number, const std::string& copyPath, const std::string& key,
                     int64_t userVersion) {
#ifdef QK_TEST_HOOKS
  if (number == activeFaults.failStatement) return activeFaults.failResult;
#endif
  switch (number) {
    case 0: {
      const QuotedSql attach("ATTACH DATABASE '%q' AS new_aux_db KEY '%q';", copyPath.c_str(),
                             key.c_str());
      return execRaw(db, attach.get());
    }
    case 1: {
      // Never destroyed, like the open's own pragma text.
      static const std::string& kdfIter =
          *new std::string(sqlite_detail::withKdfIter("PRAGMA new_aux_db.kdf_iter = '%s';"));
      return execRaw(db, kdfIter.c_str());
    }
    case 2:
      return execRaw(db, "PRAGMA new_aux_db.journal_mode = WAL;");
    case 3: {
      const std::string sql = "PRAGMA new_aux_db.user_version = " + int64ToString(userVersion) + ";";
      return execRaw(db, sql.c_str());
    }
    case 4:
      return execRaw(db, "SELECT sqlcipher_export('new_aux_db');");
    case 5:
      return execRaw(db, "DETACH DATABASE new_aux_db;");
    default:
      return SQLITE_MISUSE;
  }
}

constexpr int copyStatementCount = 6;

// The store's lock, exclusive, for one migration step: no connection of any process has the
// store open while the step runs, and none can open it until the step is over.
int lockStoreForMigration(const std::string& path, std::unique_ptr<const StoreLock>* lock) {
  const int rc = StoreLock::exclusive(path, lock);
  if (rc == ZT_SQLITE_DATABASE_BUSY) {
    logLine(log::ERROR, "The db is in use by another process, its ciphers are not migrated on path: ", path);
  }
  return rc;
}

}  // namespace

int openWithKey(const std::string& path, const std::string& key, sqlite3** db) {
  if (db == nullptr) return ZT_EINVAL;
  *db = nullptr;
  const int rc = openWithKeyRaw(path, key, db);
  return rc == SQLITE_OK ? 0 : mapSqliteResult(rc);
}

int SqliteDatabase::MigrateCiphers(const std::string& path, const std::string& key) {
  TraceScope scope("MigrateCiphers");
  // SQLCipher's format migration renames a copy of its own over the store.
  std::unique_ptr<const StoreLock> lock;
  int rc = lockStoreForMigration(path, &lock);
  if (rc != 0) return rc;
  rc = sqlite_detail::checkStoreFilesAreNoLinks(path);
  if (rc != 0) return rc;
  const StoreGate::Pass pass;
  sqlite3* db = nullptr;
  rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc == SQLITE_OK) {
    const QuotedSql keySql("PRAGMA key = '%q';", key.c_str());
    rc = execRaw(db, keySql.get());
  }
  // The pragma answers a row ('0' migrated or nothing to do, '1' not recognised); only the
  // statement's own result counts, since stores with this system's key derivation are never
  // recognised as an older SQLCipher setting.
  if (rc == SQLITE_OK) rc = execRaw(db, "PRAGMA cipher_migrate;");
  if (db != nullptr) {
    const int closeRc = sqlite3_close(db);
    if (closeRc != SQLITE_OK) mapSqliteResult(closeRc);
  }
  return rc == SQLITE_OK ? 0 : mapSqliteResult(rc);
}

int SqliteDatabase::MigrateCiphersKdfIter(const std::string& path, const std::string& key) {
  TraceScope scope("MigrateCiphersKdfIter");
  logLine(log::DEBUG, "Upgrading the kdf iter on db");

  // A missing store next to a migrated copy means an earlier run was stopped between putting
  // the copy in place and the rename: the copy may be the only one, so nothing is opened (which
  // would create an empty store) and nothing is removed.
  if (!fileExists(path) && fileExists(path + migratedCopySuffix)) {
    logLine(log::ERROR, "The db is missing on path: ", path,
            ", the migrated copy is kept on path: ", path + migratedCopySuffix);
    return ZT_ENOENT;
  }

  // Released last, after the rename and after the cleanup.
  std::unique_ptr<const StoreLock> lock;
  int rc = lockStoreForMigration(path, &lock);
  if (rc != 0) return rc;
  rc = sqlite_detail::checkStoreFilesAreNoLinks(path);
  if (rc != 0) return rc;
  // Declared before the connections so that it runs after both are closed.
  CopyCleanup cleanup;
  Connection oldDb;
  Connection newDb;

  // The migration's own connections take no shared lock: it holds the exclusive one.
  rc = openWithKeyRaw(path, key, oldDb.out());
  if (rc != SQLITE_OK) {
    logLine(log::ERROR, "Unable to open db for migration of kdf iter");
    return mapSqliteResult(rc);
  }
  rc = execRaw(oldDb.get(), sqlite_detail::keyCheckSql);
  if (rc == SQLITE_NOTADB) {
    // Not readable with the default key derivation: taken to use the system's setting already.
    logLine(log::DEBUG, "No migration required");
    return 0;
  }
  if (rc != SQLITE_OK) {
    logLine(log::ERROR, "Unable to open db for migration of kdf iter");
    return mapSqliteResult(rc);
  }

  const std::string copyPath = path + migratedCopySuffix;
  cleanup.arm(path, copyPath);

  int64_t userVersion = 0;
  rc = readPragmaValue(oldDb.get(), "user_version", &userVersion);
  if (rc != SQLITE_OK) {
    logLine(log::ERROR, "Unable to get db version for migration of kdf iter");
    return mapSqliteResult(rc);
  }

  const int stale = removeStaleCopy(copyPath);
  if (stale != 0) return stale;

  for (int number = 0; number < copyStatementCount; ++number) {
    rc = runCopyStatement(oldDb.get(), number, copyPath, key, userVersion);
    if (rc != SQLITE_OK) {
      logLine(log::ERROR, "Error while executing kdf iter value migration step number: ", number);
      return mapSqliteResult(rc);
    }
    reachStep(number);
  }
  (void)oldDb.close();

  rc = openWithKeyRaw(copyPath, key, newDb.out());
  if (rc != SQLITE_OK) {
    logLine(log::ERROR, "Unable to open new db on path: '", copyPath, "' for migration of kdf iter");
    return mapSqliteResult(rc);
  }
  // Never destroyed: a detached thread may still open a store while static objects go away.
  static const std::string& kdfIter = *new std::string(sqlite_detail::withKdfIter(sqlite_detail::kdfIterPragma));
  rc = execRaw(newDb.get(), kdfIter.c_str());
  if (rc != SQLITE_OK) {
    logLine(log::ERROR, "Unable to set the kdf iter on new db for migration of kdf iter");
    return mapSqliteResult(rc);
  }
  rc = execRaw(newDb.get(), sqlite_detail::keyCheckSql);
  if (rc != SQLITE_OK) {
    logLine(log::ERROR, "The new db it's inconsistent after the migration of kdf iter on path: ", copyPath);
    return mapSqliteResult(rc);
  }
  reachStep(6);

  // The copy goes into place only after a clean close, which checkpoints and removes its WAL.
  rc = newDb.close();
  if (rc != SQLITE_OK) {
    logLine(log::ERROR, "Unable to close the new db for migration of kdf iter on path: ", copyPath);
    return mapSqliteResult(rc);
  }
  reachStep(7);
  return ReplaceDbFiles(path, copyPath);
}

int ReplaceDbFiles(const std::string& target, const std::string& source) {
  logLine(log::DEBUG, "Replacing db files on filesystem");
  try {
    // A WAL of the store that still holds data belongs to a connection of another process:
    // replacing the file under it would lose that process's writes, and its WAL would later be
    // replayed into the new file.
    const std::string targetWal = target + "-wal";
    std::error_code ec;
    const std::uintmax_t walSize = fs::file_size(targetWal, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      throw fs::filesystem_error("file_size", targetWal, ec);
    }
    if (!ec && walSize > 0) {
      logLine(log::ERROR, "The db is in use by another process, its write-ahead log holds data on path: ",
              targetWal, "; the db files are not replaced");
      return ZT_SQLITE_DATABASE_BUSY;
    }
    const std::string sourceWal = source + "-wal";
    if (fs::exists(sourceWal)) {
      logLine(log::ERROR, "The new db was not closed cleanly, its write-ahead log remains on path: ",
              sourceWal, "; the db files are not replaced");
      return ZT_EFAIL;
    }
    fs::remove(target + "-shm");
    fs::remove(source + "-shm");
#ifdef QK_TEST_HOOKS
    if (activeFaults.failRename) {
      throw fs::filesystem_error("rename", source, target, std::make_error_code(std::errc::io_error));
    }
#endif
    // One step: the target is replaced, never removed first.
    fs::rename(source, target);
    return 0;
  } catch (...) {
    return logCurrentException();
  }
}

void migrateSqliteCiphers(const std::string& path) {
  TraceScope scope("migrateSqliteCiphers");
  std::string key = getMasterKey();
  struct KeyWipe {
    std::string& key;
    ~KeyWipe() { secureWipe(key.data(), key.size()); }
  } wipe{key};

  int rc = SqliteDatabase::MigrateCiphers(path, key);
  if (rc != 0) throw WrappedException(findErrorInfo(&rc), rc, "Could not migrate ciphers.");
  rc = SqliteDatabase::MigrateCiphersKdfIter(path, key);
  if (rc != 0) {
    throw WrappedException(findErrorInfo(&rc), rc, "Could not migrate ciphers settings kdf iter.");
  }
  rc = ensureFilePrivileges(path, false, false);
  if (rc != 0) throw WrappedException(findErrorInfo(&rc), rc, "Could not ensure path privileges.");
}

#ifdef QK_TEST_HOOKS
namespace test_hooks {
void setCipherMigrationFaults(const CipherMigrationFaults& faults) { activeFaults = faults; }
void clearCipherMigrationFaults() { activeFaults = CipherMigrationFaults(); }
}  // namespace test_hooks
#endif

}  // namespace qk
