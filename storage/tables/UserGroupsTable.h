#pragma once

// The group names of the users who log in on this computer: their local groups (group domain
// ".") and their directory groups (by group domain), kept so that the group MFA policy can
// still be decided when the groups cannot be looked up at login.
//
//   UserGroupsTable table(dataStore.db, user);
//   table.setLocalUserGroups(groupsFromTheSystem);
//   const auto cached = table.getLocalUserGroups();
//
// Rows are written under the user's uid. Reads and deletes also find rows stored under the
// user's domain form ("FLAT\name", or the name alone), both forms compared without regard to
// the case of ASCII letters, except the domain form of an account of this computer, which is
// compared exactly (its account names are case-sensitive). Every failure is a qk::DataStoreTableException carrying the
// wrapper's code and a fixed message naming the failed step.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "records/User.h"
#include "storage/DataStoreTable.h"
#include "storage/sqlite/SqliteStatement.h"

namespace qk {

class UserGroupsTable final : public DataStoreTable {
 public:
  using GroupNames = std::set<std::string>;
  using GroupsByDomain = std::map<std::string, std::set<std::string>>;

  // `user` may be empty for the schema operations, which do not use it.
  UserGroupsTable(std::shared_ptr<SqliteDatabase> database, std::shared_ptr<User> user)
      : DataStoreTable(std::move(database)), _user(std::move(user)) {}
  ~UserGroupsTable() = default;

  // Table usergroups and its (non-unique) index on user_id.
  void createSchema() override;

  GroupNames getLocalUserGroups();
  GroupsByDomain getADUserGroups();
  // Replace the user's stored groups of one kind as a whole, in one immediate transaction
  // (delete and inserts together, so a failure keeps the stored groups). Equal groups write
  // nothing. Storing any name for a user without uid throws 1046 before anything changes.
  // Names that the directory map files under the local domain "." are stored as local groups:
  // added to the stored ones when missing, never replacing them.
  void setLocalUserGroups(const GroupNames& groups);
  void setADUserGroups(const GroupsByDomain& groups);

  // Moves the rows of the old table usergroup into usergroups and drops the old table. Rows
  // of local domains are not moved. Nothing happens when the old table does not exist; without
  // a computer domain no row is moved and the old table is dropped all the same.
  void migrateSchema();

 private:
  void checkUser() const;
  // (uid form, domain form); 1046 when both are empty.
  std::pair<std::string, std::string> userIds() const;
  // Binds the uid form, the domain form and the local-domain marker.
  void bindUserIds(SqliteStatement& statement, const std::pair<std::string, std::string>& ids,
                   const char* firstBindMessage);
  std::pair<std::string, std::string> readUserGroupFromCursor(SqliteStatement& statement);
  void insertUserGroup(const std::string& groupDomain, const std::string& groupName);
  void insertUserGroups(const std::string& groupDomain, const GroupNames& groupNames);
  void deleteUserGroups(bool local);
  // Throws 1046 "no user id" when the user has no uid to store rows under.
  void checkUid() const;
  bool oldTableExists();

  std::shared_ptr<User> _user;
};

}  // namespace qk
