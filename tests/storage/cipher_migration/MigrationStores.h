#pragma once

// Store files for the cipher-migration tests, written and read on raw SQLite connections so
// that the key derivation of each file is chosen here and not by the code under test.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace qk::test {

// SQLCipher's own default key derivation, or the system's fixed setting.
enum class Kdf { Default, System };

struct StoreShape {
  Kdf kdf = Kdf::Default;
  const char* journalMode = "DELETE";
  int rows = 50;
  int64_t userVersion = 7;
  // Written in SQLCipher 3's format (a store of a much older release).
  bool sqlcipher3 = false;
};

// What a keyed read of a store finds.
struct StoreState {
  int firstRead = -1;  // raw SQLite result of the first read; 0 when the key and derivation fit
  std::string integrity;
  int64_t rows = -1;
  int64_t userVersion = -1;
  std::string journalMode;
  std::string lastPayload;
};

class RawConnection {
 public:
  RawConnection() = default;
  ~RawConnection() {
    if (db_ != nullptr) sqlite3_close_v2(db_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // The raw result of the first read after keying.
  int open(const std::string& path, const std::string& key, Kdf kdf, bool sqlcipher3 = false,
           int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) {
    int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) return rc;
    sqlite3_key(db_, key.data(), static_cast<int>(key.size()));
    if (sqlcipher3) exec("PRAGMA cipher_compatibility = 3;");
    if (kdf == Kdf::System) exec("PRAGMA kdf_iter = '16000';");
    return exec("SELECT 1 FROM sqlite_master LIMIT 1");
  }
  int exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }
  // Column 0 of the first row as text ("" without a row).
  std::string text(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    std::string value;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr) {
      value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
    return value;
  }
  void close() {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
};

inline std::string payloadSql() { return "printf('row-%06d-', x) || hex(zeroblob(100))"; }

// A store with table t of `rows` rows, closed again.
inline void makeStore(const std::string& path, const std::string& key, const StoreShape& shape) {
  RawConnection db;
  ASSERT_EQ(db.open(path, key, shape.kdf, shape.sqlcipher3), SQLITE_OK);
  ASSERT_EQ(db.text(std::string("PRAGMA journal_mode = ") + shape.journalMode + ";").empty(), false);
  ASSERT_EQ(db.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, payload TEXT NOT NULL);"), SQLITE_OK);
  ASSERT_EQ(db.exec("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
                    std::to_string(shape.rows) + ") INSERT INTO t(payload) SELECT " + payloadSql() +
                    " FROM c;"),
            SQLITE_OK);
  ASSERT_EQ(db.exec("PRAGMA user_version = " + std::to_string(shape.userVersion) + ";"), SQLITE_OK);
}

inline StoreState inspectStore(const std::string& path, const std::string& key, Kdf kdf) {
  StoreState state;
  RawConnection db;
  state.firstRead = db.open(path, key, kdf, false, SQLITE_OPEN_READWRITE);
  if (state.firstRead != SQLITE_OK) return state;
  state.integrity = db.text("PRAGMA integrity_check;");
  state.rows = std::stoll("0" + db.text("SELECT count(*) FROM t;"));
  state.userVersion = std::stoll("0" + db.text("PRAGMA user_version;"));
  state.journalMode = db.text("PRAGMA journal_mode;");
  state.lastPayload = db.text("SELECT payload FROM t ORDER BY id DESC LIMIT 1;");
  return state;
}

// The payload that makeStore writes into row x.
inline std::string expectedPayload(int x) {
  char head[32];
  std::snprintf(head, sizeof head, "row-%06d-", x);
  return std::string(head) + std::string(200, '0');
}

inline std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool pathExists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Which of the migrated copy and its SQLite side files exist.
inline std::vector<std::string> copyLeftovers(const std::string& storePath) {
  std::vector<std::string> found;
  for (const char* suffix : {"_new", "_new-wal", "_new-shm"}) {
    if (pathExists(storePath + suffix)) found.push_back(storePath + suffix);
  }
  return found;
}

}  // namespace qk::test
