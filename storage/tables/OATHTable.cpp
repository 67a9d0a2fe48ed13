/*
 * Stores and reads OATH rows through short-lived SQLite statements whose results go to checkError.
 * Operations on a single row take their key from _capabilityId and call checkCapabilityId first;
 * the table-wide and per-user ones skip that check. Both full reads hand the current row to
 * readOATHSettingsFromCursor. createSchema must have run on the database before the rest, since
 * their SQL names the oath table.
 */
#include "storage/tables/OATHTable.h"

#include "core/error/ErrorCodes.h"

namespace qk {

namespace {

const char* const kCreateTable =
    "CREATE TABLE IF NOT EXISTS oath (capability_id TEXT PRIMARY KEY, seed TEXT NOT NULL, "
    "interval_counter INTEGER DEFAULT 0, offset INTEGER DEFAULT 0, length INTEGER DEFAULT 0, "
    "token_type TEXT NOT NULL);";
const char* const kCreateIndex = "CREATE UNIQUE INDEX IF NOT EXISTS idx_oath ON oath (capability_id);";
// On a capability_id conflict SQLite deletes the old row and inserts the new one. A column left
// out of this list would therefore fall back to its default instead of keeping its stored value.
const char* const kInsertOrReplace =
    "INSERT OR REPLACE INTO oath (capability_id, seed, interval_counter, offset, length, "
    "token_type) VALUES(?, ?, ?, ?, ?, ?);";
// The column order is shared with kSelectForUser and read by position in
// readOATHSettingsFromCursor, so the three must change together.
const char* const kSelect =
    "SELECT seed, interval_counter, offset, length, token_type, capability_id FROM oath WHERE "
    "capability_id=?;";
// interval_counter holds the counter of an hotp row but the time step of a totp row. The
// token_type condition keeps one from overwriting the other: with a totp row at 30, an update to 7
// leaves 30. The comparison is case-sensitive, so the type must be stored in lower case.
const char* const kUpdateHotpCounter =
    "UPDATE oath set interval_counter=? WHERE token_type='hotp' AND capability_id=?;";
const char* const kDelete = "DELETE FROM oath WHERE capability_id=?;";
const char* const kDeleteAll = "DELETE FROM oath;";
const char* const kSelectForUser =
    "SELECT seed, interval_counter, offset, length, token_type, capability_id FROM oath WHERE "
    "capability_id in (SELECT capability_id FROM capabilities where username=?);";
const char* const kSelectTotpWindows =
    "SELECT interval_counter, offset, capability_id FROM oath WHERE token_type='totp';";

const char* const kPrepareFailed = "unable to prepare statement";
const char* const kBindCapabilityIdFailed = "unable to bind capability_id parameter on oath table";
const char* const kExecuteFailed = "unable to execute statement on oath table";

}  // namespace

// Runs before a statement is prepared, so an object built with an empty id for table-wide work
// fails here instead of writing or seeking a row with an empty key.
void OATHTable::checkCapabilityId() const {
  // The message names the user, as it does in every table of the datastore.
  if (_capabilityId.empty()) {
    throw DataStoreTableException(ZT_EINVAL, "username attribute empty, needs to be setted");
  }
}

// The table comes first because the index refers to it. IF NOT EXISTS allows repeated runs, but a
// changed column list has no effect on a table that already exists.
void OATHTable::createSchema() {
  checkError(db->Exec(kCreateTable), "unable to create OATH table");
  checkError(db->Exec(kCreateIndex), "unable to create OATH table index");
}

void OATHTable::SetOATHSettings(const OATHSettings& settings) {
  checkCapabilityId();

  SqliteStatement statement;
  checkError(statement.Prepare(*db, kInsertOrReplace), kPrepareFailed);
  checkError(statement.BindText(1, _capabilityId), "unable to capability_id on oath table");
  checkError(statement.BindText(2, settings.seed), "unable to seed on oath table");
  checkError(statement.BindInt64(3, settings.interval_counter),
             "unable to bind interval_counter parameter on oath table");
  checkError(statement.BindInt64(4, settings.offset),
             "unable to bind offset parameter on oath table");
  checkError(statement.BindInt64(5, settings.length),
             "unable to bind length parameter on oath table");
  checkError(statement.BindText(6, settings.token_type),
             "unable to bind token_type parameter on oath table");
  checkError(statement.Execute(), kExecuteFailed);
}

OATHSettings OATHTable::GetOATHSettings() {
  checkCapabilityId();

  SqliteStatement statement;
  checkError(statement.Prepare(*db, kSelect), "unable to prepate statement");
  checkError(statement.BindText(1, _capabilityId), kBindCapabilityIdFailed);
  bool done = false;
  checkError(statement.Step(&done), kExecuteFailed);
  // The key is unique, so one step settles it: done already set means no row matched.
  // HasOATHSettings relies on this code to answer false.
  if (done) throw DataStoreTableException(ZT_ENOTFOUND, "oath settings not found");
  return readOATHSettingsFromCursor(statement);
}

bool OATHTable::HasOATHSettings() {
  try {
    GetOATHSettings();
    return true;
  } catch (const DataStoreTableException& e) {
    // Only a missing row means false. An empty capability id or a database error is rethrown with
    // its type and code intact.
    if (e.code() == ZT_ENOTFOUND) return false;
    throw;
  }
}

void OATHTable::UpdateHOTPCounter(int64_t counter) {
  checkCapabilityId();

  SqliteStatement statement;
  checkError(statement.Prepare(*db, kUpdateHotpCounter), kPrepareFailed);
  checkError(statement.BindInt64(1, counter),
             "unable to bind interval_counter parameter on oath table");
  checkError(statement.BindText(2, _capabilityId), kBindCapabilityIdFailed);
  checkError(statement.Execute(), kExecuteFailed);
}

void OATHTable::RemoveOATHSettings() {
  checkCapabilityId();

  SqliteStatement statement;
  checkError(statement.Prepare(*db, kDelete), kPrepareFailed);
  checkError(statement.BindText(1, _capabilityId), kBindCapabilityIdFailed);
  checkError(statement.Execute(), kExecuteFailed);
}

void OATHTable::RemoveAllOATHSettings() {
  SqliteStatement statement;
  checkError(statement.Prepare(*db, kDeleteAll), kPrepareFailed);
  checkError(statement.Execute(), kExecuteFailed);
}

std::vector<OATHSettings> OATHTable::GetUserOATHSettings(const std::string& userName,
                                                         UserNameMatch match) {
  SqliteStatement statement;
  checkError(statement.Prepare(*db, withUserNameMatch(kSelectForUser, match)), kPrepareFailed);
  checkError(statement.BindText(1, userName), "unable to bind username parameter on oath table");

  std::vector<OATHSettings> result;
  bool done = false;
  // Stepping once before the loop lets a user without settings yield an empty vector. A failure on
  // a later step throws, so a partial list is not returned.
  checkError(statement.Step(&done), kExecuteFailed);
  while (!done) {
    result.push_back(readOATHSettingsFromCursor(statement));
    checkError(statement.Step(&done), kExecuteFailed);
  }
  return result;
}

std::vector<OATHSettings> OATHTable::GetTOTPWindows() {
  SqliteStatement statement;
  checkError(statement.Prepare(*db, kSelectTotpWindows), kPrepareFailed);

  std::vector<OATHSettings> result;
  bool done = false;
  checkError(statement.Step(&done), kExecuteFailed);
  while (!done) {
    OATHSettings settings;
    // The WHERE clause admits only this type, so it is filled in here rather than selected.
    settings.token_type = "totp";
    checkError(statement.ColumnInt64(0, &settings.interval_counter), "unable to get interval value");
    checkError(statement.ColumnInt64(1, &settings.offset), "unable to get offset value");
    checkError(statement.ColumnText(2, &settings.capability_id), "unable to get capId value");
    result.push_back(std::move(settings));
    checkError(statement.Step(&done), kExecuteFailed);
  }
  return result;
}

// Column indexes start at 0, while bind positions start at 1. The statement must already stand on
// a row, as nothing here steps it.
OATHSettings OATHTable::readOATHSettingsFromCursor(SqliteStatement& statement) {
  OATHSettings settings;
  checkError(statement.ColumnText(0, &settings.seed), "unable to get seed value");
  checkError(statement.ColumnInt64(1, &settings.interval_counter), "unable to get interval value");
  checkError(statement.ColumnInt64(2, &settings.offset), "unable to get offset value");
  checkError(statement.ColumnInt64(3, &settings.length), "unable to get length value");
  checkError(statement.ColumnText(4, &settings.token_type), "unable to get tokenType value");
  checkError(statement.ColumnText(5, &settings.capability_id), "unable to get capId value");
  return settings;
}

}  // namespace qk
