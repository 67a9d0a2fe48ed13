#include "storage/sqlite/SqliteDatabase.h"

#include <errno.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "core/error/ErrorCodes.h"
#include "core/fs/Files.h"
#include "core/log/Log.h"
#include "core/log/TraceScope.h"
#include "core/util/SecureBuffer.h"
#include "core/util/StringUtils.h"
#include "storage/sqlite/DerivedKeyCache.h"
#include "storage/sqlite/SqliteDetail.h"
#include "storage/sqlite/SqliteStatement.h"
#include "storage/sqlite/StoreGate.h"
#include "storage/sqlite/StoreLock.h"

namespace qk {

static_assert(SqliteDatabase::OpenReadOnly == SQLITE_OPEN_READONLY);
static_assert(SqliteDatabase::OpenReadWrite == SQLITE_OPEN_READWRITE);
static_assert(SqliteDatabase::OpenReadWriteCreate == (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
static_assert(static_cast<int>(SqliteColumnType::Integer) == SQLITE_INTEGER);
static_assert(static_cast<int>(SqliteColumnType::Float) == SQLITE_FLOAT);
static_assert(static_cast<int>(SqliteColumnType::Text) == SQLITE_TEXT);
static_assert(static_cast<int>(SqliteColumnType::Blob) == SQLITE_BLOB);
static_assert(static_cast<int>(SqliteColumnType::Null) == SQLITE_NULL);

namespace sqlite_detail {

std::string withKdfIter(const char* pragmaTemplate) {
  std::string text(pragmaTemplate);
  const auto at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, kdfIterValue);
  return text;
}

int mapSqliteResult(int result) {
  logLine(log::DEBUG, "SQLite error: ", result);
  return result + ZT_SQLITE_BASE;
}

namespace {
bool outOfDescriptors(int error) { return error == EMFILE || error == ENFILE; }
}  // namespace

int mapSqliteResult(int result, sqlite3* db) {
  const int primary = result & 0xff;
  if (db != nullptr && (primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR)) {
    const int error = sqlite3_system_errno(db);
    if (outOfDescriptors(error)) return mapOpenFailure(error);
  }
  return mapSqliteResult(result);
}

int mapOpenFailure(int error) {
  if (!outOfDescriptors(error)) return mapSqliteResult(SQLITE_CANTOPEN);
  logLine(log::DEBUG, "SQLite error: out of file descriptors (", error, ")");
  return ZT_ERRNO_BASE + error;
}

int checkStoreFilesAreNoLinks(const std::string& path) {
  // SQLite's own NOFOLLOW flag refuses a link in any component of the path, a linked parent
  // folder too (/opt on some image-based systems), and it never looks at the side files, which
  // it opens with O_CREAT: the last component of each is checked here instead.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    struct stat info {};
    if (::lstat((path + suffix).c_str(), &info) != 0) continue;
    if (S_ISLNK(info.st_mode) || (S_ISREG(info.st_mode) && info.st_nlink > 1)) return ZT_ELINKED;
  }
  return 0;
}

int sqliteBusyHandler(void* /*unused*/, int calls) {
  if (calls > 9) return 0;
  sqlite3_sleep(40);
  return 1;
}

}  // namespace sqlite_detail

using sqlite_detail::mapSqliteResult;

bool refusesLogin(int code) noexcept { return code == ZT_SQLITE_DATABASE_BUSY || code == ZT_ELINKED; }

class SqliteDatabase::Impl {
 public:
  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    if (handle != nullptr) {
      const StoreGate::Pass pass;
      const int rc = sqlite3_close_v2(handle);
      if (rc != SQLITE_OK) mapSqliteResult(rc);
      handle = nullptr;
    }
  }

  sqlite3* handle = nullptr;
  // The store's shared lock (storage/sqlite/StoreLock.h), taken before the file is opened. The
  // connection's statements hold it too: SQLite closes a connection with statements left only
  // once the last of them is finalized.
  std::shared_ptr<const StoreLock> lock;
};

