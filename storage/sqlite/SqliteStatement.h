#pragma once

// A prepared statement on a qk::SqliteDatabase. Results are program error codes as in
// SqliteDatabase.h; nothing here throws. Parameter numbers start at 1, column numbers at 0.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/util/SecureBuffer.h"
#include "storage/sqlite/SqliteDatabase.h"

namespace qk {

// A value object: copies share one prepared statement, finalized when the last copy lets it go.
// Once a step answered SQLITE_DONE the statement stays done: Step and Execute answer at once
// without running it again, until Reset, Finalize or a new Prepare.
class SqliteStatement {
 public:
  // An empty statement.
  SqliteStatement();

  // Finalizes a statement already held, then prepares `sql` on `db`. ZT_EINVAL when `db` is
  // not open.
  int Prepare(const SqliteDatabase& db, const std::string& sql);
  // One step. *done becomes true when the statement has no (more) rows; while it is false after
  // a 0 answer, a row is ready for the column reads.
  int Step(bool* done);
  // One step of a statement whose rows are not read (insert, update, delete, create).
  int Execute();
  int Reset();
  int ClearBindings();
  int Finalize();
  bool IsPrepared() const;
  // The SQL text with the bound values in place; empty when nothing is prepared. It carries
  // the bound values (codes, seeds): never log it.
  std::string ExpandedSql() const;

  // Every bound value is copied at once.
  int BindText(int index, const std::string& text);
  int BindText(int index, const char* text, size_t length);
  // The buffer's bytes; an empty text (not NULL) for a buffer without data.
  int BindText(int index, const SecureBuffer& text);
  int BindBlob(int index, const void* bytes, size_t length);
  int BindInt(int index, int32_t value);
  int BindInt64(int index, int64_t value);
  int BindDouble(int index, double value);
  int BindNull(int index);
  // The number of the parameter called `name` (with its prefix, e.g. ":user"); ZT_ENOTFOUND
  // (1135) and 0 when there is none.
  int BindParameterIndex(const std::string& name, int* index = nullptr);

  // Reads of the current row: ZT_EINVAL for a null out pointer; otherwise the out value is
  // emptied first, and ZT_EINVAL is answered when nothing is prepared.
  int ColumnText(int column, std::string* text);
  // The old contents are wiped first; the copy is followed by a zero byte not counted in size.
  int ColumnSecureText(int column, SecureBuffer* text);
  // SQLite's own bytes, valid until the statement is stepped, reset or finalized.
  int ColumnTextView(int column, size_t* length, const char** text);
  int ColumnBlob(int column, std::vector<uint8_t>* bytes);
  int ColumnInt(int column, int* value);
  int ColumnInt64(int column, int64_t* value);
  int ColumnInt64(int column, uint64_t* value);
  // ZT_EOVERFLOW (1061) and 0 for a value above 4294967295.
  int ColumnUInt32(int column, uint32_t* value);
  int ColumnBool(int column, bool* value);
  int ColumnDouble(int column, double* value);
  int ColumnBytes(int column, int* bytes);
  int ColumnType(int column, SqliteColumnType* type);
  int ColumnName(int column, std::string* name);
  int ColumnCount(int* count);
  int DataCount(int* count);

 private:
  class Impl;
  std::shared_ptr<Impl> _impl;
};

}  // namespace qk
