#pragma once

// The OATH settings (seed, interval or counter, offset, length, token type) that the identity
// provider returned for each OATH capability, one row per capability id, so that codes can be
// checked offline and HOTP counters carry from one login to the next.
//
//   OATHTable table(dataStore.db, capabilityId);
//   if (table.HasOATHSettings()) settings = table.GetOATHSettings();
//
// Capability ids are compared as stored (case counts). A row also goes away when its
// capability leaves the capabilities table. Every failure is a qk::DataStoreTableException
// carrying the wrapper's code and a fixed message naming the step.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "records/OATHSettings.h"
#include "records/UserNameMatch.h"
#include "storage/DataStoreTable.h"
#include "storage/sqlite/SqliteStatement.h"

namespace qk {

class OATHTable final : public DataStoreTable {
 public:
  // `capabilityId` addresses the row of the per-capability operations; callers of only
  // RemoveAllOATHSettings or GetUserOATHSettings pass an empty text.
  OATHTable(std::shared_ptr<SqliteDatabase> database, std::string capabilityId)
      : DataStoreTable(std::move(database)), _capabilityId(std::move(capabilityId)) {}
  ~OATHTable() = default;

  // Table oath and its unique index on capability_id.
  void createSchema() override;

  // Stores the settings under this object's capability id (the settings' own capability id is
  // not used), replacing an earlier row as a whole.
  void SetOATHSettings(const OATHSettings& settings);
  // The row of this object's capability id; 1135 "oath settings not found" without one.
  OATHSettings GetOATHSettings();
  // Whether a row exists; failures other than "not found" are thrown.
  bool HasOATHSettings();
  // Sets the counter of an "hotp" row; a row of another token type, or none, is left alone.
  void UpdateHOTPCounter(int64_t counter);
  void RemoveOATHSettings();
  // Empties the table (seeds are not to be kept).
  void RemoveAllOATHSettings();
  // The rows whose capability id belongs to one of the user's stored capabilities; the user
  // name matches without regard to the case of ASCII letters, or exactly under Exact.
  std::vector<OATHSettings> GetUserOATHSettings(const std::string& userName,
                                                UserNameMatch match = UserNameMatch::IgnoreCase);
  // Every "totp" row's step, offset and capability id, without its seed (left empty).
  std::vector<OATHSettings> GetTOTPWindows();

 private:
  void checkCapabilityId() const;
  OATHSettings readOATHSettingsFromCursor(SqliteStatement& statement);

  std::string _capabilityId;
};

}  // namespace qk
