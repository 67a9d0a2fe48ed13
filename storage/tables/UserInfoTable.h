#pragma once

// One row per user account, keyed on the account's SID: its domain ("." for an account of this
// computer), user name, UPN and, optionally, the SID of a local account bound to it. Lookups
// go every way: by SID, by domain and user name, by UPN and by local bind account SID.
//
//   UserInfoTable table(dataStore.db);
//   table.SetUserInfo(sid, "CORP", "alice", "alice@corp.example.com", "");
//   const std::string upn = table.GetUserUPN(sid);
//
// Every text column compares without regard to the case of ASCII letters. Every failure is a
// qk::DataStoreTableException: 1046 for an empty key (before any statement runs), 1135 for a
// lookup that finds nothing, otherwise the wrapper's code with a fixed message naming the step.

#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "storage/DataStoreTable.h"

namespace qk {

class UserInfoTable final : public DataStoreTable {
 public:
  explicit UserInfoTable(std::shared_ptr<SqliteDatabase> database)
      : DataStoreTable(std::move(database)) {}
  ~UserInfoTable() = default;

  // Table userinfo with its unique index on sid.
  void createSchema() override;
  // Adds column upn to a table made before it existed; nothing when the table has it.
  void addUpnColumn();
  // Rebuilds the table with the current definition (local bind account SIDs are dropped),
  // then rewrites each row by the kind of its domain: accounts of this computer get the
  // domain "." and their user name as UPN, rows of the computer's own domain that have a UPN
  // stay, every other row gets the UPN looked up for it or is removed when none is known.
  // Without a computer domain only accounts of this computer are kept.
  void updateSchemaV2();

  // Stores (or replaces, by SID) one account. An empty UPN is stored as an empty text, an
  // empty local bind account SID as NULL; a non-empty one is first taken away from any other
  // row, so that one local account is bound to one account at most.
  void SetUserInfo(const std::string& sid, const std::string& domain, const std::string& userName,
                   const std::string& upn, const std::string& localBindAccountSid);
  // Clears the local bind account SID of every row that holds it.
  void CleanLocalBindAccountSidReferences(const std::string& localBindAccountSid);
  // Deletes the row of the SID; a SID that is not stored is no failure.
  void RemoveUserInfo(const std::string& sid);

  // Domain, user name and UPN of the SID.
  std::tuple<std::string, std::string, std::string> GetDomainUsernameAndUpn(const std::string& sid);
  std::string GetUserSid(const std::string& domain, const std::string& userName);
  std::string GetUserSid(const std::string& upn);
  // The UPN of the account; an empty stored UPN counts as not found.
  std::string GetUserUPN(const std::string& domain, const std::string& userName);
  std::string GetUserUPN(const std::string& sid);
  // SID, user name, domain and UPN of the account bound to the local account.
  std::tuple<std::string, std::string, std::string, std::string> GetUserInfoByLocalBindAccountSid(
      const std::string& localBindAccountSid);
  // Domain and user name of the UPN.
  std::pair<std::string, std::string> GetDomainAndUsernameByUPN(const std::string& upn);
};

}  // namespace qk
