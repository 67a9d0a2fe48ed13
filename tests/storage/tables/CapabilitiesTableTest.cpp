#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "core/error/ErrorCodes.h"
#include "tests/storage/tables/TablesFixture.h"

namespace qk::test {
namespace {

constexpr int kConstraint = ZT_SQLITE_BASE + SQLITE_CONSTRAINT;

// Every stored capability row, in a fixed order, without the row id.
const char* const kAllRows =
    "SELECT capability_id, username, name, type, token_type, counter, used_times, "
    "last_time_used, last_domain_used FROM capabilities ORDER BY username, capability_id, type";

class CapabilitiesTableTest : public TablesTest {
 protected:
  CapabilitiesTable table(const std::string& user) { return CapabilitiesTable(db, user); }

  void storeSeed(const std::string& capabilityId) {
    OATHTable(db, capabilityId).SetOATHSettings(OATHSettings("GEZDGNBVGY3TQOJQ", 30, 1, 6, "", "totp"));
  }
  bool hasSeed(const std::string& capabilityId) {
    return OATHTable(db, capabilityId).HasOATHSettings();
  }
};

TEST_F(CapabilitiesTableTest, EmptyUserNameFailsEveryPerUserOperationBeforeAnySql) {
  const Capability cap("id", "n", "sms", "", 0);
  const std::vector<std::pair<const char*, std::function<void()>>> ops = {
      {"GetCapabilitiesList", [&] { table("").GetCapabilitiesList(""); }},
      {"GetLastUsedCapability", [&] { table("").GetLastUsedCapability(); }},
      {"UpdateCapabilityUsedTime", [&] { table("").UpdateCapabilityUsedTime(cap, "D"); }},
      {"SetCapability", [&] { table("").SetCapability(cap); }},
      {"RemoveCapability", [&] { table("").RemoveCapability(cap); }},
      {"SetCapabilitiesList", [&] { table("").SetCapabilitiesList({cap}); }},
  };
  for (const auto& [what, op] : ops) {
    SqlRecorder recorder(*db);
    expectTableError(op, ZT_EINVAL, "username attribute empty, needs to be setted", what);
    EXPECT_TRUE(recorder.statements.empty()) << what;
  }
}

TEST_F(CapabilitiesTableTest, NothingStoredOrNothingUsed) {
  EXPECT_TRUE(table("alice").GetCapabilitiesList("").empty());
  expectTableError([&] { table("alice").GetLastUsedCapability(); }, ZT_ENOTFOUND,
                   "last used capability not found");
  expectTableError([&] { table("").GetLastKnownUser(); }, ZT_ENOTFOUND, "last known user not found");

  table("alice").SetCapability(Capability("c1", "n", "sms", "", 0));
  expectTableError([&] { table("alice").GetLastUsedCapability(); }, ZT_ENOTFOUND,
                   "last used capability not found");
  expectTableError([&] { table("").GetLastKnownUser(); }, ZT_ENOTFOUND, "last known user not found");
}

TEST_F(CapabilitiesTableTest, StoredRowReadsBackWithZeroCounts) {
  // The capability's own counts and last use are not stored: a new row starts from zero.
  table("alice").SetCapability(Capability("c1", "+15550100", "sms", "sms_link", 42, 7, 1700000000, "CORP"));
  const auto list = table("alice").GetCapabilitiesList("");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].capability_id, "c1");
  EXPECT_EQ(list[0].name, "+15550100");
  EXPECT_EQ(list[0].type, "sms");
  EXPECT_EQ(list[0].token_type, "sms_link");
  EXPECT_EQ(list[0].counter, 0);
  EXPECT_EQ(list[0].used_times, 0);
  EXPECT_EQ(list[0].last_time_used, 0);
  EXPECT_EQ(list[0].last_domain_used, "CORP");
}

