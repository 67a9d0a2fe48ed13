/*
 * Reads, writes and deletes one stored DN per user id through prepared statements with bound
 * values. checkUser comes first in the three row operations and either yields the key or throws
 * before a statement is prepared. SetUserDN goes through GetStoredUserDN, so an unchanged DN costs
 * a read and no write. The users_dn table must exist by then, since preparing a statement against
 * a missing table fails.
 */
#include "storage/tables/UserDNTable.h"

#include "core/error/ErrorCodes.h"
#include "records/User.h"
#include "storage/sqlite/SqliteStatement.h"

namespace qk {

namespace {

// NOCASE also governs the primary key, so ids that differ only in ASCII case share one row.
const char* const kCreateTable =
    "CREATE TABLE IF NOT EXISTS users_dn (user_id TEXT NOT NULL COLLATE NOCASE, user_dn TEXT NOT "
    "NULL, PRIMARY KEY(user_id));";
const char* const kSelect = "SELECT user_dn FROM users_dn WHERE user_id=?;";
// The primary key makes a second DN for the same user replace the first row instead of failing.
const char* const kInsert = "INSERT OR REPLACE INTO users_dn (user_id, user_dn) VALUES(?, ?);";
const char* const kDelete = "DELETE FROM users_dn WHERE user_id=?;";

const char* const kPrepareFailed = "unable to prepare statement";
const char* const kBindUserIdFailed = "unable to bind user_id parameter on users_dn table";
const char* const kExecuteFailed = "unable to execute statement on users_dn table";

}  // namespace

// The reference points into the User object and holds only while that uid is left unchanged.
const std::string& UserDNTable::checkUser() const {
  if (!_user) throw DataStoreTableException(ZT_EINVAL, "user attribute empty, needs to be setted");
  if (_user->uid.empty()) {
    throw DataStoreTableException(ZT_EINVAL, "no user identification available");
  }
  return _user->uid;
}

void UserDNTable::createSchema() {
  checkError(db->Exec(kCreateTable), "unable to create users dn table");
}

std::string UserDNTable::GetStoredUserDN() {
  const std::string& uid = checkUser();

  SqliteStatement statement;
  checkError(statement.Prepare(*db, kSelect), kPrepareFailed);
  checkError(statement.BindText(1, uid), kBindUserIdFailed);
  bool done = false;
  checkError(statement.Step(&done), kExecuteFailed);
  // Being done on the first step means that no row matched.
  if (done) throw DataStoreTableException(ZT_ENOTFOUND, "user_dn not found");

  std::string dn;
  checkError(statement.ColumnText(0, &dn), "unable to get user_dn on users_dn table");
  return dn;
}

void UserDNTable::SetUserDN(const std::string& dn) {
  const std::string& uid = checkUser();

  try {
    if (GetStoredUserDN() == dn) return;
  } catch (const DataStoreTableException& e) {
    // Only a missing row leads on to the insert; a failed read must not end in a write.
    if (e.code() != ZT_ENOTFOUND) throw;
  }

  SqliteStatement statement;
  checkError(statement.Prepare(*db, kInsert), kPrepareFailed);
  checkError(statement.BindText(1, uid), kBindUserIdFailed);
  checkError(statement.BindText(2, dn), "unable to bind user_dn parameter on users_dn table");
  checkError(statement.Execute(), kExecuteFailed);
}

void UserDNTable::RemoveUserDN() {
  const std::string& uid = checkUser();

  SqliteStatement statement;
  checkError(statement.Prepare(*db, kDelete), kPrepareFailed);
  checkError(statement.BindText(1, uid), "unable to bind user_id 1st parameter on users_dn table");
  checkError(statement.Execute(), kExecuteFailed);
}

}  // namespace qk
