#pragma once

// Runs a group of statements as one immediate transaction:
//
//   TransactionScope<DataStoreTableException>(*db, " on capabilities table", [&] { ...work... });
//
// BEGIN IMMEDIATE takes the write lock at the start (waiting in the busy handler there, not in
// the middle of the work), then the work runs, then COMMIT. Any failure after a successful
// begin (an exception of the work or a failed commit) rolls back first and then passes on
// unchanged. Failed begin, commit and rollback throw E with ZT_EFAIL (1137) and
// "unable to begin transaction", "unable to end transaction" or "unable to rollback
// transaction" followed by the suffix; a failed rollback replaces the failure that caused it.
// Nothing is rolled back after a failed begin. The work's result, if any, is returned.

#include <string>
#include <type_traits>
#include <utility>

#include "core/error/ErrorCodes.h"
#include "storage/sqlite/SqliteDatabase.h"

namespace qk {

namespace transaction {
extern const char* const kBeginFailed;     // "unable to begin transaction"
extern const char* const kEndFailed;       // "unable to end transaction"
extern const char* const kRollbackFailed;  // "unable to rollback transaction"
}  // namespace transaction

template <class E, class Work>
auto TransactionScope(SqliteDatabase& db, const std::string& suffix, Work&& work)
    -> decltype(std::forward<Work>(work)()) {
  using Result = decltype(std::forward<Work>(work)());
  if (db.BeginTransaction(true) != 0) {
    throw E(ZT_EFAIL, transaction::kBeginFailed + suffix);
  }
  try {
    if constexpr (std::is_void_v<Result>) {
      std::forward<Work>(work)();
      if (db.EndTransaction(true) != 0) {
        throw E(ZT_EFAIL, transaction::kEndFailed + suffix);
      }
    } else {
      Result result = std::forward<Work>(work)();
      if (db.EndTransaction(true) != 0) {
        throw E(ZT_EFAIL, transaction::kEndFailed + suffix);
      }
      return result;
    }
  } catch (...) {
    if (db.EndTransaction(false) != 0) {
      throw E(ZT_EFAIL, transaction::kRollbackFailed + suffix);
    }
    throw;
  }
}

}  // namespace qk