namespace {

// sqlite3_exec without callback or error text, its result mapped.
int execOn(sqlite3* db, const char* sql) {
  const StoreGate::Pass pass;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  return rc == SQLITE_OK ? 0 : mapSqliteResult(rc, db);
}

// The file's first bytes, read through the descriptor SQLite holds: an encrypted store's salt.
// Empty when the file is shorter (a store made by this open, or an empty file).
std::string readSalt(sqlite3* db) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
      file->pMethods == nullptr) {
    return {};
  }
  std::string salt(DerivedKeyCache::kSaltSize, '\0');
  if (file->pMethods->xRead(file, salt.data(), static_cast<int>(salt.size()), 0) != SQLITE_OK) return {};
  return salt;
}

// SQLCipher's raw key form, x'<key hex><salt hex>': the page key is taken as it is.
SecureBuffer rawKeyText(const SecureBuffer& key, std::string_view salt) {
  static constexpr char digits[] = "0123456789abcdef";
  SecureBuffer text(3 + 2 * (key.size + salt.size()));
  size_t at = 0;
  const auto put = [&](unsigned char byte) {
    text.data[at++] = static_cast<unsigned char>(digits[byte >> 4]);
    text.data[at++] = static_cast<unsigned char>(digits[byte & 0x0f]);
  };
  text.data[at++] = 'x';
  text.data[at++] = '\'';
  for (uint64_t i = 0; i < key.size; ++i) put(key.data[i]);
  for (const char c : salt) put(static_cast<unsigned char>(c));
  text.data[at++] = '\'';
  return text;
}

int applyKdfIter(sqlite3* db) {
  // Never destroyed: a detached thread may still open a store while static objects go away.
  static const std::string& kdfIter = *new std::string(sqlite_detail::withKdfIter(sqlite_detail::kdfIterPragma));
  return execOn(db, kdfIter.c_str());
}

// Keys the connection with the passphrase: SQLCipher derives the page key itself.
int keyWithPassphrase(sqlite3* db, const std::string& key) {
  const int rc = sqlite3_key(db, key.data(), static_cast<int>(key.size()));
  if (rc != SQLITE_OK) return mapSqliteResult(rc, db);
  const int iter = applyKdfIter(db);
  if (iter != 0) return iter;
  return execOn(db, sqlite_detail::keyCheckSql);
}

// Keys the connection with a page key already derived. Answers the key check's SQLite result
// unmapped (SQLITE_NOTADB when the key does not fit the file, which the caller answers by taking
// the passphrase road), or a mapped code when keying itself failed.
int keyWithPageKey(sqlite3* db, const SecureBuffer& pageKey, std::string_view salt, bool* checked) {
  *checked = false;
  const SecureBuffer text = rawKeyText(pageKey, salt);
  const int rc = sqlite3_key(db, text.data, static_cast<int>(text.size));
  if (rc != SQLITE_OK) return mapSqliteResult(rc, db);
  const int iter = applyKdfIter(db);
  if (iter != 0) return iter;
  *checked = true;
  return sqlite3_exec(db, sqlite_detail::keyCheckSql, nullptr, nullptr, nullptr);
}

}  // namespace

SqliteDatabase::SqliteDatabase() : _impl(std::make_shared<Impl>()) {}