TEST_F(CapabilitiesTableTest, TypeFilterAndOathTokenTypeDefault) {
  table("alice").SetCapability(Capability("c1", "a", "sms", "", 0));
  table("alice").SetCapability(Capability("c2", "b", "oath", "hotp", 0));
  // A row stored with an empty token type, as older agents wrote them.
  exec(*db,
       "INSERT INTO capabilities (capability_id, username, name, type, token_type) "
       "VALUES ('c3', 'alice', 'c', 'oath', '')");
  table("bob").SetCapability(Capability("c4", "d", "oath", "totp", 0));

  auto oath = table("alice").GetCapabilitiesList("oath");
  ASSERT_EQ(oath.size(), 2u);
  std::sort(oath.begin(), oath.end(),
            [](const Capability& a, const Capability& b) { return a.capability_id < b.capability_id; });
  EXPECT_EQ(oath[0].token_type, "hotp");
  EXPECT_EQ(oath[1].token_type, "totp");
  EXPECT_EQ(table("alice").GetCapabilitiesList("").size(), 3u);
  // The type is compared as stored.
  EXPECT_TRUE(table("alice").GetCapabilitiesList("OATH").empty());
}

TEST_F(CapabilitiesTableTest, UserNamesMatchWithoutRegardToCase) {
  const Capability cap("c1", "n", "oath", "totp", 0);
  table("alice").SetCapability(cap);
  storeSeed("c1");

  EXPECT_EQ(table("ALICE").GetCapabilitiesList("").size(), 1u);
  table("Alice").UpdateCapabilityUsedTime(cap, "CORP");
  EXPECT_EQ(table("alice").GetLastUsedCapability().used_times, 1);
  expectTableError([&] { table("ALICE").SetCapability(cap); }, kConstraint,
                   "unable execute statement on cabapilities table");

  table("ALICE").RemoveCapability(cap);
  EXPECT_TRUE(table("alice").GetCapabilitiesList("").empty());
  EXPECT_FALSE(hasSeed("c1"));
}

// Local accounts are case-sensitive: "Alice" is not alice. Nothing "Alice" does through an
// exact table reads, uses or removes alice's rows or, through the trigger, her seed; alice's
// own exact table still finds them.
TEST_F(CapabilitiesTableTest, ExactNamesNeverReachTheRowsOfAnotherCase) {
  const Capability cap("c1", "n", "oath", "totp", 0);
  const auto exact = [&](const std::string& user) { return CapabilitiesTable(db, user, UserNameMatch::Exact); };
  exact("alice").SetCapability(cap);
  exact("alice").UpdateCapabilityUsedTime(cap, "D");
  storeSeed("c1");
  const std::string alices = dump(*db, kAllRows);

  const std::vector<std::pair<const char*, std::function<void()>>> writes = {
      {"UpdateCapabilityUsedTime", [&] { exact("Alice").UpdateCapabilityUsedTime(cap, "X"); }},
      {"SetCapability", [&] { exact("Alice").SetCapability(cap); }},
      {"RemoveCapability", [&] { exact("ALICE").RemoveCapability(cap); }},
      {"SetCapabilitiesList empty", [&] { exact("Alice").SetCapabilitiesList({}); }},
      {"SetCapabilitiesList same", [&] { exact("Alice").SetCapabilitiesList({cap}); }},
  };
  for (const auto& [what, write] : writes) {
    write();
    EXPECT_EQ(dump(*db, kAllRows), alices) << what;
    EXPECT_TRUE(hasSeed("c1")) << what;
  }
  EXPECT_TRUE(exact("Alice").GetCapabilitiesList("").empty());
  EXPECT_TRUE(exact("Alice").GetCapabilitiesList("oath").empty());
  expectTableError([&] { exact("Alice").GetLastUsedCapability(); }, ZT_ENOTFOUND, "last used capability not found");
  EXPECT_TRUE(OATHTable(db, "").GetUserOATHSettings("Alice", UserNameMatch::Exact).empty());

  EXPECT_EQ(exact("alice").GetCapabilitiesList("oath").size(), 1u);
  EXPECT_EQ(exact("alice").GetLastUsedCapability().used_times, 1);
  EXPECT_EQ(OATHTable(db, "").GetUserOATHSettings("alice", UserNameMatch::Exact).size(), 1u);

  // A capability of her own: Alice's rows and alice's live side by side, and her list never
  // touches alice's.
  const Capability sms("s1", "+15550100", "sms", "", 0);
  exact("Alice").SetCapabilitiesList({sms});
  ASSERT_EQ(exact("Alice").GetCapabilitiesList("").size(), 1u);
  EXPECT_EQ(exact("Alice").GetCapabilitiesList("")[0].capability_id, "s1");
  exact("alice").SetCapabilitiesList({cap});
  EXPECT_EQ(exact("Alice").GetCapabilitiesList("").size(), 1u);
  EXPECT_TRUE(hasSeed("c1"));
}

