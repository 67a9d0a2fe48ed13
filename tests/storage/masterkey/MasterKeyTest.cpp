/*
 * Checks how the 128-byte key file is created, read or refused, and how the store key is derived
 * from it. readOrCreateMasterKeyFile gives the block as 256 hex digits, deriveMasterKey gives the
 * store key, and both report failures as return codes with the output text cleared; getMasterKey
 * gives the same key but throws WrappedException. Expected keys are recomputed by expectedStoreKey
 * from the bytes found on disk, so file and key are checked against each other. Write and random
 * functions are replaced through test_hooks to force short writes and failures, and forked
 * processes and threads race for the first creation.
 */
#include "storage/MasterKey.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <latch>
#include <regex>
#include <set>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/error/ErrorCodes.h"
#include "core/error/Exception.h"
#include "core/error/ServiceFailure.h"
#include "core/fs/Files.h"
#include "tests/support/RunTogether.h"
#include "tests/support/TempDir.h"

namespace qk {
namespace {

std::string hexOf(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  // The bytes are taken as unsigned because a negative char would give a negative index into
  // digits. The high half comes first: 0xa7 becomes "a7".
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 0xf];
  }
  return hex;
}

// The store key computed here independently of the code under test: SHA-256 of the constant
// followed by the hex of the 128-byte key-file block.
std::string expectedStoreKey(const std::string& block) {
  // The digest runs over text, not raw bytes: the 36 characters of the GUID and 256 hex digits
  // make 292 characters for a full block.
  const std::string text = std::string(masterKeyConstant) + hexOf(block);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(text.data(), text.size(), md, &length, EVP_sha256(), nullptr), 1);
  return hexOf(std::string(reinterpret_cast<const char*>(md), length));
}

// Only 64 lower-case hex digits pass, so an "error N" answer from the race test cannot be taken
// for a key.
bool isStoreKeyText(const std::string& key) {
  static const std::regex form("^[0-9a-f]{64}$");
  return std::regex_match(key, form);
}

// A file that cannot be opened also reads as an empty string, so an empty result alone does not
// show that the file exists.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_TRUE(out.good());
}

// Steps of 7 from 0xa0 wrap at 256, giving 0xa0, 0xa7, 0xae and so on. The first 128 values are
// all different and none is zero, so padding and shifted bytes both show up in a comparison.
std::string patternBytes(size_t count) {
  std::string bytes;
  for (size_t i = 0; i < count; ++i) bytes += static_cast<char>(0xa0 + i * 7);
  return bytes;
}

// Every test runs in the working-directory mode inside a fresh temporary directory, so the key
// file is <tmp>/com.korvane.ztap/.ztmk and the real /var/opt is never touched.
class MasterKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    // The old directory has to be saved before chdir, as TearDown returns to it.
    saved_ = cwd;
    ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
    setUseWorkingDirectory(true);
    ASSERT_EQ(::mkdir(keyDir.c_str(), 0700), 0);
  }
  void TearDown() override {
    // A null pointer puts the normal function back. The hooks outlive the fixture object, so
    // without this a failing writer would reach the next test.
    test_hooks::setMasterKeyWriteFunction(nullptr);
    test_hooks::setMasterKeyRandomFunction(nullptr);
    setUseWorkingDirectory(false);
    ASSERT_EQ(::chdir(saved_.c_str()), 0);
  }

  // Names in the key directory besides "." and "..".
  std::set<std::string> keyDirEntries() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(keyDir)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  // Besides size and exact permission bits, this requires the key file to be the only entry, so no
  // temporary or lock file may be left beside it.
  void expectOneCompleteKeyFile() const {
    struct stat info {};
    ASSERT_EQ(::stat(keyPath.c_str(), &info), 0);
    EXPECT_EQ(info.st_size, 128);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(keyDirEntries(), std::set<std::string>{".ztmk"});
  }

 private:
  test::TempDir dir_;
  std::string saved_;

 protected:
  // Members are initialised in the order they are declared, so dir_ must stay above these two
  // paths, which are built from it.
  const std::string keyDir = dir_.path() + "/com.korvane.ztap";
  const std::string keyPath = keyDir + "/.ztmk";
};

