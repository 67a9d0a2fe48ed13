#include "core/util/ControlCharacters.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(EscapeControlCharacters, Table) {
    using namespace std::string_literals;
    const struct {
        std::string text;
        std::string escaped;
    } rows[] = {
        {"", ""},
        {"alice", "alice"},
        {"CORP\\alice", "CORP\\alice"},  // the backslash of a down-level name stays single
        {"bob@corp.example.com", "bob@corp.example.com"},
        {"bob\r\nINFO  forged", "bob\\r\\nINFO  forged"},
        {"a\tb", "a\\tb"},
        {"\x01\x1b[2J\x1f", "\\x01\\x1B[2J\\x1F"},
        {"del\x7f", "del\\x7F"},
        {"nul\0byte"s, "nul\\x00byte"},
        {" ~!%s%n", " ~!%s%n"},
        {"j\xc3\xbcrgen\x80\xff", "j\xc3\xbcrgen\x80\xff"},  // bytes from 0x80 up unchanged
    };
    for (const auto& row : rows) EXPECT_EQ(qk::escapeControlCharacters(row.text), row.escaped);
    // Every byte below 0x20 but the three named ones becomes four characters.
    for (int b = 0; b < 0x20; ++b) {
        if (b == '\r' || b == '\n' || b == '\t') continue;
        EXPECT_EQ(qk::escapeControlCharacters(std::string(1, static_cast<char>(b))).size(), 4u) << b;
    }
}

}  // namespace
