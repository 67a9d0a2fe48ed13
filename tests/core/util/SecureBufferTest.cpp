/*
 * Checks that a SecureBuffer owns its array alone, keeps a zero after its bytes and has wiped them
 * by the time the array is released. The fixture installs recordRelease as release observer; being
 * a plain function, it reaches the fixture's list through the global gReleases. Tests then compare
 * the recorded sizes, in order, using expectReleased. The tests at the end need no observer and
 * check secureWipe and secureClear directly on ordinary strings.
 */
#include "core/util/SecureBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace qk {
namespace {

// Records every array a SecureBuffer releases: its size and whether all bytes were zero by then.
struct Release {
  uint64_t size;
  bool wiped;
};
// Points at the list of the running fixture and is null between tests. It doesn't own the list.
std::vector<Release>* gReleases = nullptr;

// Reads size + 1 bytes, so it has to be called while the array is still allocated, after the wipe.
void recordRelease(const unsigned char* data, uint64_t size) {
  bool wiped = true;
  for (uint64_t i = 0; i <= size; ++i) wiped = wiped && data[i] == 0;  // trailing zero included
  if (gReleases != nullptr) gReleases->push_back({size, wiped});
}

class SecureBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The list is in place before the observer is installed, and TearDown undoes the two in
    // reverse order. Buffers local to a test body are destroyed before TearDown, so their release
    // is still recorded.
    gReleases = &releases;
    test_hooks::setSecureBufferReleaseObserver(&recordRelease);
  }
  void TearDown() override {
    test_hooks::setSecureBufferReleaseObserver(nullptr);
    gReleases = nullptr;
  }
  // Takes the whole history since the start of the test, not what is new since the last call. The
  // size check comes first because it returns on a mismatch, which keeps the index below inside
  // the list.
  void expectReleased(std::initializer_list<uint64_t> sizes) {
    ASSERT_EQ(releases.size(), sizes.size());
    size_t i = 0;
    for (uint64_t size : sizes) {
      EXPECT_EQ(releases[i].size, size) << "release " << i;
      EXPECT_TRUE(releases[i].wiped) << "release " << i;
      ++i;
    }
  }
  std::vector<Release> releases;
};

TEST_F(SecureBufferTest, EmptyAndSizedConstruction) {
  SecureBuffer empty;
  EXPECT_EQ(empty.size, 0u);
  EXPECT_EQ(empty.data, nullptr);
  EXPECT_TRUE(empty.empty());
  EXPECT_STREQ(empty.c_str(), "");
  EXPECT_EQ(empty.view().size(), 0u);

  // The explicit uint64_t selects the constructor that takes a size. Index 5 in the loop is the
  // terminating zero.
  SecureBuffer zeros(uint64_t{5});
  ASSERT_NE(zeros.data, nullptr);
  EXPECT_EQ(zeros.size, 5u);
  for (uint64_t i = 0; i <= 5; ++i) EXPECT_EQ(zeros.data[i], 0) << i;
}

TEST_F(SecureBufferTest, HoldsBytesAsCString) {
  {
    SecureBuffer word("secret", 6);
    EXPECT_EQ(word.size, 6u);
    EXPECT_STREQ(word.c_str(), "secret");
    EXPECT_EQ(word.data[6], 0);
    EXPECT_EQ(word.text(), "secret");
  }
  // Destruction wiped the six bytes before releasing them.
  expectReleased({6});
}

TEST_F(SecureBufferTest, KeepsEmbeddedZeroBytes) {
  const unsigned char raw[] = {'a', 0, 'b'};
  SecureBuffer buffer(raw, sizeof(raw));
  EXPECT_EQ(buffer.size, 3u);
  EXPECT_EQ(buffer.view(), std::string_view("a\0b", 3));
  // text() ends at the first zero byte, while view() gives all three; binary content has to be
  // read through view() or data and size.
  EXPECT_EQ(buffer.text(), "a");
}

TEST_F(SecureBufferTest, EveryReplacementWipesTheOldArray) {
  {
    SecureBuffer buffer(std::string_view("first"));
    buffer.assign(std::string_view("second!"));
    EXPECT_STREQ(buffer.c_str(), "second!");
    buffer.resize(3);
    EXPECT_STREQ(buffer.c_str(), "sec");
    buffer.clear();
    EXPECT_EQ(buffer.data, nullptr);
    EXPECT_EQ(buffer.size, 0u);
  }
  // "first" goes on assign, "second!" on resize and "sec" on clear. So shrinking also moves to a
  // new array, and the destructor has nothing left to release.
  expectReleased({5, 7, 3});
}

TEST_F(SecureBufferTest, AssignFromOwnBytes) {
  SecureBuffer buffer(std::string_view("abcdef"));
  // The source lies inside the buffer's own array. The new bytes must be copied before the old
  // array is wiped, or the result would be zeros.
  buffer.assign(buffer.data + 2, 3);
  EXPECT_EQ(buffer.size, 3u);
  EXPECT_STREQ(buffer.c_str(), "cde");
}