TEST_F(MasterKeyTest, ConstantIsAGuid) {
  EXPECT_TRUE(std::regex_match(std::string(masterKeyConstant),
                               std::regex("^[0-9a-fA-F]{8}(-[0-9a-fA-F]{4}){3}-[0-9a-fA-F]{12}$")));
}

TEST_F(MasterKeyTest, FirstCallCreatesThePrivateKeyFileAndLaterCallsReuseIt) {
  ASSERT_EQ(::rmdir(keyDir.c_str()), 0);  // the directory is made on demand too

  const std::string first = getMasterKey();
  EXPECT_TRUE(isStoreKeyText(first)) << first;
  expectOneCompleteKeyFile();
  const std::string block = readFile(keyPath);
  EXPECT_NE(block, std::string(128, '\0'));
  EXPECT_EQ(first, expectedStoreKey(block));

  // Repeated calls must give the same key and leave the block on disk as it was.
  EXPECT_EQ(getMasterKey(), first);
  EXPECT_EQ(getMasterKey(), first);
  EXPECT_EQ(readFile(keyPath), block);
}

// The name becomes part of the test name, so it may hold only letters, digits and underscores.
struct KeyFileCase {
  const char* name;
  size_t size;
};
// GoogleTest finds this overload by argument type and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const KeyFileCase& c, std::ostream* os) { *os << c.name; }

class KeyFileSizeTest : public MasterKeyTest, public ::testing::WithParamInterface<KeyFileCase> {};

