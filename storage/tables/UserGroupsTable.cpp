/*
 * Caches a user's group names in one table, where the group domain "." marks local groups and
 * other values mark directory groups. The setters compare the given groups with the stored ones
 * through the getters and, on a difference, delete and insert inside one transaction. Reads and
 * deletes look for two id forms, uid and domain name, while inserts made for the current user use
 * the uid alone. That lets rows moved by migrateSchema, which know only the domain form, be found
 * until a setter replaces them.
 */
#include "storage/tables/UserGroupsTable.h"

#include <algorithm>
#include <iterator>

#include "core/error/ErrorCodes.h"
#include "core/log/Log.h"
#include "core/log/TraceScope.h"
#include "records/ComputerDomain.h"
#include "storage/TransactionScope.h"

namespace qk {

namespace {

// Only user_id ignores case. The group columns compare byte for byte, so "CORP" and "corp" are two
// group domains. No constraint forbids duplicate rows; the getters fold them by reading into sets.
const char* const kCreateTable =
    "CREATE TABLE IF NOT EXISTS usergroups (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id TEXT NOT "
    "NULL COLLATE NOCASE, group_domain TEXT NOT NULL, group_name TEXT NOT NULL);";
const char* const kCreateIndex = "CREATE INDEX IF NOT EXISTS idx_usergroup ON usergroups (user_id);";

// The four statements up to kDeleteDirectory take the same three parameters in the same order,
// which is what lets bindUserIds serve them all. They also have to keep the exact text "user_id IN
// (?, ?)", because forUser searches for it.
const char* const kSelectLocal =
    "SELECT group_name FROM usergroups WHERE user_id IN (?, ?) AND group_domain=?;";
const char* const kSelectDirectory =
    "SELECT group_domain, group_name FROM usergroups WHERE user_id IN (?, ?) AND group_domain!=?;";
const char* const kDeleteLocal = "DELETE FROM usergroups WHERE user_id IN (?, ?) AND group_domain=?;";
const char* const kDeleteDirectory =
    "DELETE FROM usergroups WHERE user_id IN (?, ?) AND group_domain!=?;";
const char* const kInsert =
    "INSERT INTO usergroups (user_id, group_domain, group_name) VALUES(?, ?, ?);";

// SQLite table names ignore case, so the search for the old name does too.
const char* const kFindOldTable =
    "SELECT name FROM sqlite_master WHERE type='table' AND name=? COLLATE NOCASE;";
const char* const kOldTableName = "usergroup";
const char* const kSelectOld = "SELECT username, domain, usergroup FROM usergroup;";
const char* const kDropOld = "DROP TABLE usergroup;";

const char* const kTransactionSuffix = " on usergroups table";
const char* const kLocalDomain = ".";

const char* const kPrepareFailed = "unable to prepare statement";
const char* const kExecuteFailed = "unable to execute statement on usergroups table";
const char* const kBindFirstUserId = "unable to bind user_id 1st parameter on usergroups table";
const char* const kBindSecondUserId = "unable to bind user_id 2nd parameter on usergroups table";
const char* const kBindLocalDomain = "unable to bind local_domain parameter on usergroups table";
const char* const kBindUserId = "unable to bind user_id parameter on usergroups table";
const char* const kBindGroupDomain = "unable to bind group_domain parameter on usergroups table";
const char* const kBindGroupName = "unable to bind group_name parameter on usergroups table";
const char* const kGetGroupName = "unable to get group_name on usergroups table";

// For an account of this computer the domain form is compared byte for byte: ".\Alice" is
// another account than ".\alice". The uid form is digits, which have no case, so both forms
// are. (The collation goes on the IN's left side: an OR of two equalities with their own
// collations is rewritten by SQLite into an IN over the NOCASE index, which loses the BINARY.)
std::string forUser(const char* sql, const User& user) {
  std::string text(sql);
  // Accounts of a domain keep the statement as written and so use the column's NOCASE comparison.
  if (!user.domain.isLocal) return text;
  static constexpr char kCaseless[] = "user_id IN (?, ?)";
  const std::size_t at = text.find(kCaseless);
  // sizeof counts the terminating zero, so 18 - 1 = 17 characters are replaced. The new text still
  // holds two question marks, which keeps parameter numbers 1 to 3 valid.
  if (at != std::string::npos) text.replace(at, sizeof kCaseless - 1, "user_id COLLATE BINARY IN (?, ?)");
  return text;
}

}  // namespace

void UserGroupsTable::checkUser() const {
  if (!_user) throw DataStoreTableException(ZT_EINVAL, "user attribute empty, needs to be setted");
}

// Reads _user without testing it, so checkUser has to come first.
void UserGroupsTable::checkUid() const {
  if (_user->uid.empty()) throw DataStoreTableException(ZT_EINVAL, "no user id");
}

// One form may be empty. It then matches no row, because the inserts in this class refuse an empty
// uid and the migration builds its ids from non-empty names. Only when both are empty is there
// nothing to search for.
std::pair<std::string, std::string> UserGroupsTable::userIds() const {
  std::pair<std::string, std::string> ids(_user->uid, qualifiedUserName(*_user));
  if (ids.first.empty() && ids.second.empty()) {
    throw DataStoreTableException(ZT_EINVAL, "no user identification available");
  }
  return ids;
}

// Fills parameters 1 and 2 with the id forms and 3 with ".". Whether local or directory rows are
// meant depends on the statement's = or !=, not on the values bound here. The caller passes the
// first message because it differs between callers.
void UserGroupsTable::bindUserIds(SqliteStatement& statement, const std::pair<std::string, std::string>& ids,
                                  const char* firstBindMessage) {
  checkError(statement.BindText(1, ids.first), firstBindMessage);
  checkError(statement.BindText(2, ids.second), kBindSecondUserId);
  checkError(statement.BindText(3, std::string(kLocalDomain)), kBindLocalDomain);
}

void UserGroupsTable::createSchema() {
  checkError(db->Exec(kCreateTable), "unable to create user group table");
  checkError(db->Exec(kCreateIndex), "unable to create user group table index");
}

UserGroupsTable::GroupNames UserGroupsTable::getLocalUserGroups() {
  checkUser();
  const std::pair<std::string, std::string> ids = userIds();

  SqliteStatement statement;
  checkError(statement.Prepare(*db, forUser(kSelectLocal, *_user)), kPrepareFailed);
  bindUserIds(statement, ids, kBindFirstUserId);

  GroupNames groups;
  bool done = false;
  // The first step runs before the loop so that a user without rows gets an empty set. Columns are
  // read only while a row is current, and the step at the end of the loop moves to the next one.
  checkError(statement.Step(&done), kExecuteFailed);
  while (!done) {
    std::string name;
    checkError(statement.ColumnText(0, &name), kGetGroupName);
    groups.insert(std::move(name));
    checkError(statement.Step(&done), kExecuteFailed);
  }
  return groups;
}

UserGroupsTable::GroupsByDomain UserGroupsTable::getADUserGroups() {
  checkUser();
  const std::pair<std::string, std::string> ids = userIds();

  SqliteStatement statement;
  checkError(statement.Prepare(*db, forUser(kSelectDirectory, *_user)), kPrepareFailed);
  bindUserIds(statement, ids, "unable to bind user_id 1ts parameter on usergroups table");

  GroupsByDomain groups;
  bool done = false;
  checkError(statement.Step(&done), kExecuteFailed);
  while (!done) {
    std::pair<std::string, std::string> group = readUserGroupFromCursor(statement);
    // The pair is (name, domain), so the second half is the map key. Rows ("CORP", "A") and
    // ("CORP", "B") end up as one entry "CORP" holding {"A", "B"}. A domain appears in the map
    // only if it has at least one row.
    groups[group.second].insert(std::move(group.first));
    checkError(statement.Step(&done), kExecuteFailed);
  }
  return groups;
}

// Reads the row in the column order of kSelectDirectory, domain then name, but returns the name
// first.
std::pair<std::string, std::string> UserGroupsTable::readUserGroupFromCursor(SqliteStatement& statement) {
  std::string groupDomain;
  std::string groupName;
  checkError(statement.ColumnText(0, &groupDomain), "unable to get group_domain on usergroups table");
  checkError(statement.ColumnText(1, &groupName), kGetGroupName);
  return {std::move(groupName), std::move(groupDomain)};
}

// Deletes one kind of group under both id forms, so rows kept under the domain form disappear as
// well. It opens no transaction; the setters wrap it together with their inserts.
void UserGroupsTable::deleteUserGroups(bool local) {
  checkUser();
  const std::pair<std::string, std::string> ids = userIds();

  SqliteStatement statement;
  checkError(statement.Prepare(*db, forUser(local ? kDeleteLocal : kDeleteDirectory, *_user)), kPrepareFailed);
  bindUserIds(statement, ids, kBindFirstUserId);
  checkError(statement.Execute(), kExecuteFailed);
}

// Writes under the uid alone. An empty uid would create a row that belongs to nobody, hence the
// check before the statement is prepared.
void UserGroupsTable::insertUserGroup(const std::string& groupDomain, const std::string& groupName) {
  checkUser();
  checkUid();

  SqliteStatement statement;
  checkError(statement.Prepare(*db, kInsert), kPrepareFailed);
  checkError(statement.BindText(1, _user->uid), kBindUserId);
  checkError(statement.BindText(2, groupDomain), kBindGroupDomain);
  checkError(statement.BindText(3, groupName), kBindGroupName);
  checkError(statement.Execute(), kExecuteFailed);
}

void UserGroupsTable::insertUserGroups(const std::string& groupDomain, const GroupNames& groupNames) {
  // Runs inside the caller's transaction, together with the delete it follows.
  checkUser();
  for (const std::string& name : groupNames) insertUserGroup(groupDomain, name);
}

void UserGroupsTable::setLocalUserGroups(const GroupNames& groups) {
  TraceScope scope(log::DEBUG, "setLocalUserGroups");
  checkUser();

  // Both sides are sorted sets, so neither order nor repetition matters, but letter case does:
  // stored {"Admins"} and given {"admins"} count as different and are rewritten.
  if (getLocalUserGroups() == groups) return;
  // Checked before the delete: a user who cannot store rows keeps the groups cached so far.
  if (!groups.empty()) checkUid();

  TransactionScope<DataStoreTableException>(*db, kTransactionSuffix, [&] {
    // The delete has to precede the inserts, or it would remove the new rows. With an empty set it
    // is the only write and clears the local groups.
    deleteUserGroups(true);
    insertUserGroups(kLocalDomain, groups);
  });
}

void UserGroupsTable::setADUserGroups(const GroupsByDomain& groups) {
  TraceScope scope(log::DEBUG, "setADUserGroups");
  checkUser();

  // Names filed under the local domain are stored as local groups, which the directory rows
  // neither read nor delete: they are added to the stored local groups when missing, so that a
  // repeated call finds them there and stores nothing twice.
  GroupsByDomain directory = groups;
  // Given {".": {A, B}, "CORP": {X}} with B already stored locally, missingLocal becomes {A} and
  // directory becomes {"CORP": {X}}.
  GroupNames missingLocal;
  if (const auto local = directory.find(kLocalDomain); local != directory.end()) {
    // An empty local entry adds nothing, so the stored groups are not read for it.
    const GroupNames stored = local->second.empty() ? GroupNames() : getLocalUserGroups();
    // set_difference needs both ranges sorted by the same order, which two std::set<std::string>
    // objects provide.
    std::set_difference(local->second.begin(), local->second.end(), stored.begin(), stored.end(),
                        std::inserter(missingLocal, missingLocal.end()));
    // The entry must go before the comparison below, since getADUserGroups does not return local
    // rows and the maps could otherwise never be equal.
    directory.erase(local);
  }

  // The directory rows are read only when no local name is missing; otherwise a write is due
  // anyway. A domain given with no names never equals the stored state, so the delete then runs
  // even if there is nothing to insert for it.
  if (missingLocal.empty() && getADUserGroups() == directory) return;
  bool storesNames = !missingLocal.empty();
  // Domains without names need no uid, so a user who has only the domain form can still have the
  // directory groups cleared.
  for (const auto& entry : directory) storesNames = storesNames || !entry.second.empty();
  if (storesNames) checkUid();

  TransactionScope<DataStoreTableException>(*db, kTransactionSuffix, [&] {
    deleteUserGroups(false);
    for (const auto& [domain, names] : directory) insertUserGroups(domain, names);
    // Local names are added without a delete of their own: the delete above skips "." rows, and
    // missingLocal holds only names not stored yet.
    insertUserGroups(kLocalDomain, missingLocal);
  });
}

bool UserGroupsTable::oldTableExists() {
  SqliteStatement statement;
  checkError(statement.Prepare(*db, kFindOldTable), "unable to prepare statement to find old usergroup table");
  checkError(statement.BindText(1, std::string(kOldTableName)),
             "unable to bind name parameter to find old usergroup table");
  bool done = false;
  checkError(statement.Step(&done), "unable to execute statement to find old usergroup table");
  // The first step is done at once when sqlite_master has no such table, so a row means that it
  // exists.
  return !done;
}

void UserGroupsTable::migrateSchema() {
  TraceScope scope(log::DEBUG, "migrateSchema");

  // Files made after the old table was retired never had it: nothing to move.
  if (!oldTableExists()) return;

  const std::string flatName = getComputerFlatName();
  const std::string dnsName = getComputerDnsName();
  // The moved rows are named after the computer's domain. Without one none can be moved; the
  // old rows are only a cache that the next login of each user fills again, so the old table
  // goes all the same and the schema step can complete.
  const bool haveDomain = !flatName.empty() && !dnsName.empty();
  if (!haveDomain) logLine(log::WARN, "No computer domain found, unable to migrate usergroup table");

  // SQLite treats table creation and removal as part of the transaction, so the new table, the
  // moved rows and the drop succeed or fail together and a failed move can be tried again.
  TransactionScope<DataStoreTableException>(*db, kTransactionSuffix, [&] {
    if (haveDomain) {
      createSchema();

      // The cursor lives in the inner block so that it is gone before the drop: SQLite refuses to
      // drop a table that a statement is still reading.
      SqliteStatement rows;
      checkError(rows.Prepare(*db, kSelectOld),
                 "unable to prepare statement to get all values from old usergroup table");
      bool done = false;
      checkError(rows.Step(&done), "unable to execute statement to get all values from old usergroup table");
      while (!done) {
        std::string userName;
        std::string domain;
        std::string group;
        checkError(rows.ColumnText(0, &userName), "unable to get username value from old usergroup table");
        checkError(rows.ColumnText(1, &domain), "unable to get domain value from old usergroup table");
        checkError(rows.ColumnText(2, &group), "unable to get usergroup value from old usergroup table");

        // An incomplete row is logged and passed over without stopping the migration. It goes away
        // with the old table.
        if (userName.empty() || domain.empty() || group.empty()) {
          logLine(log::ERROR, "Unable to migrate old usergroup table register because an empty value: '",
                  userName, "'", domain, "'", group);
        } else if (!isLocalDomain(domain)) {
          // With flat name "CORP" and DNS name "corp.example", the old user "ann" is stored as
          // "CORP\ann" with group domain "corp.example". The old domain value only decides whether
          // the row is moved; it is not copied.
          const std::string userId = flatName + "\\" + userName;
          logLine(log::DEBUG, "Record migrate:{ from:{ username:'", userName, "', domain:'", domain,
                  "', usergroup:'", group, "'}, ", "to:{user_id:'", userId, "', group_domain:'", dnsName,
                  "', group_name:'", group, "'}}");
          SqliteStatement insert;
          checkError(insert.Prepare(*db, kInsert), "unable to prepare insert statement on usergroups table");
          checkError(insert.BindText(1, userId), kBindUserId);
          checkError(insert.BindText(2, dnsName), kBindGroupDomain);
          checkError(insert.BindText(3, group), kBindGroupName);
          checkError(insert.Execute(), kExecuteFailed);
        }
        checkError(rows.Step(&done), "unable to execute statement of read next record on old usergroup table");
      }
    }

    SqliteStatement drop;
    checkError(drop.Prepare(*db, kDropOld), "unable to prepare statement to drop old usergroup table");
    bool dropped = false;
    // A DROP yields no rows, so a single step carries it out.
    checkError(drop.Step(&dropped), "unable to execute statement for drop the old usergroup table");
  });
}

}  // namespace qk
