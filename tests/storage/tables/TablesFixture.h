#pragma once

// Shared pieces of the table tests: a keyed database in a temporary directory with the
// capabilities, oath and otp_usage schemas, a recorder of the SQL a connection runs, and
// helpers to read rows back with plain SQL.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "storage/DataStoreExceptions.h"
#include "storage/sqlite/SqliteDatabase.h"
#include "storage/sqlite/SqliteStatement.h"
#include "storage/tables/CapabilitiesTable.h"
#include "storage/tables/OATHTable.h"
#include "storage/tables/OTPUsageTable.h"
#include "tests/support/SqlDump.h"
#include "tests/support/TempDir.h"

namespace qk::test {

// A fixed store key for test files only.
inline const std::string kTestStoreKey =
    "8f14e45fceea167a5a36dedd4bea2543c9f0f895fb98ab9159f51fd0297e236d";

// Opens (creating) a keyed database file; fails the test when it cannot.
inline std::shared_ptr<SqliteDatabase> openKeyed(const std::string& path) {
  auto db = std::make_shared<SqliteDatabase>();
  const int rc = db->Open(path, SqliteDatabase::OpenReadWriteCreate, kTestStoreKey);
  EXPECT_EQ(rc, 0) << "open " << path;
  return db;
}

// The capabilities table's delete trigger names table oath, so both go together, as the
// datastore creates them.
inline void createSchemas(const std::shared_ptr<SqliteDatabase>& db) {
  CapabilitiesTable(db, "").createSchema();
  OATHTable(db, "").createSchema();
  OTPUsageTable(db, "").createSchema();
}

// Records the SQL texts that start running on one connection, as SQLite reports them (the
// text as prepared, before values are bound). Trigger programs are recorded apart.
class SqlRecorder {
 public:
  explicit SqlRecorder(const SqliteDatabase& db) : handle_(db.nativeHandleForTests()) {
    sqlite3_trace_v2(handle_, SQLITE_TRACE_STMT, &SqlRecorder::onTrace, this);
  }
  ~SqlRecorder() { sqlite3_trace_v2(handle_, 0, nullptr, nullptr); }
  SqlRecorder(const SqlRecorder&) = delete;
  SqlRecorder& operator=(const SqlRecorder&) = delete;

  void clear() {
    statements.clear();
    triggers.clear();
  }

  std::vector<std::string> statements;
  std::vector<std::string> triggers;

 private:
  static int onTrace(unsigned, void* context, void*, void* text) {
    auto* self = static_cast<SqlRecorder*>(context);
    const std::string sql = static_cast<const char*>(text);
    (sql.rfind("--", 0) == 0 ? self->triggers : self->statements).push_back(sql);
    return 0;
  }

  sqlite3* handle_;
};

inline int64_t scalar(SqliteDatabase& db, const std::string& sql) {
  SqliteStatement st;
  EXPECT_EQ(st.Prepare(db, sql), 0) << sql;
  bool done = false;
  EXPECT_EQ(st.Step(&done), 0);
  int64_t value = -1;
  if (!done) st.ColumnInt64(0, &value);
  return value;
}

inline void exec(SqliteDatabase& db, const std::string& sql) { ASSERT_EQ(db.Exec(sql), 0) << sql; }

// Runs `op`, which must throw qk::DataStoreTableException with `code` and `message`.
inline void expectTableError(const std::function<void()>& op, int code, const std::string& message,
                             const std::string& what = std::string()) {
  try {
    op();
    ADD_FAILURE() << what << ": no exception, expected " << code << " " << message;
  } catch (const DataStoreTableException& e) {
    EXPECT_EQ(e.code(), code) << what;
    EXPECT_EQ(std::string(e.what()), "DataStoreTableException: " + message) << what;
  } catch (const std::exception& e) {
    ADD_FAILURE() << what << ": unexpected exception " << e.what();
  }
}

class TablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = openKeyed(dir.file("tables.db"));
    ASSERT_TRUE(db->IsOpen());
    createSchemas(db);
  }

  // The SQL texts `op` sends; a table error (a "not found" answer too) still counts what ran
  // before it.
  std::vector<std::string> sentBy(const std::function<void()>& op) {
    SqlRecorder recorder(*db);
    try {
      op();
    } catch (const DataStoreTableException&) {
    }
    return recorder.statements;
  }

  TempDir dir;
  std::shared_ptr<SqliteDatabase> db;
};

}  // namespace qk::test
