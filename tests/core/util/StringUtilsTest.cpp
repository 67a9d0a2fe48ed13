// GCC 12 with the sanitizers reports a false "may be used uninitialized" inside <regex>.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "core/util/StringUtils.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "core/error/ErrorCodes.h"

namespace qk {
namespace {

using Bytes = std::vector<uint8_t>;

// Zero is the doubtful result, since failed conversions give it as well. It is accepted just for
// texts made of zeros, which is why "0x0" and "+0" are range errors while "0x1f" converts.
TEST(ToInt64, ConvertsAndClassifies) {
  struct Row {
    std::string text;
    int base;
    int rc;
    int64_t value;
  };
  const Row rows[] = {
      {"42", 10, 0, 42},
      {"ff", 16, 0, 255},
      {"0x1f", 16, 0, 31},
      {"-5", 10, 0, -5},
      {"9223372036854775807", 10, 0, std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", 10, 0, std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", 10, ZT_ERANGE, 0},
      {"-9223372036854775809", 10, ZT_ERANGE, 0},
      {"", 10, ZT_EINVAL, 0},
      // Trailing characters after a non-zero number are not examined.
      {"7 apples", 10, 0, 7},
      {"12ab", 10, 0, 12},
      // A zero result needs a text of zeros only; anything else is a range error.
      {"0", 10, 0, 0},
      {"000", 10, 0, 0},
      {"x", 10, ZT_ERANGE, 0},
      {"abc", 10, ZT_ERANGE, 0},
      {"+0", 10, ZT_ERANGE, 0},
      {"-0", 10, ZT_ERANGE, 0},
      {" 0", 10, ZT_ERANGE, 0},
      {"0x0", 16, ZT_ERANGE, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("\"" + row.text + "\" base " + std::to_string(row.base));
    // 99 tells an untouched output from a cleared one.
    int64_t out = 99;
    EXPECT_EQ(toInt64(row.text, row.base, &out), row.rc);
    // The output is cleared before conversion, except for the early ZT_EINVAL of an empty text.
    EXPECT_EQ(out, row.text.empty() ? 99 : row.value);
  }
}

TEST(ToInt64, NullOutputIsInvalid) { EXPECT_EQ(toInt64("42", 10, nullptr), ZT_EINVAL); }

TEST(Int64ToString, Decimal) {
  EXPECT_EQ(int64ToString(0), "0");
  EXPECT_EQ(int64ToString(-1), "-1");
  EXPECT_EQ(int64ToString(std::numeric_limits<int64_t>::max()), "9223372036854775807");
  // The smallest value has no positive counterpart in 64 bits, so a conversion that negates first
  // would overflow on it.
  EXPECT_EQ(int64ToString(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
}

TEST(ExtractNumber, ReadsFromFirstDigit) {
  // Reading starts at the first digit and ends at the next other character: "v2.1" gives 2. A text
  // without digits gives 0, the same as a real zero.
  const std::pair<std::string, int> rows[] = {
      {"v2", 2}, {"v2.1", 2}, {"api", 0}, {"", 0}, {"version 12b", 12}, {"10", 10}};
  for (const auto& [text, value] : rows) {
    EXPECT_EQ(extractNumber(text), value) << text;
  }
}

TEST(DigitValue, PerBase) {
  struct Row {
    char c;
    int base;
    int value;
  };
  // Letters count in either case, so 'f' and 'F' are both 15 in base 16. A refused character gives
  // -1, since 0 is a valid digit.
  const Row rows[] = {{'7', 8, 7},   {'8', 8, -1},  {'f', 16, 15}, {'F', 16, 15}, {'g', 16, -1},
                      {'9', 10, 9},  {'a', 10, -1}, {'5', 2, 5},   {' ', 10, -1}, {'-', 10, -1}};
  for (const Row& row : rows) {
    EXPECT_EQ(digitValue(row.c, row.base), row.value) << "'" << row.c << "' base " << row.base;
  }
}

TEST(HexToBytes, DecodesIncludingOddLength) {
  struct Row {
    std::string hex;
    int rc;
    Bytes bytes;
  };
  // With an odd length, pairing starts after the first digit: "abc" is read as "a" and "bc". In "a
  // 0" the 'a' therefore stands alone and is stored before the blank is refused.
  const Row rows[] = {
      {"0A0b", 0, {0x0a, 0x0b}},
      {"f", 0, {0x0f}},
      // An odd length reads the first digit alone.
      {"abc", 0, {0x0a, 0xbc}},
      {"", 0, {}},
      {"00ff7F", 0, {0x00, 0xff, 0x7f}},
      {"0g", ZT_EINVAL, {}},
      {"g", ZT_EINVAL, {}},
      // Bytes decoded before the bad digit stay in the output.
      {"0a0g", ZT_EINVAL, {0x0a}},
      {"a 0", ZT_EINVAL, {0x0a}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("\"" + row.hex + "\"");
    // The old three bytes must be gone in each row, also when decoding fails.
    Bytes out = {1, 2, 3};
    EXPECT_EQ(hexToBytes(row.hex, &out), row.rc);
    EXPECT_EQ(out, row.bytes);
  }
  EXPECT_EQ(hexToBytes("00", nullptr), ZT_EINVAL);
}

TEST(BytesToHex, LowerCaseHighNibbleFirst) {
  std::string out = "stale";
  // Both digits are written even when the first is zero, so 0x09 stays "09" and the text is twice
  // as long as the input. Each call replaces the earlier text.
  EXPECT_EQ(bytesToHex({0x00, 0xff}, &out), 0);
  EXPECT_EQ(out, "00ff");
  EXPECT_EQ(bytesToHex({0x12, 0xab, 0x09}, &out), 0);
  EXPECT_EQ(out, "12ab09");
  EXPECT_EQ(bytesToHex({}, &out), 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(bytesToHex({0x01}, nullptr), ZT_EINVAL);
}

TEST(TextEdits, ToUpperTouchesOnlyTheFirstCharacter) {
  // Despite the general name, only the first character changes; upperCased converts the whole
  // text.
  const std::pair<std::string, std::string> rows[] = {{"linux", "Linux"},
                                                      {"ssh daemon", "Ssh daemon"},
                                                      {"", ""},
                                                      {"LINUX", "LINUX"},
                                                      {"1abc", "1abc"}};
  for (const auto& [in, out] : rows) EXPECT_EQ(toUpper(in), out) << in;
}

TEST(TextEdits, CaseFoldingCoversTheWholeText) {
  EXPECT_EQ(upperCased("Corp.Example-01"), "CORP.EXAMPLE-01");
  EXPECT_EQ(lowerCased("Corp.Example-01"), "corp.example-01");
  EXPECT_EQ(upperCased(""), "");

  struct Row {
    const char* a;
    const char* b;
    bool equal;
  };
  // Texts of different length are unequal even if one begins with the other, as "abc" and "abcd".
  const Row rows[] = {{"BuiltIn", "builtin", true}, {"", "", true},          {"abc", "abd", false},
                      {"abc", "abcd", false},        {"a-1", "A-1", true}, {"ab", "", false}};
  for (const Row& row : rows) {
    EXPECT_EQ(equalsIgnoringCase(row.a, row.b), row.equal) << row.a << " / " << row.b;
  }
}

TEST(TextEdits, IsBlankText) {
  struct Row {
    const char* text;
    int max;
    bool blank;
  };
  // The second value limits how many characters are looked at, and -1 means up to the terminator:
  // "  x" is blank for 2 and not for 3. The terminator also ends a larger limit, as 10 on a text
  // of three. Null is not blank even for 0, although "x" is, because then nothing of it is
  // examined. Blank means space or tab; a newline doesn't count.
  const Row rows[] = {
      {nullptr, -1, false}, {nullptr, 0, false}, {"", -1, true},    {" \t", -1, true},
      {"  x", 2, true},     {"  x", 3, false},   {"  x", -1, false}, {"x", 0, true},
      {"\n", -1, false},    {" x ", -1, false},  {" \t ", 10, true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(isBlankText(row.text, row.max), row.blank)
        << (row.text ? row.text : "(null)") << " max " << row.max;
  }
}

TEST(TextEdits, IsBlankString) {
  EXPECT_TRUE(isBlankString(""));
  EXPECT_TRUE(isBlankString(" \t "));
  EXPECT_FALSE(isBlankString(" a"));
  // Line ends are not blank here, although trim removes them.
  EXPECT_FALSE(isBlankString("\r"));
}

TEST(TextEdits, RemoveChar) {
  std::string quoted = "\"Debian GNU/Linux 12\"";
  // Edits the string in place and removes each occurrence, so both quotes go in one call.
  removeChar(quoted, '"');
  EXPECT_EQ(quoted, "Debian GNU/Linux 12");
  std::string all = "aaa";
  removeChar(all, 'a');
  EXPECT_EQ(all, "");
  std::string none = "abc";
  removeChar(none, 'z');
  EXPECT_EQ(none, "abc");
}

TEST(Split, KeepsEmptyPieces) {
  using Pieces = std::vector<std::string>;
  // The number of pieces is the number of separators plus one: ",," gives three empty pieces, and
  // an empty text gives one empty piece, not none. Code that reads pieces by position relies on
  // this.
  const std::pair<std::string, Pieces> rows[] = {
      {"a,b", {"a", "b"}}, {"a,", {"a", ""}},         {"", {""}},
      {",,", {"", "", ""}}, {"abc", {"abc"}},         {",a", {"", "a"}},
      {"CN=x,OU=y,DC=z", {"CN=x", "OU=y", "DC=z"}},
  };
  for (const auto& [text, pieces] : rows) EXPECT_EQ(split(text, ','), pieces) << text;
}

TEST(UrlEncode, LiteralSetAndPercentForms) {
  // A space becomes "%20", never '+', and '+' itself stays literal. Hex digits are upper case. '/'
  // is encoded, so a whole path can't be passed through without losing its separators.
  const std::pair<std::string, std::string> rows[] = {
      {"a b/c~", "a%20b%2Fc~"},
      {"AZaz09", "AZaz09"},
      // The unreserved marks, the sub-delimiters and '@' stay literal.
      {"-._~!$&'()*+,;=@", "-._~!$&'()*+,;=@"},
      {":/?#[]% ", "%3A%2F%3F%23%5B%5D%25%20"},
      {"\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {std::string("\x01\x7f", 2), "%01%7F"},
      {std::string("a\0b", 3), "a%00b"},
      // Bytes from 0x80 up are never letters, whatever the locale.
      {"\xC3\xA9", "%C3%A9"},
      {"", ""},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(urlEncode(in), out) << in;
}

TEST(Trim, RemovesEcmaScriptWhiteSpace) {
  EXPECT_EQ(trim("\t  x y\r\n"), "x y");
  EXPECT_EQ(trim(""), "");
  // A text of nothing but white space ends up empty, with all six characters of the set removed.
  EXPECT_EQ(trim(" \t\r\n\v\f"), "");
  EXPECT_EQ(trim("a  b"), "a  b");
  EXPECT_EQ(ltrim(" \v\fx "), "x ");
  EXPECT_EQ(rtrim(" x \n"), " x");
  EXPECT_EQ(ltrim("x"), "x");
  EXPECT_EQ(rtrim("x"), "x");
}

TEST(Trim, LongRunsOfWhiteSpaceStayCheap) {
  // Texts such as cookies and directory names come from outside; a regex matcher that
  // recurses per character or retries from every blank would crash or stall on these.
  const std::string run(200000, ' ');
  EXPECT_EQ(trim(run + "x" + run), "x");
  // Nothing is to be trimmed here, the worst case for a retrying matcher: starting anew at each of
  // 200000 blanks and running to the 'b' would take about 20 billion steps.
  const std::string inner = "a" + run + "b";
  EXPECT_EQ(rtrim(inner), inner);
  EXPECT_EQ(ltrim(inner), inner);
}

TEST(RegexEscape, EscapesMetacharacters) {
  EXPECT_EQ(regexEscape("a.b"), "a\\.b");
  // Escapes go beyond the plain metacharacters to '-', ',' and '#', and to blanks in the next
  // check. '_' and '/' stay as they are.
  EXPECT_EQ(regexEscape("-[]{}()*+?.,\\^$|#"),
            "\\-\\[\\]\\{\\}\\(\\)\\*\\+\\?\\.\\,\\\\\\^\\$\\|\\#");
  EXPECT_EQ(regexEscape(" \t"), "\\ \\\t");
  EXPECT_EQ(regexEscape("plain_text/1"), "plain_text/1");
  EXPECT_EQ(regexEscape(""), "");
}

TEST(RegexEscape, ResultMatchesTheTextLiterally) {
  const std::string texts[] = {"auth required pam_zt.so", "a+b*(c)?", "[x]{1,2}|y$", "^\\d.#-",
                               "tab\there"};
  for (const std::string& text : texts) {
    // The constructor throws on an escape the ECMAScript grammar refuses, so this also shows that
    // the extra escapes are accepted by std::regex.
    const std::regex literal(regexEscape(text), std::regex::ECMAScript);
    EXPECT_TRUE(std::regex_match(text, literal)) << text;
    // Guards against an escape that leaves an operator active: the pattern must match its own text
    // and not a longer one.
    EXPECT_FALSE(std::regex_match(text + "!", literal)) << text;
  }
}

}  // namespace
}  // namespace qk
