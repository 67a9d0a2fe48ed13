#pragma once

// The datastore's exceptions. Both read "<class name>: <message>" and log themselves once, at
// the shared exception level, when they are built.

#include <string>

#include "core/error/Exception.h"

namespace qk {

// Failures of the datastore file itself: opening, schema versions, its own transactions.
class DataStoreException : public Exception {
 public:
  DataStoreException(int code, const std::string& message);
  ~DataStoreException() override;
};

// Failures of an operation of one of the datastore's tables.
class DataStoreTableException : public Exception {
 public:
  DataStoreTableException(int code, const std::string& message);
  ~DataStoreTableException() override;
};

}  // namespace qk
