#pragma once

// The common base of the two small encrypted settings stores, the configuration store
// (".ztconf", qk::ConfigurationDB) and the preferences store (".ztpref", qk::Preferences).
//
// A store file is a SQLCipher database in the application-data directory, keyed with the store
// key (getMasterKey), at schema version 3 (PRAGMA user_version) in WAL mode, with one table:
//
//   CREATE TABLE IF NOT EXISTS KeyValueTable (key TEXT NOT NULL,
//       owner TEXT NOT NULL COLLATE NOCASE, val BLOB, PRIMARY KEY(key, owner));
//
// One row per (key, owner). Keys compare byte for byte; owners without regard to ASCII case, and
// the empty owner is a valid one. `val` has no affinity, so a value keeps the storage class it was
// written with (INTEGER for booleans and integers, REAL, TEXT); a read with another type converts
// by SQLite's own rules. Versions 1 (table `preferences`, no WAL) and 2 (as 1 with WAL) are
// brought to 3 only by UpgradeSchema, which the setup helper runs.
//
// An object serves one operation or a short sequence of them and is then dropped: the connection
// opens with the object (one key derivation per object) and closes with it. Objects are not
// shared between threads. Several processes may use one file at once; WAL and the connection's
// busy handler (10 waits of 40 ms) arbitrate, and there is no lock of the store's own.
//
// Every failure is an exception; no operation answers an error code. Failures of a statement step
// go through the virtual checkError, so each store throws its own class (ConfigurationDBException,
// PreferencesException); the base throws KeyValueDBException. A few failures are always thrown
// as KeyValueDBException, whatever the store:
//   - a read of a missing (key, owner): ZT_ENOTFOUND, "the key '<key>' do not exists";
//   - a read with an empty key: ZT_EINVAL, "empty key string parameter";
//   - BEGIN, COMMIT or ROLLBACK refused while creating the schema: ZT_EFAIL, "unable to begin
//     transaction", "unable to end transaction", "unable to rollback transaction".
// A missing value is always such an exception, never a default.

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "core/error/ComponentExceptions.h"
#include "storage/sqlite/SqliteDatabase.h"

namespace qk {

class SqliteStatement;

// The store key of the log level row of the configuration store.
inline constexpr const char loggingLevelKey[] = "loggingLevel";
// The schema version that CreateSchema writes and UpgradeSchema reaches.
inline constexpr int64_t keyValueSchemaVersion = 3;

class KeyValueDB {
public:
    virtual ~KeyValueDB();

    KeyValueDB(const KeyValueDB&) = delete;
    KeyValueDB& operator=(const KeyValueDB&) = delete;

    // Throws KeyValueDBException(code, message) when code is not 0. The stores override it to
    // throw their own class.
    virtual void checkError(int code, const std::string& message);

    // The owner that every statement of this object binds (RemoveForAllUsers excepted).
    const std::string& owner() const noexcept { return _owner; }

    // --- Values of this object's owner ------------------------------------------------------

    // The value of `key`, read as T: bool (any non-zero integer is true), std::int32_t,
    // std::int64_t, double or std::string (the column's bytes).
    template <class T>
    T getValue(const std::string& key) {
        static_assert(std::is_same_v<T, bool> || std::is_same_v<T, std::int32_t> ||
                          std::is_same_v<T, std::int64_t> || std::is_same_v<T, double> ||
                          std::is_same_v<T, std::string>,
                      "a store value is read as bool, int32_t, int64_t, double or std::string");
        T value{};
        _readValue(key, &value);
        return value;
    }

    // Insert or replace the row of `key`. A boolean is written as the integer 1 or 0, a text as a
    // copy. Other argument types do not compile, so that nothing reaches the store through an
    // unintended conversion (a const char* turning into a bool, say).
    void setValue(const std::string& key, bool value);
    void setValue(const std::string& key, std::int32_t value);
    void setValue(const std::string& key, std::int64_t value);
    void setValue(const std::string& key, double value);
    void setValue(const std::string& key, const std::string& value);
    void setValue(const std::string& key, const char* value);
    template <class T>
    void setValue(const std::string& key, T value) = delete;

