/*
 * Tests the record of one-time codes a user has already spent, on a new keyed database for each
 * test. A stored row holds user, code and counter: lookups go by user and code, pruning by user
 * and counter, and uniqueness by the three together. Table objects are built per call, so the
 * database alone carries state between steps.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/error/ErrorCodes.h"
#include "tests/storage/tables/TablesFixture.h"

namespace qk::test {
namespace {

class OTPUsageTableTest : public TablesTest {
 protected:
  OTPUsageTable table(const std::string& user) { return OTPUsageTable(db, user); }
  int64_t rows() { return scalar(*db, "SELECT count(*) FROM otp_usage"); }
};

TEST_F(OTPUsageTableTest, EmptyUserNameOrMissingCodeFailsBeforeAnySql) {
  struct Row {
    const char* what;
    std::function<void()> op;
    const char* message;
  };
  // The message is kept per row because an empty user name and a null code are reported
  // differently.
  const std::vector<Row> ops = {
      {"PruneUsedOTPs", [&] { table("").PruneUsedOTPs(1); }, "username attribute empty, needs to be setted"},
      {"IsOTPUsed", [&] { table("").IsOTPUsed("123456"); }, "username attribute empty, needs to be setted"},
      {"StoreUsedOTPRow", [&] { table("").StoreUsedOTPRow("123456", 1); }, "username attribute empty, needs to be setted"},
      {"StoreUsedOTPRow null code", [&] { table("alice").StoreUsedOTPRow(nullptr, 1); }, "otp attribute empty, needs to be setted"},
      // A null code is refused here too instead of being read.
      {"IsOTPUsed null code", [&] { table("alice").IsOTPUsed(nullptr); }, "otp attribute empty, needs to be setted"},
  };
  for (const auto& row : ops) {
    SqlRecorder recorder(*db);
    expectTableError(row.op, ZT_EINVAL, row.message, row.what);
    EXPECT_TRUE(recorder.statements.empty()) << row.what;
  }
  EXPECT_EQ(rows(), 0);
}

// The lookup takes no counter, so a code stored at 56789012 counts as used until its row is
// pruned.
TEST_F(OTPUsageTableTest, StoredCodeIsUsedAtAnyCounter) {
  EXPECT_FALSE(table("alice").IsOTPUsed("123456"));
  table("alice").StoreUsedOTPRow("123456", 56789012);
  EXPECT_TRUE(table("alice").IsOTPUsed("123456"));
  EXPECT_FALSE(table("alice").IsOTPUsed("654321"));
  EXPECT_FALSE(table("bob").IsOTPUsed("123456"));
}

// Had the two spellings been one user, the second store would be refused as a duplicate and the
// prune would delete alice's row too, as 10 is below 11.
TEST_F(OTPUsageTableTest, UserNamesAreCaseSensitive) {
  table("alice").StoreUsedOTPRow("123456", 10);
  EXPECT_FALSE(table("ALICE").IsOTPUsed("123456"));
  table("ALICE").StoreUsedOTPRow("123456", 10);  // another user, so no conflict
  table("ALICE").PruneUsedOTPs(11);
  EXPECT_TRUE(table("alice").IsOTPUsed("123456"));
  EXPECT_FALSE(table("ALICE").IsOTPUsed("123456"));
}

// The bound is exclusive: with 10, the row at 9 goes and the rows at 10 and 11 stay.
TEST_F(OTPUsageTableTest, PruneDeletesOnlyTheUsersRowsBelowTheCounter) {
  table("alice").StoreUsedOTPRow("111111", 9);
  table("alice").StoreUsedOTPRow("222222", 10);
  table("alice").StoreUsedOTPRow("333333", 11);
  // Counter 1 is below the bound as well, so this row survives just because it belongs to another
  // user.
  table("bob").StoreUsedOTPRow("111111", 1);

  table("alice").PruneUsedOTPs(10);

  EXPECT_FALSE(table("alice").IsOTPUsed("111111"));  // pruned: may be accepted again
  EXPECT_TRUE(table("alice").IsOTPUsed("222222"));
  EXPECT_TRUE(table("alice").IsOTPUsed("333333"));
  EXPECT_TRUE(table("bob").IsOTPUsed("111111"));
  EXPECT_EQ(rows(), 3);
}

// A repeated store is an error and not a silent success, so a caller can tell that the code was
// already recorded. The same code at counter 8 is a new row.
TEST_F(OTPUsageTableTest, SameCodeAndCounterTwiceIsRefused) {
  table("alice").StoreUsedOTPRow("123456", 7);
  expectTableError([&] { table("alice").StoreUsedOTPRow("123456", 7); },
                   ZT_SQLITE_BASE + SQLITE_CONSTRAINT, "unable to execute statement on otp_usage table");
  EXPECT_EQ(rows(), 1);
  table("alice").StoreUsedOTPRow("123456", 8);
  EXPECT_EQ(rows(), 2);
}

TEST_F(OTPUsageTableTest, EmptyCodeIsStored) {
  table("alice").StoreUsedOTPRow("", 3);
  // The nothing between the two bars is the empty code. Unlike a null pointer, it is a valid
  // value.
  EXPECT_EQ(dump(*db, "SELECT username, otp, counter FROM otp_usage"), "alice||3\n");
  EXPECT_TRUE(table("alice").IsOTPUsed(""));
}

TEST_F(OTPUsageTableTest, CodeIsBoundAsAValue) {
  // Text that would change the statement if it were pasted into the SQL.
  const char* hostile = "1' OR '1'='1";
  table("alice").StoreUsedOTPRow("123456", 1);
  EXPECT_FALSE(table("alice").IsOTPUsed(hostile));
  table("alice").StoreUsedOTPRow(hostile, 1);
  EXPECT_TRUE(table("alice").IsOTPUsed(hostile));
  EXPECT_EQ(rows(), 2);
}

}  // namespace
}  // namespace qk::test
