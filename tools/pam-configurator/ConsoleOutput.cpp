/*
 * Prints the banner and coloured result lines, and builds the product title. print_red and
 * print_green pass their code to print_colored, which puts the text between two calls of
 * write_color_code. When output is redirected to a file or pipe, those calls add nothing and the
 * plain text remains.
 */
#include "tools/pam-configurator/ConsoleOutput.h"

#include <unistd.h>

#include <array>
#include <iostream>

namespace qk::pamconf {
namespace {

constexpr std::size_t kArtWidth = 73;

void print_colored(int code, const std::string& text) {
    write_color_code(std::cout, code) << text;
    // Code 39 brings back the terminal's default text colour, so what is printed later isn't
    // coloured as well.
    static const int kDefaultColor = 39;
    write_color_code(std::cout, kDefaultColor) << '\n';
    std::cout.flush();
}

}  // namespace

std::string get_product_title() {
    static const std::string kTitle = std::string("Korvane Brannoc Linux - PAM module") + " " + "23.09.04";
    return kTitle;
}

void print_banner() {
    static const std::array<const char*, 8> kArt = {
        R"( ____                                         _     _                   )",
        R"(| __ ) _ __ __ _ _ __  _ __   ___   ___      | |   (_)_ __  _   ___  __ )",
        R"(|  _ \| '__/ _` | '_ \| '_ \ / _ \ / __|     | |   | | '_ \| | | \ \/ / )",
        R"(| |_) | | | (_| | | | | | | | (_) | (__      | |___| | | | | |_| |>  <  )",
        R"(|____/|_|  \__,_|_| |_|_| |_|\___/ \___|     |_____|_|_| |_|\__,_/_/\_\ )",
        R"()",
        R"(                 K o r v a n e   -   P A M   m o d u l e)",
        R"(                                                              23.09.04)",
    };
    const std::string rule(80, '*');
    std::cout << rule << '\n';
    for (std::size_t i = 0; i < kArt.size(); ++i) {
        std::string line = kArt[i];
        // The length test also guards the subtraction, which is unsigned and would wrap to a huge
        // count for a longer line.
        if (i + 1 == kArt.size() && line.size() < kArtWidth) line.append(kArtWidth - line.size(), ' ');
        std::cout << line << '\n';
    }
    std::cout << rule << '\n';
    std::cout.flush();
}

std::ostream& write_color_code(std::ostream& out, int code) {
    // The test looks at descriptor 1 whatever stream is passed, so `out` should be one that ends
    // up on standard output.
    if (::isatty(STDOUT_FILENO) == 1) out << '\x1b' << '[' << code << 'm';
    return out;
}

void print_red(const std::string& text) {
    static const int kRed = 31;
    print_colored(kRed, text);
}

void print_green(const std::string& text) {
    static const int kGreen = 32;
    print_colored(kGreen, text);
}

}  // namespace qk::pamconf
