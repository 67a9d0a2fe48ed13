/*
 * Runs one prepared SQLite statement through its life: compile, bind, step, read columns, reset,
 * finalize. The public methods forward to a shared Impl, so preparing, stepping or resetting
 * through one copy changes what the other copies see. The usual order is Prepare, binds, Step
 * until done with column reads after each row, then Reset before binding again. SQLite calls are
 * made while a StoreGate::Pass is alive, and their failures are turned into program codes.
 */
#include "storage/sqlite/SqliteStatement.h"

#include <sqlite3.h>

#include "core/error/ErrorCodes.h"
#include "storage/sqlite/SqliteDetail.h"
#include "storage/sqlite/StoreGate.h"

namespace qk {

using sqlite_detail::mapSqliteResult;

// The prepared statement and whether it has run to its end.
class SqliteStatement::Impl {
 public:
  Impl() = default;
  // Impl is the sole owner of stmt; a copied Impl would finalize the same handle twice.
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() { finalize(); }

  // Safe to repeat: with no statement it answers 0. SQLite reports the last step's failure again
  // here, yet the statement is gone whatever the answer.
  int finalize() {
    if (stmt == nullptr) {
      done = false;
      return 0;
    }
    int rc = SQLITE_OK;
    {
      const StoreGate::Pass pass;
      rc = sqlite3_finalize(stmt);
    }
    stmt = nullptr;
    done = false;
    // Let go only after sqlite3_finalize, since a closed connection may still be open through this
    // very statement.
    connectionLock.reset();
    return rc == SQLITE_OK ? 0 : mapSqliteResult(rc);
  }

  int step(bool* finished) {
    *finished = false;
    // Without this check, sqlite3_step on a finished statement would start it over, and a second
    // Execute of an insert would insert again.
    if (done) {
      *finished = true;
      return 0;
    }
    if (stmt == nullptr) return ZT_EINVAL;
    const StoreGate::Pass pass;
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) {
      done = true;
      *finished = true;
      return 0;
    }
    // A row leaves *finished false; that is how the caller tells it from the end, as both answer
    // 0.
    if (rc == SQLITE_ROW) return 0;
    // The connection is passed along so that running out of file descriptors gets its own code.
    return mapSqliteResult(rc, sqlite3_db_handle(stmt));
  }

  sqlite3_stmt* stmt = nullptr;
  bool done = false;
  // The connection's store lock: SQLite keeps a closed connection open until its last statement
  // is finalized, and the lock must last as long.
  std::shared_ptr<const void> connectionLock;
};

namespace {

// Success is sorted out first because mapSqliteResult adds 1224 to whatever it gets: SQLITE_ERROR
// (1) becomes 1225, but 0 would become 1224.
inline int mapped(int rc) { return rc == SQLITE_OK ? 0 : mapSqliteResult(rc); }

}  // namespace

SqliteStatement::SqliteStatement() : _impl(std::make_shared<Impl>()) {}

// The old statement is dropped before the connection is checked, so it is lost even when this
// fails. finalize takes a Pass of its own inside this one, so passes nest on one thread here.
int SqliteStatement::Prepare(const SqliteDatabase& db, const std::string& sql) {
  const StoreGate::Pass pass;
  _impl->finalize();  // a failure is logged there and otherwise of no concern here
  sqlite3* handle = db.nativeHandle();
  if (handle == nullptr) return ZT_EINVAL;
  // Only the first statement in the text is compiled; with a null tail pointer the rest is
  // ignored. Text holding just blanks or a comment answers 0 but leaves stmt null, so a later Step
  // answers ZT_EINVAL.
  const int rc = sqlite3_prepare_v2(handle, sql.c_str(), -1, &_impl->stmt, nullptr);
  if (_impl->stmt != nullptr) _impl->connectionLock = db.connectionLock();
  return mapped(rc);
}

int SqliteStatement::Step(bool* done) {
  if (done == nullptr) return ZT_EINVAL;
  return _impl->step(done);
}

