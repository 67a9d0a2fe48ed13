#pragma once

// Shared pieces of the datastore tests.
//
// Every test runs in the working-directory mode inside a fresh temporary directory whose name
// holds a quote, so the datastore is <tmp>/store's place/com.korvane.ztap/.ztdata and its key
// file .ztmk beside it;
// the host's /opt and /var/opt are never touched. The system files that the domain code reads
// come from a fixture root: host name "ws01", and no directory domain unless a test joins the
// computer to corp.example.com. The computer domain is cached for the process once found, so
// the joined cases run in forked children.
//
// The fixture files of older schema versions are built from the statements those versions
// ran, keyed with the store key, with a few rows in every table of their version.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/fs/Files.h"
#include "core/log/Log.h"
#include "records/SystemFiles.h"
#include "storage/DataStore.h"
#include "storage/MasterKey.h"
#include "storage/sqlite/SqliteDatabase.h"
#include "tests/storage/tables/TablesFixture.h"
#include "tests/support/ForkedChild.h"
#include "tests/support/FileMode.h"
#include "tests/support/TempDir.h"

namespace qk::test {

inline const std::string kFixtureHostName = "ws01";
inline const std::string kFixtureDomain = "corp.example.com";

// The tables of the current schema, in name order.
inline const std::vector<std::string> kCurrentTables = {
    "capabilities", "domain_info",     "oath",     "otp_usage",           "smartcards",
    "userbiometrics", "usergroups",    "userinfo", "users_alias_mapping", "users_dn"};

// --- Reading a store back with plain SQL ----------------------------------------------------

inline std::vector<std::string> tableNames(SqliteDatabase& db) {
  std::vector<std::string> names;
  const std::string rows = dump(db,
                                "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE "
                                "'sqlite_%' ORDER BY name;");
  size_t start = 0;
  for (size_t end = rows.find('\n'); end != std::string::npos; end = rows.find('\n', start)) {
    names.push_back(rows.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

// Name, type, not-null flag, default and primary-key position of every column of the table.
inline std::string columnsOf(SqliteDatabase& db, const std::string& table) {
  return dump(db, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" + table + "');");
}

inline std::string journalMode(SqliteDatabase& db) {
  std::string rows = dump(db, "PRAGMA journal_mode;");
  if (!rows.empty() && rows.back() == '\n') rows.pop_back();
  return rows;
}

inline int64_t userVersion(SqliteDatabase& db) { return scalar(db, "PRAGMA user_version;"); }

inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// --- Fixture files of older schema versions ---------------------------------------------------

// The statements that brought a file to each version (index 0 for version 1), as those
// versions ran them. Version 5 created the user info table with its current definition, so
// version 6 had nothing left to add.
inline const std::vector<std::vector<std::string>>& historicalSchemaSteps() {
  static const std::vector<std::vector<std::string>> steps = {
      {// 1
       "CREATE TABLE IF NOT EXISTS capabilities (id INTEGER PRIMARY KEY, capability_id TEXT NOT NULL, "
       "username TEXT NOT NULL COLLATE NOCASE, name TEXT NOT NULL, type TEXT NOT NULL, token_type TEXT "
       "NOT NULL, counter INTEGER DEFAULT 0, used_times INTEGER DEFAULT 0, last_time_used INTEGER "
       "DEFAULT 0);",
       "CREATE UNIQUE INDEX IF NOT EXISTS idx_capabilities ON capabilities (capability_id, username, "
       "type);",
       "CREATE TRIGGER IF NOT EXISTS tr_capabilities_delete AFTER DELETE ON capabilities BEGIN DELETE "
       "FROM oath WHERE capability_id=old.capability_id; END;",
       "CREATE TABLE IF NOT EXISTS oath (capability_id TEXT PRIMARY KEY, seed TEXT NOT NULL, "
       "interval_counter INTEGER DEFAULT 0, offset INTEGER DEFAULT 0, length INTEGER DEFAULT 0, "
       "token_type TEXT NOT NULL);",
       "CREATE UNIQUE INDEX IF NOT EXISTS idx_oath ON oath (capability_id);"},
      {// 2
       "CREATE TABLE IF NOT EXISTS usergroups (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id TEXT NOT "
       "NULL COLLATE NOCASE, group_domain TEXT NOT NULL, group_name TEXT NOT NULL);",
       "CREATE INDEX IF NOT EXISTS idx_usergroup ON usergroups (user_id);",
       "CREATE TABLE IF NOT EXISTS otp_usage (id INTEGER PRIMARY KEY AUTOINCREMENT, username TEXT NOT "
       "NULL, otp TEXT NOT NULL, counter INTEGER DEFAULT 0);",
       "CREATE UNIQUE INDEX IF NOT EXISTS idx_otp_usage ON otp_usage (username,otp,counter);",
       "ALTER TABLE capabilities ADD last_domain_used TEXT COLLATE NOCASE;"},
      {// 3
       "CREATE TABLE IF NOT EXISTS userbiometrics (id INTEGER PRIMARY KEY AUTOINCREMENT, sid TEXT NOT "
       "NULL, biometricinfo BLOB NOT NULL);",
       "CREATE UNIQUE INDEX IF NOT EXISTS idx_userbiometrics ON userbiometrics (sid);"},
      {// 4
       "PRAGMA journal_mode=WAL;"},
      {// 5
       "CREATE TABLE IF NOT EXISTS userinfo (id INTEGER PRIMARY KEY AUTOINCREMENT, sid TEXT NOT NULL "
       "UNIQUE COLLATE NOCASE, domain TEXT NOT NULL COLLATE NOCASE, username TEXT NOT NULL COLLATE "
       "NOCASE, upn TEXT DEFAULT '' COLLATE NOCASE, local_bind_account_sid TEXT COLLATE NOCASE);",
       "CREATE UNIQUE INDEX IF NOT EXISTS idx_userinfo ON userinfo (sid);"},
      {// 6
      },
      {// 7
       "CREATE TABLE IF NOT EXISTS smartcards (id INTEGER PRIMARY KEY AUTOINCREMENT, userupn TEXT NOT "
       "NULL, reader TEXT NOT NULL, card TEXT NOT NULL, provider TEXT NOT NULL, container TEXT NOT "
       "NULL, instance_id TEXT, is_virtual BIT DEFAULT 0, last_time_used INTEGER DEFAULT 0);",
       "CREATE UNIQUE INDEX IF NOT EXISTS idx_smartcards ON smartcards (userupn, reader, card, "
       "container);",
       "ALTER TABLE userinfo RENAME TO _userinfo_old; CREATE TABLE IF NOT EXISTS userinfo (id INTEGER "
       "PRIMARY KEY AUTOINCREMENT, sid TEXT NOT NULL UNIQUE COLLATE NOCASE, domain TEXT NOT NULL "
       "COLLATE NOCASE, username TEXT NOT NULL COLLATE NOCASE, upn TEXT DEFAULT '' COLLATE NOCASE, "
       "local_bind_account_sid TEXT COLLATE NOCASE); INSERT INTO userinfo (sid, domain, username, upn) "
       "SELECT _userinfo_old.sid, _userinfo_old.domain, _userinfo_old.username,        "
       "_userinfo_old.upn FROM _userinfo_old; DROP TABLE _userinfo_old;",
       "DROP TABLE IF EXISTS usergroup;",
       "CREATE TABLE IF NOT EXISTS domain_info (dns_name TEXT NOT NULL UNIQUE COLLATE NOCASE, flat_name "
       "TEXT NOT NULL UNIQUE COLLATE NOCASE, PRIMARY KEY(dns_name, flat_name));",
       "CREATE TABLE IF NOT EXISTS users_alias_mapping (sid TEXT NOT NULL COLLATE NOCASE, username_desc "
       "TEXT NOT NULL UNIQUE COLLATE NOCASE);",
       "CREATE INDEX IF NOT EXISTS idx_username_inputs ON users_alias_mapping(sid);"},
  };
  return steps;
}

// The group table that version 2 replaced; files kept it, with its rows, until version 7.
inline const char kOldGroupTable[] =
    "CREATE TABLE IF NOT EXISTS usergroup (username TEXT, domain TEXT, usergroup TEXT);";

// Rows of the old group table: two of a directory domain, two of this computer (by "." and by
// its host name) and one with an empty user name.
inline const char kOldGroupRows[] =
    "INSERT INTO usergroup VALUES('alice', 'CORP', 'Domain Users'), "
    "('alice', 'corp.example.com', 'vpn'), ('bob', '.', 'wheel'), ('bob', 'WS01', 'adm'), "
    "('', 'CORP', 'orphans');";

// Rows of the user info table as versions 5 and 6 held them: accounts of this computer by "."
// and by host name, two accounts of the computer's domain (with and without UPN) and one of
// another domain.
inline const char kUserInfoRowsBefore7[] =
    "INSERT INTO userinfo (sid, domain, username, upn, local_bind_account_sid) VALUES"
    "('S-1-5-21-1', '.', 'localadm', '', 'S-1-5-21-9'), "
    "('S-1-5-21-2', 'WS01', 'bob', 'bob@old.example', NULL), "
    "('S-1-5-21-3', 'CORP', 'carol', 'carol@corp.example.com', NULL), "
    "('S-1-5-21-4', 'corp', 'dave', '', NULL), "
    "('S-1-5-21-5', 'OTHER', 'erin', 'erin@other.example', NULL);";

// Rows of the user info table as version 7 left them; the step to 8 keeps them as they are.
inline const char kUserInfoRowsAt7[] =
    "INSERT INTO userinfo (sid, domain, username, upn, local_bind_account_sid) VALUES"
    "('S-1-5-21-1', '.', 'localadm', 'localadm', NULL), "
    "('S-1-5-21-5', 'OTHER', 'erin', 'erin@other.example', 'S-1-5-21-1');";

// Builds a datastore file of `version` (1 to 7) at `path`, keyed with `key`, with rows in every
// table of that version, and the old group table with its rows when asked. Files of older
// releases may use SQLCipher's default key derivation instead of the system's fixed setting;
// only the cipher migration makes those readable for the datastore.
inline void buildHistoricalStore(const std::string& path, const std::string& key, int version,
                                 bool withOldGroupTable, bool defaultKeyDerivation = false) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
  struct Closer {
    sqlite3* db;
    ~Closer() { sqlite3_close_v2(db); }
  } closer{raw};
  ASSERT_EQ(sqlite3_key(raw, key.data(), static_cast<int>(key.size())), SQLITE_OK);
  const auto run = [raw](const std::string& sql) {
    ASSERT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(raw);
  };
  if (!defaultKeyDerivation) run("PRAGMA kdf_iter = '16000';");
  if (withOldGroupTable) {
    run(kOldGroupTable);
    run(kOldGroupRows);
  }
  for (int v = 1; v <= version; ++v) {
    for (const std::string& statement : historicalSchemaSteps()[static_cast<size_t>(v - 1)]) run(statement);
  }
  if (version == 1) {
    run("INSERT INTO capabilities (capability_id, username, name, type, token_type, counter, used_times, "
        "last_time_used) VALUES('cap-1', 'alice', 'Authenticator', 'oath', 'totp', 0, 3, 1700000000);");
  } else {
    run("INSERT INTO capabilities (capability_id, username, name, type, token_type, counter, used_times, "
        "last_time_used, last_domain_used) VALUES('cap-1', 'alice', 'Authenticator', 'oath', 'totp', 0, "
        "3, 1700000000, 'CORP');");
  }
  run("INSERT INTO oath VALUES('cap-1', 'JBSWY3DPEHPK3PXP', 30, 1, 6, 'totp');");
  if (version >= 2) {
    run("INSERT INTO otp_usage (username, otp, counter) VALUES('alice', '123456', 56666666);");
    run("INSERT INTO usergroups (user_id, group_domain, group_name) VALUES('1001', '.', 'wheel');");
  }
  if (version >= 3) run("INSERT INTO userbiometrics (sid, biometricinfo) VALUES('S-1-5-21-1', x'00ff00');");
  if (version == 5 || version == 6) run(kUserInfoRowsBefore7);
  if (version == 7) {
    run(kUserInfoRowsAt7);
    run("INSERT INTO smartcards (userupn, reader, card, provider, container, instance_id) "
        "VALUES('carol@corp.example.com', 'reader 0', 'card 0', 'provider', 'container', 'i-1');");
    run("INSERT INTO domain_info VALUES('corp.example.com', 'CORP');");
    run("INSERT INTO users_alias_mapping VALUES('S-1-5-21-5', 'OTHER\\erin');");
  }
  run("PRAGMA user_version = " + std::to_string(version) + ";");
}

// --- The fixture --------------------------------------------------------------------------------

class DataStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root: the datastore file is given the owner root:root";
    }
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    savedDirectory_ = cwd;
    ASSERT_EQ(::mkdir(workDirectory_.c_str(), 0700), 0);
    ASSERT_EQ(::chdir(workDirectory_.c_str()), 0);
    setUseWorkingDirectory(true);
    setSystemFileRoot(systemRoot_.path());
    writeSystemFile(sysfile::kHostname, kFixtureHostName + "\n");
    savedLevel_ = log::getLevel();
    key = getMasterKey();  // creates the key file of this directory
  }

  void TearDown() override {
    if (savedDirectory_.empty()) return;
    log::setLevel(savedLevel_);
    resetSystemFilePaths();
    setUseWorkingDirectory(false);
    ASSERT_EQ(::chdir(savedDirectory_.c_str()), 0);
  }

  void writeSystemFile(const std::string& fixedPath, const std::string& content) {
    const std::string target = systemRoot_.path() + fixedPath;
    for (size_t slash = target.find('/', 1); slash != std::string::npos; slash = target.find('/', slash + 1)) {
      ::mkdir(target.substr(0, slash).c_str(), 0700);
    }
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    ASSERT_TRUE(out) << "cannot write " << target;
  }

  // Joins the fixture computer to corp.example.com through the sssd configuration. Only for
  // forked children: the domain, once found, stays cached for the process.
  void joinFixtureDomain() {
    writeSystemFile(sysfile::kSssdConf, "[domain/" + kFixtureDomain + "]\nad_domain = " + kFixtureDomain + "\n");
  }

  // A connection of the test's own on the datastore file, keyed with the store key.
  std::shared_ptr<SqliteDatabase> openStoreFile(int flags = SqliteDatabase::OpenReadWrite) {
    auto db = std::make_shared<SqliteDatabase>();
    EXPECT_EQ(db->Open(path, flags, key), 0) << "open " << path;
    return db;
  }

  // The application-data directory, made as the datastore makes it.
  void makeApplicationDirectory() { ASSERT_EQ(getApplicationDataFilePath(dataStoreFileName), path); }

 private:
  TempDir dir_;
  TempDir systemRoot_;
  // A quote in the path: SQL texts that carry the path must quote it.
  const std::string workDirectory_ = dir_.path() + "/store's place";
  std::string savedDirectory_;
  int savedLevel_ = 0;

 protected:
  const std::string path = workDirectory_ + "/com.korvane.ztap/.ztdata";
  std::string key;
};

}  // namespace qk::test
