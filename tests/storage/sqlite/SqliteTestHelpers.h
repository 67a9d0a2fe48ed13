#pragma once

// Helpers for the tests of the SQLite wrapper and of the datastore table base.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "storage/sqlite/SqliteDatabase.h"

namespace qk::test {

// Shaped like the store key: 64 lower-case hexadecimal characters.
inline const std::string kStoreKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
inline const std::string kOtherKey = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

inline std::string readHead(const std::string& path, size_t count) {
  std::ifstream in(path, std::ios::binary);
  std::string head(count, '\0');
  in.read(head.data(), static_cast<std::streamsize>(count));
  head.resize(static_cast<size_t>(in.gcount()));
  return head;
}

inline bool isPlainSqliteFile(const std::string& path) {
  return readHead(path, 16) == std::string("SQLite format 3\0", 16);
}

// Overwrites `count` bytes in the middle of page `page` (1-based) with a pattern.
inline void damagePage(const std::string& path, int page, int pageSize = 4096, size_t count = 512) {
  std::fstream io(path, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(io.good());
  io.seekp(static_cast<std::streamoff>(page - 1) * pageSize + 100);
  const std::string junk(count, '\x5a');
  io.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  ASSERT_TRUE(io.good());
}

// Records the SQL text of every statement the connection starts, from now on.
class StatementRecorder {
 public:
  explicit StatementRecorder(const SqliteDatabase& db) : handle_(db.nativeHandleForTests()) {
    sqlite3_trace_v2(handle_, SQLITE_TRACE_STMT, &StatementRecorder::onTrace, this);
  }
  ~StatementRecorder() { sqlite3_trace_v2(handle_, 0, nullptr, nullptr); }
  StatementRecorder(const StatementRecorder&) = delete;
  StatementRecorder& operator=(const StatementRecorder&) = delete;

  const std::vector<std::string>& statements() const { return statements_; }
  int count(const std::string& sql) const {
    int n = 0;
    for (const auto& s : statements_) n += s == sql ? 1 : 0;
    return n;
  }

 private:
  static int onTrace(unsigned /*type*/, void* self, void* /*stmt*/, void* sql) {
    static_cast<StatementRecorder*>(self)->statements_.emplace_back(static_cast<const char*>(sql));
    return 0;
  }

  sqlite3* handle_;
  std::vector<std::string> statements_;
};

// Another process that opens the file and holds the write lock (BEGIN IMMEDIATE) until the
// object goes away. The caller must hold no open connection on the file when it is built:
// SQLite connections do not survive a fork.
class WriteLockHolder {
 public:
  WriteLockHolder(const std::string& path, const std::string& key) {
    int ready[2];
    int release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(release[1]);
      SqliteDatabase db;
      char status = (db.Open(path, SqliteDatabase::OpenReadWrite, key) == 0 &&
                     db.BeginTransaction(true) == 0)
                        ? 'y'
                        : 'n';
      (void)!write(ready[1], &status, 1);
      char byte;
      (void)!read(release[0], &byte, 1);  // returns when the parent closes its end
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    char status = 'n';
    locked_ = read(ready[0], &status, 1) == 1 && status == 'y';
    close(ready[0]);
  }
  ~WriteLockHolder() {
    if (release_ >= 0) close(release_);
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  WriteLockHolder(const WriteLockHolder&) = delete;
  WriteLockHolder& operator=(const WriteLockHolder&) = delete;

  bool locked() const { return locked_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool locked_ = false;
};

}  // namespace qk::test
