#pragma once

// Shared pieces of the user-info and user-groups table tests: a keyed database with both
// schemas, the system files of a computer (host name "ws01", no directory domain unless a test
// joins one) below a private root, and a forked child for the cases that need a computer
// domain, which the domain code caches for the rest of the process once it has found one.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "records/SystemFiles.h"
#include "records/User.h"
#include "storage/tables/UserGroupsTable.h"
#include "storage/tables/UserInfoTable.h"
#include "tests/core/log/LogLines.h"
#include "tests/storage/tables/TablesFixture.h"
#include "tests/support/ForkedChild.h"
#include "tests/support/TempDir.h"

namespace qk::test {

inline const std::string kHostName = "ws01";

// A user as the login builds it: name, uid text and the flat name of its domain.
inline std::shared_ptr<User> makeUser(const std::string& name, const std::string& uid,
                                      const std::string& flatName) {
  auto user = std::make_shared<User>();
  user->name = name;
  user->uid = uid;
  user->domain.flatName = flatName;
  return user;
}

// Whether the log output holds a line of `level` ("WARN", "DEBUG", ...) whose text, after the
// trace indentation, is exactly `text`.
inline bool hasLogLine(const std::string& bytes, const std::string& level, const std::string& text) {
  for (const std::string& line : logLines(bytes)) {
    if (line.size() < 10 || line[5] != '|' || line[9] != '|') continue;
    const std::string name = line.substr(0, line.find_first_of(" |"));
    const size_t start = line.find_first_not_of(' ', 10);
    if (name == level && start != std::string::npos && line.substr(start) == text) return true;
  }
  return false;
}

class UserTablesTest : public TablesTest {
 protected:
  void SetUp() override {
    setSystemFileRoot(root_.path());
    writeSystemFile(sysfile::kHostname, kHostName + "\n");
    TablesTest::SetUp();
    UserInfoTable(db).createSchema();
    UserGroupsTable(db, nullptr).createSchema();
  }
  void TearDown() override { resetSystemFilePaths(); }

  void writeSystemFile(const std::string& fixedPath, const std::string& content) {
    const std::string path = root_.path() + fixedPath;
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      ::mkdir(path.substr(0, slash).c_str(), 0700);
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    ASSERT_TRUE(out) << "cannot write " << path;
  }

  // Runs `body` in a forked child, on a connection of its own, on a computer joined to the
  // directory domain `dnsName` (through the sssd configuration). The parent's connection is
  // closed around the fork, as SQLite connections must not be shared with a child, and opened
  // again afterwards. Returns the child's result; its standard error holds the log.
  ChildResult inJoinedChild(const std::string& dnsName,
                            const std::function<void(const std::shared_ptr<SqliteDatabase>&)>& body) {
    writeSystemFile(sysfile::kSssdConf, "[domain/" + dnsName + "]\nad_domain = " + dnsName + "\n");
    const std::string path = dir.file("tables.db");
    db.reset();
    ChildResult child = runInChild([&] {
      const std::shared_ptr<SqliteDatabase> own = openKeyed(path);
      body(own);
    });
    db = openKeyed(path);
    return child;
  }

  bool tableExists(const std::string& name) {
    return scalar(*db, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name='" + name + "'") == 1;
  }

 private:
  TempDir root_;
};

}  // namespace qk::test
