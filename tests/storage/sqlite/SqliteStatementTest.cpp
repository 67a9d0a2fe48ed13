/*
 * Checks the life of a SqliteStatement from Prepare through binding, stepping and column reads to
 * Reset and Finalize, on a keyed database that the fixture opens anew for each test. Many tests go
 * through selectBound, which binds one value to "SELECT ?1" and stops on the row, so the value
 * makes a full trip through SQLite without a table. Two rules recur: a statement that is done
 * stays done until Reset or a new Prepare, and failing calls clear their out values instead of
 * leaving old ones. Out values are therefore preset to something the call must replace.
 */
#include "storage/sqlite/SqliteStatement.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <functional>
#include <limits>

#include "core/error/ErrorCodes.h"
#include "tests/storage/sqlite/SqliteTestHelpers.h"
#include "tests/support/TempDir.h"

namespace qk {
namespace {

class SqliteStatementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can rely on an open
    // connection and an empty table t.
    ASSERT_EQ(db.Open(dir.file("s.db"), SqliteDatabase::OpenReadWriteCreate, test::kStoreKey), 0);
    ASSERT_EQ(db.Exec("CREATE TABLE t(a)"), 0);
  }

  int64_t count() {
    // Uses a statement of its own, so counting does not disturb the one under test.
    SqliteStatement st;
    bool done = false;
    int64_t n = -1;
    EXPECT_EQ(st.Prepare(db, "SELECT count(*) FROM t"), 0);
    EXPECT_EQ(st.Step(&done), 0);
    EXPECT_EQ(st.ColumnInt64(0, &n), 0);
    return n;
  }

  // Prepares "SELECT ?1", binds with `bind` and steps to the row.
  void selectBound(SqliteStatement& st, const std::function<int(SqliteStatement&)>& bind) {
    // A bare parameter has no column affinity, so SQLite hands the value back with the type it was
    // bound with.
    ASSERT_EQ(st.Prepare(db, "SELECT ?1"), 0);
    ASSERT_EQ(bind(st), 0);
    // Starts as true so that Step itself has to report the row. The statement is left on that row
    // for the caller's column reads.
    bool done = true;
    ASSERT_EQ(st.Step(&done), 0);
    ASSERT_FALSE(done);
  }

  // Declared before db so that it is destroyed after it: the connection ends while the folder
  // object still exists.
  test::TempDir dir;
  SqliteDatabase db;
};

TEST_F(SqliteStatementTest, PrepareFailures) {
  SqliteStatement st;
  EXPECT_FALSE(st.IsPrepared());
  // Names are resolved when the statement is compiled, so the missing table already fails Prepare
  // and not the first Step.
  EXPECT_EQ(st.Prepare(db, "SELECT nope FROM nothing"), ZT_SQLITE_BASE + SQLITE_ERROR);
  EXPECT_FALSE(st.IsPrepared());
  SqliteDatabase closed;
  EXPECT_EQ(st.Prepare(closed, "SELECT 1"), ZT_EINVAL);
  // Earlier failures do not spoil the object; it can be prepared again.
  EXPECT_EQ(st.Prepare(db, "SELECT 1"), 0);
  EXPECT_TRUE(st.IsPrepared());
}

TEST_F(SqliteStatementTest, StepReadsRowsThenStaysDoneWithoutRunningAgain) {
  ASSERT_EQ(db.Exec("INSERT INTO t VALUES(1); INSERT INTO t VALUES(2);"), 0);
  SqliteStatement st;
  ASSERT_EQ(st.Prepare(db, "SELECT a FROM t ORDER BY a"), 0);
  bool done = true;
  int value = 0;
  ASSERT_EQ(st.Step(&done), 0);
  EXPECT_FALSE(done);
  EXPECT_EQ(st.ColumnInt(0, &value), 0);
  EXPECT_EQ(value, 1);
  ASSERT_EQ(st.Step(&done), 0);
  EXPECT_FALSE(done);
  ASSERT_EQ(st.Step(&done), 0);
  EXPECT_TRUE(done);
  // Cleared so that the next Step has to set it again.
  done = false;
  ASSERT_EQ(st.Step(&done), 0);  // SQLite would start over here; the wrapper does not
  EXPECT_TRUE(done);
  EXPECT_EQ(st.Step(nullptr), ZT_EINVAL);
}

