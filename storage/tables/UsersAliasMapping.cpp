/*
 * Keeps the mapping from entered user names to SIDs in one SQLite table. Both public operations
 * follow one path: reject empty arguments, prepare, bind by 1-based position, run, with each
 * wrapper result passed through checkError so that a failed step ends the call. createSchema has
 * to have run on the database first, since the statements name its table.
 */
#include "storage/tables/UsersAliasMapping.h"

#include "core/error/ErrorCodes.h"
#include "core/log/Log.h"
#include "core/log/TraceScope.h"
#include "storage/sqlite/SqliteStatement.h"

namespace qk {

namespace {

// The UNIQUE on username_desc is what setUserAlias relies on: with NOCASE it makes "CORP\alice"
// and "corp\ALICE" the same key.
const char* const kCreateTable =
    "CREATE TABLE IF NOT EXISTS users_alias_mapping (sid TEXT NOT NULL COLLATE NOCASE, "
    "username_desc TEXT NOT NULL UNIQUE COLLATE NOCASE);";
const char* const kCreateIndex =
    "CREATE INDEX IF NOT EXISTS idx_username_inputs ON users_alias_mapping(sid);";

const char* const kSelectSid = "SELECT sid FROM users_alias_mapping WHERE username_desc=?;";
// REPLACE deletes the row that conflicts on username_desc and inserts the new one. The sid column
// has no unique constraint, so a second name for a SID adds a row.
const char* const kInsert =
    "INSERT OR REPLACE INTO users_alias_mapping (sid, username_desc) VALUES(?, ?);";

const char* const kPrepareFailed = "unable to prepare statement";
const char* const kBindNameFailed =
    "unable to bind username_desc parameter on users_alias_mapping table";
const char* const kExecuteFailed = "unable to execute statement on users_alias_mapping table";

void checkArgument(const std::string& value, const char* message) {
  if (value.empty()) throw DataStoreTableException(ZT_EINVAL, message);
}

}  // namespace

void UsersAliasMapping::createSchema() {
  checkError(db->Exec(kCreateTable), "unable to create users_alias_mapping table");
  checkError(db->Exec(kCreateIndex), "unable to create users_alias_mapping table index");
}

std::string UsersAliasMapping::getSid(const std::string& userName) {
  TraceScope scope(log::DEBUG, "getSid");
  checkArgument(userName, "username parameter empty");

  SqliteStatement statement;
  checkError(statement.Prepare(*db, kSelectSid), kPrepareFailed);
  checkError(statement.BindText(1, userName), kBindNameFailed);
  bool done = false;
  checkError(statement.Step(&done), kExecuteFailed);
  // Done on the first step means that the query gave no row, so there is no column to read.
  if (done) throw DataStoreTableException(ZT_ENOTFOUND, "sid value by username_desc not found");

  std::string sid;
  checkError(statement.ColumnText(0, &sid), "unable to get sid on users_alias_mapping table");
  return sid;
}

void UsersAliasMapping::setUserAlias(const std::string& sid, const std::string& userName) {
  TraceScope scope(log::DEBUG, "setUserAlias");
  checkArgument(sid, "sid parameter empty");
  checkArgument(userName, "username parameter empty");

  SqliteStatement statement;
  checkError(statement.Prepare(*db, kInsert), kPrepareFailed);
  checkError(statement.BindText(1, sid),
             "unable to bind sid parameter on users_alias_mapping table");
  checkError(statement.BindText(2, userName), kBindNameFailed);
  checkError(statement.Execute(), kExecuteFailed);
}

}  // namespace qk
