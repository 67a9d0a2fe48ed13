/*
 * Prints only status and reason, so headers and body stay out.
 */
#include "network/http/Response.h"

#include <ostream>

namespace qk::http {

std::ostream& operator<<(std::ostream& out, const Response& response) {
    return out << response.status << ' ' << response.reason;
}

}  // namespace qk::http
