#pragma once

#include <gtest/gtest.h>

#include <string>

#include "storage/sqlite/SqliteDatabase.h"
#include "storage/sqlite/SqliteStatement.h"

namespace qk::test {

// One text cell per column of every row of `sql` (NULL as "<null>"), rows joined by "\n",
// columns by "|". A failed step is a test failure.
inline std::string dump(SqliteDatabase& db, const std::string& sql) {
  SqliteStatement st;
  EXPECT_EQ(st.Prepare(db, sql), 0) << sql;
  std::string out;
  bool done = false;
  EXPECT_EQ(st.Step(&done), 0) << sql;
  int columns = 0;
  st.ColumnCount(&columns);
  while (!done) {
    for (int c = 0; c < columns; ++c) {
      SqliteColumnType type{};
      st.ColumnType(c, &type);
      std::string cell;
      st.ColumnText(c, &cell);
      out += (c ? "|" : "") + (type == SqliteColumnType::Null ? std::string("<null>") : cell);
    }
    out += "\n";
    EXPECT_EQ(st.Step(&done), 0) << sql;
  }
  return out;
}

}  // namespace qk::test