TEST_F(CapabilitiesTableTest, SameIdAndTypeTwiceForOneUserFails) {
  table("alice").SetCapability(Capability("c1", "n", "sms", "", 0));
  expectTableError([&] { table("alice").SetCapability(Capability("c1", "other", "sms", "", 0)); },
                   kConstraint, "unable execute statement on cabapilities table");
  // Another type or another user is another row.
  table("alice").SetCapability(Capability("c1", "n", "call", "", 0));
  table("bob").SetCapability(Capability("c1", "n", "sms", "", 0));
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM capabilities"), 3);
}

TEST_F(CapabilitiesTableTest, UsedTimeCountsUsesAndKeepsTheDomainText) {
  const Capability cap("c1", "n", "push", "", 0);
  table("alice").SetCapability(cap);
  table("alice").SetCapability(Capability("c2", "n", "sms", "", 0));

  const int64_t before = std::time(nullptr);
  table("alice").UpdateCapabilityUsedTime(cap, "CORP");
  table("alice").UpdateCapabilityUsedTime(cap);  // the login flow passes no domain
  const int64_t after = std::time(nullptr);

  const Capability last = table("alice").GetLastUsedCapability();
  EXPECT_EQ(last.capability_id, "c1");
  EXPECT_EQ(last.used_times, 2);
  EXPECT_GE(last.last_time_used, before);
  EXPECT_LE(last.last_time_used, after);
  EXPECT_EQ(last.last_domain_used, "");
  // An empty domain is stored as an empty text, not as NULL.
  EXPECT_EQ(scalar(*db, "SELECT last_domain_used IS NULL FROM capabilities WHERE capability_id='c1'"), 0);

  // Matched on id and type: the same id under another type is another capability.
  table("alice").UpdateCapabilityUsedTime(Capability("c1", "n", "sms", "", 0), "X");
  table("alice").UpdateCapabilityUsedTime(Capability("nope", "n", "push", "", 0), "X");
  EXPECT_EQ(scalar(*db, "SELECT sum(used_times) FROM capabilities"), 2);
}

TEST_F(CapabilitiesTableTest, NewestUseWinsForUserAndOverall) {
  for (const char* user : {"alice", "bob"}) {
    table(user).SetCapability(Capability("c1", "n", "push", "", 0));
    table(user).SetCapability(Capability("c2", "n", "sms", "", 0));
  }
  exec(*db, "UPDATE capabilities SET last_time_used=100, last_domain_used='A' WHERE username='alice' AND capability_id='c1'");
  exec(*db, "UPDATE capabilities SET last_time_used=300, last_domain_used='B' WHERE username='alice' AND capability_id='c2'");
  exec(*db, "UPDATE capabilities SET last_time_used=200 WHERE username='bob' AND capability_id='c1'");

  EXPECT_EQ(table("alice").GetLastUsedCapability().capability_id, "c2");
  EXPECT_EQ(table("BOB").GetLastUsedCapability().capability_id, "c1");
  EXPECT_EQ(table("").GetLastKnownUser(), std::make_pair(std::string("alice"), std::string("B")));

  // A newest row without a domain (rows from before the column existed) gives an empty text.
  exec(*db, "UPDATE capabilities SET last_time_used=400, last_domain_used=NULL WHERE username='bob' AND capability_id='c2'");
  EXPECT_EQ(table("").GetLastKnownUser(), std::make_pair(std::string("bob"), std::string()));
}

