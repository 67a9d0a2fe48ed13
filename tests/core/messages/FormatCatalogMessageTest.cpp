/*
 * Checks how formatCatalogMessage looks up a text by id, puts C string arguments in place of its
 * "%s" conversions and limits the result to 255 bytes. Most tests run on the en_US catalog held by
 * the fixture, while texts with other percent signs come from a small catalog made in the test.
 * The length tests share id 54, whose only conversion ends the text, so the length of the argument
 * alone decides which byte falls on the limit.
 */
#include "core/messages/MessageCatalog.h"

#include <gtest/gtest.h>

#include <climits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace qk {
namespace {

// The test framework makes a new fixture object for each test, so each one builds its own catalog
// and no test can affect another through it.
class FormatCatalogMessage : public ::testing::Test {
protected:
    // Built directly, so that the process catalog (built once per process) stays untouched.
    const MessageCatalog catalog_ = buildMessageCatalog("en_US");
};

TEST_F(FormatCatalogMessage, FillsTheConversionsWithTheArguments) {
    EXPECT_EQ(formatCatalogMessage(&catalog_, 54, "+1 555 0100"), "We sent a passcode to +1 555 0100");
    EXPECT_EQ(formatCatalogMessage(&catalog_, 122, "A", "phone"), "Tap 'A' character on your phone");
    EXPECT_EQ(formatCatalogMessage(&catalog_, 0), "days");
    EXPECT_EQ(formatCatalogMessage(&catalog_, 303, "7", "30s"), "Tap '7' on your device and press ENTER (30s)");
    EXPECT_EQ(formatCatalogMessage(&catalog_, 65),
              "The account is locked out.\nPlease try again later, or contact your administrator for assistance.");
    // The literal is split after \x93 because a hex escape takes in every hex digit that follows,
    // so a 2 placed directly behind it would become part of the escape.
    EXPECT_EQ(formatCatalogMessage(&catalog_, 325),
              "Type method as 1 or 1\xE2\x80\x93" "2. Or press Enter to use Default value.");
    EXPECT_EQ(formatCatalogMessage(&catalog_, 367), "Type y/n/na [n]: ");

    // Arrays, std::string contents and a span of pointers are all C strings.
    const std::string number = "+1 555 0100";
    const char name[] = "phone";
    EXPECT_EQ(formatCatalogMessage(&catalog_, 122, number.c_str(), name), "Tap '+1 555 0100' character on your phone");
    const std::vector<const char*> args{"A", "phone"};
    EXPECT_EQ(formatCatalogMessage(&catalog_, 122, args), "Tap 'A' character on your phone");
}

TEST_F(FormatCatalogMessage, MissingExtraAndNullArguments) {
    // A conversion without an argument is empty text; nothing past the arguments is read.
    EXPECT_EQ(formatCatalogMessage(&catalog_, 54), "We sent a passcode to ");
    EXPECT_EQ(formatCatalogMessage(&catalog_, 122, "A"), "Tap 'A' character on your ");
    EXPECT_EQ(formatCatalogMessage(&catalog_, 122), "Tap '' character on your ");
    EXPECT_EQ(formatCatalogMessage(&catalog_, 122, std::vector<const char*>{}), "Tap '' character on your ");
    // A null argument is empty text too.
    EXPECT_EQ(formatCatalogMessage(&catalog_, 54, nullptr), "We sent a passcode to ");
    // A null in the first place must still use up its conversion: "phone" stays with the second
    // one and does not move forward.
    const char* none = nullptr;
    EXPECT_EQ(formatCatalogMessage(&catalog_, 122, none, "phone"), "Tap '' character on your phone");
    // Arguments beyond the conversions are ignored.
    EXPECT_EQ(formatCatalogMessage(&catalog_, 0, "unused"), "days");
    EXPECT_EQ(formatCatalogMessage(&catalog_, 54, "a", "b"), "We sent a passcode to a");
}

TEST_F(FormatCatalogMessage, ArgumentsAreDataNeverFormats) {
    // Arguments are copied in without a second scan. A result that was formatted again would turn
    // "%%" into "%" or look for further arguments.
    EXPECT_EQ(formatCatalogMessage(&catalog_, 54, "%s%n%x%%%"), "We sent a passcode to %s%n%x%%%");
    EXPECT_EQ(formatCatalogMessage(&catalog_, 122, "%s", "%n"), "Tap '%s' character on your %n");
}

TEST(FormatCatalogMessageTexts, PercentSignsOutsideStringConversions) {
    // Only "%s" takes an argument and only "%%" shrinks to one sign. In text 3 "%d" stays as it is
    // and uses up nothing, so "x" goes to the "%s" behind it; in text 4 the sign is the last byte,
    // with nothing after it to look at.
    const MessageCatalog catalog{{1, "100%% sure"}, {2, "50% off"}, {3, "%d and %s"}, {4, "end %"}};
    EXPECT_EQ(formatCatalogMessage(&catalog, 1), "100% sure");
    EXPECT_EQ(formatCatalogMessage(&catalog, 2), "50% off");
    EXPECT_EQ(formatCatalogMessage(&catalog, 3, "x"), "%d and x");
    EXPECT_EQ(formatCatalogMessage(&catalog, 4), "end %");
}

TEST_F(FormatCatalogMessage, UnknownIdThrowsOutOfRange) {
    // The built-in ids end at 373, so 374 is the first one past them; the others cover negative
    // ids and both ends of int.
    for (int id : {374, -1, INT_MAX, INT_MIN}) {
        try {
            formatCatalogMessage(&catalog_, id, "x");
            ADD_FAILURE() << "id " << id << " formatted";
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "map::at") << "id " << id;
        }
    }
    // A null catalog must be reported in the same way as an empty one, by an exception and not by
    // a crash.
    EXPECT_THROW(formatCatalogMessage(nullptr, 0), std::out_of_range);
    const MessageCatalog empty;
    EXPECT_THROW(formatCatalogMessage(&empty, 0), std::out_of_range);
}

