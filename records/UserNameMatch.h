#pragma once

// How a table compares the user name it is given with the names its rows are stored under.
// The user-name columns are NOCASE (a directory account's name matches in any case), but the
// accounts of this computer are case-sensitive: "Alice" and "alice" are two people, and neither
// may read, use or remove the other's rows.

#include <string>

namespace qk {

enum class UserNameMatch {
    IgnoreCase,  // directory accounts: the column's own NOCASE rule
    Exact,       // accounts of this computer: byte for byte
};

// `sql` with every "username=?" compared byte for byte when `match` is Exact.
inline std::string withUserNameMatch(const char* sql, UserNameMatch match) {
    std::string text(sql);
    if (match != UserNameMatch::Exact) return text;
    static constexpr char kPlain[] = "username=?";
    static constexpr char kExact[] = "username=? COLLATE BINARY";
    for (std::size_t at = text.find(kPlain); at != std::string::npos;
         at = text.find(kPlain, at + sizeof kExact - 1)) {
        text.replace(at, sizeof kPlain - 1, kExact);
    }
    return text;
}

}  // namespace qk
