/*
 * Passes each exception's class name to the base as a literal, so renaming a class leaves its
 * logged text unchanged until the literal follows.
 */
#include "storage/DataStoreExceptions.h"

namespace qk {

DataStoreException::DataStoreException(int code, const std::string& message)
    : Exception(code, "DataStoreException", message, exceptionLogLevel) {}

DataStoreException::~DataStoreException() = default;

DataStoreTableException::DataStoreTableException(int code, const std::string& message)
    : Exception(code, "DataStoreTableException", message, exceptionLogLevel) {}

DataStoreTableException::~DataStoreTableException() = default;

}  // namespace qk
