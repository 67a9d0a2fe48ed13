// Checks of the built-in text table: the slips an extraction or a hand edit would make (a lost
// or doubled row, a dropped "%s", a trimmed blank, an escaped dash, a changed word).

#include "core/messages/MessageCatalog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace qk {
namespace {

// The search resumes one byte after each hit, so overlapping hits count too: "aa" occurs twice in
// "aaa". An overlap is impossible for "%s".
std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// Takes a plain function pointer, so the lambdas passed in must not capture anything. The set puts
// the ids in order and makes the result comparable with a literal list.
std::set<int> idsWhere(bool (*predicate)(const std::string&)) {
    std::set<int> ids;
    for (const MessageTableEntry& entry : kBuiltInMessages) {
        if (predicate(entry.text)) ids.insert(entry.id);
    }
    return ids;
}

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool isValidUtf8(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        unsigned int value = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            // Lead bytes C0 and C1 could only start overlong forms. They are left out of the range
            // above, so two-byte values need no check after decoding.
            length = 2;
            value = lead & 0x1Fu;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            value = lead & 0x0Fu;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            // Leads from F5 upwards would always give values past U+10FFFF. F4 can still do so,
            // which the range check after the loop catches.
            length = 4;
            value = lead & 0x07u;
        } else {
            // Reached by continuation bytes without a lead and by bytes that never start a
            // character.
            return false;
        }
        // A sequence cut off by the end of the text is invalid, and this check also keeps text[i +
        // k] within bounds.
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            // Every byte after the lead must have the bit form 10xxxxxx.
            if ((next & 0xC0u) != 0x80u) return false;
            // Each step appends six payload bits. For E2 80 93 the value goes from 0x2 to 0x80 and
            // then to 0x2013, the en dash.
            value = (value << 6) | (next & 0x3Fu);
        }
        // A value that would fit a shorter sequence is overlong: E0 80 80 decodes to 0, far below
        // 0x800. D800 to DFFF are surrogates, which UTF-8 does not allow.
        if ((length == 3 && (value < 0x800 || (value >= 0xD800 && value <= 0xDFFF))) ||
            (length == 4 && (value < 0x10000 || value > 0x10FFFF))) {
            return false;
        }
        i += length;
    }
    return true;
}

TEST(MessageTable, IdsRunFromZeroTo373WithoutGaps) {
    ASSERT_EQ(kBuiltInMessages.size(), 374u);
    // An id equal to its index rules out gaps and duplicates at once, and it lets
    // TextsReadLiterally use an id as an index.
    for (std::size_t i = 0; i < kBuiltInMessages.size(); ++i) {
        EXPECT_EQ(kBuiltInMessages[i].id, static_cast<int>(i));
        ASSERT_NE(kBuiltInMessages[i].text, nullptr) << "id " << i;
    }
}

TEST(MessageTable, EveryTextIsShortValidUtf8WithOnlyStringConversions) {
    for (const MessageTableEntry& entry : kBuiltInMessages) {
        const std::string text = entry.text;
        // TrailingBlanksDashesLineBreaksAndQuotes calls back() and front() on each text, which is
        // undefined for an empty string.
        EXPECT_GT(text.size(), 0u) << "id " << entry.id;
        EXPECT_LE(text.size(), 200u) << "id " << entry.id;
        EXPECT_TRUE(isValidUtf8(text)) << "id " << entry.id;
        // Every percent sign starts a "%s": no other conversion, no literal percent.
        EXPECT_EQ(countOf(text, "%"), countOf(text, "%s")) << "id " << entry.id << ": " << text;
        // A carriage return, tab or leftover escape would be an extraction slip.
        EXPECT_EQ(text.find_first_of("\r\t\\"), std::string::npos) << "id " << entry.id;
    }
}

// The groups must account for the whole table: 337 texts without a conversion, 31 with one and 6
// with two make 374. A lost "%s" moves an id to another list, and the comparison then shows which
// one.
TEST(MessageTable, ConversionCountsPerText) {
    std::vector<int> one;
    std::vector<int> two;
    std::size_t none = 0;
    for (const MessageTableEntry& entry : kBuiltInMessages) {
        const std::size_t count = countOf(entry.text, "%s");
        if (count == 0) ++none;
        if (count == 1) one.push_back(entry.id);
        if (count == 2) two.push_back(entry.id);
        // A text with three or more conversions would land in none of the groups, so it is
        // reported here with its id.
        EXPECT_LE(count, 2u) << "id " << entry.id;
    }
    EXPECT_EQ(none, 337u);
    EXPECT_EQ(one, (std::vector<int>{13,  27,  40,  48,  54,  55,  56,  57,  58,  126, 173,
                                     177, 181, 185, 186, 187, 188, 189, 191, 194, 197, 199,
                                     228, 246, 251, 255, 296, 315, 330, 336, 343}));
    EXPECT_EQ(two, (std::vector<int>{122, 123, 195, 196, 302, 303}));
}

