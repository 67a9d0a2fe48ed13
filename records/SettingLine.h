#pragma once

// One "key = value" line of the system's configuration files (sssd.conf, smb.conf), matched by
// hand: a regular expression engine that recurses per character would overflow the stack on a
// long line.
//
//   std::optional<std::string> domain = qk::matchSettingLine(line, "ad_domain", qk::SettingValue::Name);
//
// The whole line must be: blanks, the key in any letter case, blanks, "=", blanks, the value,
// blanks (blanks: space, tab, CR, LF, VT, FF). The value is one of:
//   Name     one or more of A-Z a-z 0-9 . _ -
//   Boolean  "True" or "False" in any letter case
//   Text     one or more characters other than CR and LF, with the blanks at its end kept
//            (the trailing blanks taken away are CR or LF only, as greedy matching gives).
// Answers the value as written, or no value when the line does not match.

#include <optional>
#include <string>
#include <string_view>

namespace qk {

enum class SettingValue { Name, Boolean, Text };

std::optional<std::string> matchSettingLine(std::string_view line, std::string_view key, SettingValue value);

}  // namespace qk
