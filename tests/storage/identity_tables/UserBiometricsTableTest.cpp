/*
 * Checks UserBiometricsTable, which keeps at most one binary record per SID. Storing runs as a
 * transaction that deletes the old record and inserts the new one, so the tests make it fail at
 * the start and in the middle and then read the old record back. Reading throws when there is no
 * record, while hasBiometricInfo turns failures into false and a log line, which is why several
 * tests capture stderr. Further cases cover empty records, zero bytes and keeping the record out
 * of the log.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/error/ErrorCodes.h"
#include "core/log/Log.h"
#include "core/util/SecureBuffer.h"
#include "storage/tables/UserBiometricsTable.h"
#include "tests/storage/sqlite/SqliteTestHelpers.h"
#include "tests/storage/tables/TablesFixture.h"
#include "tests/support/CaptureStderr.h"

namespace qk::test {
namespace {

const char* const kCreate =
    "CREATE TABLE IF NOT EXISTS userbiometrics (id INTEGER PRIMARY KEY AUTOINCREMENT, sid TEXT "
    "NOT NULL, biometricinfo BLOB NOT NULL);";
// Backs the rule of one record per SID: a plain INSERT for a stored SID would fail, so
// setBiometricInfo has to delete first.
const char* const kCreateIndex =
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_userbiometrics ON userbiometrics (sid);";
const char* const kDelete = "DELETE FROM userbiometrics WHERE sid=?;";
const char* const kInsert = "INSERT INTO userbiometrics (sid, biometricinfo) VALUES(?, ?);";
const char* const kSelect = "SELECT biometricinfo FROM userbiometrics WHERE sid=?;";
// IMMEDIATE takes the write lock at once, so a busy database is noticed here and not after the
// delete.
const char* const kBegin = "BEGIN IMMEDIATE TRANSACTION;";
const char* const kCommit = "COMMIT TRANSACTION;";
const char* const kRollback = "ROLLBACK TRANSACTION;";

const char* const kSid = "S-1-5-21-1004336348-1177238915-682003330-1001";

// Passes the size along, so zero bytes inside the content do not cut it short.
SecureBuffer bytes(const std::string& content) { return SecureBuffer(content.data(), content.size()); }

std::string contents(const SecureBuffer& buffer) { return std::string(buffer.view()); }

class UserBiometricsTableTest : public TablesTest {
 protected:
  void SetUp() override {
    TablesTest::SetUp();
    table("").createSchema();
  }

  UserBiometricsTable table(const std::string& sid) { return UserBiometricsTable(db, sid); }
  int64_t rows() { return scalar(*db, "SELECT count(*) FROM userbiometrics"); }
  // The trigger fires on INSERT only, so the DELETE before it still succeeds. That places the
  // failure inside the transaction, with the old record already gone.
  void refuseInserts() {
    exec(*db,
         "CREATE TRIGGER refuse BEFORE INSERT ON userbiometrics BEGIN SELECT RAISE(ABORT, 'no'); "
         "END;");
  }
};

TEST_F(UserBiometricsTableTest, SqlTexts) {
  const SecureBuffer record = bytes("bio");
  struct Row {
    const char* what;
    std::function<void()> op;
    std::vector<std::string> expected;
  };
  const std::vector<Row> rows = {
      {"createSchema", [&] { table("").createSchema(); }, {kCreate, kCreateIndex}},
      {"setBiometricInfo", [&] { table(kSid).setBiometricInfo(record); },
       {kBegin, kDelete, kInsert, kCommit}},
      {"getBiometricInfo", [&] { table(kSid).getBiometricInfo(); }, {kSelect}},
      {"hasBiometricInfo", [&] { table(kSid).hasBiometricInfo(); }, {kSelect}},
      {"removeBiometricInfo", [&] { table(kSid).removeBiometricInfo(); }, {kDelete}},
  };
  for (const auto& row : rows) EXPECT_EQ(sentBy(row.op), row.expected) << row.what;
  EXPECT_EQ(std::string(kCreate).size(), 129u);
  EXPECT_EQ(std::string(kCreateIndex).size(), 77u);
  EXPECT_EQ(std::string(kInsert).size(), 61u);
}

// hasBiometricInfo is not in the list because it does not throw; it is checked separately below by
// its answer and its log line.
TEST_F(UserBiometricsTableTest, EmptySidFailsBeforeAnySql) {
  table(kSid).setBiometricInfo(bytes("kept"));
  const SecureBuffer record = bytes("bio");
  const std::vector<std::pair<const char*, std::function<void()>>> ops = {
      {"setBiometricInfo", [&] { table("").setBiometricInfo(record); }},
      {"getBiometricInfo", [&] { table("").getBiometricInfo(); }},
      {"removeBiometricInfo", [&] { table("").removeBiometricInfo(); }},
  };
  for (const auto& [what, op] : ops) {
    SqlRecorder recorder(*db);
    expectTableError(op, ZT_EINVAL, "sid attribute empty, needs to be setted", what);
    EXPECT_TRUE(recorder.statements.empty()) << what;  // no transaction either
  }
  EXPECT_EQ(rows(), 1);

  // The level is set and the capture started before the call, as the log line is the only trace of
  // the caught error. The 1046 in it is the value of ZT_EINVAL, the code the loop above expects
  // for the same failure.
  log::setLevel(log::ERROR);
  CaptureStderr capture;
  EXPECT_FALSE(table("").hasBiometricInfo());
  EXPECT_NE(capture.release().find(
                "Exception caught: (1046) DataStoreTableException: sid attribute empty, needs to be setted"),
            std::string::npos);
}

// One failure seen from two sides: getBiometricInfo throws ZT_ENOTFOUND, and hasBiometricInfo logs
// the same error as 1135 and answers false.
TEST_F(UserBiometricsTableTest, MissingRecordIsNotFound) {
  expectTableError([&] { table(kSid).getBiometricInfo(); }, ZT_ENOTFOUND, "user biometric info not found");
  log::setLevel(log::ERROR);
  CaptureStderr capture;
  EXPECT_FALSE(table(kSid).hasBiometricInfo());
  EXPECT_NE(capture.release().find("Exception caught: (1135) DataStoreTableException: user biometric info not found"),
            std::string::npos);
}

TEST_F(UserBiometricsTableTest, SecondStoreReplacesTheRecord) {
  table(kSid).setBiometricInfo(bytes("first record"));
  table(kSid).setBiometricInfo(bytes("second"));
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(contents(table(kSid).getBiometricInfo()), "second");
  EXPECT_TRUE(table(kSid).hasBiometricInfo());
}

// SQLite turns a blob bound from a null pointer into NULL, which the NOT NULL column would refuse,
// so a buffer without an array must still end up as a blob of length 0.
TEST_F(UserBiometricsTableTest, EmptyRecordIsAZeroLengthBlob) {
  // A buffer without any array, and one with an array but no bytes.
  for (const SecureBuffer& record : {SecureBuffer(), SecureBuffer(uint64_t{0})}) {
    table(kSid).setBiometricInfo(record);
    EXPECT_EQ(dump(*db, "SELECT typeof(biometricinfo), length(biometricinfo) FROM userbiometrics"),
              "blob|0\n");
    const SecureBuffer back = table(kSid).getBiometricInfo();
    EXPECT_EQ(back.size, 0u);
    // Even an empty result has an array, holding just the terminating zero outside the size.
    ASSERT_NE(back.data, nullptr);
    EXPECT_EQ(back.data[0], 0);
    // The row exists and can be read, yet a record without bytes does not count as having
    // biometric info.
    EXPECT_FALSE(table(kSid).hasBiometricInfo());
  }
}

TEST_F(UserBiometricsTableTest, RecordWithZeroBytesComesBackByteForByte) {
  // The length of 13 covers 4 leading bytes, the 8 letters and the last zero byte. With 5000 zeros
  // and the 32 characters of SQL text the record has 5045 bytes, so a copy that stops at the first
  // zero would come back empty.
  std::string record("\0\x01\xff\0template\0", 13);
  record += std::string(5000, '\0');
  record += "'; DROP TABLE userbiometrics; --";
  table(kSid).setBiometricInfo(bytes(record));
  const SecureBuffer back = table(kSid).getBiometricInfo();
  ASSERT_EQ(back.size, record.size());
  EXPECT_EQ(std::memcmp(back.data, record.data(), record.size()), 0);
  EXPECT_EQ(back.data[back.size], 0);  // the terminating zero outside the size
}

// The recorded list ends in kRollback where a successful store has kCommit. The rollback brings
// back the row that kDelete had already removed, so "previous" can be read again.
TEST_F(UserBiometricsTableTest, FailedInsertKeepsThePreviousRecord) {
  table(kSid).setBiometricInfo(bytes("previous"));
  refuseInserts();
  std::vector<std::string> sent;
  {
    SqlRecorder recorder(*db);
    expectTableError([&] { table(kSid).setBiometricInfo(bytes("new")); },
                     ZT_SQLITE_BASE + SQLITE_CONSTRAINT, "unable to  on user_biometrics table");
    sent = recorder.statements;
  }
  EXPECT_EQ(sent, (std::vector<std::string>{kBegin, kDelete, kInsert, kRollback}));
  EXPECT_EQ(contents(table(kSid).getBiometricInfo()), "previous");
  EXPECT_EQ(rows(), 1);
}

TEST_F(UserBiometricsTableTest, BusyDatabaseFailsToBeginAndKeepsTheRecord) {
  table(kSid).setBiometricInfo(bytes("previous"));
  // Holds the write lock on the same database file. The assertion matters because without the lock
  // the store would succeed and the test would prove nothing.
  WriteLockHolder holder(dir.file("tables.db"), kTestStoreKey);
  ASSERT_TRUE(holder.locked());
  SqlRecorder recorder(*db);
  expectTableError([&] { table(kSid).setBiometricInfo(bytes("new")); }, ZT_EFAIL,
                   "unable to begin transaction on user_biometrics table");
  // No transaction was opened, so there is nothing to roll back; kBegin is the only statement
  // sent. Reading still works while the lock is held.
  EXPECT_EQ(recorder.statements, std::vector<std::string>{kBegin});  // no rollback
  EXPECT_EQ(contents(table(kSid).getBiometricInfo()), "previous");
}

// sid has no COLLATE clause, so SIDs that differ only in case are separate records, and removing
// one leaves the other.
TEST_F(UserBiometricsTableTest, SidsAreCaseSensitive) {
  table("S-1-5-21-ab").setBiometricInfo(bytes("lower"));
  table("S-1-5-21-AB").setBiometricInfo(bytes("upper"));
  EXPECT_EQ(rows(), 2);
  EXPECT_EQ(contents(table("S-1-5-21-ab").getBiometricInfo()), "lower");
  table("S-1-5-21-AB").removeBiometricInfo();
  EXPECT_EQ(contents(table("S-1-5-21-ab").getBiometricInfo()), "lower");
  expectTableError([&] { table("s-1-5-21-ab").getBiometricInfo(); }, ZT_ENOTFOUND,
                   "user biometric info not found");
}

// Pasted into the SQL, this SID would close the literal and delete the records of others. The
// record under kSid shows that neither storing nor removing did so.
TEST_F(UserBiometricsTableTest, SidIsBoundNotInterpreted) {
  const std::string sid = "S-1-'%_\\\"; DELETE FROM userbiometrics; --";
  table(kSid).setBiometricInfo(bytes("other"));
  table(sid).setBiometricInfo(bytes("mine"));
  EXPECT_EQ(contents(table(sid).getBiometricInfo()), "mine");
  table(sid).removeBiometricInfo();
  EXPECT_EQ(contents(table(kSid).getBiometricInfo()), "other");
  EXPECT_EQ(rows(), 1);
}

// The first removal runs on an empty table: a DELETE that matches no row is a success, in contrast
// to getBiometricInfo, which reports a missing record.
TEST_F(UserBiometricsTableTest, RemoveWithoutRecordIsNoFailure) {
  table(kSid).removeBiometricInfo();
  table(kSid).setBiometricInfo(bytes("bio"));
  table(kSid).removeBiometricInfo();
  EXPECT_EQ(rows(), 0);
  EXPECT_FALSE(table(kSid).hasBiometricInfo());
}

// The log shows 1225 for the error expected above as ZT_SQLITE_BASE + SQLITE_ERROR. SQLITE_ERROR
// is 1, so the base is 1224.
TEST_F(UserBiometricsTableTest, HasAnswersFalseOnAnyFailure) {
  exec(*db, "DROP TABLE userbiometrics");
  expectTableError([&] { table(kSid).getBiometricInfo(); }, ZT_SQLITE_BASE + SQLITE_ERROR,
                   "unable to prepares statement on user_biometrics table");
  log::setLevel(log::ERROR);
  CaptureStderr capture;
  EXPECT_FALSE(table(kSid).hasBiometricInfo());
  EXPECT_NE(capture.release().find("Exception caught: (1225) DataStoreTableException: unable to prepares "
                                   "statement on user_biometrics table"),
            std::string::npos);
}

// Runs a store, a read, a check and a failed store under one capture, so the record is searched
// for in what both the successful calls and the error path log. The text is distinctive enough not
// to turn up by chance.
TEST_F(UserBiometricsTableTest, RecordNeverReachesTheLog) {
  log::setLevel(log::XTRCE);
  const std::string record = "FINGERPRINT-TEMPLATE-7f3a9c";
  CaptureStderr capture;
  table(kSid).setBiometricInfo(bytes(record));
  EXPECT_EQ(contents(table(kSid).getBiometricInfo()), record);
  EXPECT_TRUE(table(kSid).hasBiometricInfo());
  refuseInserts();
  EXPECT_THROW(table(kSid).setBiometricInfo(bytes(record)), DataStoreTableException);
  const std::string logged = capture.release();
  EXPECT_EQ(logged.find(record), std::string::npos) << logged;
}

// A second createSchema leaves the stored record readable, since both of its statements say IF NOT
// EXISTS.
TEST_F(UserBiometricsTableTest, CreateSchemaAgainKeepsRows) {
  table(kSid).setBiometricInfo(bytes("bio"));
  table("").createSchema();
  EXPECT_EQ(contents(table(kSid).getBiometricInfo()), "bio");
}

}  // namespace
}  // namespace qk::test
