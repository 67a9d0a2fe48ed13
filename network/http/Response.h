#pragma once

// What SendRequest returns: any status the server answered, 4xx and 5xx included (judging
// them is the caller's business).

#include <cstdint>
#include <iosfwd>
#include <string>

#include "network/http/Request.h"

namespace qk::http {

struct Response {
    HeaderList headers;   // as the server sent them, names spelled as sent, in arrival order
    Body body;            // the whole message body
    std::int32_t status = 0;
    // The reason phrase of the status line; the standard phrase of the status when the server
    // sent none.
    std::string reason;
};

// "status reason", e.g. "404 Not Found".
std::ostream& operator<<(std::ostream& out, const Response& response);

}  // namespace qk::http
