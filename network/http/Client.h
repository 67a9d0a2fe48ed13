#pragma once

// The HTTPS client: one blocking SendRequest per exchange, over TLS 1.2 or plain HTTP, directly
// or through one HTTP proxy, under one deadline (the request's timeout).
//
//   auto client = qk::http::createClient(configuration);
//   const qk::http::Response response =
//       client->SendRequest(qk::http::Request("GET", qk::Url(url), timeoutSeconds));
//
// A client is built once with its settings (proxy, no-proxy list, certificate checking, TLS
// security level, trusted CAs) and never changes. It serves one request at a time; clients on
// different threads share nothing.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "network/http/Request.h"
#include "network/http/Response.h"

namespace qk {
struct Configuration;
}

namespace qk::http {

class Client {
public:
    virtual ~Client();
    // The server's answer, whatever its status. Throws qk::InvalidArgument (1024) for an
    // unsupported scheme or method before any I/O, and one qk::http::Exception per failed
    // exchange (core/error/ComponentExceptions.h), chosen by the step that failed.
    virtual Response SendRequest(const Request& request) = 0;

protected:
    Client() = default;
    Client(const Client&) = default;
    Client& operator=(const Client&) = default;
};

// proxyUrl: "" (none) or "[http://|https://][user[:password]@]host[:port][/]".
// noProxy: the ";"-separated no-proxy list (network/http/ProxyChecker.h).
// allowSelfSigned: accept a server certificate whose only faults are its trust or validity
//   period (self-signed, unknown issuer, expired, not yet valid); the host name is still
//   checked. Logs a WARN line when set.
// securityLevel: OpenSSL security level; none means 2, 0..5 is set as given, anything else
//   leaves OpenSSL's default.
// caPath: a PEM bundle file or a hashed directory (".0" entries) of trusted CAs; empty means
//   the system's bundle. A path that yields nothing logs an ERROR and trusts nothing.
std::shared_ptr<Client> createClient(const std::string& proxyUrl, const std::string& noProxy,
                                     bool allowSelfSigned, std::optional<std::int32_t> securityLevel,
                                     const std::string& caPath);

// No security level (2) and the system's CAs.
std::shared_ptr<Client> createClient(const std::string& proxyUrl, const std::string& noProxy,
                                     bool allowSelfSigned);

// From "proxy_server", "proxy_bypass", "allow_self_signed", "ssl_security_level" and
// "ssl_certificate_path"; "legacy_http_communication" changes nothing.
std::shared_ptr<Client> createClient(const qk::Configuration& configuration);

}  // namespace qk::http