// Takes a single step: a statement that yields rows stops at its first one and isn't run to the
// end.
int SqliteStatement::Execute() {
  bool finished = false;
  return _impl->step(&finished);
}

// Bound values survive a reset. As sqlite3_reset repeats the failure of the last step, a nonzero
// answer need not mean the reset failed. With nothing prepared it answers 0, because SQLite
// accepts a null statement here.
int SqliteStatement::Reset() {
  const StoreGate::Pass pass;
  _impl->done = false;
  return mapped(sqlite3_reset(_impl->stmt));
}

int SqliteStatement::ClearBindings() {
  const StoreGate::Pass pass;
  if (_impl->stmt == nullptr) return ZT_EINVAL;
  return mapped(sqlite3_clear_bindings(_impl->stmt));
}

int SqliteStatement::Finalize() { return _impl->finalize(); }

bool SqliteStatement::IsPrepared() const { return _impl->stmt != nullptr; }

std::string SqliteStatement::ExpandedSql() const {
  const StoreGate::Pass pass;
  if (_impl->stmt == nullptr) return std::string();
  char* text = sqlite3_expanded_sql(_impl->stmt);
  if (text == nullptr) return std::string();
  std::string copy(text);
  // The text was allocated by SQLite, so it must go back through sqlite3_free.
  sqlite3_free(text);
  return copy;
}

int SqliteStatement::BindText(int index, const std::string& text) {
  return BindText(index, text.data(), text.size());
}

// The length counts bytes, not characters, and a null pointer binds NULL. As with the other binds,
// a statement stepped since its last Reset is refused with SQLITE_MISUSE, and a parameter number
// out of range gives SQLITE_RANGE (25), answered as 1249.
int SqliteStatement::BindText(int index, const char* text, size_t length) {
  const StoreGate::Pass pass;
  if (_impl->stmt == nullptr) return ZT_EINVAL;
  return mapped(sqlite3_bind_text64(_impl->stmt, index, text, static_cast<sqlite3_uint64>(length),
                                    SQLITE_TRANSIENT, SQLITE_UTF8));
}

int SqliteStatement::BindText(int index, const SecureBuffer& text) {
  // A buffer without data binds "" rather than NULL: c_str() is never null.
  return BindText(index, text.c_str(), static_cast<size_t>(text.size));
}

// A null pointer binds NULL whatever the length; an empty blob needs a non-null pointer with
// length 0.
int SqliteStatement::BindBlob(int index, const void* bytes, size_t length) {
  const StoreGate::Pass pass;
  if (_impl->stmt == nullptr) return ZT_EINVAL;
  return mapped(sqlite3_bind_blob64(_impl->stmt, index, bytes, static_cast<sqlite3_uint64>(length),
                                    SQLITE_TRANSIENT));
}

int SqliteStatement::BindInt(int index, int32_t value) {
  const StoreGate::Pass pass;
  if (_impl->stmt == nullptr) return ZT_EINVAL;
  return mapped(sqlite3_bind_int(_impl->stmt, index, value));
}

int SqliteStatement::BindInt64(int index, int64_t value) {
  const StoreGate::Pass pass;
  if (_impl->stmt == nullptr) return ZT_EINVAL;
  return mapped(sqlite3_bind_int64(_impl->stmt, index, static_cast<sqlite3_int64>(value)));
}

int SqliteStatement::BindDouble(int index, double value) {
  const StoreGate::Pass pass;
  if (_impl->stmt == nullptr) return ZT_EINVAL;
  return mapped(sqlite3_bind_double(_impl->stmt, index, value));
}

int SqliteStatement::BindNull(int index) {
  const StoreGate::Pass pass;
  if (_impl->stmt == nullptr) return ZT_EINVAL;
  return mapped(sqlite3_bind_null(_impl->stmt, index));
}