TEST_F(SqliteStatementTest, ExecuteAfterDoneDoesNotRunAgainAndResetRunsFromTheStart) {
  SqliteStatement st;
  ASSERT_EQ(st.Prepare(db, "INSERT INTO t VALUES(1)"), 0);
  ASSERT_EQ(st.Execute(), 0);
  // Answers 0 although it inserts nothing, so success here does not mean that a row was added; the
  // count stays 1 until Reset allows another run.
  ASSERT_EQ(st.Execute(), 0);
  EXPECT_EQ(count(), 1);
  ASSERT_EQ(st.Reset(), 0);
  ASSERT_EQ(st.Execute(), 0);
  EXPECT_EQ(count(), 2);
}

TEST_F(SqliteStatementTest, FailedStepIsMappedAndNotDone) {
  ASSERT_EQ(db.Exec("CREATE TABLE u(a UNIQUE); INSERT INTO u VALUES(1);"), 0);
  SqliteStatement st;
  ASSERT_EQ(st.Prepare(db, "INSERT INTO u VALUES(1)"), 0);
  bool done = true;
  EXPECT_EQ(st.Step(&done), ZT_SQLITE_BASE + SQLITE_CONSTRAINT);
  // An error is not the end of the rows. A loop that looks only at done would never stop here, so
  // callers have to check the code first.
  EXPECT_FALSE(done);
}

TEST_F(SqliteStatementTest, EmptyStatementAnswersInvalid) {
  SqliteStatement st;
  bool done = true;
  std::string text = "x";
  int value = 3;
  EXPECT_EQ(st.Step(&done), ZT_EINVAL);
  EXPECT_FALSE(done);
  EXPECT_EQ(st.Execute(), ZT_EINVAL);
  EXPECT_EQ(st.BindInt(1, 1), ZT_EINVAL);
  EXPECT_EQ(st.ClearBindings(), ZT_EINVAL);
  EXPECT_EQ(st.ColumnText(0, &text), ZT_EINVAL);
  EXPECT_EQ(text, "");
  EXPECT_EQ(st.ColumnCount(&value), ZT_EINVAL);
  EXPECT_EQ(value, 0);
  // Finalize is the lenient one: with nothing to finalize it answers 0, where the other calls
  // above answer ZT_EINVAL.
  EXPECT_EQ(st.Finalize(), 0);
  EXPECT_EQ(st.ExpandedSql(), "");
  // Read as 0, and answered as such, without a statement.
  uint32_t u = 5;
  EXPECT_EQ(st.ColumnUInt32(0, &u), 0);
  EXPECT_EQ(u, 0u);
}

