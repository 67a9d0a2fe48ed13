#pragma once

// Base of the datastore's table classes. A table works on an open connection shared with the
// datastore (or whoever opened it) and turns every failed wrapper call into a
// qk::DataStoreTableException carrying the wrapper's code and a fixed message naming the step.

#include <memory>
#include <string>

#include "storage/DataStoreExceptions.h"
#include "storage/sqlite/SqliteDatabase.h"

namespace qk {

class DataStoreTable {
 public:
  explicit DataStoreTable(std::shared_ptr<SqliteDatabase> database) : db(std::move(database)) {}

  // Creates the table with its indexes and triggers, each IF NOT EXISTS.
  virtual void createSchema() = 0;
  // Throws qk::DataStoreTableException(code, message) when code is not 0.
  virtual void checkError(int code, const std::string& message);

 protected:
  // Tables are made and destroyed as their own class (locals of the calling operation), never
  // through a base pointer, so the destructor is not virtual; it is protected to keep it so.
  // Mark table classes final so that deleting one through its own pointer stays warning-free.
  ~DataStoreTable();
  DataStoreTable(const DataStoreTable&) = default;
  DataStoreTable& operator=(const DataStoreTable&) = default;

  std::shared_ptr<SqliteDatabase> db;
};

// The check of DataStoreTable::checkError, for code that is not a table member.
void throwOnTableError(int code, const std::string& message);

}  // namespace qk