TEST_F(CapabilitiesTableTest, RemovingACapabilityRemovesItsOathRow) {
  const Capability oath("c1", "token", "oath", "hotp", 0);
  table("alice").SetCapability(oath);
  storeSeed("c1");
  storeSeed("unrelated");

  // A capability that is not stored deletes nothing, oath rows included.
  table("alice").RemoveCapability(Capability("c1", "token", "sms", "", 0));
  table("bob").RemoveCapability(oath);
  EXPECT_TRUE(hasSeed("c1"));

  // One oath row per capability id: it goes with any user's row of that id.
  table("bob").SetCapability(oath);
  table("alice").RemoveCapability(oath);
  EXPECT_TRUE(table("alice").GetCapabilitiesList("").empty());
  EXPECT_EQ(table("bob").GetCapabilitiesList("").size(), 1u);
  EXPECT_FALSE(hasSeed("c1"));
  EXPECT_TRUE(hasSeed("unrelated"));
}

TEST_F(CapabilitiesTableTest, LastDomainColumnIsAddedOnceToAnOldTable) {
  exec(*db, "DROP TABLE capabilities");
  exec(*db,
       "CREATE TABLE capabilities (id INTEGER PRIMARY KEY, capability_id TEXT NOT NULL, username "
       "TEXT NOT NULL COLLATE NOCASE, name TEXT NOT NULL, type TEXT NOT NULL, token_type TEXT NOT "
       "NULL, counter INTEGER DEFAULT 0, used_times INTEGER DEFAULT 0, last_time_used INTEGER "
       "DEFAULT 0)");
  exec(*db,
       "INSERT INTO capabilities (capability_id, username, name, type, token_type, used_times, "
       "last_time_used) VALUES ('c1', 'alice', 'n', 'oath', 'totp', 3, 50)");

  table("").addLastDomainUsedColumn();
  const char* const countColumns = "SELECT count(*) FROM pragma_table_info('capabilities')";
  EXPECT_EQ(scalar(*db, countColumns), 10);
  table("").addLastDomainUsedColumn();
  EXPECT_EQ(scalar(*db, countColumns), 10);

  const Capability old = table("alice").GetLastUsedCapability();
  EXPECT_EQ(old.used_times, 3);
  EXPECT_EQ(old.last_domain_used, "");
}

TEST_F(CapabilitiesTableTest, LastDomainColumnStepLeavesACurrentTableAlone) {
  const std::string schemaBefore = dump(*db, "SELECT sql FROM sqlite_master WHERE name='capabilities'");
  table("").addLastDomainUsedColumn();
  EXPECT_EQ(dump(*db, "SELECT sql FROM sqlite_master WHERE name='capabilities'"), schemaBefore);
}

TEST_F(CapabilitiesTableTest, DeletingNeedsTheOathTable) {
  // The delete trigger is resolved when a DELETE is prepared: without table oath no capability
  // can be removed, which is why the two tables are always created together.
  table("alice").SetCapability(Capability("c1", "n", "sms", "", 0));
  exec(*db, "DROP TABLE oath");
  expectTableError([&] { table("alice").RemoveCapability(Capability("c1", "n", "sms", "", 0)); },
                   ZT_SQLITE_BASE + SQLITE_ERROR, "unable to prepare statement");
  EXPECT_EQ(table("alice").GetCapabilitiesList("").size(), 1u);
}

// --- SetCapabilitiesList -----------------------------------------------------------------

class CapabilitiesListTest : public CapabilitiesTableTest {
 protected:
  void SetUp() override {
    CapabilitiesTableTest::SetUp();
    table("alice").SetCapabilitiesList({totp, sms, push});
    storeSeed("totp-1");
    table("alice").UpdateCapabilityUsedTime(totp, "CORP");
    table("bob").SetCapability(Capability("sms-1", "+15550199", "sms", "", 0));
  }

