/*
 * Keeps values by key and owner in a single SQLite table. openStore has to run first: it opens the
 * file with the master key and, when the file is new or still at version 0, sets its privileges
 * and creates the schema. The reads, writes and deletes then each prepare a statement of their own
 * on _db and bind the key, the owner held in _owner, or both. Result codes go through checkError,
 * which throws for a non-zero one, so a step runs only when those before it succeeded. Moving an
 * older layout forward is the separate job of UpgradeSchema.
 */
#include "services/settings/KeyValueDB.h"

#include "core/error/ErrorCodes.h"
#include "core/error/ServiceFailureOf.h"
#include "core/fs/Files.h"
#include "core/log/Log.h"
#include "core/log/TraceScope.h"
#include "core/util/Concat.h"
#include "core/util/SecureBuffer.h"
#include "storage/MasterKey.h"
#include "storage/TransactionScope.h"
#include "storage/sqlite/SqliteStatement.h"

namespace qk {

namespace {

// The primary key allows one row per key and owner, which the insert and the single-row select
// rely on. NOCASE belongs to the column, so comparisons, uniqueness and DISTINCT on owner all
// ignore ASCII case: "Root" and "root" are the same owner.
const char* const kCreateTableSql =
    "CREATE TABLE IF NOT EXISTS KeyValueTable (key TEXT NOT NULL, owner TEXT NOT NULL COLLATE "
    "NOCASE, val BLOB, PRIMARY KEY(key, owner));";
const char* const kSelectSql = "SELECT key, owner, val FROM KeyValueTable WHERE key=? and owner=?;";
// REPLACE drops an existing row of the same key and owner first, so a new value may have another
// type than the old one.
const char* const kInsertSql = "INSERT OR REPLACE INTO KeyValueTable (key, owner, val) VALUES(?, ?, ?);";
const char* const kRemoveSql = "DELETE FROM KeyValueTable WHERE key=? and owner=?;";
const char* const kRemoveForAllOwnersSql = "DELETE FROM KeyValueTable WHERE key=?;";
const char* const kClearSql = "DELETE FROM KeyValueTable WHERE owner=?;";
const char* const kOwnersSql = "SELECT DISTINCT owner FROM KeyValueTable;";
// The || operator binds tighter than LIKE, so the pattern is the bound prefix followed by '%':
// "log" becomes "log%", and an empty prefix matches every key of the owner.
const char* const kKeysWithPrefixSql = "SELECT key FROM KeyValueTable WHERE key LIKE ? || '%' and owner=?;";
const char* const kJournalModeWalSql = "PRAGMA journal_mode=WAL;";
const char* const kRenameTableSql = "ALTER TABLE preferences RENAME TO KeyValueTable;";

// Column of `val` in the select statement.
constexpr int kValueColumn = 2;

// The store key lives in a plain string only for the open; its characters are overwritten
// before the memory is released.
class WipedKey {
public:
    WipedKey() : text(getMasterKey()) {}
    ~WipedKey() { secureWipe(text.data(), text.size()); }
    WipedKey(const WipedKey&) = delete;
    WipedKey& operator=(const WipedKey&) = delete;