// 0 bytes: filled with new bytes; 1..128: read, the rest of the block zero, the file unchanged;
// more than 128: refused, the file unchanged.
TEST_P(KeyFileSizeTest, KeyFileOfGivenSize) {
  const size_t size = GetParam().size;
  const std::string bytes = patternBytes(size);
  writeBytes(keyPath, bytes);

  // The old content shows whether a failing call really clears its output.
  std::string text = "stale";
  const int rc = readOrCreateMasterKeyFile(&text);
  if (size > 128) {
    EXPECT_EQ(rc, ZT_EOVERFLOW);
    EXPECT_EQ(text, "");
    try {
      getMasterKey();
      FAIL() << "getMasterKey accepted a key file of " << size << " bytes";
    } catch (const WrappedException& e) {
      EXPECT_EQ(e.code(), ZT_EOVERFLOW);
      EXPECT_NE(std::string(e.what()).find("Unable to calculate or get the master key"),
                std::string::npos)
          << e.what();
    }
    EXPECT_EQ(readFile(keyPath), bytes);
    return;
  }

  ASSERT_EQ(rc, 0);
  // Two digits for each of the 128 bytes, whatever the size of the file.
  ASSERT_EQ(text.size(), 256u);
  if (size == 0) {
    expectOneCompleteKeyFile();
    const std::string block = readFile(keyPath);
    EXPECT_EQ(text, hexOf(block));
    EXPECT_EQ(getMasterKey(), expectedStoreKey(block));
  } else {
    // For the 10-byte file the block is 10 pattern bytes and 118 zero bytes.
    const std::string block = bytes + std::string(128 - size, '\0');
    EXPECT_EQ(text, hexOf(block));
    // With size 10 the digits from position 20 on must be 236 zeros. With size 128 the position
    // equals the length, which substr allows, and both sides are empty.
    EXPECT_EQ(text.substr(2 * size), std::string(2 * (128 - size), '0'));
    EXPECT_EQ(getMasterKey(), expectedStoreKey(block));
    // The padding exists only in memory; the short file is not extended on disk.
    EXPECT_EQ(readFile(keyPath), bytes);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, KeyFileSizeTest,
                         ::testing::Values(KeyFileCase{"Empty", 0}, KeyFileCase{"Short", 10},
                                           KeyFileCase{"Complete", 128},
                                           KeyFileCase{"TooLong", 200}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MasterKeyTest, FailuresAreReportedWithTheirCodes) {
  // A directory where the key file should be: open(O_RDWR) fails with EISDIR.
  ASSERT_EQ(::mkdir(keyPath.c_str(), 0700), 0);
  std::string text = "stale";
  EXPECT_EQ(readOrCreateMasterKeyFile(&text), ZT_ERRNO_BASE + EISDIR);
  EXPECT_EQ(text, "");
  std::string key = "stale";
  EXPECT_EQ(deriveMasterKey(&key), ZT_ERRNO_BASE + EISDIR);
  EXPECT_EQ(key, "");
  // The directory in place of the key file has to go first, since rmdir on keyDir works only when
  // it is empty.
  ASSERT_EQ(::rmdir(keyPath.c_str()), 0);

  // A plain file where the key directory should be.
  ASSERT_EQ(::rmdir(keyDir.c_str()), 0);
  writeBytes(keyDir, "x");
  try {
    getMasterKey();
    FAIL() << "getMasterKey worked without a key directory";
  } catch (const WrappedException& e) {
    EXPECT_EQ(e.code(), ZT_ENOTDIR);
    EXPECT_STREQ(e.what(), "ZT_ENOTDIR: Unable to calculate or get the master key");
  }

  // keyDir is still a plain file here, so getting ZT_EINVAL shows that the null pointer is noticed
  // before the directory matters.
  EXPECT_EQ(readOrCreateMasterKeyFile(nullptr), ZT_EINVAL);
  EXPECT_EQ(deriveMasterKey(nullptr), ZT_EINVAL);
}

TEST_F(MasterKeyTest, FillPseudoRandomBytes) {
  EXPECT_EQ(fillPseudoRandomBytes(16, nullptr), ZT_EINVAL);

  std::vector<uint8_t> bytes(5, 1);
  // A count of 0 succeeds and empties the vector, which held 5 bytes before: the old content is
  // replaced, not kept.
  EXPECT_EQ(fillPseudoRandomBytes(0, &bytes), 0);
  EXPECT_TRUE(bytes.empty());

  std::vector<uint8_t> a(128, 0);
  std::vector<uint8_t> b(128, 0);
  ASSERT_EQ(fillPseudoRandomBytes(128, &a), 0);
  ASSERT_EQ(fillPseudoRandomBytes(128, &b), 0);
  EXPECT_EQ(a.size(), 128u);
  EXPECT_NE(a, b);
  EXPECT_NE(a, std::vector<uint8_t>(128, 0));
}

// Writes at most 7 bytes per call.
ssize_t dribblingWrite(int fd, const void* data, size_t length) {
  // A 128-byte block then takes 19 calls, 18 of 7 bytes and a last one of 2.
  return ::write(fd, data, length < 7 ? length : 7);
}

// Writes 40 bytes, then the disk is full.
ssize_t fillingDiskWrite(int fd, const void* data, size_t length) {
  // The count lasts as long as the process and is not reset, so a second test using this function
  // would get ENOSPC from its first call.
  static size_t written = 0;
  if (written >= 40) {
    errno = ENOSPC;
    return -1;
  }
  // Asked for 128 bytes, the first call writes 40 and succeeds; the next one fails, which leaves
  // the caller with a partly written file.
  const size_t chunk = length < 40 - written ? length : 40 - written;
  const ssize_t n = ::write(fd, data, chunk);
  if (n > 0) written += static_cast<size_t>(n);
  return n;
}

// The error number is the return value here; errno is not set, unlike in the write function above.
int failingRandomSource(void* /*data*/, size_t /*length*/) { return EIO; }

TEST_F(MasterKeyTest, ShortWritesAreContinuedUntilTheFileIsComplete) {
  test_hooks::setMasterKeyWriteFunction(&dribblingWrite);
  std::string text;
  ASSERT_EQ(readOrCreateMasterKeyFile(&text), 0);
  expectOneCompleteKeyFile();
  EXPECT_EQ(text, hexOf(readFile(keyPath)));
}

TEST_F(MasterKeyTest, WriteThatCannotCompleteLeavesTheFileEmpty) {
  test_hooks::setMasterKeyWriteFunction(&fillingDiskWrite);
  std::string text = "stale";
  EXPECT_EQ(readOrCreateMasterKeyFile(&text), ZT_ERRNO_BASE + ENOSPC);
  EXPECT_EQ(text, "");
  // The 40 bytes already written must be removed again. Left in place they would count as a short
  // key file, and later calls would pad them with zeros and derive a key from them.
  EXPECT_EQ(readFile(keyPath), "");
  // readFile gives the same answer for a missing file, so this line shows that the empty file is
  // still there.
  EXPECT_EQ(keyDirEntries(), std::set<std::string>{".ztmk"});

  // No process ever derived a key from the partial bytes; the next call creates the file anew.
  test_hooks::setMasterKeyWriteFunction(nullptr);
  const std::string key = getMasterKey();
  expectOneCompleteKeyFile();
  EXPECT_EQ(key, expectedStoreKey(readFile(keyPath)));
}

TEST_F(MasterKeyTest, RandomSourceFailureWritesNothing) {
  test_hooks::setMasterKeyRandomFunction(&failingRandomSource);
  std::string text = "stale";
  EXPECT_EQ(readOrCreateMasterKeyFile(&text), ZT_ERRNO_BASE + EIO);
  EXPECT_EQ(text, "");
  EXPECT_EQ(readFile(keyPath), "");
  std::vector<uint8_t> bytes(8);
  EXPECT_EQ(fillPseudoRandomBytes(8, &bytes), ZT_ERRNO_BASE + EIO);
}

// The parameter says whether an empty key file exists before the start (true) or none at all
// (false).
class MasterKeyRaceTest : public MasterKeyTest, public ::testing::WithParamInterface<bool> {};

// Processes started at the same moment on a host without a key file (or with an empty one) all
// end up with the one key that the single complete file gives.
TEST_P(MasterKeyRaceTest, ForkedProcessesStartedAtOnceDeriveOneKey) {
  if (GetParam()) writeBytes(keyPath, "");
  const std::vector<std::string> answers = test::runTogether(8, [](int) {
    std::string key;
    const int rc = deriveMasterKey(&key);
    // The child's result travels back as text, so a failure is sent as "error N" and then fails
    // the key check in the parent.
    return rc == 0 ? key : "error " + std::to_string(rc);
  });

  // Equal answers collapse in the set: eight answers and one element mean that all processes
  // agree.
  std::set<std::string> keys;
  for (const std::string& answer : answers) {
    EXPECT_TRUE(isStoreKeyText(answer)) << answer;
    keys.insert(answer);
  }
  EXPECT_EQ(answers.size(), 8u);
  EXPECT_EQ(keys.size(), 1u);
  expectOneCompleteKeyFile();
  EXPECT_EQ(*keys.begin(), expectedStoreKey(readFile(keyPath)));
}

INSTANTIATE_TEST_SUITE_P(KeyFile, MasterKeyRaceTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Empty" : "Missing"; });

// Threads of one process open the file separately, so the lock serialises them as well.
TEST_F(MasterKeyTest, ThreadsStartedAtOnceDeriveOneKey) {
  constexpr int threads = 8;
  std::vector<std::string> keys(threads);
  // The start value -1 is not the success code, so a slot no thread has written fails the check.
  std::vector<int> codes(threads, -1);
  std::latch start(threads);
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    // i is captured by value because the loop goes on changing it. Each thread writes only its own
    // elements of vectors that already have their full size, so these writes need no lock.
    workers.emplace_back([&, i] {
      // The latch holds every thread until all eight have arrived, so that they reach the missing
      // file together.
      start.arrive_and_wait();
      codes[i] = deriveMasterKey(&keys[i]);
    });
  }
  for (auto& worker : workers) worker.join();
  for (int i = 0; i < threads; ++i) {
    EXPECT_EQ(codes[i], 0);
    EXPECT_EQ(keys[i], keys[0]);
  }
  expectOneCompleteKeyFile();
  EXPECT_EQ(keys[0], expectedStoreKey(readFile(keyPath)));
}

// Key files the module did not make itself: never followed, never filled or read when another
// user's (whoever made it first may hold a descriptor that survives chown and chmod); each
// refusal comes out of getMasterKey with the ServiceFailure mark.
TEST_F(MasterKeyTest, KeyFilesOfOthersAndLinksAreRefused) {
  // Only root may give a file to another user with chown.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: makes files of another owner";
  constexpr uid_t kNobody = 65534;
  const std::string victim = keyDir + "/victim";
  struct Case {
    const char* name;
    std::function<void()> make;
    int code;
  };
  const Case cases[] = {
      {"symbolic link to a missing file", [&] { ASSERT_EQ(::symlink(victim.c_str(), keyPath.c_str()), 0); },
       ZT_ELINKED},
      {"symbolic link to an empty file",
       [&] {
         writeBytes(victim, "");
         ASSERT_EQ(::symlink(victim.c_str(), keyPath.c_str()), 0);
       },
       ZT_ELINKED},
      {"second hard link",
       [&] {
         // The file belongs to the caller and is empty, so the link count of 2 is the only reason
         // to refuse it.
         writeBytes(victim, "");
         ASSERT_EQ(::link(victim.c_str(), keyPath.c_str()), 0);
       },
       ZT_ELINKED},
      {"empty file of another user",
       [&] {
         writeBytes(keyPath, "");
         ASSERT_EQ(::chown(keyPath.c_str(), kNobody, kNobody), 0);
       },
       ZT_EPERM},
      {"full file of another user",
       [&] {
         // The size is that of a complete key file, so here it is the owner alone that leads to
         // the refusal.
         writeBytes(keyPath, patternBytes(128));
         ASSERT_EQ(::chown(keyPath.c_str(), kNobody, kNobody), 0);
       },
       ZT_EPERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(keyPath.c_str());
    ::unlink(victim.c_str());
    c.make();
    struct stat before {};
    // stat follows links. For the dangling link it fails, and the same check after the calls then
    // shows that no victim file was created through the link; for the other link it describes the
    // victim itself.
    const bool hadFile = ::stat(keyPath.c_str(), &before) == 0;
    std::string text = "stale";
    EXPECT_EQ(readOrCreateMasterKeyFile(&text), c.code);
    EXPECT_EQ(text, "");
    try {
      (void)getMasterKey();
      ADD_FAILURE() << "a key was derived";
    } catch (const WrappedException& e) {
      // ZT_ELINKED has no row of the error table: the exception names it in its text.
      if (c.code == ZT_ELINKED) {
        EXPECT_EQ(e.code(), ZT_ENOTIMPL);
        EXPECT_NE(std::string(e.what()).find(std::to_string(c.code)), std::string::npos) << e.what();
      } else {
        EXPECT_EQ(e.code(), c.code);
      }
      // The mark is expected for both kinds of refusal, including the one whose code became
      // ZT_ENOTIMPL.
      EXPECT_TRUE(isServiceFailure(e));
    }
    struct stat after {};
    EXPECT_EQ(::stat(keyPath.c_str(), &after) == 0, hadFile);
    // A refused file must be neither filled nor given another mode or owner, so these fields are
    // compared with the state before the calls.
    if (hadFile) {
      EXPECT_EQ(after.st_size, before.st_size);
      EXPECT_EQ(after.st_mode, before.st_mode);
      EXPECT_EQ(after.st_uid, before.st_uid);
    }
  }
  ::unlink(keyPath.c_str());
  ::unlink(victim.c_str());
}

TEST_F(MasterKeyTest, AnOwnKeyFileIsMadePrivate) {
  const std::string bytes = patternBytes(128);
  writeBytes(keyPath, bytes);
  // The caller's own file with too wide a mode is accepted, unlike a file of another user: the
  // mode is narrowed to 0600, and the key still comes from the existing bytes.
  ASSERT_EQ(::chmod(keyPath.c_str(), 0644), 0);
  EXPECT_EQ(getMasterKey(), expectedStoreKey(bytes));
  expectOneCompleteKeyFile();
}

}  // namespace
}  // namespace qk