int SqliteDatabase::Open(const std::string& path, int flags, const std::string& key) {
  TraceScope scope("Open");
  if (_impl->handle != nullptr) return ZT_EALREADY;

  int rc = StoreLock::shared(path, (flags & SQLITE_OPEN_CREATE) != 0, &_impl->lock);
  if (rc != 0) return rc;
  // No store, and none to be made: what SQLite would answer, with nothing created.
  if (_impl->lock == nullptr) return mapSqliteResult(SQLITE_CANTOPEN);
  // Checked under the lock: no migration renames a copy over the store meanwhile.
  rc = sqlite_detail::checkStoreFilesAreNoLinks(path);
  if (rc != 0) return rc;
  const StoreGate::Pass pass;
  rc = sqlite3_open_v2(path.c_str(), &_impl->handle, flags, nullptr);
  if (rc != SQLITE_OK) return mapSqliteResult(rc, _impl->handle);
  rc = sqlite3_busy_handler(_impl->handle, &sqlite_detail::sqliteBusyHandler, nullptr);
  if (rc != SQLITE_OK) return mapSqliteResult(rc);
  if (key.empty()) return 0;

  // One PBKDF2 per store file and process: a page key derived before (or now) from the
  // passphrase and the file's salt is given to SQLCipher as a raw key. A key that does not fit
  // (a file with other cipher settings, a wrong passphrase) falls back to the passphrase, which
  // answers exactly as before.
  const std::string salt = readSalt(_impl->handle);
  if (!salt.empty()) {
    SecureBuffer pageKey;
    const bool cached = DerivedKeyCache::find(path, salt, key, &pageKey);
    if (cached || DerivedKeyCache::derive(key, salt, &pageKey)) {
      bool checked = false;
      rc = keyWithPageKey(_impl->handle, pageKey, salt, &checked);
      if (!checked) return rc;
      if (rc == SQLITE_OK) {
        if (!cached) DerivedKeyCache::remember(path, salt, key, pageKey);
        return 0;
      }
      if ((rc & 0xff) != SQLITE_NOTADB) return mapSqliteResult(rc, _impl->handle);
      // Only a cached key that no longer fits is dropped: a wrong passphrase leaves the right
      // one's entry alone.
      if (cached) DerivedKeyCache::forget(path);
      // A keyed connection is not keyed again: the passphrase gets a connection of its own.
      (void)sqlite3_close_v2(_impl->handle);
      _impl->handle = nullptr;
      rc = sqlite3_open_v2(path.c_str(), &_impl->handle, flags, nullptr);
      if (rc != SQLITE_OK) return mapSqliteResult(rc, _impl->handle);
      rc = sqlite3_busy_handler(_impl->handle, &sqlite_detail::sqliteBusyHandler, nullptr);
      if (rc != SQLITE_OK) return mapSqliteResult(rc);
    }
  }
  // A store made by this open (or an empty file) has no salt yet: SQLCipher picks one when it
  // first needs the key, and re-reads the file's should another process write page 1 first.
  // Asking for the salt here would fix it early and break two processes creating the store at
  // once, so the key is cached at the next open, from the salt the file then holds.
  return keyWithPassphrase(_impl->handle, key);
}

int SqliteDatabase::Close() {
  const StoreGate::Pass pass;
  if (_impl->handle == nullptr) return ZT_EALREADY;
  const int rc = sqlite3_close_v2(_impl->handle);
  _impl->handle = nullptr;
  _impl->lock.reset();
  return rc == SQLITE_OK ? 0 : mapSqliteResult(rc);
}

void SqliteDatabase::StartLoginWait() noexcept { StoreLock::startLoginWait(); }

void SqliteDatabase::Reset() { _impl = std::make_shared<Impl>(); }

bool SqliteDatabase::IsOpen() const { return _impl->handle != nullptr; }

int SqliteDatabase::Exec(const std::string& sql) {
  if (_impl->handle == nullptr) return ZT_EINVAL;
  return execOn(_impl->handle, sql.c_str());
}

int SqliteDatabase::PrepareStatement(const std::string& sql, SqliteStatement* statement) {
  if (statement == nullptr) return ZT_EINVAL;
  return statement->Prepare(*this, sql);
}

int SqliteDatabase::GetPragmaValue(const std::string& name, int64_t* value) {
  const StoreGate::Pass pass;
  if (value == nullptr) return ZT_EINVAL;
  *value = 0;
  if (_impl->handle == nullptr) return ZT_EINVAL;
  const std::string sql = "PRAGMA " + name + ";";
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(_impl->handle, sql.c_str(), -1, &stmt, nullptr);
  if (rc != SQLITE_OK) return mapSqliteResult(rc);
  if (sqlite3_step(stmt) == SQLITE_ROW) *value = sqlite3_column_int64(stmt, 0);
  // A failed step is reported again by the finalize.
  rc = sqlite3_finalize(stmt);
  return rc == SQLITE_OK ? 0 : mapSqliteResult(rc, _impl->handle);
}