TEST_F(SecureBufferTest, ResizeKeepsPrefixAndZeroFills) {
  SecureBuffer buffer(std::string_view("abc"));
  buffer.resize(6);
  EXPECT_EQ(buffer.size, 6u);
  // The view needs its explicit length, because a literal converted without one ends at the first
  // zero.
  EXPECT_EQ(buffer.view(), std::string_view("abc\0\0\0", 6));
  EXPECT_EQ(buffer.data[6], 0);
  buffer.resize(1);
  EXPECT_EQ(buffer.view(), "a");
  EXPECT_EQ(buffer.data[1], 0);

  SecureBuffer empty;
  empty.resize(2);
  EXPECT_EQ(empty.view(), std::string_view("\0\0", 2));
}

TEST_F(SecureBufferTest, CopiesAreDeep) {
  SecureBuffer original(std::string_view("pin1234"));
  SecureBuffer copy(original);
  // Two buffers sharing an array would both wipe and release it, so the addresses must differ and
  // not just the contents match.
  ASSERT_NE(copy.data, original.data);
  EXPECT_EQ(copy.view(), original.view());
  copy.data[0] = 'X';
  EXPECT_STREQ(original.c_str(), "pin1234");

  SecureBuffer assigned(std::string_view("old"));
  assigned = original;
  ASSERT_NE(assigned.data, original.data);
  EXPECT_STREQ(assigned.c_str(), "pin1234");

  SecureBuffer fromEmpty(original);
  // Assigning an empty buffer must drop the old bytes too, leaving null data and not a zero-length
  // array.
  fromEmpty = SecureBuffer();
  EXPECT_EQ(fromEmpty.data, nullptr);
  const SecureBuffer emptyCopy(fromEmpty);
  EXPECT_EQ(emptyCopy.data, nullptr);
  EXPECT_EQ(emptyCopy.size, 0u);
}

TEST_F(SecureBufferTest, SelfAssignmentKeepsContents) {
  SecureBuffer buffer(std::string_view("same"));
  SecureBuffer& alias = buffer;
  buffer = alias;
  EXPECT_STREQ(buffer.c_str(), "same");
  // Source and target share one array here. Releasing the target's array first, or emptying the
  // source last, would lose the contents.
  buffer = std::move(alias);
  EXPECT_STREQ(buffer.c_str(), "same");
}

TEST_F(SecureBufferTest, MovesLeaveTheSourceEmpty) {
  {
    SecureBuffer source(std::string_view("token"));
    const unsigned char* array = source.data;
    SecureBuffer moved(std::move(source));
    // The same address shows that the array was handed over; a copy would leave a second array
    // holding the secret for a while.
    EXPECT_EQ(moved.data, array);
    EXPECT_EQ(source.data, nullptr);  // NOLINT(bugprone-use-after-move): checked on purpose
    EXPECT_EQ(source.size, 0u);

    SecureBuffer target(std::string_view("previous"));
    target = std::move(moved);
    EXPECT_STREQ(target.c_str(), "token");
    EXPECT_EQ(moved.data, nullptr);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(moved.size, 0u);
    // Only the replaced "previous" went so far.
    expectReleased({8});
  }
  // Then the one "token" array, once: never a second release of a moved array.
  expectReleased({8, 5});
}

TEST_F(SecureBufferTest, SurvivesVectorGrowthAndCopies) {
  std::vector<SecureBuffer> answers;
  for (int i = 0; i < 50; ++i) answers.emplace_back(std::string_view("answer " + std::to_string(i)));
  std::vector<SecureBuffer> copy = answers;
  // Erasing shifts the remaining elements down by assignment, so answers[0] becomes "answer 25",
  // while the copy made before keeps all 50.
  answers.erase(answers.begin(), answers.begin() + 25);
  ASSERT_EQ(copy.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(copy[i].text(), "answer " + std::to_string(i));
  for (int i = 0; i < 25; ++i) EXPECT_EQ(answers[i].text(), "answer " + std::to_string(i + 25));
  copy.clear();
  answers.clear();
  // How many arrays are released depends on how the vector grows, so no sizes are expected, just
  // that each was wiped.
  for (const Release& r : releases) EXPECT_TRUE(r.wiped);
}

TEST(SecureWipe, ZeroesMemory) {
  std::string secret = "hunter2";
  secureWipe(secret.data(), secret.size());
  EXPECT_EQ(secret, std::string(7, '\0'));
  secureWipe(nullptr, 10);  // no effect, no crash
}

// A shorter value assigned over a secret leaves the secret's tail in the buffer, past the size:
// the clear must reach it, in the short-string buffer as in a heap one.
TEST(SecureClear, ZeroesTheWholeBufferAndEmpties) {
  // 12 characters fit the short-string buffer of the common standard libraries, 300 need the heap.
  for (const std::size_t length : {std::size_t{12}, std::size_t{300}}) {
    std::string text(length, 'S');
    text.assign("ab");
    // Address and capacity are taken before the clear, so the check afterwards covers the old
    // storage to its end and not merely the part the string still counts as its own.
    const char* buffer = text.data();
    const std::size_t capacity = text.capacity();
    ASSERT_GE(capacity, length);
    secureClear(text);
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(text.data(), buffer) << "the buffer must not be replaced";
    EXPECT_EQ(std::string(buffer, capacity), std::string(capacity, '\0')) << length;
  }
}

}  // namespace
}  // namespace qk