int SqliteStatement::BindParameterIndex(const std::string& name, int* index) {
  const StoreGate::Pass pass;
  if (index != nullptr) *index = 0;
  if (_impl->stmt == nullptr) return ZT_EINVAL;
  const int found = sqlite3_bind_parameter_index(_impl->stmt, name.c_str());
  // Parameter numbers start at 1, so 0 can only mean that the name is unknown.
  if (found == 0) return ZT_ENOTFOUND;
  if (index != nullptr) *index = found;
  return 0;
}

int SqliteStatement::ColumnText(int column, std::string* text) {
  const StoreGate::Pass pass;
  if (text == nullptr) return ZT_EINVAL;
  text->clear();
  if (_impl->stmt == nullptr) return ZT_EINVAL;
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(_impl->stmt, column));
  // The size is asked after sqlite3_column_text, which may convert the value to UTF-8; only then
  // does it match these bytes. A NULL column gives an empty string, as '' does; ColumnType tells
  // them apart.
  if (bytes != nullptr) text->assign(bytes, static_cast<size_t>(sqlite3_column_bytes(_impl->stmt, column)));
  return 0;
}

int SqliteStatement::ColumnSecureText(int column, SecureBuffer* text) {
  const StoreGate::Pass pass;
  if (text == nullptr) return ZT_EINVAL;
  text->clear();  // wipes the old secret before anything else
  if (_impl->stmt == nullptr) return ZT_EINVAL;
  const unsigned char* bytes = sqlite3_column_text(_impl->stmt, column);
  const int length = sqlite3_column_bytes(_impl->stmt, column);
  text->assign(bytes, bytes != nullptr ? static_cast<uint64_t>(length) : 0);
  return 0;
}

// Nothing is copied, so a step, reset or new Prepare through another copy of this object also ends
// the view. For a NULL column *text stays null, while '' gives a non-null pointer and length 0.
int SqliteStatement::ColumnTextView(int column, size_t* length, const char** text) {
  const StoreGate::Pass pass;
  if (length == nullptr || text == nullptr) return ZT_EINVAL;
  *length = 0;
  *text = nullptr;
  if (_impl->stmt == nullptr) return ZT_EINVAL;
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(_impl->stmt, column));
  if (bytes != nullptr) {
    *text = bytes;
    *length = static_cast<size_t>(sqlite3_column_bytes(_impl->stmt, column));
  }
  return 0;
}

int SqliteStatement::ColumnBlob(int column, std::vector<uint8_t>* bytes) {
  const StoreGate::Pass pass;
  if (bytes == nullptr) return ZT_EINVAL;
  bytes->clear();
  if (_impl->stmt == nullptr) return ZT_EINVAL;
  const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(_impl->stmt, column));
  const int length = sqlite3_column_bytes(_impl->stmt, column);
  // SQLite returns a null pointer for a zero-length blob as well as for NULL, so both leave the
  // vector empty.
  if (data != nullptr && length > 0) bytes->assign(data, data + length);
  return 0;
}

// A wider integer is cut to its low 32 bits without an error: 4294967297 reads as 1. Use
// ColumnInt64 where that can occur.
int SqliteStatement::ColumnInt(int column, int* value) {
  const StoreGate::Pass pass;
  if (value == nullptr) return ZT_EINVAL;
  *value = 0;
  if (_impl->stmt == nullptr) return ZT_EINVAL;
  *value = sqlite3_column_int(_impl->stmt, column);
  return 0;
}

int SqliteStatement::ColumnInt64(int column, int64_t* value) {
  const StoreGate::Pass pass;
  if (value == nullptr) return ZT_EINVAL;
  *value = 0;
  if (_impl->stmt == nullptr) return ZT_EINVAL;
  *value = static_cast<int64_t>(sqlite3_column_int64(_impl->stmt, column));
  return 0;
}

