/*
 * Reads and changes rows of the capabilities table through prepared statements, with every call
 * except the last-known-user query bound to the one user name held by the object. Each method
 * prepares, binds and steps its own statement, and checkError turns a failed step into an
 * exception. The reading methods share one cursor reader, which relies on a fixed column order in
 * the SELECT texts. The list update combines the read, remove and insert methods inside one
 * transaction, so a list is applied as a whole. The schema must be in place before the rest is
 * called.
 */
#include "storage/tables/CapabilitiesTable.h"

#include <chrono>
#include <cstdint>

#include "core/error/ErrorCodes.h"
#include "core/log/Log.h"
#include "core/log/TraceScope.h"
#include "storage/TransactionScope.h"

namespace qk {

namespace {

// username is NOCASE, so a plain username=? and the unique index below both treat "Anna" and
// "anna" as equal. capability_id and type keep SQLite's default binary comparison, so there case
// matters.
const char* const kCreateTable =
    "CREATE TABLE IF NOT EXISTS capabilities (id INTEGER PRIMARY KEY, capability_id TEXT NOT "
    "NULL, username TEXT NOT NULL COLLATE NOCASE, name TEXT NOT NULL, type TEXT NOT NULL, "
    "token_type TEXT NOT NULL, counter INTEGER DEFAULT 0, used_times INTEGER DEFAULT 0, "
    "last_time_used INTEGER DEFAULT 0, last_domain_used TEXT COLLATE NOCASE);";
const char* const kCreateIndex =
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_capabilities ON capabilities (capability_id, "
    "username, type);";
// Fires once per deleted row and matches oath rows on capability_id alone; neither username nor
// type takes part.
const char* const kCreateDeleteTrigger =
    "CREATE TRIGGER IF NOT EXISTS tr_capabilities_delete AFTER DELETE ON capabilities BEGIN "
    "DELETE FROM oath WHERE capability_id=old.capability_id; END;";

const char* const kTableInfo = "PRAGMA table_info(capabilities);";
// The column has no NOT NULL and no default, so rows stored before the change hold NULL in it.
const char* const kAddLastDomainUsed =
    "ALTER TABLE capabilities ADD last_domain_used TEXT COLLATE NOCASE;";

// The three SELECTs that start with id list the same ten columns in the same order.
// readCapabilityFromCursor reads them by position, so a column added or moved here must change in
// all three and in the reader.
const char* const kSelectByUser =
    "SELECT id, capability_id, username, name, type, token_type, counter, used_times, "
    "last_time_used, last_domain_used FROM capabilities WHERE username=?;";
const char* const kSelectByUserAndType =
    "SELECT id, capability_id, username, name, type, token_type, counter, used_times, "
    "last_time_used, last_domain_used FROM capabilities WHERE username=? AND type=?;";
// A row inserted but never used has last_time_used 0 and is filtered out, so a user with only such
// rows gets no result. Rows with equal times have no defined order between them.
const char* const kSelectLastUsed =
    "SELECT id, capability_id, username, name, type, token_type, counter, used_times, "
    "last_time_used, last_domain_used FROM capabilities WHERE username=? AND last_time_used <> 0 "
    "ORDER BY last_time_used DESC LIMIT 1;";
const char* const kSelectLastKnownUser =
    "SELECT username, last_domain_used FROM capabilities WHERE last_time_used > 0 ORDER BY "
    "last_time_used DESC LIMIT 1;";
// The count is raised inside SQL, so no read is needed first: a stored 4 becomes 5 whatever the
// caller's Capability says. The placeholders start with the two new values, so the user name is
// parameter 3 here, not 1.
const char* const kUpdateUsedTime =
    "UPDATE capabilities SET used_times=used_times+1, last_time_used=?, last_domain_used=? WHERE "
    "username=? AND capability_id=? AND type=?;";
// Nine columns but six placeholders: the three zeros are literals, which makes last_domain_used
// parameter 6. A row that breaks the unique index makes this statement fail.
const char* const kInsert =
    "INSERT INTO capabilities (capability_id, username, name, type, token_type, counter, "
    "used_times, last_time_used, last_domain_used) VALUES(?, ?, ?, ?, ?, 0, 0, 0, ?);";
// Same columns and placeholders as kInsert, so the same binds serve both. With "Anna" holding a
// capability, inserting it with the same type for "anna" hits the unique index and is skipped
// without an error.
const char* const kInsertUnlessHeld =
    "INSERT OR IGNORE INTO capabilities (capability_id, username, name, type, token_type, counter, "
    "used_times, last_time_used, last_domain_used) VALUES(?, ?, ?, ?, ?, 0, 0, 0, ?);";
const char* const kDelete =
    "DELETE FROM capabilities WHERE username=? AND capability_id=? AND type=?;";

const char* const kTableName = "capabilities";
const char* const kLastDomainUsedColumn = "last_domain_used";

const char* const kPrepareFailed = "unable to prepare statement";

// Compares the index columns other than username, which is left out because both sides belong to
// the table's one user. A changed name or token_type therefore still counts as the same row.
bool sameStoredRow(const Capability& a, const Capability& b) {
  return a.capability_id == b.capability_id && a.type == b.type;
}

bool containsStoredRow(const std::vector<Capability>& list, const Capability& capability) {
  for (const Capability& c : list) {
    if (sameStoredRow(c, capability)) return true;
  }
  return false;
}

// Whole seconds since the Unix epoch, with the fraction dropped, so two uses within one second
// store the same time. This is wall-clock time: setting the clock back can make a later use look
// older.
int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Called before any statement is prepared by the methods that work on one user. GetLastKnownUser
// leaves it out since it searches all users.
void CapabilitiesTable::checkUser() const {
  if (_username.empty()) {
    throw DataStoreTableException(ZT_EINVAL, "username attribute empty, needs to be setted");
  }
}

// The table comes first because the index and the trigger are created on it. IF NOT EXISTS lets
// this run again on an existing store, but it also leaves an older table's columns as they are;
// addLastDomainUsedColumn fills that gap.
void CapabilitiesTable::createSchema() {
  checkError(db->Exec(kCreateTable), "unable to create capabilites table");
  checkError(db->Exec(kCreateIndex), "unable to create capabilites table index");
  checkError(db->Exec(kCreateDeleteTrigger), "unable to create capabilites table delete trigger");
}

void CapabilitiesTable::addLastDomainUsedColumn() {
  SqliteStatement statement;
  checkError(statement.Prepare(*db, kTableInfo), "unable prepare statement");
  bool done = false;
  checkError(statement.Step(&done), "unable execute statement on capabilities table");
  while (!done) {
    std::string column;
    checkError(statement.ColumnText(1, &column), "unable to get current_column value");
    if (column == kLastDomainUsedColumn) return;
    checkError(statement.Step(&done), "unable execute statement on capabilities table");
  }
  checkError(db->Exec(kAddLastDomainUsed),
             "unable to add last domain used column on capabilites table");
}

std::vector<Capability> CapabilitiesTable::GetCapabilitiesList(const std::string& type) {
  TraceScope scope(log::DEBUG, "GetCapabilitiesList");
  checkUser();

  SqliteStatement statement;
  // The statement with a second placeholder is chosen only for a non-empty type, and the bind of
  // parameter 2 below follows the same test. The two conditions must stay in step, as SQLite
  // refuses a bind to a parameter the statement lacks.
  checkError(statement.Prepare(*db, withUserNameMatch(type.empty() ? kSelectByUser : kSelectByUserAndType, _match)),
             kPrepareFailed);
  checkError(statement.BindText(1, _username),
             "unable to bind username parameter on capabilites table");
  if (!type.empty()) {
    checkError(statement.BindText(2, type), "unable to bind type parameter on capabilites table");
  }

  std::vector<Capability> capabilities;
  bool done = false;
  // The first step comes before the loop, so a user without rows gets an empty list and not an
  // exception. The query has no ORDER BY, so callers can't rely on the order of the list.
  checkError(statement.Step(&done), "unable to execute statement on capabilites table");
  while (!done) {
    capabilities.push_back(readCapabilityFromCursor(statement));
    checkError(statement.Step(&done), "unable to execute statement on capabilites table");
  }
  return capabilities;
}

Capability CapabilitiesTable::GetLastUsedCapability() {
  checkUser();

  SqliteStatement statement;
  checkError(statement.Prepare(*db, withUserNameMatch(kSelectLastUsed, _match)), kPrepareFailed);
  checkError(statement.BindText(1, _username),
             "unable to bind username parameter on capailities table");
  bool done = false;
  checkError(statement.Step(&done), "unable to execute statement capailities table");
  if (done) throw DataStoreTableException(ZT_ENOTFOUND, "last used capability not found");
  // The cursor still stands on the row found by the single step above, so the values must be read
  // before the statement is stepped again.
  return readCapabilityFromCursor(statement);
}

std::pair<std::string, std::string> CapabilitiesTable::GetLastKnownUser() {
  SqliteStatement statement;
  checkError(statement.Prepare(*db, kSelectLastKnownUser), kPrepareFailed);
  bool done = false;
  checkError(statement.Step(&done), "unable to execute statement");
  if (done) throw DataStoreTableException(ZT_ENOTFOUND, "last known user not found");

  std::pair<std::string, std::string> user;
  checkError(statement.ColumnText(0, &user.first), "unable to get username value");
  checkError(statement.ColumnText(1, &user.second), "unable to get domain value");
  return user;
}

void CapabilitiesTable::UpdateCapabilityUsedTime(const Capability& capability,
                                                 const std::string& lastDomainUsed) {
  checkUser();

  SqliteStatement statement;
  checkError(statement.Prepare(*db, withUserNameMatch(kUpdateUsedTime, _match)), kPrepareFailed);
  checkError(statement.BindInt64(1, nowSeconds()),
             "unable to bind last_time_used parameter on capabilities table");
  checkError(statement.BindText(2, lastDomainUsed),
             "unable to bind last_domain_used parameter on capabilities table");
  checkError(statement.BindText(3, _username),
             "unable to bind username parameter on capabilities table");
  checkError(statement.BindText(4, capability.capability_id),
             "unable to bind capability_id parameter on capabilities table");
  checkError(statement.BindText(5, capability.type),
             "unable to bind type parameter on capabilities table");
  checkError(statement.Execute(), "unable to execute statement on capabilities table");
}

// The row is stored under the table's own user name. A skipped insert in Exact mode returns like a
// successful one, so the caller isn't told which happened.
void CapabilitiesTable::SetCapability(const Capability& capability) {
  TraceScope scope(log::TRACE, "SetCapability");
  checkUser();

  SqliteStatement statement;
  checkError(statement.Prepare(*db, _match == UserNameMatch::Exact ? kInsertUnlessHeld : kInsert), kPrepareFailed);
  checkError(statement.BindText(1, capability.capability_id),
             "unable to bind capability_id parameter on capabilites table");
  checkError(statement.BindText(2, _username),
             "unable to bind username parameter on capabilites table");
  checkError(statement.BindText(3, capability.name),
             "unable to bind name parameter on capabilites table");
  checkError(statement.BindText(4, capability.type),
             "unable to bind type parameter on capabilites table");
  checkError(statement.BindText(5, capability.token_type),
             "unable to bind token_type parameter on capabilites table");
  checkError(statement.BindText(6, capability.last_domain_used),
             "unable to bind last_domain_used parameter on capabilites table");
  checkError(statement.Execute(), "unable execute statement on cabapilities table");
}

void CapabilitiesTable::RemoveCapability(const Capability& capability) {
  TraceScope scope(log::TRACE, "RemoveCapability");
  checkUser();

  SqliteStatement statement;
  checkError(statement.Prepare(*db, withUserNameMatch(kDelete, _match)), kPrepareFailed);
  checkError(statement.BindText(1, _username),
             "unable to bind username parameter on cabapilities table");
  checkError(statement.BindText(2, capability.capability_id),
             "unable to bind capability_id parameter on cabapilities table");
  checkError(statement.BindText(3, capability.type),
             "unable to bind type parameter on cabapilities table");
  checkError(statement.Execute(), "unable execute statement on cabapilities table");
}

// Example: with A and B stored and B and C given, A is removed, C is inserted and B is not
// touched. An empty list removes all of the user's rows.
void CapabilitiesTable::SetCapabilitiesList(const std::vector<Capability>& capabilities) {
  TraceScope scope(log::DEBUG, "SetCapabilitiesList");
  checkUser();

  const std::string suffix = std::string(" on ") + kTableName + " table";
  TransactionScope<DataStoreTableException>(*db, suffix, [&] {
    // Read inside the transaction: the write lock is already held, so no other writer can
    // change the rows between this read and the changes below.
    const std::vector<Capability> stored = GetCapabilitiesList(std::string());
    for (const Capability& capability : stored) {
      if (!containsStoredRow(capabilities, capability)) RemoveCapability(capability);
    }
    // `stored` is not refreshed after an insert, so a new entry given twice is inserted twice.
    // Without Exact matching the second insert breaks the unique index and the whole call fails;
    // with it, the repeat is skipped.
    for (const Capability& capability : capabilities) {
      if (!containsStoredRow(stored, capability)) SetCapability(capability);
    }
  });
}

Capability CapabilitiesTable::readCapabilityFromCursor(SqliteStatement& statement) {
  std::string capabilityId;
  std::string name;
  std::string type;
  std::string tokenType;
  int64_t counter = 0;
  int64_t usedTimes = 0;
  int64_t lastTimeUsed = 0;
  std::string lastDomainUsed;

  // Column indexes count from 0, unlike bind parameters, which count from 1. Indexes 0 (id) and 2
  // (username) are skipped because a Capability is built without them.
  checkError(statement.ColumnText(1, &capabilityId), "unable to get id value");
  checkError(statement.ColumnText(3, &name), "unable to get name value");
  checkError(statement.ColumnText(4, &type), "unable to get type value");
  checkError(statement.ColumnText(5, &tokenType), "unable to get token_type value");
  checkError(statement.ColumnInt64(6, &counter), "unable to get counter value");
  checkError(statement.ColumnInt64(7, &usedTimes), "unable to get times_used value");
  checkError(statement.ColumnInt64(8, &lastTimeUsed), "unable to get ts value");
  checkError(statement.ColumnText(9, &lastDomainUsed), "unable to get ldu value");

  // The constructor gives an "oath" row stored without a token type the token type "totp".
  return Capability(std::move(capabilityId), std::move(name), std::move(type),
                    std::move(tokenType), counter, usedTimes, lastTimeUsed,
                    std::move(lastDomainUsed));
}

}  // namespace qk
