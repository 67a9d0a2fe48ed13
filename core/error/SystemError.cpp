#include "core/error/SystemError.h"

#include <ios>
#include <sstream>

namespace qk::err {

std::string SystemError::format() const {
    std::ostringstream out;
    out << "error:  " << code_ << " (0x" << std::hex << code_ << std::dec << ")" << " - " << '\'' << message_
        << '\'';
    return out.str();
}

}  // namespace qk::err
