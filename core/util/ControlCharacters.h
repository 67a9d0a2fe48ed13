#pragma once

// Texts from outside (user names, remote host names) go into log lines, system-log texts and
// exception messages only through escapeControlCharacters, so that none of them can end a log
// line early or forge a line of its own.

#include <string>
#include <string_view>

namespace qk {

// CR, LF and TAB as \r, \n and \t; every other byte below 0x20, and 0x7F, as \xHH (upper-case
// hexadecimal); every other byte, the backslash of DOMAIN\user and bytes from 0x80 up included,
// unchanged.
std::string escapeControlCharacters(std::string_view text);

}  // namespace qk