    std::string text;
};

}  // namespace

KeyValueDB::KeyValueDB() = default;

KeyValueDB::~KeyValueDB() = default;

// The refusesLogin test has to come first, because the second test would throw the plain exception
// for the same non-zero code. The message is built by the caller before the call, on success as
// well.
void KeyValueDB::checkError(int code, const std::string& message) {
    if (refusesLogin(code)) throw ServiceFailureOf<KeyValueDBException>(code, message);
    if (code != 0) throw KeyValueDBException(code, message);
}

// --- Opening -----------------------------------------------------------------------------------

void KeyValueDB::openStore(const std::string& fileName, OpenMode mode) {
    const std::string path = getApplicationDataFilePath(fileName);
    // A local object, so its destructor overwrites the key also when one of the checks below
    // throws.
    WipedKey key;
    const std::string openFailed = concat("Unable to open the db file '", path, "'");

    // This mode passes no create flag and returns before any version check or schema work.
    if (mode == OpenMode::Existing) {
        checkError(_db.Open(path, SqliteDatabase::OpenReadWrite, key.text), openFailed);
        return;
    }

    // Asked before the open, which may create the file; afterwards the answer would no longer tell
    // a new file from an old one.
    bool isNew = !fileExists(path);
    checkError(_db.Open(path, SqliteDatabase::OpenReadWriteCreate, key.text), openFailed);
    if (!isNew) {
        // A file at version 0 was created by a process that has not committed its schema yet,
        // or died before it did: finish it as a new one. The schema creation is idempotent and
        // waits for the other creator's transaction in the busy handler.
        int64_t version = 0;
        checkError(_db.GetUserVersion(&version), "Unable to get db version");
        isNew = version == 0;
    }
    // A file with a non-zero version is left as it is, even when that version is an older one.
    if (!isNew) return;

    // Done before CreateSchema, so that no table is created in a file whose privileges could not
    // be set.
    checkError(ensureFilePrivileges(path, false, false),
               concat("Unable to ensure privileges to new db file '", path, "'"));
    CreateSchema();
}

// --- Schema ------------------------------------------------------------------------------------

void KeyValueDB::CreateSchema() {
    TraceScope scope(log::TRACE, "CreateSchema");
    int64_t version = 0;
    // Read again here, since another process may have committed the schema after openStore looked;
    // a version of 3 then ends the work.
    checkError(_db.GetUserVersion(&version), "Unable to get db version");
    if (version > 2) return;

    // The table and its version mark go in together: a failure leaves neither behind.
    TransactionScope<KeyValueDBException>(_db, "", [this] {
        checkError(_db.Exec(kCreateTableSql), "unable to create schema to key-value db");
        checkError(_db.SetUserVersion(keyValueSchemaVersion),
                   "unable to set schema version to key-value db");
    });
    // SQLite cannot switch to WAL inside a transaction, so this runs after the scope above. The
    // mode is recorded in the database file and holds for later connections.
    checkError(_db.Exec(kJournalModeWalSql), "Unable to execute the pragma journal mode WAL query");
}

// Version 1 takes both steps in order, version 2 only the last, and any other version is left
// unchanged. Each step writes its own version mark, so an upgrade that stops after the first step
// goes on from version 2 at the next call.
void KeyValueDB::UpgradeSchema() {
    TraceScope scope(log::TRACE, "UpgradeSchema");
    int64_t version = 0;
    checkError(_db.GetUserVersion(&version), "Unable to get db version");
    if (version == 1) {
        SchemaUpdate1to2();
        SchemaUpdate2to3();
    } else if (version == 2) {
        SchemaUpdate2to3();
    }
}

void KeyValueDB::SchemaUpdate1to2() {
    TraceScope scope(log::TRACE, "SchemaUpdate1to2", "Updating datastore to schema version 2");
    checkError(_db.Exec(kJournalModeWalSql), "Unable to execute sql query of set jornal mode WAL on db");
    checkError(_db.SetUserVersion(2), "Unable to set db version to 2");
}

// Until this step has run, the table of an older file is called preferences, while the select,
// insert and delete statements above name KeyValueTable.
void KeyValueDB::SchemaUpdate2to3() {
    TraceScope scope(log::TRACE, "SchemaUpdate2to3", "Updating datastore to schema version 3");
    checkError(_db.Exec(kRenameTableSql),
               "Unable to execute sql query to alter table name to 'KeyValueTable' on db");
    checkError(_db.SetUserVersion(3), "Unable to set db version to 3");
}

// --- Statement steps ---------------------------------------------------------------------------

void KeyValueDB::prepareKeyOwnerStatement(const std::string& sql, const std::string& key,
                                          SqliteStatement* statement) {
    // SQLite numbers parameters from 1. The select and the insert both have key and owner as their
    // first two; the insert's third, the value, is left for the setValue overload to bind.
    checkError(statement->Prepare(_db, sql), "unable to prepare statement");
    checkError(statement->BindText(1, key), concat("unable to bind key '", key, "'"));
    checkError(statement->BindText(2, _owner), concat("unable to bind owner '", _owner, "'"));
}

void KeyValueDB::prepareKeyValueSelect(const std::string& key, SqliteStatement* statement) {
    prepareKeyOwnerStatement(kSelectSql, key, statement);
}

void KeyValueDB::prepareKeyValueInsert(const std::string& key, SqliteStatement* statement) {
    prepareKeyOwnerStatement(kInsertSql, key, statement);
}

// Returns whether the first step finished without a row. A successful DELETE gives true however
// many rows it removed; a SELECT gives false when it found one.
bool KeyValueDB::executeKeyStatement(const std::string& sql, const std::string& key, bool bindOwner) {
    SqliteStatement statement;
    checkError(statement.Prepare(_db, sql), "unable to prepare statement");
    checkError(statement.BindText(1, key), concat("unable to bind key '", key, "'"));
    // Must agree with the SQL: binding a second parameter that the statement does not have is an
    // error in SQLite.
    if (bindOwner) {
        checkError(statement.BindText(2, _owner), concat("unable to bind owner '", _owner, "'"));
    }
    bool done = false;
    checkError(statement.Step(&done), "unable to execute statement");
    return done;
}

std::vector<std::string> KeyValueDB::queryKeyValueList(const std::string& sql, bool skipEmpty,
                                                       const std::string& parameter, bool bindOwner) {
    SqliteStatement statement;
    checkError(statement.Prepare(_db, sql), "unable to prepare statement");
    checkError(statement.BindText(1, parameter), concat("unable to bind key '", parameter, "'"));
    if (bindOwner) {
        checkError(statement.BindText(2, _owner), concat("unable to bind owner '", _owner, "'"));
    }
    return readKeyValueList(&statement, skipEmpty);
}

// Takes column 0 of each row, so a statement passed in must select the wanted text first. The
// parameters must be bound already; no rows give an empty list.
std::vector<std::string> KeyValueDB::readKeyValueList(SqliteStatement* statement, bool skipEmpty) {
    std::vector<std::string> list;
    for (;;) {
        bool done = false;
        checkError(statement->Step(&done), "unable to execute statement");
        if (done) break;
        std::string text;
        checkError(statement->ColumnText(0, &text), "unable to get value from statement");
        // getOwners asks for this to leave out the empty owner, under which rows that belong to no
        // user are kept. Key lists keep empty texts.
        if (skipEmpty && text.empty()) continue;
        list.push_back(std::move(text));
    }
    return list;
}

// --- Reads ---------------------------------------------------------------------------------------

void KeyValueDB::_selectRow(const std::string& key, SqliteStatement* statement) {
    if (key.empty()) throw KeyValueDBException(ZT_EINVAL, "empty key string parameter");
    // The statement is left standing on the row found, so the _readValue overloads fetch the
    // column without a further step. They must therefore keep the statement alive until the value
    // is copied out.
    prepareKeyValueSelect(key, statement);
    bool done = false;
    checkError(statement->Step(&done), "unable to execute select statement");
    // Finishing on the first step means that there is no row. This has its own code, so a caller
    // can tell a missing key from a failed read.
    if (done) throw KeyValueDBException(ZT_ENOTFOUND, concat("the key '", key, "' do not exists"));
}

void KeyValueDB::_readValue(const std::string& key, bool* value) {
    SqliteStatement statement;
    _selectRow(key, &statement);
    // Read at full width, so that any non-zero integer counts as true.
    int64_t number = 0;
    // A 32-bit read would keep only the low half: 4294967296 would come out as 0 and so as false.
    checkError(statement.ColumnInt64(kValueColumn, &number), "unable to get value");
    *value = number != 0;
}

void KeyValueDB::_readValue(const std::string& key, std::int32_t* value) {
    SqliteStatement statement;
    _selectRow(key, &statement);
    // Read into a local first, so the caller's variable keeps its old value when the check throws.
    int number = 0;
    checkError(statement.ColumnInt(kValueColumn, &number), "unable to get value");
    *value = number;
}

void KeyValueDB::_readValue(const std::string& key, std::int64_t* value) {
    SqliteStatement statement;
    _selectRow(key, &statement);
    checkError(statement.ColumnInt64(kValueColumn, value), "unable to get value");
}

void KeyValueDB::_readValue(const std::string& key, double* value) {
    SqliteStatement statement;
    _selectRow(key, &statement);
    checkError(statement.ColumnDouble(kValueColumn, value), "unable to get value");
}

void KeyValueDB::_readValue(const std::string& key, std::string* value) {
    SqliteStatement statement;
    _selectRow(key, &statement);
    checkError(statement.ColumnText(kValueColumn, value), "unable to get value");
}

// A found row leaves the statement unfinished, hence the negation. The value is not looked at, so
// a row holding 0 or an empty text exists too.
bool KeyValueDB::exists(const std::string& key) { return !executeKeyStatement(kSelectSql, key, true); }

// --- Writes ------------------------------------------------------------------------------------

void KeyValueDB::_executeInsert(SqliteStatement* statement, int bindResult) {
    // The caller's bind has already run when this is entered, being an argument of the call.
    // Checking it first keeps the insert from running with an unbound value, which SQLite would
    // store as NULL.
    checkError(bindResult, "unable to bind value on insert statement");
    checkError(statement->Execute(), "unable to execute insert statement");
}

void KeyValueDB::setValue(const std::string& key, bool value) {
    SqliteStatement statement;
    prepareKeyValueInsert(key, &statement);
    // Stored as an integer, the form that the bool overload of _readValue tests against 0.
    _executeInsert(&statement, statement.BindInt(3, value ? 1 : 0));
}

void KeyValueDB::setValue(const std::string& key, std::int32_t value) {
    SqliteStatement statement;
    prepareKeyValueInsert(key, &statement);
    _executeInsert(&statement, statement.BindInt(3, value));
}

void KeyValueDB::setValue(const std::string& key, std::int64_t value) {
    SqliteStatement statement;
    prepareKeyValueInsert(key, &statement);
    _executeInsert(&statement, statement.BindInt64(3, value));
}

void KeyValueDB::setValue(const std::string& key, double value) {
    SqliteStatement statement;
    prepareKeyValueInsert(key, &statement);
    _executeInsert(&statement, statement.BindDouble(3, value));
}

void KeyValueDB::setValue(const std::string& key, const std::string& value) {
    SqliteStatement statement;
    prepareKeyValueInsert(key, &statement);
    _executeInsert(&statement, statement.BindText(3, value));
}

// Without this overload a string literal would go to the bool one, because pointer to bool is a
// standard conversion and is preferred to building a std::string.
void KeyValueDB::setValue(const std::string& key, const char* value) {
    SqliteStatement statement;
    prepareKeyValueInsert(key, &statement);
    // A null pointer is passed on as a failed bind, so _executeInsert throws before anything is
    // written and no std::string is built from null.
    _executeInsert(&statement, value != nullptr ? statement.BindText(3, std::string(value)) : ZT_EINVAL);
}

// The result is ignored, so removing a key that has no row is not a failure.
void KeyValueDB::remove(const std::string& key) { executeKeyStatement(kRemoveSql, key, true); }

void KeyValueDB::RemoveForAllUsers(const std::string& key) {
    TraceScope scope(log::TRACE, "RemoveForAllUsers", "key=", key);
    // This SQL has the key as its only parameter, so the owner must not be bound.
    executeKeyStatement(kRemoveForAllOwnersSql, key, false);
}

void KeyValueDB::clear() {
    SqliteStatement statement;
    checkError(_db.PrepareStatement(kClearSql, &statement), "unable to prepare statement of clear");
    // The owner is parameter 1 here, unlike in the statements that start with the key. Rows of
    // other owners stay.
    checkError(statement.BindText(1, _owner), "unable to bind owner value to query");
    checkError(statement.Execute(), "unable to execute statement of clear");
}

// --- Lists -------------------------------------------------------------------------------------

std::vector<std::string> KeyValueDB::getOwners() {
    SqliteStatement statement;
    checkError(statement.Prepare(_db, kOwnersSql), "unable to prepare statement");
    return readKeyValueList(&statement, true);
}

std::vector<std::string> KeyValueDB::getKeysWithPrefix(const std::string& prefix) {
    return queryKeyValueList(kKeysWithPrefixSql, false, prefix, true);
}

// --- Log level -----------------------------------------------------------------------------------

int KeyValueDB::get_logging_level() { return getValue<std::int32_t>(loggingLevelKey); }

// The row belongs to this object's _owner, so an object opened for another owner does not see the
// level. The cast picks the 32-bit overload, matching the type that get_logging_level asks for.
void KeyValueDB::set_logging_level(int level) { setValue(loggingLevelKey, static_cast<std::int32_t>(level)); }

}  // namespace qk
