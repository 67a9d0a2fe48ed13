#pragma once

// The request that the identity-provider client hands to Client::SendRequest.
//
//   qk::http::Request request("GET", qk::Url(base + "/api/v1/auth"), timeoutSeconds);
//   request.headers.emplace_back("Accept", "application/json");
//
// Nothing is validated here: SendRequest refuses a method other than GET, HEAD, POST and PUT
// (case-sensitive) and a scheme other than http, https or none, before any I/O.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "network/http/Url.h"

namespace qk::http {

// (name, value) pairs in the order they were added; a name may appear twice.
using HeaderList = std::vector<std::pair<std::string, std::string>>;
using Body = std::vector<std::uint8_t>;

inline constexpr std::int32_t kDefaultRequestTimeout = 30;

struct Request {
    HeaderList headers;
    Body body;
    std::string method;
    qk::Url url;
    // Seconds; bounds the whole exchange from the name lookup to the last byte.
    std::int32_t timeout = kDefaultRequestTimeout;

    Request(std::string method, qk::Url url, std::int32_t timeoutSeconds);
    Request(std::string method, qk::Url url, Body body);
    Request(std::string method, qk::Url url, HeaderList headers, Body body);
};

// "METHOD url", the URL without its user information.
std::ostream& operator<<(std::ostream& out, const Request& request);

}  // namespace qk::http
