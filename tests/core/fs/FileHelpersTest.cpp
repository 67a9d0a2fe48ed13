/*
 * Runs the file helpers against real files: type tests, size, writing, removing, listing and
 * reading. The fixture gives each test a temporary directory of its own, so file names cannot
 * clash between tests. Where a helper returns a code and also fills an output, the tests look at
 * both, and often preset the output so that a value left untouched is noticed. ReadAsciiFile
 * differs in returning the content and throwing on failure.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "core/error/ErrorCodes.h"
#include "core/error/Exception.h"
#include "core/fs/Files.h"
#include "tests/support/TempDir.h"

namespace qk {
namespace {

// Plain streams prepare the files, so these tests do not depend on writeFile being right. The
// stream closes on return, which flushes the content.
void makeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// A file that cannot be opened also reads as an empty string, so a match with "" does not prove
// that the file exists.
std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class FileHelpers : public ::testing::Test {
 protected:
  test::TempDir dir;
};

TEST_F(FileHelpers, ExistenceTests) {
  const std::string file = dir.file("plain");
  const std::string missing = dir.file("missing");
  makeFile(file, "x");

  bool result = true;
  EXPECT_EQ(isDirectory(dir.path(), &result), 0);
  EXPECT_TRUE(result);
  // The two type tests differ here: isDirectory on a plain file gives an error code along with
  // false, while isFile on a directory gives 0 and false. A missing path is 0 and false for both.
  EXPECT_EQ(isDirectory(file, &result), ZT_ENOTDIR);
  EXPECT_FALSE(result);
  // The last call left false behind, so without this reset the next check could not tell a written
  // false from an untouched one.
  result = true;
  EXPECT_EQ(isDirectory(missing, &result), 0);
  EXPECT_FALSE(result);
  EXPECT_EQ(isDirectory(dir.path(), nullptr), ZT_EINVAL);
  // A path through a plain file fails in stat with ENOTDIR, which is mapped.
  EXPECT_EQ(isDirectory(file + "/below", &result), ZT_ENOTDIR);

  EXPECT_EQ(isFile(file, &result), 0);
  EXPECT_TRUE(result);
  EXPECT_EQ(isFile(dir.path(), &result), 0);
  EXPECT_FALSE(result);
  result = true;
  EXPECT_EQ(isFile(missing, &result), 0);
  EXPECT_FALSE(result);
  EXPECT_EQ(isFile(file, nullptr), ZT_EINVAL);

  EXPECT_TRUE(directoryExists(dir.path()));
  EXPECT_FALSE(directoryExists(file));
  EXPECT_FALSE(directoryExists(missing));
  EXPECT_TRUE(fileExists(file));
  EXPECT_FALSE(fileExists(dir.path()));
  EXPECT_FALSE(fileExists(missing));
}

TEST_F(FileHelpers, GetFileSize) {
  const std::string file = dir.file("sized");
  makeFile(file, std::string(1234, 'a'));
  std::uint64_t size = 0;
  EXPECT_EQ(getFileSize(file, &size), 0);
  EXPECT_EQ(size, 1234u);
  // Unlike the type tests, a missing file is an error here, since there is no size to give.
  EXPECT_EQ(getFileSize(dir.file("missing"), &size), ZT_ENOENT);
  EXPECT_EQ(getFileSize(file, nullptr), ZT_EINVAL);
}

TEST_F(FileHelpers, WriteFileCreatesPrivateOrTruncates) {
  const std::string file = dir.file("written");
  const std::string first = "first content";
  ASSERT_EQ(writeFile(file, first.data(), first.size()), 0);
  EXPECT_EQ(contentOf(file), first);
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // A file made with the common 0666 under a umask of 022 would show 0644 here.
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  // Two bytes over thirteen: without truncation the file would now read "abrst content".
  ASSERT_EQ(writeFile(file, "ab", 2), 0);
  EXPECT_EQ(contentOf(file), "ab");
  // A null pointer is accepted when the size is 0, and the file is emptied. With a size of 3 it is
  // refused, as the failure test below shows.
  ASSERT_EQ(writeFile(file, nullptr, 0), 0);
  EXPECT_EQ(contentOf(file), "");
}

TEST_F(FileHelpers, WriteFileFailures) {
  EXPECT_EQ(writeFile("", "x", 1), ZT_EINVAL);
  EXPECT_EQ(writeFile(dir.file("f"), nullptr, 3), ZT_EINVAL);
  // The arguments are refused before anything is created.
  EXPECT_FALSE(fileExists(dir.file("f")));
  EXPECT_EQ(writeFile(dir.file("missing/f"), "x", 1), ZT_ENOENT);
  // Links are never written through, nor is the other name's file truncated.
  const std::string victim = dir.file("victim");
  ASSERT_EQ(writeFile(victim, "victim", 6), 0);
  ASSERT_EQ(::symlink(victim.c_str(), dir.file("soft").c_str()), 0);
  // The symbolic link can be told by its type, but this name is an ordinary file that only its
  // link count of 2 gives away.
  ASSERT_EQ(::link(victim.c_str(), dir.file("hard").c_str()), 0);
  EXPECT_EQ(writeFile(dir.file("soft"), "x", 1), ZT_ELINKED);
  EXPECT_EQ(writeFile(dir.file("hard"), "x", 1), ZT_ELINKED);
  EXPECT_EQ(contentOf(victim), "victim");
}

TEST_F(FileHelpers, RemoveFile) {
  const std::string file = dir.file("doomed");
  makeFile(file, "x");
  EXPECT_EQ(removeFile(file), 0);
  EXPECT_FALSE(fileExists(file));
  EXPECT_EQ(removeFile(file), ZT_ENOENT);

  const std::string emptyDir = dir.file("empty");
  ASSERT_EQ(::mkdir(emptyDir.c_str(), 0700), 0);
  // An empty directory is removed as well, so callers cannot count on directories being refused.
  EXPECT_EQ(removeFile(emptyDir), 0);

  const std::string fullDir = dir.file("full");
  ASSERT_EQ(::mkdir(fullDir.c_str(), 0700), 0);
  makeFile(fullDir + "/inside", "x");
  // This errno value comes back added to the file system base, and the directory stays with its
  // content.
  EXPECT_EQ(removeFile(fullDir), ZT_FS_BASE + ENOTEMPTY);
  EXPECT_TRUE(directoryExists(fullDir));
}

TEST_F(FileHelpers, ListDirectoryByPrefix) {
  // The last name is one character shorter than the prefix, which would catch a comparison that
  // stops at the end of the name.
  for (const char* name : {"pam_login.log", "pam_login.log.0", "pam_login.log.1", "other.log",
                           "pam_login.lo"}) {
    makeFile(dir.file(name), "x");
  }
  std::vector<std::string> names{"stale"};
  ASSERT_EQ(listDirectory(dir.path(), "pam_login.log", &names), 0);
  // Directory entries come in no fixed order, so the list is sorted before it is compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"pam_login.log", "pam_login.log.0", "pam_login.log.1"}));

  // The empty prefix matches every entry, "." and ".." included; a caller that walks the result
  // has to skip those two.
  ASSERT_EQ(listDirectory(dir.path(), "", &names), 0);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "other.log", "pam_login.lo", "pam_login.log",
                                             "pam_login.log.0", "pam_login.log.1"}));

  // No match is a success with an empty list, not an error.
  ASSERT_EQ(listDirectory(dir.path(), "nothing", &names), 0);
  EXPECT_TRUE(names.empty());
}

TEST_F(FileHelpers, ListDirectoryFailures) {
  std::vector<std::string> names{"stale"};
  EXPECT_EQ(listDirectory(dir.file("missing"), "", &names), ZT_ENOENT);
  // The list is emptied even though the call failed, so no old names are left in it.
  EXPECT_TRUE(names.empty());
  makeFile(dir.file("plain"), "x");
  EXPECT_EQ(listDirectory(dir.file("plain"), "", &names), ZT_ENOTDIR);
  EXPECT_EQ(listDirectory(dir.path(), "", nullptr), ZT_EINVAL);
}

TEST_F(FileHelpers, ReadAsciiFile) {
  const std::string file = dir.file("text");
  // The zero is added as a single char because a string literal containing it would be cut off
  // there. Line ends and the zero must come back unchanged.
  const std::string content = std::string("line one\r\nline two\n") + '\0' + "after zero";
  makeFile(file, content);
  EXPECT_EQ(ReadAsciiFile(file), content);

  makeFile(dir.file("empty"), "");
  EXPECT_EQ(ReadAsciiFile(dir.file("empty")), "");
}

TEST_F(FileHelpers, ReadAsciiFileFailures) {
  EXPECT_THROW(ReadAsciiFile(""), InvalidArgument);
  const std::string missing = dir.file("missing");
  try {
    ReadAsciiFile(missing);
    FAIL() << "no exception";
  } catch (const InvalidArgument&) {
    FAIL() << "wrong exception";
  } catch (const Exception& e) {
    // The code is the bare base with no errno added; the path is found only in the message.
    EXPECT_EQ(e.code(), ZT_ERRNO_BASE);
    EXPECT_EQ(std::string(e.what()), "ReadAsciiFile: Unable to open file " + missing);
  }
}

}  // namespace
}  // namespace qk
