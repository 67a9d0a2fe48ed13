// GCC 12 with the sanitizers reports a false "may be used uninitialized" inside <regex>'s
// std::function copies; it is a middle-end warning, so it is silenced for this file only.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "core/util/StringUtils.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <locale>
#include <regex>
#include <sstream>
#include <string_view>

#include "core/error/ErrorCodes.h"

namespace qk {

int toInt64(const std::string& text, int base, int64_t* out) {
  if (out == nullptr || text.empty()) return ZT_EINVAL;
  *out = 0;
  errno = 0;
  const long long value = std::strtoll(text.c_str(), nullptr, base);
  const int err = errno;
  if (value != 0) {
    if (err == ERANGE && (value == LLONG_MAX || value == LLONG_MIN)) return ZT_ERANGE;
    if (err == EINVAL) return ZT_EINVAL;
    *out = value;
    return 0;
  }
  // strtoll gives 0 both for a real zero and for "no number at all"; only a text made of
  // zeros counts as zero.
  for (char c : text) {
    if (c != '0') return ZT_ERANGE;
  }
  return 0;
}

std::string int64ToString(int64_t value) {
  char buffer[64] = {};
  std::snprintf(buffer, sizeof(buffer) - 1, "%lld", static_cast<long long>(value));
  return std::string(buffer);
}

int extractNumber(const std::string& text) {
  const std::string::size_type first = text.find_first_of("0123456789");
  if (first == std::string::npos) return 0;
  return static_cast<int>(std::strtol(text.c_str() + first, nullptr, 10));
}

int digitValue(char c, int base) {
  std::istringstream stream(std::string(1, c));
  if (base == 8) {
    stream >> std::oct;
  } else if (base == 16) {
    stream >> std::hex;
  } else {
    stream >> std::dec;
  }
  long value = 0;
  if (!(stream >> value)) return -1;
  return static_cast<int>(value);
}

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The white space of the ECMAScript class \s in the C locale.
bool isRegexSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

int hexToBytes(const std::string& hex, std::vector<uint8_t>* out) {
  if (out == nullptr) return ZT_EINVAL;
  out->clear();
  if (hex.empty()) return 0;
  out->reserve((hex.size() + 1) / 2);
  std::string::size_type i = 0;
  if (hex.size() % 2 != 0) {
    const int d = hexDigit(hex[0]);
    if (d < 0) return ZT_EINVAL;
    out->push_back(static_cast<uint8_t>(d));
    i = 1;
  }
  for (; i < hex.size(); i += 2) {
    const int high = hexDigit(hex[i]);
    if (high < 0) return ZT_EINVAL;
    const int low = hexDigit(hex[i + 1]);
    if (low < 0) return ZT_EINVAL;
    out->push_back(static_cast<uint8_t>(high * 16 + low));
  }
  return 0;
}

int bytesToHex(const std::vector<uint8_t>& bytes, std::string* out) {
  if (out == nullptr) return ZT_EINVAL;
  static constexpr char kDigits[] = "0123456789abcdef";
  out->clear();
  out->reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out->push_back(kDigits[b >> 4]);
    out->push_back(kDigits[b & 0x0f]);
  }
  return 0;
}

std::string toUpper(const std::string& text) {
  std::string result = text;
  if (!result.empty()) {
    result[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(result[0])));
  }
  return result;
}

std::string upperCased(const std::string& text) {
  const std::locale locale;
  std::string result(text);
  for (char& c : result) c = std::toupper(c, locale);
  return result;
}

std::string lowerCased(const std::string& text) {
  const std::locale locale;
  std::string result(text);
  for (char& c : result) c = std::tolower(c, locale);
  return result;
}

bool equalsIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  const std::locale locale;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(a[i], locale) != std::toupper(b[i], locale)) return false;
  }
  return true;
}

bool isBlankText(const char* text, int maxLength) {
  if (text == nullptr) return false;
  if (maxLength == 0) return true;
  const size_t length =
      maxLength < 0 ? std::strlen(text) : strnlen(text, static_cast<size_t>(maxLength));
  for (size_t i = length; i > 0; --i) {
    if (!std::isblank(static_cast<unsigned char>(text[i - 1]))) return false;
  }
  return true;
}

bool isBlankString(const std::string& text) {
  for (char c : text) {
    if (!std::isblank(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

void removeChar(std::string& text, char c) {
  text.erase(std::remove(text.begin(), text.end(), c), text.end());
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  std::string::size_type start = 0;
  for (;;) {
    const std::string::size_type at = text.find(separator, start);
    if (at == std::string::npos) {
      pieces.emplace_back(text, start);
      return pieces;
    }
    pieces.emplace_back(text, start, at - start);
    start = at + 1;
  }
}

std::string urlEncode(const std::string& text) {
  static constexpr std::string_view kLiteral = "-._~!$&'()*+,;=@";
  std::ostringstream stream;
  stream << std::hex << std::uppercase << std::setfill('0');
  for (char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    // Letters and digits of ASCII only: a byte from 0x80 up is always encoded, whatever the
    // process locale says about it.
    const bool alnum = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                       (byte >= '0' && byte <= '9');
    if (alnum || kLiteral.find(c) != std::string_view::npos) {
      stream << c;
    } else {
      stream << '%' << std::setw(2) << static_cast<int>(byte);
    }
  }
  return stream.str();
}

// The trims scan instead of using a regular expression: the standard library's backtracking
// matcher recurses once per character for "\s+" (a long run of blanks overflows the stack) and
// retries "\s+$" from every blank (quadratic time), and these functions see texts that come
// from outside.
std::string ltrim(const std::string& text) {
  std::string::size_type start = 0;
  while (start < text.size() && isRegexSpace(text[start])) ++start;
  return text.substr(start);
}

std::string rtrim(const std::string& text) {
  std::string::size_type end = text.size();
  while (end > 0 && isRegexSpace(text[end - 1])) --end;
  return text.substr(0, end);
}

std::string trim(const std::string& text) { return ltrim(rtrim(text)); }

std::string regexEscape(const std::string& text) {
  // The class names the backslash itself ("\\"): without it a backslash in the text would
  // pass unescaped and the result would no longer match the text literally.
  // Never destroyed: a detached worker may still escape a text while the host exits.
  static const std::regex& metacharacters =
      *new std::regex(R"([-[\]{}()*+?.,\\^$|#\s])", std::regex::ECMAScript);
  return std::regex_replace(text, metacharacters, R"(\$&)");
}

}  // namespace qk
