/*
 * Stores one binary record per SID and reads it back while limiting how long plain copies stay in
 * memory. Replacing a record is a delete followed by an insert, tied together by a transaction.
 * Reading goes through a temporary vector that is wiped on the way out, and hasBiometricInfo
 * builds on that same read, turning its exceptions into a false answer.
 */
#include "core/error/CaughtException.h"
#include "storage/tables/UserBiometricsTable.h"

#include <cstdint>
#include <exception>
#include <vector>

#include "core/error/ErrorCodes.h"
#include "core/error/Exception.h"
#include "core/log/Log.h"
#include "storage/TransactionScope.h"
#include "storage/sqlite/SqliteStatement.h"

namespace qk {

namespace {

const char* const kCreateTable =
    "CREATE TABLE IF NOT EXISTS userbiometrics (id INTEGER PRIMARY KEY AUTOINCREMENT, sid TEXT "
    "NOT NULL, biometricinfo BLOB NOT NULL);";
const char* const kCreateIndex =
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_userbiometrics ON userbiometrics (sid);";

const char* const kDelete = "DELETE FROM userbiometrics WHERE sid=?;";
const char* const kInsert = "INSERT INTO userbiometrics (sid, biometricinfo) VALUES(?, ?);";
const char* const kSelect = "SELECT biometricinfo FROM userbiometrics WHERE sid=?;";

const char* const kTransactionSuffix = " on user_biometrics table";
const char* const kBindSidFailed = "unable to bind sid parameter on user_biometrics table";
const char* const kExecuteFailed = "unable to execute statement on user_biometrics table";
const char* const kInsertFailed = "unable to  on user_biometrics table";

// Wipes the bytes read from the column before the vector lets them go.
struct WipedBytes {
  std::vector<uint8_t> bytes;
  // As a destructor, this also runs when reading the column or building the result throws.
  ~WipedBytes() { secureWipe(bytes.data(), bytes.size()); }
};

}  // namespace

void UserBiometricsTable::checkSid() const {
  if (_sid.empty()) {
    throw DataStoreTableException(ZT_EINVAL, "sid attribute empty, needs to be setted");
  }
}

void UserBiometricsTable::createSchema() {
  checkError(db->Exec(kCreateTable), "unable to create user biometrics table");
  checkError(db->Exec(kCreateIndex), "unable to create user biometrics table index");
}

// Opens no transaction of its own because setBiometricInfo calls it inside one, and SQLite does
// not nest BEGIN.
void UserBiometricsTable::removeBiometricInfo() {
  checkSid();

  SqliteStatement statement;
  checkError(statement.Prepare(*db, kDelete), "unable to prepare statement");
  checkError(statement.BindText(1, _sid), kBindSidFailed);
  checkError(statement.Execute(), kExecuteFailed);
}

void UserBiometricsTable::setBiometricInfo(const SecureBuffer& record) {
  checkSid();

  TransactionScope<DataStoreTableException>(*db, kTransactionSuffix, [&] {
    // The old row must go first: sid is unique and kInsert does not replace, so the insert would
    // otherwise fail. For a first record the delete matches nothing.
    removeBiometricInfo();

    SqliteStatement statement;
    checkError(statement.Prepare(*db, kInsert), kInsertFailed);
    checkError(statement.BindText(1, _sid), kInsertFailed);
    // The column refuses NULL, and SQLite binds NULL for a null pointer: an empty record goes
    // in as a zero-length blob.
    static const unsigned char kNoBytes = 0;
    // The static byte only supplies a non-null address; with length 0 it is not stored. Being
    // static, it also outlives the statement.
    const void* bytes = record.data != nullptr ? record.data : &kNoBytes;
    const size_t length = record.data != nullptr ? static_cast<size_t>(record.size) : 0;
    checkError(statement.BindBlob(2, bytes, length), kInsertFailed);
    checkError(statement.Execute(), kInsertFailed);
  });
}

SecureBuffer UserBiometricsTable::getBiometricInfo() {
  checkSid();

  SqliteStatement statement;
  checkError(statement.Prepare(*db, kSelect),
             "unable to prepares statement on user_biometrics table");
  checkError(statement.BindText(1, _sid), kBindSidFailed);
  bool done = false;
  checkError(statement.Step(&done), kExecuteFailed);
  if (done) throw DataStoreTableException(ZT_ENOTFOUND, "user biometric info not found");

  // The returned buffer is constructed before this local is destroyed, so the wipe comes after the
  // bytes have been taken over.
  WipedBytes column;
  checkError(statement.ColumnBlob(0, &column.bytes),
             "unable to get biometricinfo value on user_biometrics table");
  // A zero-length record still gets its one-byte array: data is never null here.
  return SecureBuffer(column.bytes.data(), column.bytes.size());
}

bool UserBiometricsTable::hasBiometricInfo() {
  try {
    const SecureBuffer record = getBiometricInfo();
    // A zero-length record counts as absent here, although getBiometricInfo returns it without an
    // error.
    return record.data != nullptr && record.size != 0;
  } catch (...) {
    // A missing record arrives here too, as the not-found exception, so asking about a SID without
    // one also writes a log entry.
    logCurrentException();
  }
  return false;
}

}  // namespace qk
