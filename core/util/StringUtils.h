#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qk {

// Conversions. Functions with an int result answer 0, ZT_EINVAL (1046) or ZT_ERANGE (1058);
// they never throw for bad input and clear a valid output before filling it.

// Text to signed 64-bit in `base` (as strtoll). Empty text or null output: ZT_EINVAL.
// Characters after a non-zero number are ignored ("12ab" gives 12). A zero result is accepted
// only when every character is '0'; anything else ("abc", "-0", " 0", "0x0") is ZT_ERANGE, as
// is an out-of-range value (the output then stays 0).
int toInt64(const std::string& text, int base, int64_t* out);
// Decimal text of a signed 64-bit value.
std::string int64ToString(int64_t value);
// The decimal number starting at the first digit of the text ("v2.1" gives 2); 0 without digit.
int extractNumber(const std::string& text);
// Value of one digit in base 8, 16 or (any other base) 10; -1 when it is no such digit.
int digitValue(char c, int base);

// Hexadecimal text to bytes; an odd length reads the first digit alone ("abc" gives 0a bc).
// Another character is ZT_EINVAL, with the bytes decoded before it left in the output.
int hexToBytes(const std::string& hex, std::vector<uint8_t>* out);
// Bytes to lower-case hexadecimal text.
int bytesToHex(const std::vector<uint8_t>& bytes, std::string* out);

// A copy whose first character only is upper-cased ("linux" gives "Linux").
std::string toUpper(const std::string& text);
// Copies with every character upper-/lower-cased in the global locale.
std::string upperCased(const std::string& text);
std::string lowerCased(const std::string& text);
// Same length and equal character by character once upper-cased in the global locale.
bool equalsIgnoringCase(const std::string& a, const std::string& b);
// True when the first maxLength bytes (all of it for a negative maxLength, none for 0) are
// blanks or tabs, or the text is empty; false for a null pointer.
bool isBlankText(const char* text, int maxLength = -1);
// True when the text is empty or only blanks and tabs.
bool isBlankString(const std::string& text);
// "true" or "false", as log lines write a flag.
inline const char* boolText(bool value) { return value ? "true" : "false"; }
// Removes every occurrence of c from text.
void removeChar(std::string& text, char c);
// The pieces between separators, empty pieces included (one more piece than separators).
std::vector<std::string> split(const std::string& text, char separator);
// Percent-encodes every byte except ASCII letters, digits and -._~!$&'()*+,;=@ ("%2F" for '/').
std::string urlEncode(const std::string& text);

// White space is the ECMAScript class \s (blank, tab, CR, LF, vertical tab, form feed).
std::string ltrim(const std::string& text);
std::string rtrim(const std::string& text);
std::string trim(const std::string& text);
// Puts a backslash before each of - [ ] { } ( ) * + ? . , \ ^ $ | # and white space, so the
// result matches the text literally as an ECMAScript expression.
std::string regexEscape(const std::string& text);

}  // namespace qk
