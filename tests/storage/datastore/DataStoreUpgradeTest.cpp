// Upgrades of fixture files of every older schema version, on a computer joined to a directory
// domain and on one that is not. Each case runs in a forked child: the computer domain, once
// found, stays cached for the process.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "core/error/ErrorCodes.h"
#include "core/fs/Files.h"
#include "core/log/Log.h"
#include "storage/DataStore.h"
#include "storage/tables/CapabilitiesTable.h"
#include "tests/core/log/LogLines.h"
#include "tests/storage/datastore/DataStoreFixture.h"
#include "tests/support/ForkedChild.h"

namespace qk {
namespace {

using test::columnsOf;
using test::contains;
using test::DataStoreTest;
using test::dump;
using test::exec;
using test::journalMode;
using test::kCurrentTables;
using test::tableNames;
using test::userVersion;

struct UpgradeCase {
  int version;
  bool joined;       // the computer belongs to corp.example.com
  bool oldGroupTable;
  bool defaultKeyDerivation;  // written by a release without the fixed key-derivation setting
};

std::string caseName(const UpgradeCase& c) {
  return "FromVersion" + std::to_string(c.version) + (c.joined ? "Joined" : "NotJoined") +
         (c.oldGroupTable ? "WithOldGroupTable" : "") + (c.defaultKeyDerivation ? "DefaultKdf" : "");
}

void PrintTo(const UpgradeCase& c, std::ostream* os) { *os << caseName(c); }

// --- What every upgraded fixture holds ----------------------------------------------------------

std::string expectedCapabilities(const UpgradeCase& c) {
  // Rows written before version 2 have no last domain.
  return std::string("cap-1|alice|Authenticator|oath|totp|0|3|1700000000|") + (c.version == 1 ? "<null>" : "CORP") +
         "\n";
}

std::string expectedGroups(const UpgradeCase& c) {
  std::string rows = c.version >= 2 ? "1001|.|wheel\n" : "";
  // Rows of directory domains move, named after the computer's domain; rows of this computer
  // and rows with an empty value do not. Without a computer domain none can move.
  if (c.oldGroupTable && c.joined) {
    rows += "corp\\alice|corp.example.com|Domain Users\ncorp\\alice|corp.example.com|vpn\n";
  }
  return rows;
}

std::string expectedUserInfo(const UpgradeCase& c) {
  if (c.version < 5) return "";
  if (c.version == 7) {  // already rewritten: the step to 8 leaves the rows alone
    return "S-1-5-21-1|.|localadm|localadm|<null>\nS-1-5-21-5|OTHER|erin|erin@other.example|S-1-5-21-1\n";
  }
  // Accounts of this computer become (sid, ".", name, name, NULL); an account of the computer's
  // domain with a UPN stays; every other row goes, as no UPN can be looked up for it.
  std::string rows = "S-1-5-21-1|.|localadm|localadm|<null>\nS-1-5-21-2|.|bob|bob|<null>\n";
  if (c.joined) rows += "S-1-5-21-3|CORP|carol|carol@corp.example.com|<null>\n";
  return rows;
}

void expectUpgradedStore(const UpgradeCase& c, SqliteDatabase& db) {
  EXPECT_EQ(userVersion(db), 8);
  EXPECT_EQ(journalMode(db), "wal");
  EXPECT_EQ(tableNames(db), kCurrentTables);  // old usergroup and _userinfo_old gone
  EXPECT_EQ(dump(db,
                 "SELECT capability_id, username, name, type, token_type, counter, used_times, last_time_used, "
                 "last_domain_used FROM capabilities;"),
            expectedCapabilities(c));
  EXPECT_EQ(dump(db, "SELECT * FROM oath;"), "cap-1|JBSWY3DPEHPK3PXP|30|1|6|totp\n");
  EXPECT_EQ(dump(db, "SELECT username, otp, counter FROM otp_usage;"),
            c.version >= 2 ? "alice|123456|56666666\n" : "");
  EXPECT_EQ(dump(db, "SELECT sid, hex(biometricinfo) FROM userbiometrics;"),
            c.version >= 3 ? "S-1-5-21-1|00FF00\n" : "");
  EXPECT_EQ(dump(db, "SELECT user_id, group_domain, group_name FROM usergroups ORDER BY user_id, group_name;"),
            expectedGroups(c));
  EXPECT_EQ(dump(db, "SELECT sid, domain, username, upn, local_bind_account_sid FROM userinfo ORDER BY sid;"),
            expectedUserInfo(c));
  const bool at7 = c.version == 7;
  EXPECT_EQ(dump(db, "SELECT userupn, reader, card, provider, container, instance_id FROM smartcards;"),
            at7 ? "carol@corp.example.com|reader 0|card 0|provider|container|i-1\n" : "");
  EXPECT_EQ(dump(db, "SELECT * FROM domain_info;"), at7 ? "corp.example.com|CORP\n" : "");
  EXPECT_EQ(dump(db, "SELECT * FROM users_alias_mapping;"), at7 ? "S-1-5-21-5|OTHER\\erin\n" : "");
  EXPECT_EQ(dump(db, "SELECT * FROM users_dn;"), "");
}

// The columns of every table.
std::map<std::string, std::string> columnsByTable(SqliteDatabase& db) {
  std::map<std::string, std::string> columns;
  for (const std::string& table : kCurrentTables) columns[table] = columnsOf(db, table);
  return columns;
}

// Positions in the log of the steps' entry lines, one per version 2 to 8 (npos when absent).
std::vector<size_t> stepEntryPositions(const std::string& log) {
  std::vector<size_t> positions;
  for (int v = 2; v <= 8; ++v) {
    const std::string n = std::to_string(v);
    positions.push_back(log.find("> SchemaUpdateToVersion" + n + "(Updating datastore to schema version " + n + ")"));
  }
  return positions;
}

class DataStoreUpgradeTest : public DataStoreTest, public ::testing::WithParamInterface<UpgradeCase> {};

TEST_P(DataStoreUpgradeTest, MigrationBringsTheFileToTheCurrentSchemaWithItsRows) {
  const UpgradeCase c = GetParam();
  makeApplicationDirectory();
  test::buildHistoricalStore(path, key, c.version, c.oldGroupTable, c.defaultKeyDerivation);
  if (c.joined) joinFixtureDomain();

  const test::ChildResult child = test::runInChild(
      [&] {
        log::setLevel(log::XTRCE);
        // An ordinary open uses the file at its version; only the migration upgrades it, and
        // only the migration makes a file of the default key derivation readable.
        try {
          DataStore store;
          EXPECT_FALSE(c.defaultKeyDerivation) << "opened a file of another key derivation";
          EXPECT_EQ(userVersion(*store.db), c.version);
        } catch (const DataStoreException& e) {
          EXPECT_TRUE(c.defaultKeyDerivation) << e.what();
          EXPECT_EQ(e.code(), ZT_SQLITE_BASE + 26);
        }
        migrateDatastoreOnPersistentStorage();

        std::map<std::string, std::string> upgradedColumns;
        {
          DataStore store;
          expectUpgradedStore(c, *store.db);
          upgradedColumns = columnsByTable(*store.db);
          // The upgraded tables work through their classes.
          EXPECT_EQ(CapabilitiesTable(store.db, "ALICE").GetCapabilitiesList("oath").size(), 1u);
        }
        // Column for column what a new file gets.
        DataStore::DropDatabase();
        DataStore fresh;
        EXPECT_EQ(upgradedColumns, columnsByTable(*fresh.db));
      },
      std::chrono::seconds(120));
  ASSERT_TRUE(child.ok()) << child.describe();

  // The steps from the file's version on ran once each, in order; none before it.
  const std::vector<size_t> steps = stepEntryPositions(child.err);
  size_t previous = 0;
  for (int v = 2; v <= 8; ++v) {
    const size_t at = steps[static_cast<size_t>(v - 2)];
    if (v <= c.version) {
      EXPECT_EQ(at, std::string::npos) << "step to " << v;
    } else {
      ASSERT_NE(at, std::string::npos) << "step to " << v;
      EXPECT_GT(at, previous) << "step to " << v;
      previous = at;
    }
  }
  // The store key never reaches the log, not even at the most detailed level.
  EXPECT_FALSE(contains(child.err, key));
}

std::vector<UpgradeCase> upgradeCases() {
  std::vector<UpgradeCase> cases;
  for (const bool joined : {true, false}) {
    for (int v = 1; v <= 7; ++v) {
      // The old group table existed up to version 6; some fixtures carry it.
      const bool oldTable = v == 1 || v == 4 || v == 6;
      cases.push_back({v, joined, oldTable, v <= 3});
    }
    cases.push_back({5, joined, true, true});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, DataStoreUpgradeTest, ::testing::ValuesIn(upgradeCases()),
                         [](const auto& info) { return caseName(info.param); });

// A step without a transaction that fails halfway keeps its earlier statements and the old
// version; the next migration runs the whole step again and completes it.
TEST_F(DataStoreTest, StepThatFailsHalfwayIsRunAgainByTheNextMigration) {
  makeApplicationDirectory();
  test::buildHistoricalStore(path, key, 6, true);
  {
    auto db = openStoreFile();
    // In the way of the alias table's index, the last statement of the step to 7.
    exec(*db, "CREATE VIEW users_alias_mapping AS SELECT 1 AS sid, 2 AS username_desc;");
  }
  joinFixtureDomain();

  const test::ChildResult child = test::runInChild(
      [&] {
        try {
          migrateDatastoreOnPersistentStorage();
          ADD_FAILURE() << "the step to 7 did not fail";
        } catch (const DataStoreTableException& e) {
          EXPECT_EQ(std::string(e.what()), "DataStoreTableException: unable to create users_alias_mapping table index");
        }
        {
          DataStore store;
          EXPECT_EQ(userVersion(*store.db), 6);
          // Done before the failure, and kept.
          EXPECT_EQ(test::scalar(*store.db, "SELECT count(*) FROM sqlite_master WHERE name='usergroup';"), 0);
          EXPECT_EQ(test::scalar(*store.db, "SELECT count(*) FROM sqlite_master WHERE name='smartcards';"), 1);
          exec(*store.db, "DROP VIEW users_alias_mapping;");
        }
        migrateDatastoreOnPersistentStorage();
        DataStore store;
        expectUpgradedStore({6, true, true, false}, *store.db);
      },
      std::chrono::seconds(120));
  EXPECT_TRUE(child.ok()) << child.describe();
}

}  // namespace
}  // namespace qk
