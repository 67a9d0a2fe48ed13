#pragma once

// The second-factor methods (capabilities) of each user as the identity provider last listed
// them, with a record of their use: what an offline login can still offer, and which method a
// user chose last.
//
//   CapabilitiesTable table(dataStore.db, userName);
//   table.SetCapabilitiesList(fromProvider);
//
// Every failure is a qk::DataStoreTableException carrying the wrapper's code and a fixed message
// naming the failed step. User names match without regard to the case of ASCII letters, or byte
// for byte when the table is made with UserNameMatch::Exact (accounts of this computer).

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "records/Capability.h"
#include "records/UserNameMatch.h"
#include "storage/DataStoreTable.h"
#include "storage/sqlite/SqliteStatement.h"

namespace qk {

class CapabilitiesTable final : public DataStoreTable {
 public:
  CapabilitiesTable(std::shared_ptr<SqliteDatabase> database, std::string userName,
                    UserNameMatch match = UserNameMatch::IgnoreCase)
      : DataStoreTable(std::move(database)), _username(std::move(userName)), _match(match) {}
  ~CapabilitiesTable() = default;

  // Table capabilities, its unique index on (capability_id, username, type) and the trigger
  // that removes a deleted capability's oath row. Table oath must exist before any DELETE on
  // capabilities is prepared.
  void createSchema() override;
  // Adds column last_domain_used to a table made before it existed; nothing when it exists.
  void addLastDomainUsedColumn();

  // The user's stored capabilities, all of them for an empty type, else those of that type
  // (compared as stored).
  std::vector<Capability> GetCapabilitiesList(const std::string& type);
  // The user's capability with the newest non-zero last-use time; 1135 when there is none.
  Capability GetLastUsedCapability();
  // Over all users: the user name and last domain of the newest recorded use; 1135 when none.
  std::pair<std::string, std::string> GetLastKnownUser();
  // Records one use of the capability (matched on capability_id and type): one more use, the
  // current time, and the given domain text. A capability that is not stored changes nothing.
  void UpdateCapabilityUsedTime(const Capability& capability,
                                const std::string& lastDomainUsed = std::string());
  // Inserts the capability for the user with zero counts; its own counts are not stored. With
  // an exact name match, a capability that a user of the same name in another case already
  // holds is left to that user (the unique index ignores case) and nothing is inserted.
  void SetCapability(const Capability& capability);
  // Deletes the user's row of the capability (capability_id and type) and, through the
  // trigger, the oath row of its capability id.
  void RemoveCapability(const Capability& capability);
  // Makes the stored capabilities follow `capabilities`, in one immediate transaction:
  // stored rows whose (capability_id, type) is not in the list are removed, list entries not
  // stored yet are inserted. Rows present on both sides are left as they are: counts, last use
  // and stored name survive a renaming at the identity provider. On any failure nothing of
  // the call remains.
  void SetCapabilitiesList(const std::vector<Capability>& capabilities);

 private:
  void checkUser() const;
  Capability readCapabilityFromCursor(SqliteStatement& statement);

  std::string _username;
  UserNameMatch _match;
};

}  // namespace qk
