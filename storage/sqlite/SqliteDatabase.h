#pragma once

// The only door to the SQLCipher library. Every SQLite result comes back as a program error
// code (0 for success, SQLite's result + 1224 otherwise; see core/error/ErrorCodes.h); nothing
// here throws. Callers turn codes into their own exceptions.

#include <cstdint>
#include <memory>
#include <string>

struct sqlite3;

namespace qk {

class SqliteStatement;

// Whether an open's failure must refuse the login rather than let it through: the store stayed
// busy past the login's wait (ZT_SQLITE_DATABASE_BUSY), or a link was found where the store or
// one of its side files lies (ZT_ELINKED). The stores throw these with the ServiceFailure mark.
bool refusesLogin(int code) noexcept;

// One SQLCipher connection. A value object: copies share one connection, which is closed
// (sqlite3_close_v2) when the last copy lets it go. One object is used by one thread at a time.
class SqliteDatabase {
 public:
  // Open flags, with SQLite's own values.
  static constexpr int OpenReadOnly = 1;         // SQLITE_OPEN_READONLY
  static constexpr int OpenReadWrite = 2;        // SQLITE_OPEN_READWRITE
  static constexpr int OpenReadWriteCreate = 6;  // SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE

  // A closed connection.
  SqliteDatabase();

  // Opens `path` with `flags` and installs the busy handler (10 waits of 40 ms). Before the file
  // is opened, the shared lock of its "-lock" file is taken (storage/sqlite/StoreLock.h) and
  // held until the connection and its last statement are gone: while a cipher migration runs
  // on the store, Open waits for it within the login's bound (StoreLock::shared) and then
  // answers ZT_SQLITE_DATABASE_BUSY (1229). A link (symbolic, or a second hard link) at the
  // store, its "-wal", "-shm" or "-journal" is ZT_ELINKED, and nothing is opened. A missing
  // file without the create flag answers ZT_SQLITE_CANTOPEN and creates nothing. With a
  // non-empty key the connection is keyed, the key-derivation setting is applied and a first
  // read proves the key (a wrong key or a file that is no database answers 1250); an existing
  // store is keyed with its page key, derived once per file and process
  // (storage/sqlite/DerivedKeyCache.h), and with the key itself when that does not fit. An empty key
  // opens the file unencrypted. ZT_EALREADY (1061) when this object already holds a connection;
  // after any other failure the connection stays in the object until Close or the last release.
  int Open(const std::string& path, int flags, const std::string& key = std::string());
  // ZT_EALREADY when nothing is open.
  int Close();
  // Starts a login: from now on the opens of this process wait for cipher migrations 5 s at
  // most, together, before they answer ZT_SQLITE_DATABASE_BUSY.
  static void StartLoginWait() noexcept;
  // Drops this object's share of the connection and starts over closed; other copies keep it.
  void Reset();
  bool IsOpen() const;

  // Runs one or more statements without reading rows.
  int Exec(const std::string& sql);
  // As statement->Prepare(*this, sql); ZT_EINVAL for a null statement.
  int PrepareStatement(const std::string& sql, SqliteStatement* statement);
  // Reads "PRAGMA <name>;" as one integer (0 when it yields no row).
  int GetPragmaValue(const std::string& name, int64_t* value);
  int GetUserVersion(int64_t* version);
  int SetUserVersion(int64_t version);
  // "BEGIN TRANSACTION;" or, when immediate, "BEGIN IMMEDIATE TRANSACTION;".
  int BeginTransaction(bool immediate);
  // "COMMIT TRANSACTION;" when commit, else "ROLLBACK TRANSACTION;".
  int EndTransaction(bool commit);
  // integrity_check (full) or quick_check; anything but "ok" answers 1235.
  int CheckIntegrity(bool full);
  // ZT_EINVAL when nothing was inserted on this connection yet (row id 0).
  int LastInsertRowId(int64_t* rowId);
  int Changes(int* changes);

  // True when the file can be opened and read now (not while a cipher migration runs on it).
  // Opens read-only, so a missing file is not created. An encrypted file counts as accessible.
  static bool IsAccessible(const std::string& path);
  // Unlinks the file; always 0.
  static int RemoveDatabaseFile(const std::string& path);
  static bool DatabaseFileExists(const std::string& path);

  // Re-encryption of stores written with older cipher settings; defined with the cipher
  // migration, which opens connections of its own. Each holds the store's lock exclusively
  // for its whole run and answers ZT_SQLITE_DATABASE_BUSY, having touched nothing, while any
  // connection (of this process too) has the store open.
  static int MigrateCiphers(const std::string& path, const std::string& key);
  static int MigrateCiphersKdfIter(const std::string& path, const std::string& key);

#ifdef QK_TEST_HOOKS
  // The raw connection (null while closed), for tests that watch the statements sent.
  sqlite3* nativeHandleForTests() const;
#endif

 private:
  friend class SqliteStatement;
  sqlite3* nativeHandle() const;
  // What a statement prepared on this connection keeps until it is finalized.
  std::shared_ptr<const void> connectionLock() const;
  class Impl;
  std::shared_ptr<Impl> _impl;
};

// Fundamental type of a column value, with SQLite's values.
enum class SqliteColumnType : int { Integer = 1, Float = 2, Text = 3, Blob = 4, Null = 5 };

}  // namespace qk
