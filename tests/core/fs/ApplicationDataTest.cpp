/*
 * Checks where the application data directories lie and what creating them leaves on disk. The
 * default layout is tested by path alone; a fixture then turns on the working-directory flag,
 * under which both directories become one folder below the current directory. The last test runs
 * the creating calls over bind mounts in a forked child, so the mounts end with that process. The
 * flag and the current directory belong to the whole process, so the fixture puts both back after
 * each test.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "core/error/ErrorCodes.h"
#include "core/error/Exception.h"
#include "core/fs/Files.h"
#include "tests/support/ForkedChild.h"
#include "tests/support/TempDir.h"

namespace qk {
namespace {

// A failed stat marks the test as failed but does not stop it. The struct starts zeroed, so the
// mode checks that follow then compare against 0 and not against leftover stack content.
struct stat statOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path << ": " << std::strerror(errno);
  return info;
}

std::string currentDirectory() {
  char cwd[4096];
  return ::getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) : std::string();
}

TEST(ApplicationData, ShippedPathsAreUnderOpt) {
  // The flag outlives a test, so the expected paths below hold only if no earlier test left it on.
  ASSERT_FALSE(getUseWorkingDirectory());
  // The preset text would show up in the result if the call appended to its output instead of
  // replacing it.
  std::string path = "stale";
  ASSERT_EQ(getApplicationDataDirectory(&path), 0);
  EXPECT_EQ(path, "/opt/com.korvane.ztap");
  path = "stale";
  ASSERT_EQ(getVarApplicationDataDirectory(&path), 0);
  EXPECT_EQ(path, "/var/opt/com.korvane.ztap");
}

TEST(ApplicationData, NullOutputsAreInvalid) {
  EXPECT_EQ(getApplicationDataDirectory(nullptr), ZT_EINVAL);
  EXPECT_EQ(getVarApplicationDataDirectory(nullptr), ZT_EINVAL);
  EXPECT_EQ(ensureApplicationDataDirectory(nullptr), ZT_EINVAL);
  EXPECT_EQ(ensureVarApplicationDataDirectory(nullptr), ZT_EINVAL);
}

// The working-directory mode inside a fresh temporary directory.
class WorkingDirectoryMode : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = currentDirectory();
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    // Asked of getcwd again, not taken from dir.path(), because getcwd resolves symbolic links and
    // the expected paths have to match that form.
    cwd = currentDirectory();
    appData = cwd + "/com.korvane.ztap";
    setUseWorkingDirectory(true);
  }
  // Runs before the members are destroyed, so the process has left the temporary directory by the
  // time dir goes away.
  void TearDown() override {
    setUseWorkingDirectory(false);
    ASSERT_EQ(::chdir(saved.c_str()), 0);
  }

  test::TempDir dir;
  std::string saved;
  std::string cwd;
  std::string appData;
};

TEST_F(WorkingDirectoryMode, BothDirectoriesAreTheFolderInTheWorkingDirectory) {
  std::string path;
  ASSERT_EQ(getApplicationDataDirectory(&path), 0);
  EXPECT_EQ(path, appData);
  ASSERT_EQ(getVarApplicationDataDirectory(&path), 0);
  EXPECT_EQ(path, appData);
  // Computing the paths creates nothing.
  EXPECT_FALSE(directoryExists(appData));
}

TEST_F(WorkingDirectoryMode, EnsureCreatesAPrivateDirectory) {
  std::string path;
  ASSERT_EQ(ensureApplicationDataDirectory(&path), 0);
  EXPECT_EQ(path, appData);
  struct stat info = statOf(appData);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  // The mask 07777 drops the file type but keeps the set-ID and sticky bits, so the check also
  // demands that none of those is set.
  EXPECT_EQ(info.st_mode & 07777, 0700u);

  // Again: the existing directory is accepted.
  path.clear();
  // In this mode both calls name the same folder, so this one finds what the first one made.
  ASSERT_EQ(ensureVarApplicationDataDirectory(&path), 0);
  EXPECT_EQ(path, appData);
}

TEST_F(WorkingDirectoryMode, FilePathCreatesTheDirectory) {
  EXPECT_EQ(getApplicationDataFilePath(".ztdata"), appData + "/.ztdata");
  const struct stat info = statOf(appData);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  // Only a root run makes the owner predictable; otherwise the folder belongs to whoever runs the
  // tests.
  if (::geteuid() == 0) {
    EXPECT_EQ(info.st_uid, 0u);
  }
  EXPECT_EQ(getApplicationDataFilePath(".ztconf"), appData + "/.ztconf");
}

TEST_F(WorkingDirectoryMode, FileInTheWayFailsEveryEnsure) {
  // The temporary stream is closed at the end of this statement, so the file is on disk before the
  // calls below.
  std::ofstream(appData) << "not a directory";
  std::string path = "kept";
  EXPECT_EQ(ensureApplicationDataDirectory(&path), ZT_ENOTDIR);
  EXPECT_EQ(ensureVarApplicationDataDirectory(&path), ZT_ENOTDIR);
  // A failed call leaves the output as it was.
  EXPECT_EQ(path, "kept");
  // This function returns the path itself, so the error code travels in an exception, and the
  // message starts with the code's name.
  try {
    getApplicationDataFilePath(".ztdata");
    FAIL() << "no exception";
  } catch (const WrappedException& e) {
    EXPECT_EQ(e.code(), ZT_ENOTDIR);
    EXPECT_EQ(std::string(e.what()), "ZT_ENOTDIR: Could not ensure application data path.");
  }
}

TEST_F(WorkingDirectoryMode, UnreachableWorkingDirectoryThrows) {
  const std::string gone = dir.file("gone");
  // A process may stay in a directory that has been removed, and getcwd then fails with ENOENT.
  // TearDown gets out again through the saved absolute path.
  ASSERT_EQ(::mkdir(gone.c_str(), 0700), 0);
  ASSERT_EQ(::chdir(gone.c_str()), 0);
  ASSERT_EQ(::rmdir(gone.c_str()), 0);
  std::string path;
  // getcwd's own error number comes back unmapped.
  EXPECT_EQ(ensureApplicationDataDirectory(&path), ENOENT);
  EXPECT_EQ(getApplicationDataDirectory(&path), ENOENT);
  EXPECT_THROW(getApplicationDataFilePath(".ztdata"), WrappedException);
}

// The shipped layout for real, in a private mount namespace whose /opt and /var/opt are empty
// temporary directories: the machine's own folders are never touched.
TEST(ApplicationDataUnderOpt, CreatesRootOwnedPrivateDirectories) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: mounts over /opt and /var/opt";
  if (!directoryExists("/opt") || !directoryExists("/var/opt")) {
    GTEST_SKIP() << "this machine has no /opt or /var/opt to mount over";
  }
  // Created before the fork so that both directories outlive the child and can be looked into
  // afterwards.
  test::TempDir opt;
  test::TempDir varOpt;
  const auto child = test::runInChild([&] {
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    // A new mount namespace inherits the propagation type of its mounts. Where the root is shared,
    // the bind mounts below would spread to the rest of the machine without this step, so it has
    // to come first.
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(opt.path().c_str(), "/opt", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(varOpt.path().c_str(), "/var/opt", nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);

    EXPECT_EQ(getApplicationDataFilePath(".ztdata"), "/opt/com.korvane.ztap/.ztdata");
    struct stat info = statOf("/opt/com.korvane.ztap");
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_gid, 0u);

    std::string path;
    ASSERT_EQ(ensureVarApplicationDataDirectory(&path), 0);
    EXPECT_EQ(path, "/var/opt/com.korvane.ztap");
    info = statOf("/var/opt/com.korvane.ztap");
    EXPECT_EQ(info.st_mode & 07777, 0700u);
  });
  // Assertions that fail in the child mark only its own copy of the test state; the parent learns
  // of them through this result.
  ASSERT_TRUE(child.ok()) << child.describe();
  // What the child made landed in the fixtures.
  EXPECT_TRUE(directoryExists(opt.file("com.korvane.ztap")));
  EXPECT_TRUE(directoryExists(varOpt.file("com.korvane.ztap")));
}

}  // namespace
}  // namespace qk
