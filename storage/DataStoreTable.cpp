/*
 * Keeps the code check in one free function; the virtual member forwards to it, so both throw
 * alike.
 */
#include "storage/DataStoreTable.h"

namespace qk {

DataStoreTable::~DataStoreTable() = default;

void DataStoreTable::checkError(int code, const std::string& message) { throwOnTableError(code, message); }

void throwOnTableError(int code, const std::string& message) {
  if (code != 0) throw DataStoreTableException(code, message);
}

}  // namespace qk