// Keeps the stored bits and reads them as unsigned, so -1 comes back as 18446744073709551615.
int SqliteStatement::ColumnInt64(int column, uint64_t* value) {
  const StoreGate::Pass pass;
  if (value == nullptr) return ZT_EINVAL;
  *value = 0;
  if (_impl->stmt == nullptr) return ZT_EINVAL;
  *value = static_cast<uint64_t>(sqlite3_column_int64(_impl->stmt, column));
  return 0;
}

int SqliteStatement::ColumnUInt32(int column, uint32_t* value) {
  const StoreGate::Pass pass;
  if (value == nullptr) return ZT_EINVAL;
  *value = 0;
  if (_impl->stmt == nullptr) return 0;  // reads as 0, like SQLite's own NULL column
  const sqlite3_int64 wide = sqlite3_column_int64(_impl->stmt, column);
  // The cast turns negative values into huge ones, so one comparison refuses both ends: -1 becomes
  // 18446744073709551615 and fails, 4294967295 still passes.
  if (static_cast<uint64_t>(wide) > 4294967295ULL) return ZT_EOVERFLOW;
  *value = static_cast<uint32_t>(wide);
  return 0;
}

int SqliteStatement::ColumnBool(int column, bool* value) {
  const StoreGate::Pass pass;
  if (value == nullptr) return ZT_EINVAL;
  *value = false;
  if (_impl->stmt == nullptr) return ZT_EINVAL;
  *value = sqlite3_column_int(_impl->stmt, column) != 0;
  return 0;
}

int SqliteStatement::ColumnDouble(int column, double* value) {
  const StoreGate::Pass pass;
  if (value == nullptr) return ZT_EINVAL;
  *value = 0.0;
  if (_impl->stmt == nullptr) return ZT_EINVAL;
  *value = sqlite3_column_double(_impl->stmt, column);
  return 0;
}

// For a number this is the length of its text form, so the integer 12345 gives 5.
int SqliteStatement::ColumnBytes(int column, int* bytes) {
  const StoreGate::Pass pass;
  if (bytes == nullptr) return ZT_EINVAL;
  *bytes = 0;
  if (_impl->stmt == nullptr) return ZT_EINVAL;
  *bytes = sqlite3_column_bytes(_impl->stmt, column);
  return 0;
}

// Ask for the type before reading the value: once a read has converted the column, SQLite no
// longer defines what type it reports.
int SqliteStatement::ColumnType(int column, SqliteColumnType* type) {
  const StoreGate::Pass pass;
  if (type == nullptr) return ZT_EINVAL;
  *type = SqliteColumnType::Null;
  if (_impl->stmt == nullptr) return ZT_EINVAL;
  const int t = sqlite3_column_type(_impl->stmt, column);
  if (t >= SQLITE_INTEGER && t <= SQLITE_NULL) *type = static_cast<SqliteColumnType>(t);
  return 0;
}

int SqliteStatement::ColumnName(int column, std::string* name) {
  const StoreGate::Pass pass;
  if (name == nullptr) return ZT_EINVAL;
  name->clear();
  if (_impl->stmt == nullptr) return ZT_EINVAL;
  const char* text = sqlite3_column_name(_impl->stmt, column);
  if (text == nullptr) return ZT_EINVAL;  // no such column
  name->assign(text);
  return 0;
}

// Known from Prepare on, before any step; 0 for a statement that returns no columns.
int SqliteStatement::ColumnCount(int* count) {
  const StoreGate::Pass pass;
  if (count == nullptr) return ZT_EINVAL;
  *count = 0;
  if (_impl->stmt == nullptr) return ZT_EINVAL;
  *count = sqlite3_column_count(_impl->stmt);
  return 0;
}

// Unlike ColumnCount, this is 0 unless a row is current, so also before the first step and after
// the last row.
int SqliteStatement::DataCount(int* count) {
  const StoreGate::Pass pass;
  if (count == nullptr) return ZT_EINVAL;
  *count = 0;
  if (_impl->stmt == nullptr) return ZT_EINVAL;
  *count = sqlite3_data_count(_impl->stmt);
  return 0;
}

}  // namespace qk