// Id 54 is "We sent a passcode to %s": 22 bytes before the argument.
constexpr std::size_t kPrefix = 22;
// Must stay the text of id 54 up to its "%s" and exactly kPrefix bytes long, because expected
// results are built from both.
const std::string kPrefixText = "We sent a passcode to ";

TEST_F(FormatCatalogMessage, AsciiResultIsCutAt255Bytes) {
    // The totals lie on both sides of the limit, and none may be below kPrefix, since the unsigned
    // subtraction would wrap. For 254 and 255, substr returns the whole text.
    for (std::size_t total : {254u, 255u, 256u, 257u, 400u, 100000u}) {
        const std::string arg(total - kPrefix, 'x');
        const std::string result = formatCatalogMessage(&catalog_, 54, arg.c_str());
        const std::string full = kPrefixText + arg;
        EXPECT_EQ(result, full.substr(0, 255)) << "total " << total;
    }
}

struct Utf8CutCase {
    const char* name;
    std::string character;
};
void PrintTo(const Utf8CutCase& c, std::ostream* out) { *out << c.name; }

class FormatCatalogMessageUtf8 : public FormatCatalogMessage, public ::testing::WithParamInterface<Utf8CutCase> {};

// Whatever the alignment of the characters, the cut lands on the last character boundary at or
// before byte 255.
TEST_P(FormatCatalogMessageUtf8, CutNeverSplitsACharacter) {
    const std::string& character = GetParam().character;
    // Shifting the start by 0 to 3 bytes brings the limit to every possible position inside a
    // character of up to four bytes.
    for (std::size_t pad = 0; pad < 4; ++pad) {
        std::string arg(pad, 'a');
        while (arg.size() < 300) arg += character;
        const std::string result = formatCatalogMessage(&catalog_, 54, arg.c_str());
        // The integer division counts the whole characters that fit behind the prefix and the
        // padding. With three-byte characters and pad 1 that is 232 / 3 = 77, so the expected
        // length is 22 + 1 + 231 = 254.
        const std::size_t expectedLength =
            kPrefix + pad + (255 - kPrefix - pad) / character.size() * character.size();
        EXPECT_EQ(result, (kPrefixText + arg).substr(0, expectedLength)) << "pad " << pad;
        EXPECT_LE(result.size(), 255u);
        // The cut may drop less than one whole character below the limit, so a four-byte character
        // leaves at least 252 bytes.
        EXPECT_GT(result.size(), 255u - character.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Widths, FormatCatalogMessageUtf8,
                         ::testing::Values(Utf8CutCase{"TwoBytes", "\xC3\xA9"},
                                           Utf8CutCase{"ThreeBytes", "\xE2\x80\x93"},
                                           Utf8CutCase{"FourBytes", "\xF0\x9F\x98\x80"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FormatCatalogMessage, CharacterEndingAtByte255IsKept) {
    // 22 + 2 + 77 * 3 = 255: the last dash ends exactly at the limit.
    std::string arg = "ab";
    for (int i = 0; i < 80; ++i) arg += "\xE2\x80\x93";
    const std::string result = formatCatalogMessage(&catalog_, 54, arg.c_str());
    ASSERT_EQ(result.size(), 255u);
    EXPECT_EQ(result.substr(252), "\xE2\x80\x93");
}

// Neither byte can start a character, so stepping back to find a boundary would throw away the
// whole argument. Such input has to keep the full 255 bytes.
TEST_F(FormatCatalogMessage, BytesThatAreNotUtf8AreCutAt255) {
    const std::string stray(300, '\x80');
    EXPECT_EQ(formatCatalogMessage(&catalog_, 54, stray.c_str()).size(), 255u);
    const std::string high(300, '\xFF');
    EXPECT_EQ(formatCatalogMessage(&catalog_, 54, high.c_str()).size(), 255u);
}

}  // namespace
}  // namespace qk
