/*
 * Keeps one row per account sid with its domain, user name, UPN and an optional local bind
 * account, and answers lookups by these values. The getters reject empty keys and then go through
 * lookupRow, which runs one query and either returns the first row or throws not found.
 * SetUserInfo and RemoveUserInfo are the row writers, and updateSchemaV2 calls them again to
 * rewrite stored rows after rebuilding the table. That rebuild reads the upn column, so on an
 * older table addUpnColumn has to run first.
 */
#include "storage/tables/UserInfoTable.h"

#include <initializer_list>
#include <vector>

#include "core/error/ErrorCodes.h"
#include "core/log/Log.h"
#include "core/log/TraceScope.h"
#include "core/util/StringUtils.h"
#include "records/ComputerDomain.h"
#include "storage/TransactionScope.h"
#include "storage/sqlite/SqliteStatement.h"

namespace qk {

namespace {

// Only sid is unique. Domain with user name, and upn, may repeat, in which case a lookup by them
// answers with whichever matching row SQLite returns first. NOCASE makes all these lookups ignore
// ASCII case.
const char* const kCreateTable =
    "CREATE TABLE IF NOT EXISTS userinfo (id INTEGER PRIMARY KEY AUTOINCREMENT, sid TEXT NOT NULL "
    "UNIQUE COLLATE NOCASE, domain TEXT NOT NULL COLLATE NOCASE, username TEXT NOT NULL COLLATE "
    "NOCASE, upn TEXT DEFAULT '' COLLATE NOCASE, local_bind_account_sid TEXT COLLATE NOCASE);";
const char* const kCreateIndex = "CREATE UNIQUE INDEX IF NOT EXISTS idx_userinfo ON userinfo (sid);";

const char* const kTableInfo = "PRAGMA table_info(userinfo);";
// Adds the column without NOCASE; the copy into the rebuilt table is what gives UPNs a comparison
// that ignores case.
const char* const kAddUpn = "ALTER TABLE userinfo ADD upn TEXT DEFAULT '';";
const char* const kUpnColumn = "upn";

// The rebuild to the current definition, as one script. The index goes with the old table.
const char* const kRebuild =
    "ALTER TABLE userinfo RENAME TO _userinfo_old; CREATE TABLE IF NOT EXISTS userinfo (id "
    "INTEGER PRIMARY KEY AUTOINCREMENT, sid TEXT NOT NULL UNIQUE COLLATE NOCASE, domain TEXT NOT "
    "NULL COLLATE NOCASE, username TEXT NOT NULL COLLATE NOCASE, upn TEXT DEFAULT '' COLLATE "
    "NOCASE, local_bind_account_sid TEXT COLLATE NOCASE); INSERT INTO userinfo (sid, domain, "
    "username, upn) SELECT _userinfo_old.sid, _userinfo_old.domain, _userinfo_old.username,        "
    "_userinfo_old.upn FROM _userinfo_old; DROP TABLE _userinfo_old;";
const char* const kSelectAll = "SELECT sid, domain, username, upn FROM userinfo;";

const char* const kClearLocalBind =
    "UPDATE userinfo SET local_bind_account_sid = NULL WHERE local_bind_account_sid=?;";
// A row with the same sid is deleted and inserted anew rather than updated. It gets a new id, and
// no column keeps its former value.
const char* const kInsert =
    "INSERT OR REPLACE INTO userinfo (sid, domain, username, upn, local_bind_account_sid) "
    "VALUES(?, ?, ?, ?, ?);";
const char* const kDelete = "DELETE FROM userinfo WHERE sid=?;";

const char* const kSelectBySid = "SELECT domain, username, upn FROM userinfo WHERE sid=?;";
const char* const kSelectSidByName = "SELECT sid FROM userinfo WHERE domain=? AND username=?;";
const char* const kSelectSidByUpn = "SELECT sid FROM userinfo WHERE upn=?;";
const char* const kSelectUpnByName = "SELECT upn FROM userinfo WHERE domain=? AND username=?;";
const char* const kSelectUpnBySid = "SELECT upn FROM userinfo WHERE sid=?;";
// Returns the user name before the domain, the reverse of kSelectBySid and kSelectByUpn; the
// caller's column messages and tuple follow this order.
const char* const kSelectByLocalBind =
    "SELECT sid, username, domain, upn FROM userinfo WHERE local_bind_account_sid=?;";
const char* const kSelectByUpn = "SELECT domain, username FROM userinfo WHERE upn=?;";

const char* const kTransactionSuffix = " on userinfo table";
const char* const kLocalDomain = ".";

const char* const kPrepareFailed = "unable to prepare statement";
const char* const kExecuteFailed = "unable to execute statement on userinfo table";
const char* const kBindSid = "unable to bind sid parameter on userinfo table";
const char* const kBindDomain = "unable to bind domain parameter on userinfo table";
const char* const kBindUserName = "unable to bind username parameter on userinfo table";
const char* const kBindUpn = "unable to bind upn parameter on userinfo table";
const char* const kBindLocalBind = "unable to bind local_bind_account_sid parameter on userinfo table";
const char* const kGetSid = "unable to get sid value on userinfo table";
const char* const kGetDomain = "unable to get domain value on userinfo table";
const char* const kGetUserName = "unable to get username value on userinfo table";
const char* const kGetUpn = "unable to get upn value on userinfo table";

const char* const kEmptySid = "sid attribute empty, needs to be setted";
const char* const kEmptyDomain = "domain attribute empty, needs to be setted";
const char* const kEmptyUserName = "username attribute empty, needs to be setted";
const char* const kEmptyUpn = "upn attribute empty, needs to be setted";

const char* const kSidNotFound = "user info by sid not found";
const char* const kUpnNotFound = "user info by upn not found";

// Guards the lookups and writes against an empty key, so that a caller's mistake is reported as an
// invalid argument and not as a missing row.
void requireKey(const std::string& value, const char* message) {
  if (value.empty()) throw DataStoreTableException(ZT_EINVAL, message);
}

// Holds a reference, not a copy, so a Bind is meant to live only within the lookupRow call that it
// is written in.
struct Bind {
  const std::string& value;
  const char* message;
};

// Runs a lookup that reads one row: binds the texts in order, steps once, throws 1135 with
// `notFound` when no row came and reads the first columns.size() columns of that row as texts.
std::vector<std::string> lookupRow(SqliteDatabase& db, const char* sql, std::initializer_list<Bind> binds,
                                   const char* notFound, std::initializer_list<const char*> columns) {
  SqliteStatement statement;
  throwOnTableError(statement.Prepare(db, sql), kPrepareFailed);
  // SQLite numbers parameters from 1 but result columns from 0, hence the different starting
  // values of index and column.
  int index = 1;
  for (const Bind& bind : binds) throwOnTableError(statement.BindText(index++, bind.value), bind.message);

  bool done = false;
  throwOnTableError(statement.Step(&done), kExecuteFailed);
  if (done) throw DataStoreTableException(ZT_ENOTFOUND, notFound);

  // Sized by the number of messages, one per column to read. The callers index the result
  // directly, so each has to pass as many messages as it takes values.
  std::vector<std::string> values(columns.size());
  int column = 0;
  for (const char* message : columns) {
    throwOnTableError(statement.ColumnText(column, &values[static_cast<size_t>(column)]), message);
    ++column;
  }
  return values;
}

struct StoredRow {
  std::string sid;
  std::string domain;
  std::string userName;
  std::string upn;
};

}  // namespace

void UserInfoTable::createSchema() {
  checkError(db->Exec(kCreateTable), "unable to create user info table");
  checkError(db->Exec(kCreateIndex), "unable to create user info table index");
}

void UserInfoTable::addUpnColumn() {
  // The table made by createSchema already has the column; adding it again would fail.
  SqliteStatement statement;
  checkError(statement.Prepare(*db, kTableInfo), kPrepareFailed);
  bool done = false;
  checkError(statement.Step(&done), kExecuteFailed);
  while (!done) {
    std::string column;
    // table_info gives one row per column of the table, with the column's name at position 1.
    checkError(statement.ColumnText(1, &column), "unable to get current_column value");
    // Leaving here makes the call repeatable: an existing column means that nothing is altered.
    if (column == kUpnColumn) return;
    checkError(statement.Step(&done), kExecuteFailed);
  }
  checkError(db->Exec(kAddUpn), "unable to add upn column on userinfo table");
}

void UserInfoTable::updateSchemaV2() {
  TraceScope scope(log::DEBUG, "updateSchemaV2");

  // The rebuild is a transaction of its own, finished before the rewrite starts. A failure in the
  // rewrite therefore leaves the new table in place with its rows as copied.
  TransactionScope<DataStoreTableException>(*db, kTransactionSuffix, [&] {
    checkError(db->Exec(kRebuild), "unable to update to schema v2");
  });

  // Without a computer domain no row can belong to it and no UPN can be looked up for one, so
  // the rewrite still runs: accounts of this computer are kept, the others are dropped. They
  // are a cache that the next login of each user fills again.
  std::string flat = getComputerFlatName();
  const std::string dns = getComputerDnsName();
  if (flat.empty() || dns.empty()) {
    logLine(log::WARN, "No computer domain found, unable to migrate user info table");
    // An empty flat name stands for "no domain" in the loop below, also when only the DNS name is
    // missing.
    flat.clear();
  }

  TransactionScope<DataStoreTableException>(*db, kTransactionSuffix, [&] {
    // All rows are collected first because the loop below replaces and deletes rows of this same
    // table. SQLite does not define whether a running SELECT sees such changes, and a replaced row
    // could be visited twice.
    std::vector<StoredRow> rows;
    {
      // The inner block ends the read before the first write.
      SqliteStatement statement;
      checkError(statement.Prepare(*db, kSelectAll),
                 "unable to prepare statement to get all values from user info table");
      const char* const stepFailed = "unable to execute statement to get all values from user info table";
      bool done = false;
      checkError(statement.Step(&done), stepFailed);
      while (!done) {
        StoredRow row;
        checkError(statement.ColumnText(0, &row.sid), "unable to get sid value from user info table");
        checkError(statement.ColumnText(1, &row.domain), "unable to get domain value from user info table");
        checkError(statement.ColumnText(2, &row.userName),
                   "unable to get username value from user info table");
        checkError(statement.ColumnText(3, &row.upn), "unable to get upn value from user info table");
        rows.push_back(std::move(row));
        checkError(statement.Step(&done), stepFailed);
      }
    }

    for (const StoredRow& row : rows) {
      if (isLocalDomain(row.domain)) {
        // Local accounts are brought to one form: domain ".", with the user name repeated as the
        // UPN. If "PC1" counts as local, the row ("PC1", "ann", "") becomes (".", "ann", "ann").
        SetUserInfo(row.sid, kLocalDomain, row.userName, row.userName, std::string());
      } else if (!flat.empty() && equalsIgnoringCase(row.domain, flat) && !row.upn.empty()) {
        // Rows of the computer's own domain that already have a UPN are right as they are and skip
        // the lookup.
        continue;
      } else {
        // Reached by rows of other domains and by rows of the computer's domain that have no UPN.
        // Domain "CORP" and user "ann" are looked up as "CORP\ann".
        const std::string newUpn = getUpnFromAccountName(row.domain + "\\" + row.userName);
        if (!newUpn.empty()) {
          logLine(log::DEBUG, "Record migrate from '", row.upn, "' to '", newUpn, "'");
          // The sid is unchanged, so this replaces the row in place of adding a second one.
          SetUserInfo(row.sid, row.domain, row.userName, newUpn, std::string());
        } else {
          // An account for which no UPN is found loses its row instead of keeping the old value.
          RemoveUserInfo(row.sid);
        }
      }
    }
  });
}

// The sid, domain and user name are required, while upn and the local bind sid may be empty. The
// method opens no transaction of its own, which allows updateSchemaV2 to call it inside one, since
// SQLite does not nest BEGIN.
void UserInfoTable::SetUserInfo(const std::string& sid, const std::string& domain,
                                const std::string& userName, const std::string& upn,
                                const std::string& localBindAccountSid) {
  TraceScope scope(log::DEBUG, "SetUserInfo");
  requireKey(sid, kEmptySid);
  requireKey(domain, kEmptyDomain);
  requireKey(userName, kEmptyUserName);

  // Takes the bind account away from whichever rows hold it, so that at most one row refers to it.
  // If user A held account L and B is now stored with L, A's reference becomes NULL. It has to
  // come before the insert, or it would clear the new row's reference too.
  if (!localBindAccountSid.empty()) CleanLocalBindAccountSidReferences(localBindAccountSid);

  SqliteStatement statement;
  checkError(statement.Prepare(*db, kInsert), kPrepareFailed);
  checkError(statement.BindText(1, sid), kBindSid);
  checkError(statement.BindText(2, domain), kBindDomain);
  checkError(statement.BindText(3, userName), kBindUserName);
  checkError(statement.BindText(4, upn), kBindUpn);
  // No bind account is stored as NULL, the same state that CleanLocalBindAccountSidReferences
  // leaves behind.
  checkError(localBindAccountSid.empty() ? statement.BindNull(5)
                                         : statement.BindText(5, localBindAccountSid),
             kBindLocalBind);
  checkError(statement.Execute(), kExecuteFailed);
}

// Only the reference is cleared; the rows themselves stay. When no row refers to the account, the
// update changes nothing and still succeeds.
void UserInfoTable::CleanLocalBindAccountSidReferences(const std::string& localBindAccountSid) {
  TraceScope scope(log::DEBUG, "CleanLocalBindAccountSidReferences");
  requireKey(localBindAccountSid, kEmptySid);

  SqliteStatement statement;
  checkError(statement.Prepare(*db, kClearLocalBind), kPrepareFailed);
  checkError(statement.BindText(1, localBindAccountSid), kBindSid);
  checkError(statement.Execute(), kExecuteFailed);
}

// Deleting a sid that is not stored affects no row and is not an error, as a DELETE without a
// match succeeds in SQLite.
void UserInfoTable::RemoveUserInfo(const std::string& sid) {
  requireKey(sid, kEmptySid);

  SqliteStatement statement;
  checkError(statement.Prepare(*db, kDelete), kPrepareFailed);
  checkError(statement.BindText(1, sid), kBindSid);
  checkError(statement.Execute(), kExecuteFailed);
}

std::tuple<std::string, std::string, std::string> UserInfoTable::GetDomainUsernameAndUpn(
    const std::string& sid) {
  TraceScope scope(log::DEBUG, "GetDomainUsernameAndUpn");
  requireKey(sid, kEmptySid);

  std::vector<std::string> v =
      lookupRow(*db, kSelectBySid, {{sid, kBindSid}}, kSidNotFound, {kGetDomain, kGetUserName, kGetUpn});
  // The order follows the columns of kSelectBySid, so a change to that query has to be made here
  // as well.
  return {std::move(v[0]), std::move(v[1]), std::move(v[2])};
}

// Because of the column collation, "CORP" and "Ann" also find a row stored as "corp" and "ann".
std::string UserInfoTable::GetUserSid(const std::string& domain, const std::string& userName) {
  TraceScope scope(log::DEBUG, "GetUserSid");
  requireKey(domain, kEmptyDomain);
  requireKey(userName, kEmptyUserName);

  return lookupRow(*db, kSelectSidByName, {{domain, kBindDomain}, {userName, kBindUserName}},
                   "user sid not found", {kGetSid})[0];
}

// An empty UPN is refused up front; it would otherwise match rows that were stored without one and
// return an unrelated sid.
std::string UserInfoTable::GetUserSid(const std::string& upn) {
  TraceScope scope(log::DEBUG, "GetUserSid");
  requireKey(upn, kEmptyUpn);

  return lookupRow(*db, kSelectSidByUpn, {{upn, kBindUpn}}, kUpnNotFound, {kGetSid})[0];
}

std::string UserInfoTable::GetUserUPN(const std::string& domain, const std::string& userName) {
  TraceScope scope(log::DEBUG, "GetUserUPN");
  requireKey(domain, kEmptyDomain);
  requireKey(userName, kEmptyUserName);

  const char* const notFound = "user SID not found";
  std::string upn = lookupRow(*db, kSelectUpnByName, {{domain, kBindDomain}, {userName, kBindUserName}},
                              notFound, {kGetUpn})[0];
  // A row may exist with an empty UPN. The caller gets the same code and message as for a missing
  // row, so the two cases cannot be told apart.
  if (upn.empty()) throw DataStoreTableException(ZT_ENOTFOUND, notFound);
  return upn;
}

std::string UserInfoTable::GetUserUPN(const std::string& sid) {
  TraceScope scope(log::DEBUG, "GetUserUPN");
  requireKey(sid, kEmptySid);

  std::string upn = lookupRow(*db, kSelectUpnBySid, {{sid, kBindSid}}, kSidNotFound, {kGetUpn})[0];
  // The code equals that of an unknown sid, but here the message differs and shows that the row
  // exists without a UPN.
  if (upn.empty()) throw DataStoreTableException(ZT_ENOTFOUND, "user upn not found");
  return upn;
}

std::tuple<std::string, std::string, std::string, std::string>
UserInfoTable::GetUserInfoByLocalBindAccountSid(const std::string& localBindAccountSid) {
  TraceScope scope(log::DEBUG, "GetUserInfoByLocalBindAccountSid");
  requireKey(localBindAccountSid, kEmptySid);

  std::vector<std::string> v =
      lookupRow(*db, kSelectByLocalBind, {{localBindAccountSid, kBindSid}},
                "user info by local bind account sid not found", {kGetSid, kGetUserName, kGetDomain, kGetUpn});
  // The tuple is (sid, user name, domain, UPN). All four are strings, so the compiler does not
  // notice if a caller swaps user name and domain.
  return {std::move(v[0]), std::move(v[1]), std::move(v[2]), std::move(v[3])};
}

std::pair<std::string, std::string> UserInfoTable::GetDomainAndUsernameByUPN(const std::string& upn) {
  TraceScope scope(log::DEBUG, "GetDomainAndUsernameByUPN");
  requireKey(upn, kEmptyUpn);

  std::vector<std::string> v =
      lookupRow(*db, kSelectByUpn, {{upn, kBindUpn}}, kUpnNotFound, {kGetDomain, kGetUserName});
  // Domain first, then user name, unlike the lookup by bind account.
  return {std::move(v[0]), std::move(v[1])};
}

}  // namespace qk
