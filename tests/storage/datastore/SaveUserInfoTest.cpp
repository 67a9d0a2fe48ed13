// saveUserInfo: the user's identity written to the datastore's user info table, or nothing.

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "core/fs/Files.h"
#include "core/log/Log.h"
#include "records/User.h"
#include "storage/DataStore.h"
#include "tests/core/log/LogLines.h"
#include "tests/storage/datastore/DataStoreFixture.h"
#include "tests/storage/sqlite/SqliteTestHelpers.h"
#include "tests/support/CaptureStderr.h"

namespace qk {
namespace {

using test::DataStoreTest;
using test::dump;
using test::exec;

// The values that go into one saveUserInfo call and the row expected from it.
struct SaveCase {
  const char* name;
  const char* uid;
  const char* userName;
  const char* upn;
  const char* flatName;
  bool local;
  // An empty string is stored as NULL, which dump prints as <null>.
  const char* localBindSid;
  const char* row;  // the row written, or nullptr for none
};

void PrintTo(const SaveCase& c, std::ostream* os) { *os << c.name; }

class SaveUserInfoTest : public DataStoreTest, public ::testing::WithParamInterface<SaveCase> {};

TEST_P(SaveUserInfoTest, WritesTheIdentityOnlyWhenItIsComplete) {
  const SaveCase& c = GetParam();
  User user;
  user.uid = c.uid;
  user.name = c.userName;
  user.upn = c.upn;
  user.domain.flatName = c.flatName;
  user.domain.isLocal = c.local;

  saveUserInfo(user, c.localBindSid);

  if (c.row == nullptr) {
    // A missing file proves more than a missing row: the incomplete identity was turned down
    // before a DataStore was constructed, since constructing one would have created the file.
    EXPECT_FALSE(fileExists(path)) << "the datastore was opened";
    return;
  }
  auto db = openStoreFile();
  // Columns are joined by a bar and each row ends in a newline, so comparing the whole text also
  // rules out extra rows.
  EXPECT_EQ(dump(*db, "SELECT sid, domain, username, upn, local_bind_account_sid FROM userinfo;"), c.row);
}

// A name equal to the UPN is accepted only for a local account: bob with isLocal set is written,
// carol without it is not. The last four cases take the complete first identity and empty one
// field each, so each of the four fields is shown to be required on its own.
INSTANTIATE_TEST_SUITE_P(
    Cases, SaveUserInfoTest,
    ::testing::Values(
        SaveCase{"DirectoryAccount", "1001", "alice", "alice@corp.example.com", "CORP", false, "",
                 "1001|CORP|alice|alice@corp.example.com|<null>\n"},
        SaveCase{"DirectoryAccountBoundToALocalOne", "1001", "alice", "alice@corp.example.com", "CORP", false,
                 "S-1-5-21-77", "1001|CORP|alice|alice@corp.example.com|S-1-5-21-77\n"},
        SaveCase{"LocalAccountNamedAsItsUpn", "1002", "bob", "bob", ".", true, "", "1002|.|bob|bob|<null>\n"},
        SaveCase{"DirectoryAccountNamedAsItsUpn", "1003", "carol", "carol", "CORP", false, "", nullptr},
        SaveCase{"NoUid", "", "alice", "alice@corp.example.com", "CORP", false, "", nullptr},
        SaveCase{"NoName", "1001", "", "alice@corp.example.com", "CORP", false, "", nullptr},
        SaveCase{"NoUpn", "1001", "alice", "", "CORP", false, "", nullptr},
        SaveCase{"NoFlatName", "1001", "alice", "alice@corp.example.com", "", false, "", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DataStoreTest, SaveUserInfoReplacesTheRowOfTheSameUid) {
  User user;
  user.uid = "1001";
  user.name = "alice";
  user.upn = "alice@corp.example.com";
  user.domain.flatName = "CORP";
  saveUserInfo(user, "");
  // Only the UPN changes while the uid, stored as sid, stays 1001. The single line expected below
  // shows that the second save replaced the first row and did not add another.
  user.upn = "alice@new.example.com";
  saveUserInfo(user, "");

  auto db = openStoreFile();
  EXPECT_EQ(dump(*db, "SELECT sid, upn FROM userinfo;"), "1001|alice@new.example.com\n");
}

TEST_F(DataStoreTest, SaveUserInfoSwallowsAFailureOfTheDatastore) {
  makeApplicationDirectory();
  {
    SqliteDatabase other;  // a file the store key does not open
    // The file exists but is encrypted with another key, so the DataStore constructor inside
    // saveUserInfo throws.
    ASSERT_EQ(other.Open(path, SqliteDatabase::OpenReadWriteCreate, test::kOtherKey), 0);
    exec(other, "CREATE TABLE t(a);");
  }
  User user;
  user.uid = "1001";
  user.name = "alice";
  user.upn = "alice@corp.example.com";
  user.domain.flatName = "CORP";

  // The failure is reported at debug level only, so the test lowers the threshold to make the line
  // appear.
  log::setLevel(log::DEBUG);
  test::CaptureStderr capture;
  // The caller gets neither an exception nor a result, which leaves the log line as the one trace
  // of the failure to check.
  EXPECT_NO_THROW(saveUserInfo(user, ""));
  const std::string logged = capture.release();
  bool found = false;
  for (const std::string& line : test::logLines(logged)) {
    // Finding the prefix at position 0 makes this a starts-with test. The message is compared from
    // the eleventh character on, past the level and the rest of the line's head.
    found = found || (line.rfind("DEBUG|", 0) == 0 && line.substr(10) == "Unable to save user information on db");
  }
  EXPECT_TRUE(found) << logged;
}

}  // namespace
}  // namespace qk
