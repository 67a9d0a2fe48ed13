#pragma once

// The last known distinguished name (DN) of each user's directory account, one row per user,
// keyed by the user's numeric uid: the DN to answer with when no fresh one can be obtained.
//
//   UserDNTable table(dataStore.db, user);
//   table.SetUserDN(dnFromDirectory);   // writes only when it changed
//   std::string dn = table.GetStoredUserDN();
//
// The uid is read from the user at every operation. Every failure is a
// qk::DataStoreTableException carrying the wrapper's code and a fixed message naming the step;
// no user or no uid is 1046, no stored DN 1135.

#include <memory>
#include <string>
#include <utility>

#include "storage/DataStoreTable.h"

namespace qk {

class User;

class UserDNTable final : public DataStoreTable {
 public:
  // Without a user the object can only create the schema.
  explicit UserDNTable(std::shared_ptr<SqliteDatabase> database,
                       std::shared_ptr<User> user = nullptr)
      : DataStoreTable(std::move(database)), _user(std::move(user)) {}
  ~UserDNTable() = default;

  // Table users_dn, keyed by the uid.
  void createSchema() override;

  std::string GetStoredUserDN();
  // Stores the DN unless exactly this DN (letter case included) is stored already.
  void SetUserDN(const std::string& dn);
  // A user without a stored DN removes nothing and is no failure.
  void RemoveUserDN();

 private:
  // The user's uid, or 1046 when there is no user or no uid.
  const std::string& checkUser() const;

  std::shared_ptr<User> _user;
};

}  // namespace qk
