// Proves the datastore really runs on SQLCipher 4 with OpenSSL underneath, not on a plain
// SQLite that would silently write readable files.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "tests/support/TempDir.h"

namespace {

// Gives the first column of the first row, or an empty string for no row or NULL. The text is
// copied before finalize, which frees SQLite's buffer.
std::string pragmaText(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK);
  std::string out;
  if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0) != nullptr) {
    out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  }
  sqlite3_finalize(st);
  return out;
}

TEST(SqlCipherLink, VersionProviderAndEncryptedFile) {
  qk::test::TempDir dir;
  const std::string path = dir.path() + "/keyed.db";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
  const char key[] = "x'00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff'";
  // Must precede the first access to the database. The x'...' form with 64 hex digits is a raw
  // 32-byte key, used without passphrase derivation; the length leaves out the terminating NUL.
  ASSERT_EQ(sqlite3_key(db, key, sizeof key - 1), SQLITE_OK);
  EXPECT_EQ(pragmaText(db, "PRAGMA cipher_version").rfind("4.", 0), 0u);
  EXPECT_EQ(pragmaText(db, "PRAGMA cipher_provider"), "openssl");
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(a); INSERT INTO t VALUES('hello');", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);

  std::ifstream in(path, std::ios::binary);
  std::string head(16, '\0');
  in.read(head.data(), 16);
  ASSERT_EQ(in.gcount(), 16);
  // A plain SQLite file starts with these 16 bytes; the explicit length keeps the NUL in the
  // comparison.
  EXPECT_NE(head, std::string("SQLite format 3\0", 16));
}

}  // namespace
