/*
 * Builds requests by moving the by-value arguments into place, and prints them without
 * credentials.
 */
#include "network/http/Request.h"

#include <ostream>

namespace qk::http {

Request::Request(std::string method, qk::Url url, std::int32_t timeoutSeconds)
    : method(std::move(method)), url(std::move(url)), timeout(timeoutSeconds) {}

// The timeout keeps its default of 30 seconds here, and headers start empty.
Request::Request(std::string method, qk::Url url, Body body)
    : body(std::move(body)), method(std::move(method)), url(std::move(url)) {}

Request::Request(std::string method, qk::Url url, HeaderList headers, Body body)
    : headers(std::move(headers)), body(std::move(body)), method(std::move(method)), url(std::move(url)) {}

std::ostream& operator<<(std::ostream& out, const Request& request) {
    // Headers and body are left out of the printed form.
    return out << request.method << ' ' << urlForLog(request.url);
}

}  // namespace qk::http