int SqliteDatabase::GetUserVersion(int64_t* version) {
  if (version == nullptr) return ZT_EINVAL;
  *version = 0;
  int64_t value = 0;
  const int rc = GetPragmaValue("user_version", &value);
  if (rc == 0) *version = value;
  return rc;
}

int SqliteDatabase::SetUserVersion(int64_t version) {
  return Exec("PRAGMA user_version = " + int64ToString(version));
}

int SqliteDatabase::BeginTransaction(bool immediate) {
  return Exec(immediate ? "BEGIN IMMEDIATE TRANSACTION;" : "BEGIN TRANSACTION;");
}

int SqliteDatabase::EndTransaction(bool commit) {
  return Exec(commit ? "COMMIT TRANSACTION;" : "ROLLBACK TRANSACTION;");
}

int SqliteDatabase::CheckIntegrity(bool full) {
  const StoreGate::Pass pass;
  if (_impl->handle == nullptr) return ZT_EINVAL;
  const std::string sql = full ? "PRAGMA integrity_check(" + int64ToString(1) + ");"
                               : "PRAGMA quick_check(" + int64ToString(1) + ");";
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(_impl->handle, sql.c_str(), -1, &stmt, nullptr);
  if (rc != SQLITE_OK) return mapSqliteResult(rc);
  std::string answer;
  rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    if (text != nullptr) answer.assign(text, static_cast<size_t>(sqlite3_column_bytes(stmt, 0)));
  } else if (rc != SQLITE_DONE) {
    sqlite3_finalize(stmt);
    return mapSqliteResult(rc);
  }
  rc = sqlite3_finalize(stmt);
  if (rc != SQLITE_OK) return mapSqliteResult(rc);
  if (answer == "ok") return 0;
  return mapSqliteResult(SQLITE_CORRUPT);
}

int SqliteDatabase::LastInsertRowId(int64_t* rowId) {
  const StoreGate::Pass pass;
  if (rowId == nullptr) return ZT_EINVAL;
  *rowId = 0;
  if (_impl->handle == nullptr) return ZT_EINVAL;
  *rowId = sqlite3_last_insert_rowid(_impl->handle);
  return *rowId == 0 ? ZT_EINVAL : 0;
}

int SqliteDatabase::Changes(int* changes) {
  const StoreGate::Pass pass;
  if (changes == nullptr) return ZT_EINVAL;
  *changes = 0;
  if (_impl->handle == nullptr) return ZT_EINVAL;
  *changes = sqlite3_changes(_impl->handle);
  return 0;
}

bool SqliteDatabase::IsAccessible(const std::string& path) {
  // Released after the close below.
  std::shared_ptr<const StoreLock> lock;
  if (StoreLock::shared(path, false, &lock) != 0 || lock == nullptr) return false;
  const StoreGate::Pass pass;
  sqlite3* db = nullptr;
  bool accessible = false;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    const int rc = sqlite3_exec(db, sqlite_detail::keyCheckSql, nullptr, nullptr, nullptr) & 0xff;
    accessible = rc != SQLITE_BUSY && rc != SQLITE_LOCKED && rc != SQLITE_IOERR && rc != SQLITE_CANTOPEN;
  }
  if (db != nullptr) sqlite3_close(db);
  return accessible;
}

int SqliteDatabase::RemoveDatabaseFile(const std::string& path) {
  ::unlink(path.c_str());
  return 0;
}

// stat answers for the effective ids: in a setuid host (su, sudo) the real uid is the caller's,
// who may not even look into the store's folder.
bool SqliteDatabase::DatabaseFileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

sqlite3* SqliteDatabase::nativeHandle() const { return _impl->handle; }

std::shared_ptr<const void> SqliteDatabase::connectionLock() const { return _impl->lock; }

#ifdef QK_TEST_HOOKS
sqlite3* SqliteDatabase::nativeHandleForTests() const { return _impl->handle; }
#endif

}  // namespace qk