  const Capability totp{"totp-1", "Authenticator", "oath", "totp", 0};
  const Capability sms{"sms-1", "+15550100", "sms", "", 0};
  const Capability push{"push-1", "Pixel 7", "push", "", 0};
};

TEST_F(CapabilitiesListTest, UnchangedListChangesNothing) {
  const std::string before = dump(*db, std::string(kAllRows));
  const int64_t rowIds = scalar(*db, "SELECT sum(id) FROM capabilities");
  table("alice").SetCapabilitiesList({push, sms, totp});
  EXPECT_EQ(dump(*db, kAllRows), before);
  EXPECT_EQ(scalar(*db, "SELECT sum(id) FROM capabilities"), rowIds);
  EXPECT_TRUE(hasSeed("totp-1"));
}

TEST_F(CapabilitiesListTest, DiffMatchesOnIdAndTypeOnly) {
  // Renamed at the identity provider (and another counter, token type spelled the same): the
  // stored row stays as it is, with its use count and its seed.
  Capability renamed("totp-1", "Work phone", "oath", "totp", 17);
  // Same id, another type: the stored "sms" row goes, a "call" row comes.
  Capability call("sms-1", "+15550100", "call", "", 0);
  Capability fido("fido-1", "YubiKey 5", "fido2", "", 0, 9, 99, "NEWDOM");
  ASSERT_FALSE(renamed == totp);  // not the same by the record's own comparison

  table("alice").SetCapabilitiesList({renamed, call, fido});

  auto list = table("alice").GetCapabilitiesList("");
  std::sort(list.begin(), list.end(), [](const Capability& a, const Capability& b) {
    return a.capability_id + a.type < b.capability_id + b.type;
  });
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].capability_id, "fido-1");
  EXPECT_EQ(list[0].used_times, 0);  // inserted with zero counts
  EXPECT_EQ(list[0].last_time_used, 0);
  EXPECT_EQ(list[0].last_domain_used, "NEWDOM");
  EXPECT_EQ(list[1].capability_id, "sms-1");
  EXPECT_EQ(list[1].type, "call");
  EXPECT_EQ(list[2].capability_id, "totp-1");
  EXPECT_EQ(list[2].name, "Authenticator");  // the stored name is kept
  EXPECT_EQ(list[2].used_times, 1);
  EXPECT_EQ(list[2].last_domain_used, "CORP");
  EXPECT_TRUE(hasSeed("totp-1"));

  // Other users are not touched.
  EXPECT_EQ(table("bob").GetCapabilitiesList("").size(), 1u);
}

TEST_F(CapabilitiesListTest, EmptyListRemovesTheUsersRowsAndSeeds) {
  table("ALICE").SetCapabilitiesList({});
  EXPECT_TRUE(table("alice").GetCapabilitiesList("").empty());
  EXPECT_FALSE(hasSeed("totp-1"));
  EXPECT_EQ(table("bob").GetCapabilitiesList("").size(), 1u);
}

TEST_F(CapabilitiesListTest, FailureMidwayRollsEverythingBack) {
  const std::string before = dump(*db, kAllRows);
  const Capability fresh("new-1", "n", "email", "", 0);
  // The removal of totp-1 (and, through the trigger, its seed) has run when the second insert
  // of the same new capability breaks the unique index.
  expectTableError([&] { table("alice").SetCapabilitiesList({sms, push, fresh, fresh}); },
                   kConstraint, "unable execute statement on cabapilities table");
  EXPECT_EQ(dump(*db, kAllRows), before);
  EXPECT_TRUE(hasSeed("totp-1"));
  // The connection is usable again: no transaction is left open.
  table("alice").SetCapabilitiesList({sms, push, fresh});
  EXPECT_EQ(table("alice").GetCapabilitiesList("").size(), 3u);
}

}  // namespace
}  // namespace qk::test