TEST_F(SqliteStatementTest, BoundValuesReadBackWithTheirTypes) {
  // The length is given because a string built from the bare literal would end at the zero byte
  // and hold only "a".
  const std::string withZero("a\0b", 3);
  const uint8_t blob[] = {0, 1, 2, 255};
  // One row of the table: bind fills parameter 1, type is what SQLite must report for column 0,
  // and check reads that column back. Parameters count from 1, columns from 0.
  struct Case {
    const char* name;
    std::function<int(SqliteStatement&)> bind;
    SqliteColumnType type;
    std::function<void(SqliteStatement&)> check;
  };
  const Case cases[] = {
      {"text", [](SqliteStatement& s) { return s.BindText(1, std::string("h\xc3\xa9llo")); }, SqliteColumnType::Text,
       [](SqliteStatement& s) {
         std::string v;
         EXPECT_EQ(s.ColumnText(0, &v), 0);
         EXPECT_EQ(v, "h\xc3\xa9llo");
       }},
      {"text with zero byte", [&](SqliteStatement& s) { return s.BindText(1, withZero); }, SqliteColumnType::Text,
       [&](SqliteStatement& s) {
         std::string v;
         int bytes = 0;
         EXPECT_EQ(s.ColumnText(0, &v), 0);
         EXPECT_EQ(v, withZero);
         // The count includes the zero byte: 3, where strlen would say 1.
         EXPECT_EQ(s.ColumnBytes(0, &bytes), 0);
         EXPECT_EQ(bytes, 3);
       }},
      {"pointer and length", [](SqliteStatement& s) { return s.BindText(1, "123456", 3); }, SqliteColumnType::Text,
       [](SqliteStatement& s) {
         std::string v;
         EXPECT_EQ(s.ColumnText(0, &v), 0);
         EXPECT_EQ(v, "123");
       }},
      {"blob", [&](SqliteStatement& s) { return s.BindBlob(1, blob, sizeof blob); }, SqliteColumnType::Blob,
       [&](SqliteStatement& s) {
         // Starts with one byte to show that the read replaces the contents and does not append to
         // them.
         std::vector<uint8_t> v{9};
         EXPECT_EQ(s.ColumnBlob(0, &v), 0);
         EXPECT_EQ(v, std::vector<uint8_t>(blob, blob + sizeof blob));
       }},
      {"int", [](SqliteStatement& s) { return s.BindInt(1, -42); }, SqliteColumnType::Integer,
       [](SqliteStatement& s) {
         int v = 0;
         bool b = false;
         EXPECT_EQ(s.ColumnInt(0, &v), 0);
         EXPECT_EQ(v, -42);
         // Any non-zero integer reads as true, negative ones included.
         EXPECT_EQ(s.ColumnBool(0, &b), 0);
         EXPECT_TRUE(b);
       }},
      {"int64", [](SqliteStatement& s) { return s.BindInt64(1, std::numeric_limits<int64_t>::max()); },
       SqliteColumnType::Integer,
       [](SqliteStatement& s) {
         int64_t v = 0;
         uint64_t u = 0;
         EXPECT_EQ(s.ColumnInt64(0, &v), 0);
         EXPECT_EQ(v, std::numeric_limits<int64_t>::max());
         // The overload is chosen by the pointer type. The largest int64_t is the same number in
         // both types.
         EXPECT_EQ(s.ColumnInt64(0, &u), 0);
         EXPECT_EQ(u, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
       }},
      {"double", [](SqliteStatement& s) { return s.BindDouble(1, 2.5); }, SqliteColumnType::Float,
       [](SqliteStatement& s) {
         double v = 0;
         EXPECT_EQ(s.ColumnDouble(0, &v), 0);
         EXPECT_EQ(v, 2.5);
       }},
      {"null", [](SqliteStatement& s) { return s.BindNull(1); }, SqliteColumnType::Null,
       [](SqliteStatement& s) {
         // All four start with old contents, since a NULL column must empty them and still answer
         // 0. Only ColumnType tells NULL from an empty text read this way.
         std::string text = "old";
         std::vector<uint8_t> bytes{1};
         size_t length = 9;
         const char* view = "old";
         EXPECT_EQ(s.ColumnText(0, &text), 0);
         EXPECT_EQ(text, "");
         EXPECT_EQ(s.ColumnBlob(0, &bytes), 0);
         EXPECT_TRUE(bytes.empty());
         EXPECT_EQ(s.ColumnTextView(0, &length, &view), 0);
         EXPECT_EQ(length, 0u);
         EXPECT_EQ(view, nullptr);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new statement for each case, so no binding or row is carried over from the one before.
    SqliteStatement st;
    selectBound(st, c.bind);
    SqliteColumnType type = SqliteColumnType::Integer;
    EXPECT_EQ(st.ColumnType(0, &type), 0);
    EXPECT_EQ(type, c.type);
    c.check(st);
  }
}

TEST_F(SqliteStatementTest, SecureBufferBindsItsBytesAndAnEmptyOneBindsEmptyText) {
  SqliteStatement st;
  // Empty text and NULL are different values in SQL: NULL equals nothing and breaks a NOT NULL
  // column. An empty buffer must arrive as Text with 0 bytes.
  selectBound(st, [](SqliteStatement& s) { return s.BindText(1, SecureBuffer()); });
  SqliteColumnType type = SqliteColumnType::Null;
  int bytes = -1;
  EXPECT_EQ(st.ColumnType(0, &type), 0);
  EXPECT_EQ(type, SqliteColumnType::Text);
  EXPECT_EQ(st.ColumnBytes(0, &bytes), 0);
  EXPECT_EQ(bytes, 0);

  SqliteStatement seed;
  selectBound(seed, [](SqliteStatement& s) { return s.BindText(1, SecureBuffer(std::string_view("JBSWY3DP"))); });
  SecureBuffer out(std::string_view("previous secret"));
  EXPECT_EQ(seed.ColumnSecureText(0, &out), 0);
  ASSERT_EQ(out.size, 8u);
  EXPECT_EQ(out.view(), "JBSWY3DP");
  // One zero byte follows the contents and is not counted in size, so data can also be read as a C
  // string.
  EXPECT_EQ(out.data[out.size], 0);
}

TEST_F(SqliteStatementTest, ColumnSecureTextEmptiesTheBufferWithoutAStatement) {
  SqliteStatement st;
  SecureBuffer out(std::string_view("previous secret"));
  // The call fails, yet the buffer loses its old contents: size becomes 0 and data null.
  EXPECT_EQ(st.ColumnSecureText(0, &out), ZT_EINVAL);
  EXPECT_EQ(out.size, 0u);
  EXPECT_EQ(out.data, nullptr);
  EXPECT_EQ(st.ColumnSecureText(0, nullptr), ZT_EINVAL);
}

TEST_F(SqliteStatementTest, ColumnReadsRejectNullOutPointers) {
  SqliteStatement st;
  // The statement stands on a valid row, so the null pointer alone is the reason for each
  // ZT_EINVAL below.
  selectBound(st, [](SqliteStatement& s) { return s.BindInt(1, 1); });
  size_t length = 0;
  const char* text = nullptr;
  EXPECT_EQ(st.ColumnText(0, nullptr), ZT_EINVAL);
  EXPECT_EQ(st.ColumnTextView(0, nullptr, &text), ZT_EINVAL);
  EXPECT_EQ(st.ColumnTextView(0, &length, nullptr), ZT_EINVAL);
  EXPECT_EQ(st.ColumnBlob(0, nullptr), ZT_EINVAL);
  EXPECT_EQ(st.ColumnInt(0, nullptr), ZT_EINVAL);
  // The casts pick an overload; a bare nullptr would be ambiguous.
  EXPECT_EQ(st.ColumnInt64(0, static_cast<int64_t*>(nullptr)), ZT_EINVAL);
  EXPECT_EQ(st.ColumnInt64(0, static_cast<uint64_t*>(nullptr)), ZT_EINVAL);
  EXPECT_EQ(st.ColumnUInt32(0, nullptr), ZT_EINVAL);
  EXPECT_EQ(st.ColumnBool(0, nullptr), ZT_EINVAL);
  EXPECT_EQ(st.ColumnDouble(0, nullptr), ZT_EINVAL);
  EXPECT_EQ(st.ColumnBytes(0, nullptr), ZT_EINVAL);
  EXPECT_EQ(st.ColumnType(0, nullptr), ZT_EINVAL);
  EXPECT_EQ(st.ColumnName(0, nullptr), ZT_EINVAL);
  EXPECT_EQ(st.ColumnCount(nullptr), ZT_EINVAL);
  EXPECT_EQ(st.DataCount(nullptr), ZT_EINVAL);
}

TEST_F(SqliteStatementTest, ColumnUInt32RejectsValuesAboveItsRange) {
  // Both ends of the range and the first value beyond each. Plain truncation would turn 4294967296
  // into 0 and -1 into 4294967295, both of which look valid, so the overflow code is what tells
  // them apart.
  const struct {
    int64_t stored;
    int code;
    uint32_t read;
  } cases[] = {
      {0, 0, 0u},
      {4294967295LL, 0, 4294967295u},
      {4294967296LL, ZT_EOVERFLOW, 0u},
      {-1, ZT_EOVERFLOW, 0u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    SqliteStatement st;
    selectBound(st, [&](SqliteStatement& s) { return s.BindInt64(1, c.stored); });
    uint32_t value = 7;
    EXPECT_EQ(st.ColumnUInt32(0, &value), c.code);
    EXPECT_EQ(value, c.read);
  }
}

TEST_F(SqliteStatementTest, ColumnTextViewPointsAtSqlitesBytes) {
  SqliteStatement st;
  selectBound(st, [](SqliteStatement& s) { return s.BindText(1, std::string("view")); });
  size_t length = 0;
  const char* text = nullptr;
  ASSERT_EQ(st.ColumnTextView(0, &length, &text), 0);
  ASSERT_NE(text, nullptr);
  // Built from pointer and length while the statement is still on its row; SQLite's column bytes
  // do not outlast the next step, reset or finalize.
  EXPECT_EQ(std::string(text, length), "view");
}

TEST_F(SqliteStatementTest, ColumnNamesAndCounts) {
  SqliteStatement st;
  ASSERT_EQ(st.Prepare(db, "SELECT 1 AS one, 2 AS two"), 0);
  int columns = 0;
  int data = -1;
  std::string name;
  EXPECT_EQ(st.ColumnCount(&columns), 0);
  EXPECT_EQ(columns, 2);
  // ColumnCount is known once the statement is prepared, while DataCount describes the current row
  // and is 0 until a step delivers one.
  EXPECT_EQ(st.DataCount(&data), 0);
  EXPECT_EQ(data, 0);  // no row yet
  bool done = true;
  ASSERT_EQ(st.Step(&done), 0);
  EXPECT_EQ(st.DataCount(&data), 0);
  EXPECT_EQ(data, 2);
  EXPECT_EQ(st.ColumnName(1, &name), 0);
  EXPECT_EQ(name, "two");
  // Only columns 0 and 1 exist. The name read before, "two", is cleared and not left standing.
  EXPECT_EQ(st.ColumnName(5, &name), ZT_EINVAL);
  EXPECT_EQ(name, "");
}

TEST_F(SqliteStatementTest, NamedParametersAndBindingErrors) {
  SqliteStatement st;
  ASSERT_EQ(st.Prepare(db, "SELECT :user, :domain"), 0);
  int index = -1;
  EXPECT_EQ(st.BindParameterIndex(":domain", &index), 0);
  EXPECT_EQ(index, 2);
  EXPECT_EQ(st.BindParameterIndex(":nobody", &index), ZT_ENOTFOUND);
  // 0 is never a valid parameter index, as SQLite counts from 1: here :user is 1 and :domain is 2.
  EXPECT_EQ(index, 0);
  // The return value is a code and not the index, so :user answers 0 although its index is 1.
  // Without an out pointer the call just tells whether the name exists.
  EXPECT_EQ(st.BindParameterIndex(":user"), 0);
  EXPECT_EQ(st.BindInt(3, 1), ZT_SQLITE_BASE + SQLITE_RANGE);
}

TEST_F(SqliteStatementTest, ClearBindingsMakesParametersNull) {
  SqliteStatement st;
  selectBound(st, [](SqliteStatement& s) { return s.BindInt(1, 5); });
  // Reset alone keeps the bindings, and the statement would deliver 5 again; ClearBindings is what
  // turns the parameter into NULL.
  ASSERT_EQ(st.Reset(), 0);
  ASSERT_EQ(st.ClearBindings(), 0);
  bool done = true;
  ASSERT_EQ(st.Step(&done), 0);
  SqliteColumnType type = SqliteColumnType::Integer;
  EXPECT_EQ(st.ColumnType(0, &type), 0);
  EXPECT_EQ(type, SqliteColumnType::Null);
}

TEST_F(SqliteStatementTest, ExpandedSqlShowsTheBoundValues) {
  SqliteStatement st;
  ASSERT_EQ(st.Prepare(db, "SELECT ?1, ?2"), 0);
  ASSERT_EQ(st.BindText(1, std::string("it's")), 0);
  ASSERT_EQ(st.BindInt(2, 7), 0);
  // Text is shown as an SQL literal with its quote doubled, the integer without quotes.
  EXPECT_EQ(st.ExpandedSql(), "SELECT 'it''s', 7");
}

TEST_F(SqliteStatementTest, FinalizeEndsTheStatementForEveryCopy) {
  SqliteStatement st;
  ASSERT_EQ(st.Prepare(db, "SELECT 1"), 0);
  SqliteStatement copy = st;
  EXPECT_EQ(copy.Finalize(), 0);
  // Copies share one statement, so finalizing through copy also ends st, and a second Finalize
  // through st finds nothing left to do.
  EXPECT_FALSE(st.IsPrepared());
  EXPECT_EQ(st.Finalize(), 0);
  // A new Prepare on a done statement starts afresh.
  ASSERT_EQ(st.Prepare(db, "SELECT 1"), 0);
  bool done = false;
  ASSERT_EQ(st.Step(&done), 0);
  ASSERT_EQ(st.Step(&done), 0);
  ASSERT_TRUE(done);
  // If the done mark survived this Prepare, the next Step would answer done without running the
  // new SELECT.
  ASSERT_EQ(st.Prepare(db, "SELECT 2"), 0);
  ASSERT_EQ(st.Step(&done), 0);
  EXPECT_FALSE(done);
}

TEST_F(SqliteStatementTest, StatementMayOutliveTheConnectionObject) {
  SqliteStatement st;
  {
    SqliteDatabase other;
    ASSERT_EQ(other.Open(dir.file("other.db"), SqliteDatabase::OpenReadWriteCreate), 0);
    ASSERT_EQ(st.Prepare(other, "SELECT 1"), 0);
    EXPECT_EQ(other.Close(), 0);  // deferred by SQLite until the statement is finalized
  }
  EXPECT_TRUE(st.IsPrepared());
  // The statement is finalized after the connection object is gone. A plain sqlite3_close would
  // have answered SQLITE_BUSY while it was still pending, whereas Close above answers 0.
  EXPECT_EQ(st.Finalize(), 0);
}

}  // namespace
}  // namespace qk
