#pragma once

// The one-time codes each user had accepted offline, with the OATH counter (for time-based
// codes, the time step) at which each was accepted, so that a code still inside its validity
// window cannot be used twice. Old rows are pruned by counter.
//
//   OTPUsageTable table(dataStore.db, userName);
//   table.PruneUsedOTPs(counter);
//   if (!table.IsOTPUsed(code)) { ...accept...; table.StoreUsedOTPRow(code, counter); }
//
// User names here are compared case-sensitively. Every failure is a
// qk::DataStoreTableException carrying the wrapper's code and a fixed message naming the step.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "storage/DataStoreTable.h"

namespace qk {

class OTPUsageTable final : public DataStoreTable {
 public:
  OTPUsageTable(std::shared_ptr<SqliteDatabase> database, std::string userName)
      : DataStoreTable(std::move(database)), _username(std::move(userName)) {}
  ~OTPUsageTable() = default;

  // Table otp_usage and its unique index on (username, otp, counter).
  void createSchema() override;

  // Deletes the user's rows whose counter is below `counter`.
  void PruneUsedOTPs(int64_t counter);
  // True when the code is stored for the user, at any counter.
  bool IsOTPUsed(const char* otp);
  // Records the code at `counter`; the same user, code and counter a second time fails on the
  // unique index. An empty text is a code like any other.
  void StoreUsedOTPRow(const char* otp, int64_t counter);

 private:
  void checkUser() const;
  void checkCode(const char* otp) const;

  std::string _username;
};

}  // namespace qk
