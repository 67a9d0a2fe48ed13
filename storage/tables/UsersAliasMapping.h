#pragma once

// The name texts under which users entered their accounts, each mapped to the account's SID.
// One name maps to one SID; a SID may be reached under any number of names.
//
//   UsersAliasMapping aliases(dataStore.db);
//   aliases.setUserAlias(sid, "CORP\\alice");
//   std::string again = aliases.getSid("corp\\ALICE");
//
// Names and SIDs match without regard to the case of ASCII letters and are stored as given.
// Every failure is a qk::DataStoreTableException carrying the wrapper's code and a fixed
// message naming the failed step; an empty argument is 1046 and an unknown name 1135.

#include <memory>
#include <string>
#include <utility>

#include "storage/DataStoreTable.h"

namespace qk {

class UsersAliasMapping final : public DataStoreTable {
 public:
  explicit UsersAliasMapping(std::shared_ptr<SqliteDatabase> database)
      : DataStoreTable(std::move(database)) {}
  ~UsersAliasMapping() = default;

  // Table users_alias_mapping (names unique) and its index on sid.
  void createSchema() override;

  // The SID the name maps to.
  std::string getSid(const std::string& userName);
  // Maps the name to the SID; a name mapped before (in any letter case) moves to this SID and
  // keeps the spelling given now. Other names of either SID stay.
  void setUserAlias(const std::string& sid, const std::string& userName);
};

}  // namespace qk
