#pragma once

// One opaque biometric record per user, keyed by the user's SID. The record is bytes this
// table never reads; it comes back in a SecureBuffer, wiped when released.
//
//   UserBiometricsTable biometrics(dataStore.db, sid);
//   biometrics.setBiometricInfo(record);      // replaces an older record, all or nothing
//   SecureBuffer again = biometrics.getBiometricInfo();
//
// SIDs compare exactly, letter case included. Every failure of the throwing operations is a
// qk::DataStoreTableException carrying the wrapper's code and a fixed message naming the step.

#include <memory>
#include <string>
#include <utility>

#include "core/util/SecureBuffer.h"
#include "storage/DataStoreTable.h"

namespace qk {

class UserBiometricsTable final : public DataStoreTable {
 public:
  UserBiometricsTable(std::shared_ptr<SqliteDatabase> database, std::string sid)
      : DataStoreTable(std::move(database)), _sid(std::move(sid)) {}
  ~UserBiometricsTable() = default;

  // Table userbiometrics and its unique index on sid.
  void createSchema() override;

  // Replaces the SID's record inside one immediate transaction: on any failure the previous
  // record stays. A buffer without data stores a zero-length record.
  void setBiometricInfo(const SecureBuffer& record);
  // The stored record (size bytes followed by one zero byte); 1135 when there is none.
  SecureBuffer getBiometricInfo();
  // A SID without a record removes nothing and is no failure.
  void removeBiometricInfo();
  // True when a non-empty record is stored. Never throws: a failure is logged at ERROR and
  // answers false.
  bool hasBiometricInfo();

 private:
  void checkSid() const;

  std::string _sid;
};

}  // namespace qk