    // Named forms of the boolean write and read.
    void SetBool(const std::string& key, bool value) { setValue(key, value); }
    bool GetBool(const std::string& key) { return getValue<bool>(key); }

    // Whether the row of `key` exists.
    bool exists(const std::string& key);
    // Deletes the row of `key`; a missing row is no error.
    void remove(const std::string& key);
    // Deletes `key` for every owner.
    void RemoveForAllUsers(const std::string& key);
    // Deletes every row of this object's owner.
    void clear();
    // Every owner that has a row, once each, without the empty owner.
    std::vector<std::string> getOwners();
    // The keys of this object's owner that begin with `prefix`, matched with SQL LIKE: ASCII
    // letters match without case, and '%' or '_' in the prefix are wildcards. Empty keys are
    // listed too.
    std::vector<std::string> getKeysWithPrefix(const std::string& prefix);

    // The "loggingLevel" row as a 32-bit integer, unchecked; only the configuration store has one.
    int get_logging_level();
    void set_logging_level(int level);

    // --- Schema -------------------------------------------------------------------------------

    // Creates schema version 3 in one immediate transaction (table and version together), then
    // switches the journal to WAL. Does nothing on a file already above version 2.
    void CreateSchema();
    // Brings a version 1 or 2 file to version 3 (WAL, then the table renamed); nothing on any
    // other version.
    void UpgradeSchema();

protected:
    // An empty owner and a closed connection; the store's constructor sets the owner where it has
    // one, then calls openStore.
    KeyValueDB();

    // How a store's constructor opens its file.
    enum class OpenMode {
        Existing,         // read-write; a missing file fails with ZT_SQLITE_CANTOPEN (1238)
        CreateIfMissing,  // read-write and create; a new file gets its privileges and the schema
    };

    // Opens `fileName` in the application-data directory with the store key. Failures of the
    // open or of the privileges of a new file are thrown through checkError with "Unable to open
    // the db file '<path>'" or "Unable to ensure privileges to new db file '<path>'"; failures of
    // the path and of the store key pass as their qk::WrappedException. In CreateIfMissing mode a
    // file that exists but is still at version 0 (its creator has not committed the schema yet,
    // or died before it did) is finished here as a new one, under the busy handler; a file at
    // version 1 or 2 is left for UpgradeSchema. Call it from the store's constructor body, so
    // that checkError is the store's own.
    void openStore(const std::string& fileName, OpenMode mode);

    void setOwner(const std::string& owner) { _owner = owner; }
    SqliteDatabase& database() noexcept { return _db; }

private:
    void _readValue(const std::string& key, bool* value);
    void _readValue(const std::string& key, std::int32_t* value);
    void _readValue(const std::string& key, std::int64_t* value);
    void _readValue(const std::string& key, double* value);
    void _readValue(const std::string& key, std::string* value);
    // Prepares the select of `key`, steps once and throws the not-found exception when there is
    // no row; on return the statement stands on the row.
    void _selectRow(const std::string& key, SqliteStatement* statement);

    void prepareKeyOwnerStatement(const std::string& sql, const std::string& key,
                                  SqliteStatement* statement);
    void prepareKeyValueSelect(const std::string& key, SqliteStatement* statement);
    void prepareKeyValueInsert(const std::string& key, SqliteStatement* statement);
    // Binds the value to parameter 3 of the prepared insert and runs it.
    void _executeInsert(SqliteStatement* statement, int bindResult);
    // True when the statement finished without yielding a row.
    bool executeKeyStatement(const std::string& sql, const std::string& key, bool bindOwner);
    std::vector<std::string> queryKeyValueList(const std::string& sql, bool skipEmpty,
                                               const std::string& parameter, bool bindOwner);
    std::vector<std::string> readKeyValueList(SqliteStatement* statement, bool skipEmpty);

    void SchemaUpdate1to2();
    void SchemaUpdate2to3();

    std::string _owner;
    SqliteDatabase _db;
};

}  // namespace qk
