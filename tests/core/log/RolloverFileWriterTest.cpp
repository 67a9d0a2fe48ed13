/*
 * Exercises RolloverFileWriter on real files, checking which bytes end up under which name, with
 * what mode and what result code. A typical test prepares a log in a temporary directory, calls
 * write() or rollover(), and compares the whole directory, as a map from name to content, with an
 * expected map, so that a stray or lost file fails as surely as a wrong byte. Two suites derive
 * from the common fixture and run tables of named cases, one for renumbering copies and one for
 * changes made to the path between two writes. Further tests fork processes, give up root, or
 * count open descriptors, since those properties do not show in the directory alone.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <dirent.h>
#include <functional>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <ostream>
#include <string>
#include <vector>

#include "core/error/ErrorCodes.h"
#include "core/fs/Files.h"
#include "core/log/RolloverFileWriter.h"
#include "tests/support/ForkedChild.h"
#include "tests/support/TempDir.h"

namespace qk {
namespace {

// Serves as user id and group id alike in the test that gives up root.
constexpr uid_t kNobody = 65534;

// Truncates a file that already exists, which keeps its inode and mode. The temporary stream is
// destroyed at the end of the statement, so the content is flushed and the file closed before the
// function returns.
void makeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// A file that cannot be opened reads as an empty string, so comparing with "" does not prove that
// the file exists. Links are followed: a symbolic link yields its target's content.
std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// GoogleTest builds a new fixture object for each test, so no test sees the files of another.
class RolloverFileWriterTest : public ::testing::Test {
 protected:
  // Every entry of the directory with its content, but the rollover lock file.
  std::map<std::string, std::string> entries() const {
    std::vector<std::string> names;
    // EXPECT and not ASSERT: the ASSERT macros return without a value and do not compile in a
    // function that returns one.
    EXPECT_EQ(listDirectory(dir.path(), "", &names), 0);
    std::map<std::string, std::string> result;
    for (const std::string& name : names) {
      // Only the lock file is hidden. Other unexpected names stay in the map, so a leftover file
      // makes the comparison fail.
      if (name != "." && name != ".." && name != rolloverLockName("pam_login.log")) {
        result[name] = contentOf(dir.file(name));
      }
    }
    return result;
  }

  void writeFromProcessesAtOnce(bool keepWriter);

  test::TempDir dir;
  // Must stay below dir: members are initialised in declaration order, and this one calls
  // dir.file().
  const std::string log = dir.file("pam_login.log");
};

TEST_F(RolloverFileWriterTest, FirstLineCreatesAPrivateFileWithoutCopies) {
  RolloverFileWriter writer(log, true, 100, 5);
  EXPECT_EQ(writer.write("first\r\n", 7), 0);
  EXPECT_EQ(entries(), (std::map<std::string, std::string>{{"pam_login.log", "first\r\n"}}));
  struct stat info {};
  ASSERT_EQ(::stat(log.c_str(), &info), 0);
  // The mask 07777 removes the file type from st_mode but keeps the set-id and sticky bits, so one
  // of those set by mistake would fail too.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(RolloverFileWriterTest, NewFileIsPrivateEvenWithoutTheSecureStep) {
  // With a mask of 077 even a file created with 0666 would come out as 0600 and hide a wrong mode.
  // A mask of 0 lets the mode the writer asks for show unchanged. The mask belongs to the whole
  // process, hence the restore below.
  const mode_t savedMask = ::umask(0);
  {
    RolloverFileWriter writer(log, false, 100, 5);
    EXPECT_EQ(writer.write("x", 1), 0);
  }
  ::umask(savedMask);
  struct stat info {};
  ASSERT_EQ(::stat(log.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(RolloverFileWriterTest, RollsOnlyWhenSizePlusLineExceedsTheMaximum) {
  makeFile(log, std::string(90, 'a'));
  {
    RolloverFileWriter writer(log, false, 100, 5);
    EXPECT_EQ(writer.write(std::string(10, 'b').data(), 10), 0);
  }
  // 90 + 10 is not above 100: appended, the file reaches the maximum exactly.
  EXPECT_EQ(entries(), (std::map<std::string, std::string>{
                           {"pam_login.log", std::string(90, 'a') + std::string(10, 'b')}}));

  // Starts again from 90 bytes by truncating the 100 left by the first half. Now 90 + 11 = 101
  // exceeds 100, so the old content moves to ".0" and the line opens a new log.
  makeFile(log, std::string(90, 'a'));
  {
    RolloverFileWriter writer(log, false, 100, 5);
    EXPECT_EQ(writer.write(std::string(11, 'c').data(), 11), 0);
  }
  EXPECT_EQ(entries(), (std::map<std::string, std::string>{
                           {"pam_login.log", std::string(11, 'c')},
                           {"pam_login.log.0", std::string(90, 'a')}}));
}

// At most 10 bytes per file and two copies. "aaaabbbb" holds 8, and 8 + 4 = 12 is too much, so
// "cccc", "eeee" and "gggg" each cause a rollover. The third one pushes "aaaabbbb" out of the two
// copies. The copied writer then adds 2 bytes to the 4 of "gggg", which fits.
TEST_F(RolloverFileWriterTest, OneWriterKeepsWritingAcrossRollovers) {
  RolloverFileWriter writer(log, true, 10, 2);
  for (const char* line : {"aaaa", "bbbb", "cccc", "dddd", "eeee", "ffff", "gggg"}) {
    ASSERT_EQ(writer.write(line, 4), 0);
  }
  // Copies share the open file.
  RolloverFileWriter copy = writer;
  ASSERT_EQ(copy.write("hh", 2), 0);
  EXPECT_EQ(entries(), (std::map<std::string, std::string>{{"pam_login.log", "gggghh"},
                                                           {"pam_login.log.0", "eeeeffff"},
                                                           {"pam_login.log.1", "ccccdddd"}}));
}

TEST_F(RolloverFileWriterTest, RefusedWritesLeaveTheFileAlone) {
  RolloverFileWriter writer(log, true, 8, 5);
  EXPECT_EQ(writer.write(nullptr, 3), ZT_EINVAL);
  EXPECT_EQ(writer.write("abc", 0), ZT_EINVAL);
  // Nine bytes exceed the maximum of 8 by themselves, so not even an empty log could take the
  // line.
  EXPECT_EQ(writer.write("123456789", 9), ZT_EOUTOFRANGE);
  // The arguments are refused before anything is created at the path.
  EXPECT_FALSE(fileExists(log));

  // By size alone, 7 + 9 would call for a rollover. The refusal has to come first, otherwise the
  // log would be moved to ".0" for a line that is never written.
  makeFile(log, "1234567");
  EXPECT_EQ(writer.write("123456789", 9), ZT_EOUTOFRANGE);
  EXPECT_EQ(entries(), (std::map<std::string, std::string>{{"pam_login.log", "1234567"}}));
}

TEST_F(RolloverFileWriterTest, FileThatCannotBeOpened) {
  RolloverFileWriter writer(dir.file("missing/pam_login.log"), true, 100, 5);
  // The writer does not create the missing parent directory. The constructor has no result to
  // return, so the error comes out of the first write.
  EXPECT_EQ(writer.write("x", 1), ZT_ENOENT);
}

TEST_F(RolloverFileWriterTest, WriteTheDeviceRefusesIsReported) {
  // /dev/full takes the open and refuses every write with ENOSPC. No secure step: the device
  // node itself is not to be changed.
  RolloverFileWriter writer("/dev/full", false, 100, 5);
  // The system's error number reaches the caller added to ZT_ERRNO_BASE.
  EXPECT_EQ(writer.write("line\r\n", 6), ZT_ERRNO_BASE + ENOSPC);
}

// --- rollover ---------------------------------------------------------------------------------

struct RolloverCase {
  // Becomes part of the test's name, so it must be unique within its table and consist of letters,
  // digits and underscores.
  const char* name;
  // The number of copies kept besides the log; 0 keeps none.
  int count;
  std::vector<std::string> before;  // each file holds its own name
  std::map<std::string, std::string> after;
};

// GoogleTest finds this overload through the argument's namespace. Without it a failing case would
// be shown as a dump of the struct's bytes.
void PrintTo(const RolloverCase& c, std::ostream* os) { *os << c.name; }

class RolloverTest : public RolloverFileWriterTest,
                     public ::testing::WithParamInterface<RolloverCase> {};

TEST_P(RolloverTest, RenumbersTheCopies) {
  const RolloverCase& c = GetParam();
  for (const std::string& name : c.before) makeFile(dir.file(name), name);
  // The files are far below 100 bytes. That does not matter here, because rollover() is called
  // directly and does not depend on the size.
  RolloverFileWriter writer(log, false, 100, c.count);
  EXPECT_EQ(writer.rollover(), 0);
  EXPECT_EQ(entries(), c.after);
}

// Has to equal the file name the fixture gives its log, and the name entries() uses to find the
// lock file to hide.
const std::string L = "pam_login.log";

// The log counts in addition to the copies: logAndCopies(5) gives six names, the log and ".0" to
// ".4".
std::vector<std::string> logAndCopies(int copies) {
  std::vector<std::string> names{L};
  for (int i = 0; i < copies; ++i) names.push_back(L + "." + std::to_string(i));
  return names;
}

// The expected maps follow one rule: names that begin with the log's name are taken in byte order,
// and the position becomes the new number. For the log, ".0" and ".bak" that gives ".0", ".1" and
// ".2"; names beyond the count are deleted. Since each file holds its former name, an entry such
// as {".1", ".3"} reads as "was .3, is now .1". "other.log" does not share the beginning and stays
// as it is.
INSTANTIATE_TEST_SUITE_P(
    Rollovers, RolloverTest,
    ::testing::Values(
        RolloverCase{"FirstRollover", 5, {L}, {{L + ".0", L}}},
        RolloverCase{"FullSetDropsTheOldest",
                     5,
                     logAndCopies(5),
                     {{L + ".0", L},
                      {L + ".1", L + ".0"},
                      {L + ".2", L + ".1"},
                      {L + ".3", L + ".2"},
                      {L + ".4", L + ".3"}}},
        RolloverCase{"GapsClose", 5, {L, L + ".3"}, {{L + ".0", L}, {L + ".1", L + ".3"}}},
        RolloverCase{"CountZeroDeletesEverything", 0, {L, L + ".0", L + ".bak"}, {}},
        RolloverCase{"EmptyDirectory", 5, {}, {}},
        RolloverCase{"HandKeptBackupTakesPart",
                     5,
                     {L, L + ".0", L + ".bak", "other.log"},
                     {{L + ".0", L}, {L + ".1", L + ".0"}, {L + ".2", L + ".bak"}, {"other.log", "other.log"}}},
        // Byte-wise order: ".10" sorts between ".1" and ".2", so with eleven copies kept the
        // copy deleted is ".9" and ".10" becomes ".3". No copy is lost on the way.
        RolloverCase{"ByteWiseOrderLosesNoCopy",
                     11,
                     logAndCopies(11),
                     {{L + ".0", L},
                      {L + ".1", L + ".0"},
                      {L + ".2", L + ".1"},
                      {L + ".3", L + ".10"},
                      {L + ".4", L + ".2"},
                      {L + ".5", L + ".3"},
                      {L + ".6", L + ".4"},
                      {L + ".7", L + ".5"},
                      {L + ".8", L + ".6"},
                      {L + ".9", L + ".7"},
                      {L + ".10", L + ".8"}}},
        RolloverCase{"CopiesWithoutTheLog", 5, {L + ".1", L + ".10"}, {{L + ".0", L + ".1"}, {L + ".1", L + ".10"}}}),
    [](const ::testing::TestParamInfo<RolloverCase>& info) { return std::string(info.param.name); });

TEST_F(RolloverFileWriterTest, CountIsKeptOverManyRollovers) {
  {
    RolloverFileWriter writer(log, true, 64, 3);
    // The lines add up to 10 * 8 + 90 * 9 + 100 * 10 = 1890 bytes. At 64 per file that takes at
    // least 30 files, so the limit of three copies is reached many times over.
    for (int i = 0; i < 200; ++i) {
      const std::string line = "line " + std::to_string(i) + "\r\n";
      ASSERT_EQ(writer.write(line.data(), line.size()), 0);
    }
  }
  const auto after = entries();
  std::vector<std::string> names;
  for (const auto& [name, content] : after) {
    names.push_back(name);
    EXPECT_LE(content.size(), 64u) << name;
  }
  // The map iterates in key order, so names is already sorted, with the log ahead of its copies.
  EXPECT_EQ(names, (std::vector<std::string>{L, L + ".0", L + ".1", L + ".2"}));
  EXPECT_NE(after.at(L).find("line 199\r\n"), std::string::npos);
}

TEST_F(RolloverFileWriterTest, FailedDeletionStopsTheRolloverButNotTheWrite) {
  makeFile(log, std::string(95, 'a'));
  const std::string blocker = dir.file(L + ".keep");
  ASSERT_EQ(::mkdir(blocker.c_str(), 0700), 0);
  // An empty directory could simply be removed. The file inside makes the deletion fail with
  // ENOTEMPTY.
  makeFile(blocker + "/inside", "x");
  RolloverFileWriter writer(log, false, 100, 0);
  // With a count of 0 the rollover tries to delete the blocker too, as its name begins with the
  // log's.
  EXPECT_EQ(writer.rollover(), ZT_ERRNO_BASE + ENOTEMPTY);
  // Through write: the rollover fails again, the line still goes to the file at the path.
  EXPECT_EQ(writer.write("zzzzzzzzzz", 10), 0);
  EXPECT_TRUE(directoryExists(blocker));
}

TEST_F(RolloverFileWriterTest, FailedRenameMidwayKeepsTheEarlierRenames) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: sets up files of two owners";
  // In a sticky directory only an entry's owner may rename it: the log belongs to root, its
  // copies to the unprivileged writer, so the last rename (the log itself) fails.
  ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
  makeFile(log, std::string(95, 'a'));
  // The unprivileged child has to open root's log for writing. It also runs without the secure
  // step, because only the owner or root may change a file's mode.
  ASSERT_EQ(::chmod(log.c_str(), 0666), 0);
  for (const std::string& name : {L + ".0", L + ".1"}) {
    makeFile(dir.file(name), name);
    ASSERT_EQ(::chown(dir.file(name).c_str(), kNobody, kNobody), 0);
  }
  // Giving up root cannot be undone, so it happens in a child and the test process keeps its
  // rights.
  const auto child = test::runInChild([&] {
    // The group goes first: after setuid the process would no longer be allowed to change it.
    ASSERT_EQ(::setgid(kNobody), 0);
    ASSERT_EQ(::setuid(kNobody), 0);
    RolloverFileWriter writer(log, false, 100, 5);
    // Renames run from the highest number down, so that none overwrites a file still to be moved:
    // ".1" to ".2", ".0" to ".1", then the log, which fails.
    EXPECT_EQ(writer.rollover(), ZT_EPERM);
    EXPECT_EQ(writer.write("zzzzzzzzzz", 10), 0);
  });
  ASSERT_TRUE(child.ok()) << child.describe();
  // The log now holds 95 + 10 = 105 bytes, above the maximum of 100: after a failed rollover the
  // line is kept at the price of an oversized file. ".0" is missing because its file had already
  // moved on.
  EXPECT_EQ(entries(), (std::map<std::string, std::string>{{L, std::string(95, 'a') + "zzzzzzzzzz"},
                                                           {L + ".1", L + ".0"},
                                                           {L + ".2", L + ".1"}}));
}

// Processes that roll one log over at the same time: every line stays, once, in the log or a
// copy, and the copies stay numbered without a gap. Writers made per line, and writers kept
// across lines (as the log sink keeps them), whose descriptor the others roll over under them.
void RolloverFileWriterTest::writeFromProcessesAtOnce(bool keepWriter) {
  // The numbers are chosen so that no copy is ever dropped. A line has at most 20 bytes, so a file
  // rolls over only above 580. The 1600 lines make 31560 bytes, which gives about 55 files, well
  // below the 80 copies allowed. Raising the process or line count means checking this again, or
  // lines would vanish legitimately.
  constexpr int kProcesses = 4;
  constexpr int kLines = 400;
  std::vector<pid_t> writers;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, which runs no destructors or exit handlers. Otherwise it
    // would tear down its copy of the fixture and the test framework while the others still write.
    if (pid == 0) {
      std::optional<RolloverFileWriter> kept;
      // Built after the fork, so each process opens the log for itself and shares no descriptor
      // with its siblings.
      if (keepWriter) kept.emplace(log, true, 600, 80);
      for (int i = 0; i < kLines; ++i) {
        std::optional<RolloverFileWriter> perLine;
        if (!keepWriter) perLine.emplace(log, true, 600, 80);
        RolloverFileWriter& writer = keepWriter ? *kept : *perLine;
        const std::string line = "process " + std::to_string(p) + " line " + std::to_string(i) + "\r\n";
        // A failed expectation in the child would not reach the parent's result, so the exit
        // status carries the failure.
        if (writer.write(line.data(), line.size()) != 0) ::_exit(1);
      }
      ::_exit(0);
    }
    writers.push_back(pid);
  }
  // All writers must have ended before the directory is read, or a rollover could rename files
  // during the listing.
  for (const pid_t pid : writers) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  // A multiset, so that a line written twice is counted twice and not merged.
  std::multiset<std::string> lines;
  std::set<std::string> names;
  for (const auto& [name, content] : entries()) {
    names.insert(name);
    std::size_t at = 0;
    // Steps over each "\r\n", leaving at just behind the last one. For "ab\r\ncd" it stops at 4
    // while the size is 6, and the check below reports the cut line.
    for (std::size_t end; (end = content.find("\r\n", at)) != std::string::npos; at = end + 2) {
      lines.insert(content.substr(at, end - at));
    }
    EXPECT_EQ(at, content.size()) << name << " ends in a partial line";
  }
  // The total rules out extra or mangled lines; the loop after it rules out missing and repeated
  // ones.
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(kProcesses * kLines));
  for (int p = 0; p < kProcesses; ++p) {
    for (int i = 0; i < kLines; ++i) {
      const std::string line = "process " + std::to_string(p) + " line " + std::to_string(i);
      EXPECT_EQ(lines.count(line), 1u) << line;
    }
  }
  // One of the names is the log, so three names must be the log, ".0" and ".1". Writing i + 1 <
  // size() avoids the wrap of size() - 1 when no file was found. Comparing sets makes the order of
  // ".10" and ".2" irrelevant.
  std::set<std::string> expected{L};
  for (std::size_t i = 0; i + 1 < names.size(); ++i) expected.insert(L + "." + std::to_string(i));
  EXPECT_EQ(names, expected);
}

TEST_F(RolloverFileWriterTest, ConcurrentProcessesLoseNoLineAndNoCopy) { writeFromProcessesAtOnce(false); }

TEST_F(RolloverFileWriterTest, ConcurrentProcessesWithKeptWritersLoseNoLine) { writeFromProcessesAtOnce(true); }

// The lock file beside the log is private and never counted as one of its copies.
TEST_F(RolloverFileWriterTest, TheLockFileIsPrivateAndNoCopy) {
  const std::string lockFile = dir.file(rolloverLockName(L));
  // The first pass leaves a copy ".0" behind. The second, with a count of 0, has to delete that
  // copy while the lock file survives, although it lies in the same directory.
  for (const int count : {2, 0}) {
    makeFile(log, std::string(95, 'a'));
    RolloverFileWriter writer(log, true, 100, count);
    // 95 + 10 = 105 exceeds 100, so the write goes through a rollover and needs the lock.
    EXPECT_EQ(writer.write(std::string(10, 'b').data(), 10), 0);
    struct stat info {};
    ASSERT_EQ(::stat(lockFile.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
  }
  EXPECT_EQ(entries(), (std::map<std::string, std::string>{{L, std::string(10, 'b')}}));
}

// A link planted where the log goes is never written through nor taken over.
TEST_F(RolloverFileWriterTest, LinksAtTheLogAreRefused) {
  const std::string victim = dir.file("victim");
  for (const bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "hard link" : "symbolic link");
    makeFile(victim, "victim");
    // A mode other than 0600, so that the secure step reaching the victim through a link would be
    // noticed.
    ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
    ::unlink(log.c_str());
    ASSERT_EQ(hard ? ::link(victim.c_str(), log.c_str()) : ::symlink(victim.c_str(), log.c_str()), 0);
    RolloverFileWriter writer(log, true, 100, 5);
    EXPECT_EQ(writer.write("line\r\n", 6), ZT_ELINKED);
    EXPECT_EQ(contentOf(victim), "victim");
    struct stat info {};
    ASSERT_EQ(::stat(victim.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
  }
  // The lock file too.
  ::unlink(log.c_str());
  makeFile(log, std::string(95, 'a'));
  const std::string lockFile = dir.file(rolloverLockName(L));
  ASSERT_EQ(::symlink(victim.c_str(), lockFile.c_str()), 0);
  RolloverFileWriter writer(log, true, 100, 5);
  // The write succeeds even though the lock file is a link; what counts is that the victim keeps
  // its content and mode.
  EXPECT_EQ(writer.write(std::string(10, 'b').data(), 10), 0);
  EXPECT_EQ(contentOf(victim), "victim");
  struct stat info {};
  ASSERT_EQ(::stat(victim.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
}

// --- the file kept open between writes --------------------------------------------------------

// What happens to the path between the first and the second line of one writer.
struct BetweenLinesCase {
  const char* name;
  // Called with the path of the log and that of its directory, while the writer still holds the
  // file from its first line.
  std::function<void(const std::string& log, const std::string& dir)> change;
  int secondResult;
  // The directory afterwards (without the lock file and "victim"), and victim's content.
  std::map<std::string, std::string> after;
};

void PrintTo(const BetweenLinesCase& c, std::ostream* os) { *os << c.name; }

class BetweenLinesTest : public RolloverFileWriterTest,
                         public ::testing::WithParamInterface<BetweenLinesCase> {};

TEST_P(BetweenLinesTest, SecondLineGoesToTheFileAtThePathOrNowhere) {
  const BetweenLinesCase& c = GetParam();
  const std::string victim = dir.file("victim");
  makeFile(victim, "victim");
  ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
  RolloverFileWriter writer(log, true, 100, 5);
  ASSERT_EQ(writer.write("one\r\n", 5), 0);
  c.change(log, dir.path());
  EXPECT_EQ(writer.write("two\r\n", 5), c.secondResult);
  auto found = entries();
  // The subscript inserts an empty entry if the victim is gone, so a missing file fails here as a
  // wrong content would.
  EXPECT_EQ(found["victim"], "victim");
  found.erase("victim");
  EXPECT_EQ(found, c.after);
  struct stat info {};
  ASSERT_EQ(::stat(victim.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  // lstat does not follow a symbolic link, and a link count of 1 leaves out hard links. So 0600 is
  // demanded only where the log is a file of its own; in the "ModeOpened" case this shows that the
  // second write took back 0666.
  if (::lstat(log.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1) {
    EXPECT_EQ(info.st_mode & 07777, 0600u);
  }
}

// An open descriptor follows the file and not its name. A writer that did not compare the two
// would send "two" to the deleted file in "Removed", or to ".0" after another writer's rollover.
// In the planted-link cases the log shows "victim" because the content is read through the link.
INSTANTIATE_TEST_SUITE_P(
    KeptFile, BetweenLinesTest,
    ::testing::Values(
        BetweenLinesCase{"Removed", [](const std::string& log, const std::string&) { ::unlink(log.c_str()); },
                         0, {{L, "two\r\n"}}},
        BetweenLinesCase{"ReplacedByAnotherFile",
                         [](const std::string& log, const std::string& dir) {
                           // Renaming another file over the log puts a new inode at the path.
                           // Writing to the log directly would keep the inode and test nothing.
                           makeFile(dir + "/fresh", "fresh\r\n");
                           ::rename((dir + "/fresh").c_str(), log.c_str());
                         },
                         0, {{L, "fresh\r\ntwo\r\n"}}},
        BetweenLinesCase{"RolledOverByAnotherWriter",
                         [](const std::string& log, const std::string&) {
                           RolloverFileWriter other(log, true, 100, 5);
                           (void)other.rollover();
                         },
                         0, {{L, "two\r\n"}, {L + ".0", "one\r\n"}}},
        BetweenLinesCase{"SymbolicLinkPlanted",
                         [](const std::string& log, const std::string& dir) {
                           ::unlink(log.c_str());
                           (void)::symlink((dir + "/victim").c_str(), log.c_str());
                         },
                         ZT_ELINKED, {{L, "victim"}}},
        BetweenLinesCase{"HardLinkPlanted",
                         [](const std::string& log, const std::string& dir) {
                           ::unlink(log.c_str());
                           (void)::link((dir + "/victim").c_str(), log.c_str());
                         },
                         ZT_ELINKED, {{L, "victim"}}},
        // A second name of the log itself reaches whatever it is sent from then on.
        BetweenLinesCase{"SecondNameOfTheLog",
                         [](const std::string& log, const std::string& dir) {
                           (void)::link(log.c_str(), (dir + "/elsewhere").c_str());
                         },
                         ZT_ELINKED, {{L, "one\r\n"}, {"elsewhere", "one\r\n"}}},
        BetweenLinesCase{"ModeOpened", [](const std::string& log, const std::string&) { ::chmod(log.c_str(), 0666); },
                         0, {{L, "one\r\ntwo\r\n"}}}),
    [](const ::testing::TestParamInfo<BetweenLinesCase>& info) { return std::string(info.param.name); });

std::set<int> openDescriptors() {
  std::set<int> fds;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return fds;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') fds.insert(std::stoi(e->d_name));
  }
  // The listing includes the descriptor that opendir itself holds. It has to be taken out before
  // closedir, after which d may no longer be used.
  fds.erase(::dirfd(d));
  ::closedir(d);
  return fds;
}

// A host that closes descriptors it does not know of (a daemon after fork) may reuse the number
// for a file of its own: the writer must neither write there nor close it.
TEST_F(RolloverFileWriterTest, DescriptorReusedByTheHostIsLeftAlone) {
  const std::set<int> before = openDescriptors();
  RolloverFileWriter writer(log, true, 100, 5);
  ASSERT_EQ(writer.write("one\r\n", 5), 0);
  std::set<int> added = openDescriptors();
  for (const int fd : before) added.erase(fd);
  // Exactly one new descriptor: the log's. Its number is what the host takes over below.
  ASSERT_EQ(added.size(), 1u);
  const int kept = *added.begin();

  const std::string hostFile = dir.file("host.txt");
  const int host = ::open(hostFile.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(host, 0);
  // dup2 closes the writer's file and puts the host's under the same number in one step, without
  // the writer learning of it.
  ASSERT_EQ(::dup2(host, kept), kept);
  ::close(host);

  ASSERT_EQ(writer.write("two\r\n", 5), 0);
  EXPECT_EQ(contentOf(hostFile), "");
  EXPECT_EQ(contentOf(log), "one\r\ntwo\r\n");
  // F_GETFD fails on a closed descriptor, so this shows that the writer dropped the number without
  // closing it.
  EXPECT_NE(::fcntl(kept, F_GETFD), -1) << "the host's descriptor was closed";
  ::close(kept);
}

// The file is kept open between lines, but one writer holds one descriptor, however many lines
// and rollovers it writes, and none once it is gone.
TEST_F(RolloverFileWriterTest, DescriptorCountStaysFlat) {
  const std::set<int> before = openDescriptors();
  {
    RolloverFileWriter writer(log, true, 200, 3);
    for (int i = 0; i < 2000; ++i) {
      const std::string line = "line " + std::to_string(i) + "\r\n";
      ASSERT_EQ(writer.write(line.data(), line.size()), 0);
      if (i % 500 == 0) ::unlink(log.c_str());
    }
    EXPECT_EQ(openDescriptors().size(), before.size() + 1);
  }
  // Compares the numbers themselves and not just how many there are, after the writer's scope has
  // ended.
  EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
}  // namespace qk
