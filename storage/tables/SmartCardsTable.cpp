/*
 * Keeps a user's smart cards and picks out the one used last. SetSmartcard writes a row with a
 * last-used time of 0, updateLastTimeUsed later stamps it with the current time, and
 * getLastUsedSmartcard considers only stamped rows. Both reads pass their rows to
 * getSmartcardEntryFromCursor, which relies on a fixed column order. The row operations work on
 * the user in _userupn and refuse an empty one before touching the database.
 */
#include "storage/tables/SmartCardsTable.h"

#include <cstdint>
#include <ctime>

#include "core/error/ErrorCodes.h"
#include "core/log/Log.h"
#include "core/log/TraceScope.h"

namespace qk {

namespace {

const char* const kCreateTable =
    "CREATE TABLE IF NOT EXISTS smartcards (id INTEGER PRIMARY KEY AUTOINCREMENT, userupn TEXT "
    "NOT NULL, reader TEXT NOT NULL, card TEXT NOT NULL, provider TEXT NOT NULL, container TEXT "
    "NOT NULL, instance_id TEXT, is_virtual BIT DEFAULT 0, last_time_used INTEGER DEFAULT 0);";
// This index is what makes kInsert replace a card. The id is generated for each insert and does
// not conflict, so without the index storing a card twice would leave two rows.
const char* const kCreateIndex =
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_smartcards ON smartcards (userupn, reader, card, "
    "container);";

// Seven parameters fill eight columns, as last_time_used is the literal 0. Storing a known card
// again therefore clears its last use and gives the row a new id. The provider is outside the
// unique index, so the same reader, card and container with another provider replaces the old row.
const char* const kInsert =
    "INSERT OR REPLACE INTO smartcards (userupn, reader, card, provider, container, instance_id, "
    "is_virtual, last_time_used) VALUES(?, ?, ?, ?, ?, ?, ?, 0);";
// Unlike the unique index, this also matches the provider. An entry that carries a different
// provider from the stored one updates no row, and the statement still succeeds.
const char* const kUpdateLastTimeUsed =
    "UPDATE smartcards SET last_time_used=? WHERE userupn=? AND reader=? AND card=? AND "
    "provider=? AND container=?;";
const char* const kDeleteAll = "DELETE FROM smartcards WHERE userupn=?;";
// Zero stands for never used and is filtered out before sorting. With times 0, 100 and 250 the row
// at 250 is returned; with only zeros there is no row at all.
const char* const kSelectLastUsed =
    "SELECT reader, card, provider, container, instance_id, is_virtual FROM smartcards WHERE "
    "userupn=? AND last_time_used <> 0 ORDER BY last_time_used DESC LIMIT 1;";
const char* const kSelectAll =
    "SELECT reader, card, provider, container, instance_id, is_virtual FROM smartcards WHERE "
    "userupn=?;";

const char* const kPrepareFailed = "unable to prepare statement";
const char* const kBindUpnFailed = "unable to bind userupn parameter on smartcards table";
// Differs from the text above only in the singular table name; updateLastTimeUsed uses it as well
// as the two selects.
const char* const kBindUpnFailedOnSelect = "unable to bind userupn parameter on smartcard table";
const char* const kBindReaderFailed = "unable to bind reader parameter on smartcards table";
const char* const kBindCardFailed = "unable to bind card parameter on smartcards table";
const char* const kBindProviderFailed = "unable to bind provider parameter on smartcards table";
const char* const kBindContainerFailed = "unable to bind container parameter on smartcards table";
const char* const kFirstStepFailed = "unable to execute statement smartcard table";

}  // namespace

// Without this check an empty UPN would be accepted by the NOT NULL column, since an empty text is
// not NULL.
void SmartCardsTable::checkUser() const {
  if (_userupn.empty()) {
    throw DataStoreTableException(ZT_EINVAL, "userupn attribute empty, needs to be setted");
  }
}

void SmartCardsTable::createSchema() {
  TraceScope scope(log::DEBUG, "createSchema");
  checkError(db->Exec(kCreateTable), "unable to create smartcards table");
  checkError(db->Exec(kCreateIndex), "unable to create smartcards table index");
}

void SmartCardsTable::SetSmartcard(const SmartcardEntry& entry) {
  TraceScope scope(log::DEBUG, "SetSmartcard");
  checkUser();

  SqliteStatement statement;
  checkError(statement.Prepare(*db, kInsert), "unable to prepare insert sql smartcards table");
  checkError(statement.BindText(1, _userupn), kBindUpnFailed);
  checkError(statement.BindText(2, entry.reader), kBindReaderFailed);
  checkError(statement.BindText(3, entry.card), kBindCardFailed);
  checkError(statement.BindText(4, entry.provider), kBindProviderFailed);
  checkError(statement.BindText(5, entry.container), kBindContainerFailed);
  // An empty identifier is stored as an empty text, not as NULL.
  checkError(statement.BindText(6, entry.instance_id),
             "unable to bind instance_id parameter on smartcards table");
  // SQLite has no separate boolean storage, so the flag goes in as 1 or 0 and is read back through
  // ColumnBool.
  checkError(statement.BindInt(7, entry.is_virtual ? 1 : 0),
             "unable to bind is_virtual parameter on smartcards table");
  checkError(statement.Execute(), "unable to execute insert statement on smartcards table");
}

void SmartCardsTable::updateLastTimeUsed(const SmartcardEntry& entry) {
  checkUser();

  SqliteStatement statement;
  checkError(statement.Prepare(*db, kUpdateLastTimeUsed), kPrepareFailed);
  // The time is in whole seconds. Two cards marked within the same second get equal values, and
  // the query for the last used card does not define which of them wins.
  checkError(statement.BindInt64(1, static_cast<int64_t>(std::time(nullptr))),
             "unable to bind last_time_used parameter on smartcard table");
  checkError(statement.BindText(2, _userupn), kBindUpnFailedOnSelect);
  checkError(statement.BindText(3, entry.reader), kBindReaderFailed);
  checkError(statement.BindText(4, entry.card), kBindCardFailed);
  checkError(statement.BindText(5, entry.provider), kBindProviderFailed);
  checkError(statement.BindText(6, entry.container), kBindContainerFailed);
  checkError(statement.Execute(), "unable to execute  update statement on smartcard table");
}

void SmartCardsTable::removeValues() {
  TraceScope scope(log::DEBUG, "removeValues");
  checkUser();

  SqliteStatement statement;
  checkError(statement.Prepare(*db, kDeleteAll), kPrepareFailed);
  // The UPN is the only condition, so used and unused cards go alike. With none stored, the delete
  // still succeeds.
  checkError(statement.BindText(1, _userupn), kBindUpnFailed);
  checkError(statement.Execute(), "unable to execute statement on smartcards table");
}

SmartcardEntry SmartCardsTable::getLastUsedSmartcard() {
  checkUser();

  SqliteStatement statement;
  checkError(statement.Prepare(*db, kSelectLastUsed), kPrepareFailed);
  checkError(statement.BindText(1, _userupn), kBindUpnFailedOnSelect);
  bool done = false;
  checkError(statement.Step(&done), kFirstStepFailed);
  // No row here can mean that the user has no cards or that none has been marked as used since it
  // was last stored; the caller gets the same code for both.
  if (done) throw DataStoreTableException(ZT_ENOTFOUND, "last used smartcard not found");
  return getSmartcardEntryFromCursor(statement);
}

std::vector<SmartcardEntry> SmartCardsTable::getSmartcards() {
  checkUser();

  SqliteStatement statement;
  checkError(statement.Prepare(*db, kSelectAll), kPrepareFailed);
  checkError(statement.BindText(1, _userupn), kBindUpnFailedOnSelect);

  std::vector<SmartcardEntry> entries;
  bool done = false;
  checkError(statement.Step(&done), kFirstStepFailed);
  // The first step was taken above, so the loop body starts on a valid row, and a user without
  // cards skips it. Each row is copied into an entry before the next step moves the cursor on.
  while (!done) {
    entries.push_back(getSmartcardEntryFromCursor(statement));
    checkError(statement.Step(&done), "unable to execute statement on smartcard table");
  }
  return entries;
}

// Reads by position, from 0, so kSelectLastUsed and kSelectAll must keep the same column order. It
// neither steps nor checks for a row; the caller must have done so.
SmartcardEntry SmartCardsTable::getSmartcardEntryFromCursor(SqliteStatement& statement) {
  TraceScope scope(log::DEBUG, "getSmartcardEntryFromCursor");
  SmartcardEntry entry;
  checkError(statement.ColumnText(0, &entry.reader), "unable to get reader value");
  checkError(statement.ColumnText(1, &entry.card), "unable to get card value");
  checkError(statement.ColumnText(2, &entry.provider), "unable to get provider value");
  checkError(statement.ColumnText(3, &entry.container), "unable to get container value");
  checkError(statement.ColumnText(4, &entry.instance_id), "unable to get instance_id value");
  checkError(statement.ColumnBool(5, &entry.is_virtual), "unable to get is_virtual value");
  return entry;
}

}  // namespace qk
