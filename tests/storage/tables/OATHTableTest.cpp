/*
 * Runs the oath table against a real keyed SQLite database that the base fixture creates anew for
 * each test. Calls go through short-lived table objects built for one capability id, so what one
 * call stores can reach the next one just through the shared connection. Lookups show what a
 * caller sees, while plain SQL counts show whether rows were added, replaced or left behind. Some
 * tests drop the table on purpose, to reach the paths where SQLite itself reports an error.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/error/ErrorCodes.h"
#include "core/log/Log.h"
#include "tests/storage/tables/TablesFixture.h"
#include "tests/support/CaptureStderr.h"

namespace qk::test {
namespace {

class OATHTableTest : public TablesTest {
 protected:
  // An empty id is accepted here. Whether it is refused depends on the operation called
  // afterwards.
  OATHTable table(const std::string& capabilityId) { return OATHTable(db, capabilityId); }
  // Counts across capability ids, so it shows a second or leftover row that a lookup by id would
  // miss.
  int64_t rows() { return scalar(*db, "SELECT count(*) FROM oath"); }

  // The two differ in every field, so a value left over from a replaced row cannot pass unnoticed.
  // The number after the seed is a time step for totp (30) and a counter for hotp (41).
  const OATHSettings totp{"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", 30, 2, 6, "c-totp", "totp"};
  const OATHSettings hotp{"JBSWY3DPEHPK3PXP", 41, 5, 8, "c-hotp", "hotp"};
};

void expectSettings(const OATHSettings& s, const std::string& seed, int64_t intervalCounter,
                    int64_t offset, int64_t length, const std::string& capabilityId,
                    const std::string& tokenType) {
  EXPECT_EQ(s.seed, seed);
  EXPECT_EQ(s.interval_counter, intervalCounter);
  EXPECT_EQ(s.offset, offset);
  EXPECT_EQ(s.length, length);
  EXPECT_EQ(s.capability_id, capabilityId);
  EXPECT_EQ(s.token_type, tokenType);
}

TEST_F(OATHTableTest, EmptyCapabilityIdFailsPerCapabilityOperationsBeforeAnySql) {
  const std::vector<std::pair<const char*, std::function<void()>>> ops = {
      {"SetOATHSettings", [&] { table("").SetOATHSettings(totp); }},
      {"GetOATHSettings", [&] { table("").GetOATHSettings(); }},
      {"HasOATHSettings", [&] { table("").HasOATHSettings(); }},
      {"UpdateHOTPCounter", [&] { table("").UpdateHOTPCounter(3); }},
      {"RemoveOATHSettings", [&] { table("").RemoveOATHSettings(); }},
  };
  for (const auto& [what, op] : ops) {
    // A new recorder for each operation keeps the statements of one from being counted against the
    // next.
    SqlRecorder recorder(*db);
    expectTableError(op, ZT_EINVAL, "username attribute empty, needs to be setted", what);
    EXPECT_TRUE(recorder.statements.empty()) << what;
  }
  // These two address no single row and need no id.
  EXPECT_TRUE(table("").GetUserOATHSettings("alice").empty());
  table("").RemoveAllOATHSettings();
}

TEST_F(OATHTableTest, StoresUnderTheTablesCapabilityId) {
  table("cap-A").SetOATHSettings(totp);  // the settings say "c-totp"
  // The id read back is the table's "cap-A", not the "c-totp" inside the stored settings, so the
  // constructor's id decides both where the row goes and what it reports.
  expectSettings(table("cap-A").GetOATHSettings(), totp.seed, 30, 2, 6, "cap-A", "totp");
  EXPECT_FALSE(table("c-totp").HasOATHSettings());
}

TEST_F(OATHTableTest, SecondStoreReplacesTheRow) {
  table("c1").SetOATHSettings(totp);
  table("c1").SetOATHSettings(hotp);
  // The lookup below could be satisfied by one of two rows, so the count is what proves the
  // replacement.
  EXPECT_EQ(rows(), 1);
  expectSettings(table("c1").GetOATHSettings(), hotp.seed, 41, 5, 8, "c1", "hotp");
}

TEST_F(OATHTableTest, MissingRowIsNotFound) {
  expectTableError([&] { table("c1").GetOATHSettings(); }, ZT_ENOTFOUND, "oath settings not found");
  // The same missing row that makes GetOATHSettings throw is a plain false here.
  EXPECT_FALSE(table("c1").HasOATHSettings());
  table("c1").SetOATHSettings(totp);
  EXPECT_TRUE(table("c1").HasOATHSettings());
}

// HasOATHSettings may turn just "not found" into false. With the table gone, preparing the query
// fails, and that error has to reach the caller, as a false would pass a broken database off as a
// missing seed. The code is SQLite's own, shifted by ZT_SQLITE_BASE.
TEST_F(OATHTableTest, HasPassesOtherFailuresOn) {
  exec(*db, "DROP TABLE oath");
  expectTableError([&] { table("c1").HasOATHSettings(); }, ZT_SQLITE_BASE + SQLITE_ERROR,
                   "unable to prepate statement");
}

TEST_F(OATHTableTest, HotpCounterUpdateTouchesOnlyHotpRows) {
  table("h").SetOATHSettings(hotp);
  table("t").SetOATHSettings(totp);

  table("h").UpdateHOTPCounter(47);
  table("t").UpdateHOTPCounter(47);        // a time step is never overwritten
  table("missing").UpdateHOTPCounter(47);  // nothing to update, no error

  // The hotp row goes from 41 to 47, while the totp row keeps its 30 because the update also
  // filters on the token type. Two rows at the end show that the unknown id inserted nothing.
  EXPECT_EQ(table("h").GetOATHSettings().interval_counter, 47);
  EXPECT_EQ(table("t").GetOATHSettings().interval_counter, 30);
  EXPECT_EQ(rows(), 2);
}

TEST_F(OATHTableTest, CapabilityIdsAreCaseSensitive) {
  table("abc").SetOATHSettings(totp);
  table("ABC").SetOATHSettings(hotp);
  EXPECT_EQ(rows(), 2);
  EXPECT_EQ(table("abc").GetOATHSettings().token_type, "totp");
  EXPECT_EQ(table("ABC").GetOATHSettings().token_type, "hotp");
  EXPECT_FALSE(table("Abc").HasOATHSettings());
}

TEST_F(OATHTableTest, SeedComesBackByteForByte) {
  // Whatever the identity provider handed out is kept as it is, even text that is not Base32.
  std::string seed = "gezdgnbv GY3T=QOJQ'; DROP TABLE oath; --";
  // The explicit length covers the two bytes of a UTF-8 letter and two control bytes. With the 40
  // characters before and the 200 after, the seed is 244 bytes long.
  seed += std::string("\xc3\xa9\x01\x7f", 4);
  seed += std::string(200, 'Z');
  table("c1").SetOATHSettings(OATHSettings(seed, 30, 1, 6, "", "totp"));
  EXPECT_EQ(table("c1").GetOATHSettings().seed, seed);
  // The count also proves that the table still exists, so the quote and the DROP inside the seed
  // stayed data.
  EXPECT_EQ(rows(), 1);
}

TEST_F(OATHTableTest, RemoveOneOrAll) {
  table("c1").SetOATHSettings(totp);
  table("c2").SetOATHSettings(hotp);
  table("c1").RemoveOATHSettings();
  table("c1").RemoveOATHSettings();  // already gone: no error
  EXPECT_FALSE(table("c1").HasOATHSettings());
  EXPECT_TRUE(table("c2").HasOATHSettings());
  // Works with an empty id because it deletes without looking at the capability.
  table("").RemoveAllOATHSettings();
  EXPECT_EQ(rows(), 0);
}

TEST_F(OATHTableTest, UserSettingsFollowTheUsersCapabilities) {
  CapabilitiesTable alice(db, "alice");
  alice.SetCapability(Capability("c1", "app", "oath", "totp", 0));
  // The same capability id under a second type: its seed still comes back once.
  alice.SetCapability(Capability("c1", "app", "push", "", 0));
  alice.SetCapability(Capability("c2", "token", "oath", "hotp", 0));
  alice.SetCapability(Capability("c3", "no seed", "oath", "totp", 0));
  CapabilitiesTable(db, "bob").SetCapability(Capability("c4", "bob's", "oath", "totp", 0));
  // c3 has a capability but no seed, and "orphan" has a seed but no capability. Neither may turn
  // up for a user, since a result needs both sides.
  table("c1").SetOATHSettings(totp);
  table("c2").SetOATHSettings(hotp);
  table("c4").SetOATHSettings(totp);
  table("orphan").SetOATHSettings(totp);

  // User names match in any letter case here, unlike capability ids.
  for (const char* user : {"alice", "ALICE", "aLiCe"}) {
    auto settings = table("").GetUserOATHSettings(user);
    std::vector<std::string> ids;
    for (const auto& s : settings) ids.push_back(s.capability_id);
    // The query sets no order, so the ids are sorted before they are compared.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"c1", "c2"})) << user;
  }
  EXPECT_TRUE(table("").GetUserOATHSettings("carol").empty());
  const auto bob = table("").GetUserOATHSettings("bob");
  ASSERT_EQ(bob.size(), 1u);
  expectSettings(bob[0], totp.seed, 30, 2, 6, "c4", "totp");
}

TEST_F(OATHTableTest, SeedNeverReachesTheLog) {
  log::setLevel(log::XTRCE);
  const std::string seed = "KRSXG5CTMVRXEZLUKRSXG5CTMVRXEZLU";
  CaptureStderr capture;
  table("c1").SetOATHSettings(OATHSettings(seed, 30, 1, 6, "", "totp"));
  EXPECT_EQ(table("c1").GetOATHSettings().seed, seed);
  table("").GetUserOATHSettings("alice");
  // Makes the next store fail, so that messages written on the error path are searched for the
  // seed as well.
  exec(*db, "DROP TABLE oath");
  try {
    table("c1").SetOATHSettings(OATHSettings(seed, 30, 1, 6, "", "totp"));
  } catch (const DataStoreTableException&) {
  }
  const std::string logged = capture.release();
  EXPECT_EQ(logged.find(seed), std::string::npos) << logged;
}

}  // namespace
}  // namespace qk::test
