#pragma once

// What every screen of the configurator prints, all on standard output. Colour codes are
// written only while standard output is a terminal, asked again on every call.

#include <ostream>
#include <string>

namespace qk::pamconf {

// "Korvane Brannoc Linux - PAM module 23.09.04".
std::string get_product_title();
// Ten lines: 80 "*", eight lines of the product name in ASCII art (at most 73 columns, the last
// padded to 73), 80 "*".
void print_banner();
// ESC "[" <code> "m" when descriptor 1 is a terminal, nothing otherwise.
std::ostream& write_color_code(std::ostream& out, int code);
// Red (31) / green (32) code, the text, code 39, a new line, flush.
void print_red(const std::string& text);
void print_green(const std::string& text);

}  // namespace qk::pamconf
