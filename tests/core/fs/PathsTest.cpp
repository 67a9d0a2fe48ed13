/*
 * Checks the functions that split, join and look up paths. Splitting and joining run over tables
 * of cases, while the lookups are compared with what the process itself reports for its
 * environment and current directory. Some lookups append to their output and others replace it,
 * which the preset strings bring out. Tests that change TMPDIR, the flag or the current directory
 * restore it, because later tests in the same process depend on them.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>

#include "core/error/ErrorCodes.h"
#include "core/fs/Files.h"
#include "tests/support/TempDir.h"

namespace qk {
namespace {

struct SplitCase {
  const char* path;
  const char* directory;
  const char* fileName;
};

// gtest finds this overload through the namespace of the argument, so it has to stay beside the
// struct. Failure messages then show the path instead of raw bytes.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << '"' << c.path << '"'; }

class SplitPathTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitPathTest, SplitsAtTheLastSlash) {
  const SplitCase& c = GetParam();
  std::string directory = "stale";
  std::string fileName = "stale";
  ASSERT_EQ(splitPath(c.path, &directory, &fileName), 0);
  EXPECT_EQ(directory, c.directory);
  EXPECT_EQ(fileName, c.fileName);

  // The directory output is optional.
  std::string nameOnly = "stale";
  ASSERT_EQ(splitPath(c.path, nullptr, &nameOnly), 0);
  EXPECT_EQ(nameOnly, c.fileName);
}

// The cut is at the last slash: "a/b/c.log.0" gives "a/b" and "c.log.0". A file directly under the
// root gives an empty directory, not "/", while a path without a slash gives ".". A trailing slash
// leaves the file name empty.
INSTANTIATE_TEST_SUITE_P(Paths, SplitPathTest,
                         ::testing::Values(SplitCase{"/etc/os-release", "/etc", "os-release"},
                                           SplitCase{"/x", "", "x"},
                                           SplitCase{"name", ".", "name"},
                                           SplitCase{"dir/", "dir", ""},
                                           SplitCase{"", ".", ""},
                                           SplitCase{"a/b/c.log.0", "a/b", "c.log.0"}));

TEST(SplitPath, NullFileNameIsInvalid) {
  std::string directory = "kept";
  EXPECT_EQ(splitPath("/a/b", &directory, nullptr), ZT_EINVAL);
  EXPECT_EQ(directory, "kept");
}

struct JoinCase {
  const char* first;
  const char* second;
  const char* joined;
};

void PrintTo(const JoinCase& c, std::ostream* os) { *os << '"' << c.first << "\" + \"" << c.second << '"'; }

class JoinPathTest : public ::testing::TestWithParam<JoinCase> {};

TEST_P(JoinPathTest, JoinsWithOneSlash) {
  const JoinCase& c = GetParam();
  EXPECT_EQ(joinPath(c.first, c.second), c.joined);
}

// The slashes where the parts meet are stripped from both sides and one is put back, unless the
// first part is then empty. So "a//" and "" give "a/", while "///" and "//b" give "b", which is no
// longer absolute.
INSTANTIATE_TEST_SUITE_P(Paths, JoinPathTest,
                         ::testing::Values(JoinCase{"/opt/", "com.korvane.ztap", "/opt/com.korvane.ztap"},
                                           JoinCase{"/var", "/opt/com.korvane.ztap",
                                                    "/var/opt/com.korvane.ztap"},
                                           JoinCase{"", "/x", "x"},
                                           JoinCase{"a//", "", "a/"},
                                           JoinCase{"a", "b", "a/b"},
                                           JoinCase{"///", "//b", "b"},
                                           JoinCase{"", "", ""}));

// Sets or unsets TMPDIR for one test and puts the old value back.
class TmpdirOverride {
 public:
  explicit TmpdirOverride(std::optional<std::string> value) {
    // Copied into a string because the pointer from getenv may not survive the setenv below.
    if (const char* old = std::getenv("TMPDIR")) saved_ = old;
    if (value) {
      ::setenv("TMPDIR", value->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  ~TmpdirOverride() {
    if (saved_) {
      ::setenv("TMPDIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  // Empty if TMPDIR was not set, so the destructor unsets it again instead of leaving an empty
  // value.
  std::optional<std::string> saved_;
};

TEST(GetTempDirectory, JoinsTmpdirAndNameWithoutTidyingSlashes) {
  {
    TmpdirOverride tmp(std::string("/tmp"));
    EXPECT_EQ(getTempDirectory("f"), "/tmp/f");
  }
  {
    // The separator is added without looking at the end of the value, hence the double slash; an
    // unset TMPDIR counts as ".".
    TmpdirOverride tmp(std::string("/tmp/"));
    EXPECT_EQ(getTempDirectory("f"), "/tmp//f");
  }
  {
    TmpdirOverride tmp(std::nullopt);
    EXPECT_EQ(getTempDirectory("f"), "./f");
  }
}

TEST(BaseDirectories, OptDirectoryAppends) {
  std::string out = "x";
  ASSERT_EQ(getOptDirectory(&out), 0);
  // The output is extended, not replaced, so a caller who wants the bare path must pass an empty
  // string.
  EXPECT_EQ(out, "x/opt/");
  EXPECT_EQ(getOptDirectory(nullptr), ZT_EINVAL);
}

TEST(BaseDirectories, CurrentDirectoryAppendsTheWorkingDirectory) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  std::string out = "prefix:";
  ASSERT_EQ(getCurrentDirectory(&out), 0);
  EXPECT_EQ(out, std::string("prefix:") + cwd);
  EXPECT_EQ(getCurrentDirectory(nullptr), ZT_EINVAL);
}

TEST(BaseDirectories, BaseDirectoryFollowsTheWorkingDirectoryFlag) {
  ASSERT_FALSE(getUseWorkingDirectory());
  std::string out = "stale";
  ASSERT_EQ(getBaseDirectory(&out), 0);
  EXPECT_EQ(out, "/opt/");

  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  setUseWorkingDirectory(true);
  EXPECT_TRUE(getUseWorkingDirectory());
  out = "stale";
  // EXPECT and not ASSERT: a fatal failure would return before the flag is cleared and leave it on
  // for later tests.
  EXPECT_EQ(getBaseDirectory(&out), 0);
  // The current directory comes without a trailing slash, whereas the default base ends in one.
  EXPECT_EQ(out, cwd);
  setUseWorkingDirectory(false);

  EXPECT_EQ(getBaseDirectory(nullptr), ZT_EINVAL);
}

TEST(BaseDirectories, DeletedWorkingDirectoryGivesTheBareErrno) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  {
    // The directory is removed at the end of this block while the process is still inside it,
    // which makes getcwd fail.
    test::TempDir dir;
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  }
  std::string out;
  EXPECT_EQ(getCurrentDirectory(&out), ENOENT);
  EXPECT_EQ(out, "");
  // Later tests need a current directory that exists.
  ASSERT_EQ(::chdir(cwd), 0);
}

}  // namespace
}  // namespace qk
