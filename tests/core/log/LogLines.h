#pragma once

// Reading the bytes the log sink wrote, for the log tests. (No std::regex here: GCC 12 warns
// falsely inside it in sanitizer builds.)

#include <string>
#include <vector>

namespace qk::test {

// True when `line` begins with a whole log-line header.
inline bool hasLogHeader(const std::string& line) {
  // "MM-DD HH:MM:SS.mmm " then the level field, a blank, the number field and a blank.
  static const std::string shape = "00-00 00:00:00.000 ";
  if (line.size() < shape.size() + 10 || line[shape.size() + 5] != ' ' ||
      line[shape.size() + 9] != ' ') {
    return false;
  }
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == '0' ? !digit : line[i] != shape[i]) return false;
  }
  return true;
}

// Splits sink output into its lines and reduces each to "LEVEL|NUM|rest": the level-name field
// (5 characters), the thread-number field (3 characters) and everything after the header
// (indentation and text), without the time stamp. An empty line stays "". A line without the
// header reads "BAD:<line>", trailing bytes without CR LF "UNTERMINATED:<bytes>".
inline std::vector<std::string> logLines(const std::string& bytes) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t end = bytes.find("\r\n", pos);
    if (end == std::string::npos) {
      lines.push_back("UNTERMINATED:" + bytes.substr(pos));
      break;
    }
    const std::string line = bytes.substr(pos, end - pos);
    pos = end + 2;
    if (line.empty()) {
      lines.emplace_back();
    } else if (hasLogHeader(line)) {
      lines.push_back(line.substr(19, 5) + "|" + line.substr(25, 3) + "|" + line.substr(29));
    } else {
      lines.push_back("BAD:" + line);
    }
  }
  return lines;
}

inline const std::string kStartText =
    "********** START ****************************************************";

// "LEVEL text" of every line of sink output, the level's padding and the trace indentation
// dropped; lines without a header are left out.
inline std::vector<std::string> levelTexts(const std::string& bytes) {
  std::vector<std::string> out;
  for (const std::string& line : logLines(bytes)) {
    if (line.size() < 10 || line[5] != '|') continue;
    std::string text = line.substr(10);
    text.erase(0, text.find_first_not_of(' '));
    std::string level = line.substr(0, 5);
    level.erase(level.find_last_not_of(' ') + 1);
    out.push_back(level + " " + text);
  }
  return out;
}

}  // namespace qk::test
