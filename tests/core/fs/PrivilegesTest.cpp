/*
 * Checks how files and directories are given private modes, a root owner and an SELinux context,
 * and how a file's context is compared with the expected one. FakeSelinux replaces the library
 * calls through a function table, so a test can choose each answer and afterwards read which paths
 * were asked about. The Privileges fixture needs root, because it starts from a file owned by
 * another user; cases for an unprivileged caller drop root in a forked child. The call table, the
 * working-directory flag, the syslog capture and the log settings are process-wide, so the tests
 * put them back when they end.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/error/ErrorCodes.h"
#include "core/fs/Files.h"
#include "core/fs/Selinux.h"
#include "core/log/Log.h"
#include "core/system/Syslog.h"
#include "tests/support/ForkedChild.h"
#include "tests/support/TempDir.h"

namespace qk {
namespace {

// The tests need only some owner other than root, so that a change to user 0, or the lack of one,
// can be seen.
constexpr uid_t kNobody = 65534;

// A libselinux stand-in whose answers each test sets; records what was asked of it.
struct FakeSelinux {
  // The table holds plain function pointers, which carry no object, so the state has to be static.
  // It keeps its values from test to test until reset() runs.
  static inline int enabled = 1;
  // 0 stands for permissive and 1 for enforcing; -1 plays a query that failed.
  static inline int enforce = 1;
  static inline int setErrno = 0;  // 0: setfilecon succeeds
  static inline int getErrno = 0;  // 0: getfilecon succeeds with `context`
  static inline std::string context;
  static inline std::vector<std::pair<std::string, std::string>> setCalls;
  static inline std::vector<std::string> getCalls;
  // Contexts handed out minus contexts freed: above 0 after a check means a leak, below 0 one free
  // too many.
  static inline int allocated = 0;

  static int isEnabled() { return enabled; }
  static int getEnforce() { return enforce; }
  static int setFileCon(const char* path, const char* con) {
    // Recorded before the outcome is decided, so failed attempts count as well.
    setCalls.emplace_back(path, con);
    if (setErrno != 0) {
      errno = setErrno;
      return -1;
    }
    return 0;
  }
  // Follows libselinux: the caller owns the returned string and gives it back through freeCon, and
  // on failure the call sets errno, returns -1 and hands out nothing.
  static int getFileCon(const char* path, char** con) {
    getCalls.emplace_back(path);
    if (getErrno != 0) {
      errno = getErrno;
      return -1;
    }
    *con = ::strdup(context.c_str());
    ++allocated;
    // The length includes the terminating zero.
    return static_cast<int>(context.size() + 1);
  }
  static void freeCon(char* con) {
    // A null context was never counted, so it must not lower the count.
    if (con != nullptr) --allocated;
    std::free(con);
  }

  // The reading call comes before the setting call here, the other way round from the definitions
  // above. The table is static, so a pointer to it stays valid for the whole run.
  static constexpr SelinuxCalls table{&isEnabled, &getEnforce, &getFileCon, &setFileCon, &freeCon};

  static void reset() {
    enabled = 1;
    enforce = 1;
    setErrno = 0;
    getErrno = 0;
    // Starts out as the expected context, so a comparison succeeds unless the test changes it.
    context = selinuxFileContext;
    setCalls.clear();
    getCalls.clear();
    allocated = 0;
  }
};

void makeFile(const std::string& path) { std::ofstream(path) << "x"; }

// stat follows symbolic links, so for a link this reports the target's mode and owner.
struct stat statOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info;
}

class Privileges : public ::testing::Test {
 protected:
  // The file starts with mode 0644 and a foreign owner, both different from the wanted result, so
  // a step that did nothing would be noticed. The skip also keeps the test body from running.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: changes file owners";
    file = dir.file("file");
    makeFile(file);
    // Set explicitly because the mode of a new file depends on the umask.
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    ASSERT_EQ(::chown(file.c_str(), kNobody, kNobody), 0);
  }
  // gtest calls this even when an assertion ended the test early, so neither the fake table nor
  // the flag reaches the next test.
  void TearDown() override {
    test::setSelinuxCalls(nullptr);
    setUseWorkingDirectory(false);
  }
  void useFakeSelinux() {
    // The reset clears the answers and the recorded calls, so a test sets its own answers after
    // this call, not before.
    FakeSelinux::reset();
    test::setSelinuxCalls(&FakeSelinux::table);
  }

  test::TempDir dir;
  std::string file;
};

TEST_F(Privileges, FileGetsPrivateModeAndRootOwner) {
  // The real library: SELinux is off on the build machines, so only mode and owner change.
  EXPECT_EQ(ensureFilePrivileges(file, false, false), 0);
  const struct stat info = statOf(file);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_EQ(info.st_gid, 0u);
}

TEST_F(Privileges, DirectoryGetsPrivateMode) {
  const std::string sub = dir.file("sub");
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  ASSERT_EQ(::chown(sub.c_str(), kNobody, kNobody), 0);
  // The second argument marks the path as a directory, which selects 0700 instead of 0600; the
  // search bit is needed to enter it.
  EXPECT_EQ(ensureFilePrivileges(sub, true, false), 0);
  const struct stat info = statOf(sub);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_EQ(info.st_gid, 0u);
}

TEST_F(Privileges, KeepOwnerLeavesTheOwner) {
  // With the third argument set, the mode still changes but the owner and group stay.
  EXPECT_EQ(ensureFilePrivileges(file, false, true), 0);
  const struct stat info = statOf(file);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_uid, kNobody);
  EXPECT_EQ(info.st_gid, kNobody);
}

TEST_F(Privileges, MissingPathStopsAtChmod) {
  useFakeSelinux();
  EXPECT_EQ(ensureFilePrivileges(dir.file("missing"), false, false), ZT_ENOENT);
  // The mode is changed first, and its failure ends the call before the context step.
  EXPECT_TRUE(FakeSelinux::setCalls.empty());
}

TEST_F(Privileges, UnprivilegedCallerGetsTheModeButNotTheOwner) {
  // Lets the other user pass through the temporary directory; without it the calls would fail on
  // the path and not on the owner change.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // Root cannot be regained once given up, so this happens in a child and leaves the test process
  // as it was.
  const auto child = test::runInChild([&] {
    // The group goes first, since after setuid the process no longer has the right to change it.
    ASSERT_EQ(::setgid(kNobody), 0);
    ASSERT_EQ(::setuid(kNobody), 0);
    // The file belongs to this user, so the mode change works; only root may give a file away, so
    // the owner change fails.
    EXPECT_EQ(ensureFilePrivileges(file, false, false), ZT_EPERM);
    const struct stat info = statOf(file);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, kNobody);
  });
  EXPECT_TRUE(child.ok()) << child.describe();
}

TEST_F(Privileges, FailingContextReplacesAFailedOwnerChange) {
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // Installed before the fork, so the child inherits it. The calls recorded below exist only in
  // the child's memory, which is why they are checked there.
  useFakeSelinux();
  const auto child = test::runInChild([&] {
    ASSERT_EQ(::setgid(kNobody), 0);
    ASSERT_EQ(::setuid(kNobody), 0);
    // chown fails with EPERM; the context is still attempted, and its own failure wins.
    EXPECT_EQ(ensureFilePrivileges(file, false, false), ZT_EPERM);
    EXPECT_EQ(FakeSelinux::setCalls.size(), 1u);
    FakeSelinux::setErrno = EACCES;
    // Both steps fail now, the owner change with EPERM and the context with EACCES, and the later
    // error is the one returned.
    EXPECT_EQ(ensureFilePrivileges(file, false, false), ZT_EACCES);
    EXPECT_EQ(FakeSelinux::setCalls.size(), 2u);
  });
  EXPECT_TRUE(child.ok()) << child.describe();
}

struct SelinuxCase {
  // Becomes part of the test name, so it has to be unique and made of letters, digits or
  // underscores.
  const char* name;
  int enabled;
  int enforce;
  bool workingDirectory;
  int setErrno;
  // Whether the context is attempted, not whether it is set: it is true for the failing cases too.
  bool contextSet;
  int result;
};

void PrintTo(const SelinuxCase& c, std::ostream* os) { *os << c.name; }

// Privileges already derives from Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class PrivilegesSelinux : public Privileges, public ::testing::WithParamInterface<SelinuxCase> {};

TEST_P(PrivilegesSelinux, ContextStep) {
  const SelinuxCase& c = GetParam();
  // Has to come before the assignments below, which its reset would otherwise undo.
  useFakeSelinux();
  FakeSelinux::enabled = c.enabled;
  FakeSelinux::enforce = c.enforce;
  FakeSelinux::setErrno = c.setErrno;
  setUseWorkingDirectory(c.workingDirectory);

  EXPECT_EQ(ensureFilePrivileges(file, false, false), c.result);
  if (c.contextSet) {
    ASSERT_EQ(FakeSelinux::setCalls.size(), 1u);
    EXPECT_EQ(FakeSelinux::setCalls[0].first, file);
    EXPECT_EQ(FakeSelinux::setCalls[0].second, "unconfined_u:object_r:sshd_zt_t:s0");
  } else {
    EXPECT_TRUE(FakeSelinux::setCalls.empty());
  }
  // Mode and owner are applied before the context step, whatever it does.
  const struct stat info = statOf(file);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_uid, 0u);
}

// The context is attempted only if SELinux is enabled, the enforce query works and
// working-directory mode is off; a skipped step still gives 0. Permissive mode does not soften a
// failure: with enforce 0 and ENOTSUP the result is ZT_ERRNO_BASE + ENOTSUP.
INSTANTIATE_TEST_SUITE_P(
    Modes, PrivilegesSelinux,
    ::testing::Values(SelinuxCase{"Permissive", 1, 0, false, 0, true, 0},
                      SelinuxCase{"Enforcing", 1, 1, false, 0, true, 0},
                      SelinuxCase{"EnforceQueryFails", 1, -1, false, 0, false, 0},
                      SelinuxCase{"Disabled", 0, 1, false, 0, false, 0},
                      SelinuxCase{"WorkingDirectoryMode", 1, 1, true, 0, false, 0},
                      SelinuxCase{"SetFails", 1, 1, false, EACCES, true, ZT_EACCES},
                      SelinuxCase{"SetFailsPermissive", 1, 0, false, ENOTSUP,
                                  true, ZT_ERRNO_BASE + ENOTSUP}),
    [](const ::testing::TestParamInfo<SelinuxCase>& info) { return std::string(info.param.name); });

// --- makePrivateDirectory --------------------------------------------------------------------

TEST_F(Privileges, MakePrivateDirectoryCreatesARootOwnedPrivateDirectory) {
  const std::string sub = dir.file("made");
  EXPECT_EQ(makePrivateDirectory(sub, false), 0);
  const struct stat info = statOf(sub);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_EQ(info.st_uid, 0u);
}

TEST_F(Privileges, MakePrivateDirectoryKeepsTheCallersOwnership) {
  // The unprivileged child has to create an entry here, so the directory is opened for writing.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const std::string sub = dir.file("made-by-nobody");
  const auto child = test::runInChild([&] {
    ASSERT_EQ(::setgid(kNobody), 0);
    ASSERT_EQ(::setuid(kNobody), 0);
    EXPECT_EQ(makePrivateDirectory(sub, true), 0);
  });
  ASSERT_TRUE(child.ok()) << child.describe();
  // Looked at from the parent, since what the child did on disk remains after it exits.
  const struct stat info = statOf(sub);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_EQ(info.st_uid, kNobody);
}

// A folder someone else made first, where the parent lets others write, is taken over as if
// it had just been made here.
TEST_F(Privileges, MakePrivateDirectoryTakesOverAnExistingDirectory) {
  for (const bool keepOwner : {false, true}) {
    SCOPED_TRACE(keepOwner ? "owner kept" : "owner root");
    // The reset in each round lets the count below cover that round alone.
    useFakeSelinux();
    const std::string sub = dir.file(keepOwner ? "kept" : "root");
    ASSERT_EQ(::mkdir(sub.c_str(), 0777), 0);
    // The umask trims the mode given to mkdir, for example 0777 to 0755 under 022, so chmod sets
    // the open mode for certain.
    ASSERT_EQ(::chmod(sub.c_str(), 0777), 0);
    ASSERT_EQ(::chown(sub.c_str(), kNobody, kNobody), 0);
    EXPECT_EQ(makePrivateDirectory(sub, keepOwner), 0);
    const struct stat info = statOf(sub);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    // The effective user is root here, so the folder is root's either way.
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_gid, 0u);
    ASSERT_EQ(FakeSelinux::setCalls.size(), 1u);
    EXPECT_EQ(FakeSelinux::setCalls[0].first, sub);
  }
}

TEST_F(Privileges, AnotherUsersFolderThatCannotBeTakenOverIsRefused) {
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const std::string sub = dir.file("roots");
  // Owned by root, so the child may neither change its mode nor take it over, although it may
  // write in the parent directory.
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  const auto child = test::runInChild([&] {
    ASSERT_EQ(::setgid(kNobody), 0);
    ASSERT_EQ(::setuid(kNobody), 0);
    EXPECT_EQ(makePrivateDirectory(sub, true), ZT_EPERM);
  });
  EXPECT_TRUE(child.ok()) << child.describe();
  // The refused call left the mode as it was.
  EXPECT_EQ(statOf(sub).st_mode & 07777, 0755u);
}

// Links where the module writes are never followed: the target keeps its mode and owner.
TEST_F(Privileges, LinksAreNeverFollowed) {
  const std::string target = dir.file("target");
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  ASSERT_EQ(::chown(target.c_str(), kNobody, kNobody), 0);
  const std::string dirLink = dir.file("dir-link");
  const std::string fileLink = dir.file("file-link");
  const std::string hardLink = dir.file("hard-link");
  ASSERT_EQ(::symlink(target.c_str(), dirLink.c_str()), 0);
  ASSERT_EQ(::symlink(file.c_str(), fileLink.c_str()), 0);
  // This raises the link count of the file to 2. The count belongs to the file and not to a name,
  // so from here on the original name is refused as well.
  ASSERT_EQ(::link(file.c_str(), hardLink.c_str()), 0);

  EXPECT_EQ(makePrivateDirectory(dirLink, false), ZT_ELINKED);
  EXPECT_EQ(ensureFilePrivileges(dirLink, true, false), ZT_ELINKED);
  EXPECT_EQ(ensureFilePrivileges(fileLink, false, false), ZT_ELINKED);
  // A second name of the file may lie anywhere (fs.protected_hardlinks may be off).
  EXPECT_EQ(ensureFilePrivileges(hardLink, false, false), ZT_ELINKED);
  EXPECT_EQ(ensureFilePrivileges(file, false, false), ZT_ELINKED);

  // The refusals must come before any change, so the directory and the file still have the modes
  // and owners they started with.
  EXPECT_EQ(statOf(target).st_mode & 07777, 0755u);
  EXPECT_EQ(statOf(target).st_uid, kNobody);
  EXPECT_EQ(statOf(file).st_mode & 07777, 0644u);
  EXPECT_EQ(statOf(file).st_uid, kNobody);

  // A linked parent folder is fine: only the last component is refused.
  const std::string inside = dirLink + "/made";
  EXPECT_EQ(makePrivateDirectory(inside, false), 0);
  EXPECT_EQ(statOf(target + "/made").st_mode & 07777, 0700u);
}

TEST_F(Privileges, MakePrivateDirectoryFailures) {
  // Only the last component is made.
  EXPECT_EQ(makePrivateDirectory(dir.file("no/such"), false), ZT_ENOENT);
  // A plain file in the way is not a directory made.
  EXPECT_EQ(makePrivateDirectory(file, false), ZT_ENOTDIR);
  // The file is turned down before its mode is touched: it is still 0644, not 0700.
  EXPECT_EQ(statOf(file).st_mode & 07777, 0644u);
}

TEST_F(Privileges, MakePrivateDirectoryPassesOnTheContextFailure) {
  useFakeSelinux();
  FakeSelinux::setErrno = EACCES;
  const std::string sub = dir.file("made");
  EXPECT_EQ(makePrivateDirectory(sub, false), ZT_EACCES);
  // The directory is not removed again after the failure. It stays with its private mode, and only
  // the return value tells that the context is missing.
  EXPECT_EQ(statOf(sub).st_mode & 07777, 0700u);
}

// --- checkSelinuxFileContext -----------------------------------------------------------------

class SelinuxContextCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeSelinux::reset();
    test::setSelinuxCalls(&FakeSelinux::table);
    // The callback holds a pointer to this fixture, so TearDown has to remove it before the object
    // is destroyed.
    setSyslogCaptureForTest([this](int priority, const std::string& text) {
      notices.emplace_back(priority, text);
    });
  }
  void TearDown() override {
    setSyslogCaptureForTest(nullptr);
    test::setSelinuxCalls(nullptr);
  }

  std::vector<std::pair<int, std::string>> notices;
};

TEST_F(SelinuxContextCheck, TrueWithoutLookingWhenSelinuxIsOff) {
  FakeSelinux::enabled = 0;
  EXPECT_TRUE(checkSelinuxFileContext("/some/path"));
  FakeSelinux::enabled = 1;
  FakeSelinux::enforce = -1;
  EXPECT_TRUE(checkSelinuxFileContext("/some/path"));
  // Neither a disabled SELinux nor a failed enforce query leads to a read of the context; the
  // answer is true without one.
  EXPECT_TRUE(FakeSelinux::getCalls.empty());
}

TEST_F(SelinuxContextCheck, ComparesIgnoringCaseAndFreesTheContext) {
  struct Case {
    std::string context;
    bool matches;
  };
  // The whole string is compared with case ignored: the upper-case form matches, while one
  // trailing space is enough to fail. An empty context is a mismatch, not an error.
  for (const Case& c : {Case{"unconfined_u:object_r:sshd_zt_t:s0", true},
                        Case{"UNCONFINED_U:Object_R:SSHD_ZT_T:S0", true},
                        Case{"system_u:object_r:usr_t:s0", false},
                        Case{"unconfined_u:object_r:sshd_zt_t:s0 ", false},
                        Case{"", false}}) {
    FakeSelinux::context = c.context;
    // Permissive and enforcing must give the same answer.
    for (int enforce : {0, 1}) {
      FakeSelinux::enforce = enforce;
      EXPECT_EQ(checkSelinuxFileContext("/opt/com.korvane.ztap"), c.matches) << c.context;
      // The context is freed on a match and on a mismatch alike.
      EXPECT_EQ(FakeSelinux::allocated, 0);
    }
  }
  EXPECT_TRUE(notices.empty());
}

TEST_F(SelinuxContextCheck, UnreadableContextIsReportedToTheSystemLog) {
  test::TempDir dir;
  const std::string logFile = dir.file("log");
  // With a log file set, a message sent to the ordinary log would create it, so its absence below
  // shows that only the system log was used.
  log::setLogFilePath(logFile);
  FakeSelinux::getErrno = ENODATA;
  EXPECT_FALSE(checkSelinuxFileContext("/opt/com.korvane.ztap"));
  // Cleared ahead of the assertions, because a fatal one would return with the path still set.
  log::setLogFilePath("");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].first, LOG_ERR);
  EXPECT_EQ(notices[0].second, "Unable to obtain selinux file context for path /opt/com.korvane.ztap error: " +
                                   std::to_string(ZT_ERRNO_BASE + ENODATA));
  EXPECT_FALSE(fileExists(logFile)) << "the log file got a line";
  // The failed read handed out no context, so there is nothing to free and the count must not drop
  // below 0.
  EXPECT_EQ(FakeSelinux::allocated, 0);
}

TEST(SelinuxContextCheckReal, SystemWithoutSelinuxAnswersTrue) {
  // This test uses the real library with no fake installed, so its answer depends on the machine.
  if (selinuxContextsApply()) GTEST_SKIP() << "SELinux is enabled on this machine";
  EXPECT_TRUE(checkSelinuxFileContext("/"));
}

// --- Silence under the sink mutex --------------------------------------------------------------

// The log file writer calls these while it holds the sink mutex: a log line from any of them
// would wait for that mutex forever. With a log file set they must leave it untouched.
TEST_F(Privileges, HelpersOfTheLogWriterWriteNoLogLine) {
  useFakeSelinux();
  // Makes the context step fail, so the error paths of the helpers are covered along with the
  // normal ones.
  FakeSelinux::setErrno = EACCES;
  const std::string logFile = dir.file("watch.log");
  // The level is process-wide, so the old one is kept and put back at the end.
  const int savedLevel = log::setLevel(log::XTRCE);
  log::setLogFilePath(logFile);

  std::string directory;
  std::string name;
  std::vector<std::string> names;
  (void)ensureFilePrivileges(file, false, false);
  (void)ensureFilePrivileges(dir.file("missing"), false, false);
  (void)makePrivateDirectory(dir.file("made"), false);
  (void)makePrivateDirectory(dir.file("no/such"), false);
  (void)makePrivateDirectory(file, false);
  (void)splitPath(file, &directory, &name);
  (void)splitPath(file, &directory, nullptr);
  (void)joinPath(directory, name);
  (void)listDirectory(dir.path(), "file", &names);
  (void)listDirectory(dir.file("missing"), "", &names);
  (void)listDirectory(dir.path(), "", nullptr);
  (void)selinuxContextsApply();

  // The path and the level are restored before the check, so a failure there does not affect later
  // tests.
  log::setLogFilePath("");
  log::setLevel(savedLevel);
  EXPECT_FALSE(fileExists(logFile)) << "a helper wrote a log line";
}

}  // namespace
}  // namespace qk