TEST(MessageTable, TrailingBlanksDashesLineBreaksAndQuotes) {
    // These prompts end in a blank that editors and scripts easily strip, so the exact set of ids
    // is fixed.
    EXPECT_EQ(idsWhere([](const std::string& t) { return t.back() == ' '; }),
              (std::set<int>{337, 340, 366, 367}));
    EXPECT_EQ(idsWhere([](const std::string& t) { return t.front() == ' '; }), std::set<int>{});
    // The only non-ASCII bytes are the en dashes (U+2013) of the method-number hints.
    EXPECT_EQ(idsWhere([](const std::string& t) {
                  // Where char is signed, bytes from 0x80 up are negative, and without the cast
                  // the comparison would never be true.
                  for (char c : t) {
                      if (static_cast<unsigned char>(c) >= 0x80) return true;
                  }
                  return false;
              }),
              (std::set<int>{324, 325}));
    EXPECT_EQ(idsWhere([](const std::string& t) { return t.find("\xE2\x80\x93") != std::string::npos; }),
              (std::set<int>{324, 325}));
    EXPECT_EQ(idsWhere([](const std::string& t) { return t.find('\n') != std::string::npos; }),
              (std::set<int>{46,  47,  65,  66,  84,  90,  91,  111, 127, 128, 129, 137, 139,
                             152, 153, 155, 156, 171, 172, 211, 227, 233, 280, 330, 338, 339}));
    for (const MessageTableEntry& entry : kBuiltInMessages) {
        // The set above only tells that a line break is present. This limits each text to one, so
        // a doubled break is noticed as well.
        EXPECT_LE(countOf(entry.text, "\n"), 1u) << "id " << entry.id;
    }
    EXPECT_EQ(idsWhere([](const std::string& t) { return t.find('"') != std::string::npos; }),
              (std::set<int>{156, 203, 251}));
}

TEST(MessageTable, TextsReadLiterally) {
    struct Case {
        int id;
        const char* text;
    };
    // A sample that covers the first and last ids, line breaks, quotes, dashes, trailing blanks
    // and unusual wording. The texts are fixed to the letter, so a change of even one character in
    // the table has to be made here too.
    const Case cases[] = {
        {0, "days"},
        {13, "Use %s recognition on mobile"},
        {54, "We sent a passcode to %s"},
        {65, "The account is locked out.\nPlease try again later, or contact your administrator for assistance."},
        {80, "Configuration information could not be read from the domain controller, either because the machine "
             "in unavailable, or accces has been denied."},
        {113, "_______________________________________________"},
        {122, "Tap '%s' character on your %s"},
        {135, "Your biometric did not not match"},
        {156, "Click on \"Sign in\" button to log in.\nBut if you'll ever work offline from the network, log in "
              "once with second factors to establish them."},
        {251, "Send passcode to \"%s\" again or click \"OK\" to retype the passcode."},
        {281, "You can login with passsword-only"},
        {303, "Tap '%s' on your device and press ENTER (%s)"},
        {324, "Type method as 1 or 1\xE2\x80\x93" "2."},
        {325, "Type method as 1 or 1\xE2\x80\x93" "2. Or press Enter to use Default value."},
        {329, "Fatal error"},
        {330, "Brannoc %s encountered an error, but you can continue with your login.\nNotify your administrator "
              "about this error, and to check the system log or the login.log file for details."},
        {337, "Cancel password-only login and proceed with second-factor authentication? (yes/no) [no]: "},
        {340, "Type 'yes' or 'no': "},
        {366, "Do you want to log in with second factors? Yes(y) / No(n) / No and don't ask again(na) [n]: "},
        {367, "Type y/n/na [n]: "},
        {371, "This is an BETA version - not for Production - only testing. Please contact Korvane Support for the "
              "production version."},
        {373, "Processing authentication. Please wait for system response"},
    };
    for (const Case& c : cases) {
        // Compares contents, because the literals here are separate objects from those in the
        // table. Indexing by id relies on ids matching their positions.
        EXPECT_STREQ(kBuiltInMessages[static_cast<std::size_t>(c.id)].text, c.text) << "id " << c.id;
    }
}

}  // namespace
}  // namespace qk
