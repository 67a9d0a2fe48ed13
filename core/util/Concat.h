#pragma once

#include <sstream>
#include <string>

namespace qk {

// Joins its arguments, in order and with nothing between them, into one string. Each argument
// goes through one std::ostringstream with the stream's default formatting: std::string by
// length (embedded zero bytes included), C strings up to their terminating zero, a char as one
// character, integers in decimal with a minus sign for negative values and no fill.
template <class... P>
std::string concat(const P&... parts) {
    std::ostringstream out;
    if constexpr (sizeof...(parts) > 0) (out << ... << parts);
    return out.str();
}

}  // namespace qk
