/*
 * Records accepted codes per user and answers whether a code was seen before. The user check comes
 * first in each row operation, followed by the null check where a code is passed. Looking up and
 * storing are separate statements with no transaction around them here, so the caller must do
 * both, in that order.
 */
#include "storage/tables/OTPUsageTable.h"

#include <cstring>

#include "core/error/ErrorCodes.h"
#include "storage/sqlite/SqliteStatement.h"

namespace qk {

namespace {

const char* const kCreateTable =
    "CREATE TABLE IF NOT EXISTS otp_usage (id INTEGER PRIMARY KEY AUTOINCREMENT, username TEXT "
    "NOT NULL, otp TEXT NOT NULL, counter INTEGER DEFAULT 0);";
// The counter is part of the key: one code may be stored at 41 and again at 42, but a second row
// at 41 is refused.
const char* const kCreateIndex =
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_otp_usage ON otp_usage (username,otp,counter);";
// The bound is exclusive: pruning at 100 deletes a row at 99 and keeps one at 100.
const char* const kPrune = "DELETE FROM otp_usage WHERE username=? AND counter <?;";
// The counter is left out on purpose of the match: a code stored at 41 counts as used at 42 too,
// until its row is pruned.
const char* const kCount = "SELECT count(*) FROM otp_usage WHERE username=? AND otp=? ;";
// A plain INSERT, so a duplicate surfaces as an exception from StoreUsedOTPRow instead of silently
// replacing the row.
const char* const kInsert = "INSERT INTO otp_usage (username, otp, counter) VALUES(?, ?, ?);";

const char* const kPrepareFailed = "unable to prepare statement";
const char* const kBindUsernameFailed = "unable to bind username parameter on otp_usage table";
const char* const kBindCounterFailed = "unable to bind counter parameter on otp_usage table";
const char* const kExecuteFailed = "unable to execute statement on otp_usage table";

}  // namespace

void OTPUsageTable::checkUser() const {
  if (_username.empty()) {
    throw DataStoreTableException(ZT_EINVAL, "username attribute empty, needs to be setted");
  }
}

void OTPUsageTable::checkCode(const char* otp) const {
  if (otp == nullptr) {
    throw DataStoreTableException(ZT_EINVAL, "otp attribute empty, needs to be setted");
  }
}

void OTPUsageTable::createSchema() {
  checkError(db->Exec(kCreateTable), "unable to create OTP usage table");
  checkError(db->Exec(kCreateIndex), "unable to create OTP usage table index");
}

void OTPUsageTable::PruneUsedOTPs(int64_t counter) {
  checkUser();

  SqliteStatement statement;
  checkError(statement.Prepare(*db, kPrune), kPrepareFailed);
  checkError(statement.BindText(1, _username), kBindUsernameFailed);
  checkError(statement.BindInt64(2, counter), kBindCounterFailed);
  checkError(statement.Execute(), kExecuteFailed);
}

bool OTPUsageTable::IsOTPUsed(const char* otp) {
  checkUser();
  // Callers always pass a code; a null one is refused here rather than read.
  checkCode(otp);

  SqliteStatement statement;
  checkError(statement.Prepare(*db, kCount), kPrepareFailed);
  checkError(statement.BindText(1, _username), kBindUsernameFailed);
  checkError(statement.BindText(2, otp, std::strlen(otp)), "unable to otp on otp_usage table");
  // The count comes back as the one row of the first step.
  checkError(statement.Execute(), "unable to  on otp_usage table");
  int count = 0;
  // An aggregate without GROUP BY yields a row even when nothing matches, so an unused code reads
  // as 0 and needs no not-found case.
  checkError(statement.ColumnInt(0, &count), "unable to get count value");
  return count != 0;
}

void OTPUsageTable::StoreUsedOTPRow(const char* otp, int64_t counter) {
  checkUser();
  // Must precede strlen below, which has undefined behaviour on a null pointer.
  checkCode(otp);

  SqliteStatement statement;
  checkError(statement.Prepare(*db, kInsert), kPrepareFailed);
  checkError(statement.BindText(1, _username), kBindUsernameFailed);
  checkError(statement.BindText(2, otp, std::strlen(otp)),
             "unable to bind otp parameter on otp_usage table");
  checkError(statement.BindInt64(3, counter), kBindCounterFailed);
  checkError(statement.Execute(), kExecuteFailed);
}

}  // namespace qk
