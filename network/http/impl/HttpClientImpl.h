#pragma once

// The one implementation of qk::http::Client. It owns one I/O context and one TLS context
// (TLS 1.2 only, compression off), which every SendRequest reuses; nothing of a connection is.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include "network/http/Client.h"
#include "network/http/ProxyChecker.h"

namespace qk::http::impl {

class HttpClientImpl : public Client {
public:
    HttpClientImpl(const std::string& proxyUrl, const std::string& noProxy, bool allowSelfSigned,
                   std::optional<std::int32_t> securityLevel, const std::string& caPath);
    ~HttpClientImpl() override;

    HttpClientImpl(const HttpClientImpl&) = delete;
    HttpClientImpl& operator=(const HttpClientImpl&) = delete;

    Response SendRequest(const Request& request) override;

    const BrowserLikeProxyChecker& proxyChecker() const { return proxyChecker_; }
    boost::asio::ssl::context& tlsContext() { return tls_; }

private:
    BrowserLikeProxyChecker proxyChecker_;
    bool allowSelfSigned_;
    boost::asio::io_context ioc_;
    boost::asio::ssl::context tls_;
};

}  // namespace qk::http::impl
