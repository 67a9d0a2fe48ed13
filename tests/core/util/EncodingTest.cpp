// GCC 12 with the sanitizers reports a false "may be used uninitialized" inside <regex>.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "core/util/Encoding.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "core/error/ErrorCodes.h"

namespace qk {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies by length, so zero bytes inside the text are kept.
Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// RFC 4648, section 10.
const std::pair<std::string, std::string> kRfc4648[] = {
    {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
};

// The returned count includes the terminating zero: "abc" becomes four characters and the call
// answers 5, and empty input answers 1. An output buffer needs that many bytes.
TEST(Base64Raw, EncodesWithPaddingAndCountsTheZero) {
  const std::pair<std::string, std::string> rows[] = {
      {"abc", "YWJj"}, {"ab", "YWI="}, {"a", "YQ=="}, {"", ""}};
  for (const auto& [in, encoded] : rows) {
    char out[16];
    // With the buffer full of 'X', a missing terminator makes the string comparison fail instead
    // of passing on a lucky zero.
    std::memset(out, 'X', sizeof(out));
    const int written = base64EncodeRaw(out, reinterpret_cast<const unsigned char*>(in.data()),
                                        static_cast<int>(in.size()));
    EXPECT_EQ(written, static_cast<int>(encoded.size()) + 1) << in;
    EXPECT_STREQ(out, encoded.c_str());
  }
}

// Here the count leaves out the zero that is written after the data, so the output needs one byte
// more than the result. Each character carries 6 bits and incomplete bytes are dropped: "YWI" has
// 18 bits and gives 2 bytes, "Y" has 6 and gives none, "YWJjY" gives 3.
TEST(Base64Raw, DecodeReturnsByteCountAndAddsZero) {
  const std::pair<std::string, int> rows[] = {
      {"YWJj", 3}, {"YWI", 2}, {"YQ", 1}, {"Y", 0}, {"", 0}, {"YWJjY", 3}, {"YWJjYQ", 4}};
  for (const auto& [text, count] : rows) {
    unsigned char out[16];
    std::memset(out, 0xee, sizeof(out));
    EXPECT_EQ(base64DecodeRaw(out, text.c_str()), count) << text;
    EXPECT_EQ(out[count], 0) << text;
  }
}

TEST(Base64, Rfc4648VectorsBothWays) {
  for (const auto& [plain, encoded] : kRfc4648) {
    SCOPED_TRACE(plain);
    std::string text = "stale";
    EXPECT_EQ(base64Encode(plain.data(), static_cast<int>(plain.size()), &text), 0);
    EXPECT_EQ(text, encoded);
    // base64DecodeToVector refuses an empty text with ZT_EINVAL, so the row for the empty message
    // skips this half. The secure pair below handles it.
    if (!encoded.empty()) {
      Bytes decoded = {9, 9};
      EXPECT_EQ(base64DecodeToVector(encoded, &decoded), 0);
      EXPECT_EQ(decoded, bytesOf(plain));
    }
    const SecureBuffer secret = base64EncodeSecure(SecureBuffer(std::string_view(plain)));
    EXPECT_EQ(secret.view(), encoded);
    EXPECT_EQ(base64DecodeToSecureBuffer(secret).view(), plain);
  }
}

TEST(Base64, EveryByteValueRoundTrips) {
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  std::string text;
  ASSERT_EQ(base64EncodeVector(all, &text), 0);
  // 256 bytes make 85 full groups of three and one byte over, so 86 groups of four characters:
  // 344.
  EXPECT_EQ(text.size(), 344u);
  Bytes back;
  ASSERT_EQ(base64DecodeToVector(text, &back), 0);
  EXPECT_EQ(back, all);

  const SecureBuffer secret(all.data(), all.size());
  const SecureBuffer encoded = base64EncodeSecure(secret);
  EXPECT_EQ(encoded.view(), text);
  // The byte after the counted ones is a zero, which lets the encoded secret be used as a C
  // string.
  EXPECT_EQ(encoded.data[encoded.size], 0);
  EXPECT_EQ(base64DecodeToSecureBuffer(encoded).view(), secret.view());
}

TEST(Base64, DecoderStopsAtFirstByteOutsideTheAlphabet) {
  // Stopping early is not an error, so the return code doesn't tell a cut text from a whole one.
  // In "YW Jj" the blank ends the input after two characters: 12 bits, of which 8 give 'a' and 4
  // are dropped. The row with a zero byte passes its length explicitly, or the string would end at
  // that zero.
  const std::pair<std::string, std::string> rows[] = {
      {"YWJj", "abc"},
      {"YWI=", "ab"},
      {"YWJjZA", "abcd"},  // no padding needed
      {"YQ", "a"},
      {"YW Jj", "a"},
      {"YWJj\nZA==", "abc"},
      {"YWJjZ", "abc"},  // a lone fifth character adds nothing
      {"=YWJj", ""},
      {std::string("YW\0Jj", 5), "a"},
  };
  for (const auto& [text, plain] : rows) {
    SCOPED_TRACE(text);
    Bytes out;
    EXPECT_EQ(base64DecodeToVector(text, &out), 0);
    EXPECT_EQ(out, bytesOf(plain));
    EXPECT_EQ(base64DecodeToSecureBuffer(SecureBuffer(std::string_view(text))).view(), plain);
  }
}

TEST(Base64, DecoderReadsBothAlphabetsWhole) {
  // Bytes whose encoding needs characters 62 and 63, in the standard and the URL-safe form,
  // padded or not: all decode to the same bytes.
  const Bytes bytes = {0xfb, 0xff, 0xbf, 0x51, 0x4b, 0x3e, 0x3f};
  std::string standard;
  ASSERT_EQ(base64EncodeVector(bytes, &standard), 0);
  ASSERT_EQ(standard, "+/+/UUs+Pw==");
  // The last text mixes both alphabets, so the decoder can't settle on one of them from the first
  // special character it meets.
  for (const std::string& text : {standard, base64ToBase64Url(standard), std::string("-/+_UUs-Pw")}) {
    SCOPED_TRACE(text);
    Bytes out;
    EXPECT_EQ(base64DecodeToVector(text, &out), 0);
    EXPECT_EQ(out, bytes);
    const SecureBuffer secure = base64DecodeToSecureBuffer(SecureBuffer(std::string_view(text)));
    EXPECT_EQ(Bytes(secure.data, secure.data + secure.size), bytes);
  }
}

TEST(Base64, InvalidArguments) {
  std::string text = "stale";
  // A null input returns before the output is touched; a bad count, tested further down, clears
  // it.
  EXPECT_EQ(base64Encode(nullptr, 3, &text), ZT_EINVAL);
  EXPECT_EQ(text, "stale");
  EXPECT_EQ(base64Encode("abc", 3, nullptr), ZT_EINVAL);
  EXPECT_EQ(base64Encode("abc", 0, &text), 0);
  EXPECT_EQ(text, "");

  // The answer depends on whether the vector has storage, not on its size: one that never held
  // anything is refused, while the reserved one below, just as empty, encodes to "".
  const Bytes neverHeld;
  text = "stale";
  EXPECT_EQ(base64EncodeVector(neverHeld, &text), ZT_EINVAL);
  EXPECT_EQ(base64EncodeVector({1}, nullptr), ZT_EINVAL);
  Bytes reserved;
  reserved.reserve(4);
  EXPECT_EQ(base64EncodeVector(reserved, &text), 0);
  EXPECT_EQ(text, "");

  Bytes out = {1};
  EXPECT_EQ(base64DecodeToVector("", &out), ZT_EINVAL);
  EXPECT_EQ(base64DecodeToVector("YQ", nullptr), ZT_EINVAL);

  // An empty secure buffer gives an empty one with null data. There is no error code on this path,
  // so callers see no difference between empty input and an empty result.
  EXPECT_EQ(base64EncodeSecure(SecureBuffer()).data, nullptr);
  EXPECT_EQ(base64DecodeToSecureBuffer(SecureBuffer()).data, nullptr);
}

TEST(Base64, UnencodableCountsAreRefusedNotAnsweredEmpty) {
  // A count that cannot be encoded must not look like a successful empty encoding; nothing is
  // read from the (one-byte) input.
  const char one = 'a';
  std::string text = "stale";
  EXPECT_EQ(base64Encode(&one, -1, &text), ZT_EINVAL);
  EXPECT_EQ(text, "");
  text = "stale";
  // INT_MAX bytes would need 2863311532 characters, more than an int can count.
  EXPECT_EQ(base64Encode(&one, INT_MAX, &text), ZT_EOUTOFRANGE);
  EXPECT_EQ(text, "");
}

TEST(Base64Url, ReplacesAndDropsPadding) {
  // The text is cut at the first '=', not stripped of each one: "a=b=" becomes "a" and not "ab".
  const std::pair<std::string, std::string> rows[] = {
      {"ab+/cd==", "ab-_cd"}, {"abcd", "abcd"}, {"YQ==", "YQ"}, {"a=b=", "a"}, {"", ""},
      {"+//+", "-__-"}};
  for (const auto& [in, out] : rows) EXPECT_EQ(base64ToBase64Url(in), out) << in;
}

// httpDate with a clock the test sets.
class HttpDateTest : public ::testing::Test {
 protected:
  // Takes the test clock out again, so that later tests such as RealClockIsNow don't see a fixed
  // time.
  void TearDown() override { test_hooks::setHttpDateClock(nullptr); }

  // The lambda captures nothing, so the time it hands out has to live in the static member. Call
  // this before httpDate.
  static void useFixedTime(int64_t seconds, long nanoseconds) {
    fixed.tv_sec = static_cast<time_t>(seconds);
    fixed.tv_nsec = nanoseconds;
    test_hooks::setHttpDateClock([](clockid_t, struct timespec* now) {
      *now = fixed;
      return 0;
    });
  }
  static inline struct timespec fixed {};
};

TEST_F(HttpDateTest, FormatsFixedTimes) {
  struct Row {
    int64_t seconds;
    long nanoseconds;
    const char* text;
  };
  // Hours have no leading zero, while days, minutes and seconds have two digits. Milliseconds are
  // cut, not rounded: 15999999 ns is .015. Rounding up 999000000 and beyond could otherwise carry
  // into the next second.
  const Row rows[] = {
      {1725181503, 7000000, "Sun, 01 Sep 2024 9:05:03.007 GMT"},
      {1709622249, 15999999, "Tue, 05 Mar 2024 7:04:09.015 GMT"},
      {0, 0, "Thu, 01 Jan 1970 0:00:00.000 GMT"},
      {1704067199, 999000000, "Sun, 31 Dec 2023 23:59:59.999 GMT"},
      {951825600, 100000000, "Tue, 29 Feb 2000 12:00:00.100 GMT"},
  };
  for (const Row& row : rows) {
    useFixedTime(row.seconds, row.nanoseconds);
    std::string out = "stale";
    EXPECT_EQ(httpDate(&out), 0) << row.text;
    EXPECT_EQ(out, row.text);
  }
}

TEST_F(HttpDateTest, ClockFailureGivesSystemError) {
  test_hooks::setHttpDateClock([](clockid_t, struct timespec*) {
    // The errno set here must come back added to ZT_ERRNO_BASE, and the old text must be gone.
    errno = EPERM;
    return -1;
  });
  std::string out = "stale";
  EXPECT_EQ(httpDate(&out), ZT_ERRNO_BASE + EPERM);
  EXPECT_EQ(out, "");
}

TEST_F(HttpDateTest, UnrepresentableTimeGivesConversionError) {
  // Too far out for a broken-down year: the UTC conversion itself fails.
  useFixedTime(INT64_MAX, 0);
  std::string out = "stale";
  // The year is stored in an int, and INT64_MAX seconds is roughly 292 billion years.
  EXPECT_EQ(httpDate(&out), ZT_ERRNO_BASE + EOVERFLOW);
  EXPECT_EQ(out, "");
}

TEST_F(HttpDateTest, NullOutputIsInvalid) { EXPECT_EQ(httpDate(nullptr), ZT_EINVAL); }

TEST(HttpDate, RealClockIsNow) {
  std::string out;
  ASSERT_EQ(httpDate(&out), 0);
  // The shape allows one or two hour digits, in line with the fixed-time rows. The names and the
  // layout are checked here, and of the values just the year.
  static const std::regex shape(
      R"((Sun|Mon|Tue|Wed|Thu|Fri|Sat), \d\d )"
      R"((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d{1,2}:\d\d:\d\d\.\d{3} GMT)");
  EXPECT_TRUE(std::regex_match(out, shape)) << out;
  const time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  struct tm utc {};
  gmtime_r(&now, &utc);
  EXPECT_NE(out.find(std::to_string(utc.tm_year + 1900)), std::string::npos) << out;
}

}  // namespace
}  // namespace qk
