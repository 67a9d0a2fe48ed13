// The client: construction with its TLS settings, the factory, and SendRequest with the request
// message it writes and the exception each failed exchange becomes.

#include "network/http/impl/HttpClientImpl.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

#include <openssl/ssl.h>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>

#include "core/error/ComponentExceptions.h"
#include "core/error/ErrorCodes.h"
#include "core/log/Log.h"
#include "core/log/TraceScope.h"
#include "core/util/Encoding.h"
#include "core/util/SecureBuffer.h"
#include "network/http/impl/CaCertificates.h"
#include "network/http/impl/HttpQuery.h"
#include "records/Configuration.h"

namespace qk::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace impl {

namespace {

std::string proxyForLog(const BrowserLikeProxyChecker& checker) {
    const std::optional<qk::Url> proxy = checker.getProxy();
    return proxy ? proxyUrlForLog(*proxy) : std::string();
}

// The query's own deadline reports beast::error::timeout. A connection attempt that the operating
// system gives up on carries a different code and so does not count as a time-out here.
bool isTimeout(const boost::system::error_code& ec) { return ec == beast::error::timeout; }

// Chooses by the phase the query stopped in first and by the error second, so one error can give
// two types. A refused TCP connection in Connect becomes FailedConnectException, while a proxy
// that declines the tunnel reports the same connection_refused in SslProxyReceive and becomes
// CantConnectException.
[[noreturn]] void throwFor(Phase phase, const boost::system::error_code& ec, const std::string& message) {
    switch (phase) {
    case Phase::DnsResolve:
        if (isTimeout(ec)) throw NameResolutionTimeoutException(message);
        throw NameResolutionException(message);
    case Phase::Connect:
        if (isTimeout(ec)) throw TimeoutConnectException(message);
        if (ec == asio::error::connection_refused) throw FailedConnectException(message);
        throw CantConnectException(message);
    // The tunnel phases do not set a time-out apart: a deadline that passes while the proxy is
    // being asked gives this type too.
    case Phase::SslProxySend:
    case Phase::SslProxyReceive:
        throw CantConnectException(message);
    // A deadline that passes during the handshake also lands here; the message text tells it from
    // a certificate fault.
    case Phase::SslHandshake:
        throw SecurityException(message);
    case Phase::Send:
        if (isTimeout(ec)) throw TimeoutSendException(message);
        throw InvalidRequestException(message);
    case Phase::Receive:
        if (isTimeout(ec)) throw TimeoutRecvException(message);
        throw InvalidResponseException(message);
    // Setup comes here, for example when the server name could not be set on the TLS stream.
    default:
        throw Exception(ZT_EFAIL, message);
    }
}

// What one query handed back. Shared with the completion, so that a completion that could
// still run after SendRequest left (a run loop ended by an exception) writes nowhere harmful.
struct QueryResult {
    // Needed beside error, whose default value means success: without this flag a loop that ran
    // dry would look like an empty good answer.
    bool completed = false;
    boost::system::error_code error;
    Phase phase = Phase::Init;
    ResponseMessage message;
};

// The request's time-out in milliseconds, kept within what the deadline takes: a negative time
// is no time at all, not 49 days.
std::uint32_t timeoutMilliseconds(std::int32_t seconds) {
    // Widened before multiplying, since 3000000 seconds already overflow 32 bits as milliseconds.
    // 60 gives 60000, -5 gives 0, and 5000000 is held at 4294967295.
    const std::int64_t ms = static_cast<std::int64_t>(seconds) * 1000;
    return static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(ms, 0, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

// Checks the scheme, then the method, and throws before SendRequest starts a query, so a refused
// request opens no connection. An empty scheme passes and counts as plain http, here and in
// HttpQuery, which uses TLS for "https" alone.
RequestMessage buildRequestMessage(const Request& request, const std::optional<qk::Url>& proxy) {
    const qk::Url& url = request.url;
    if (!(url.scheme.empty() || url.scheme == "http" || url.scheme == "https")) {
        throw InvalidArgument("HttpQuery", "Only http or https schemes are supported", 1024);
    }
    // An https request is left out even with a proxy: it travels through a tunnel to the server
    // itself, so it must carry neither the proxy form of the target nor the proxy credentials.
    const bool plainThroughProxy = proxy.has_value() && url.scheme != "https";

    std::string target;
    if (plainThroughProxy) {
        // A forwarding proxy learns the destination from the request line, so it gets the absolute
        // URL instead of a bare path.
        target = urlWithoutUserInfo(url);
    } else {
        // The target must start with a slash, so an empty path with the query a=1 becomes "/?a=1".
        target = url.path.empty() ? "/" : url.path;
        if (!url.query.empty()) target += "?" + url.query;
        if (!url.fragment.empty()) target += "#" + url.fragment;
    }

    bhttp::verb verb;
    // The comparison is exact: "get" in lower case ends in the exception below.
    if (request.method == "GET") {
        verb = bhttp::verb::get;
    } else if (request.method == "HEAD") {
        verb = bhttp::verb::head;
    } else if (request.method == "POST") {
        verb = bhttp::verb::post;
    } else if (request.method == "PUT") {
        verb = bhttp::verb::put;
    } else {
        throw InvalidArgument("http_request", "Method should be one of GET, HEAD, POST or PUT", 1024);
    }

    // 11 is how Beast writes HTTP/1.1.
    RequestMessage message(verb, target, 11);
    // set() removes every field of that name (in any case) and appends the new one at the end.
    message.set(bhttp::field::host, url.host);
    message.set(bhttp::field::user_agent, "Korvane");
    if (plainThroughProxy) {
        message.set(bhttp::field::proxy_connection, "close");
        if (!proxy->userInfo.empty()) {
            const SecureBuffer credentials = base64EncodeSecure(SecureBuffer(proxy->userInfo));
            std::string value = "Basic ";
            value += credentials.text();
            message.set(bhttp::field::proxy_authorization, value);
            // The message holds its own copy by now, so this clears the leftover one; HttpQuery's
            // destructor wipes the field.
            secureWipe(value.data(), value.size());
        }
    }
    // Runs after the defaults, so a caller can replace Host or User-Agent. Of two entries with the
    // same name the later one is sent.
    for (const auto& [name, value] : request.headers) message.set(name, value);

    message.body().assign(request.body.begin(), request.body.end());
    // The length is settled after the caller's headers so that it matches the body: with the body
    // "abc" and a caller's Content-Length of 10, the message says 3.
    if (!request.body.empty()) {
        message.set(bhttp::field::content_length, std::to_string(request.body.size()));
    } else if (verb == bhttp::verb::post || verb == bhttp::verb::put) {
        // POST and PUT normally carry a body, so an empty one is stated outright.
        message.set(bhttp::field::content_length, "0");
    } else {
        // No body: a caller's length field would make the server wait for bytes never sent.
        message.erase(bhttp::field::content_length);
    }
    return message;
}

// Prepares the one TLS context from which each later query builds its stream. Which CAs go in
// depends on the settings: none with allowSelfSigned, those of caPath if it is given, otherwise
// what the system loaders supply.
HttpClientImpl::HttpClientImpl(const std::string& proxyUrl, const std::string& noProxy, bool allowSelfSigned,
                               std::optional<std::int32_t> securityLevel, const std::string& caPath)
    : proxyChecker_(proxyUrl, noProxy), allowSelfSigned_(allowSelfSigned), tls_(asio::ssl::context::tls_client) {
    SSL_CTX* ctx = tls_.native_handle();
    // Equal lower and upper bounds pin the protocol, so a server that speaks only TLS 1.3 or only
    // TLS 1.1 fails the handshake.
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION);

    TraceScope scope(log::DEBUG, "HttpClientImpl", "(", proxyForLog(proxyChecker_), ", ", noProxy, ", ",
                     allowSelfSigned ? 1 : 0, ", ", caPath, ") Initialization");

    if (!securityLevel) {
        // Set explicitly because OpenSSL's built-in default differs between builds.
        SSL_CTX_set_security_level(ctx, 2);
    } else if (*securityLevel >= 0 && *securityLevel <= 5) {
        SSL_CTX_set_security_level(ctx, *securityLevel);
    }

    // The peer is always verified; allow_self_signed only makes each query forgive trust and
    // validity-period faults (its certificate callback), never a wrong name.
    tls_.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
    if (allowSelfSigned_) {
        logLine(log::WARN,
                "allow_self_signed is set: server certificates are accepted without a trusted issuer and "
                "outside their validity period; anyone on the network path can pose as the server");
        // Leaves before any CA is loaded, so caPath has no effect here: an unknown issuer is among
        // the faults the queries forgive.
        return;
    }
    if (!caPath.empty()) {
        if (!loadCertificatesFromPath(tls_, caPath)) {
            logLine(log::ERROR, "Failed trying to load certificates from path: \"", caPath, "\"");
        }
        // Returns even when loading failed, so a bad path never falls back to the system's
        // certificates.
        return;
    }
    for (const std::string& pem : pemCertificatesFromOs()) {
        // This overload throws on a certificate it cannot parse, which ends the construction of
        // the client.
        tls_.add_certificate_authority(asio::buffer(pem));
    }
    loadLinuxSpecificCertificates(tls_);
}

HttpClientImpl::~HttpClientImpl() = default;

// Runs the whole exchange on the calling thread: choose the proxy, build the message, start the
// query, run the loop, then turn the stored result into a Response or an exception. The loop
// belongs to the client, so two calls must not overlap.
Response HttpClientImpl::SendRequest(const Request& request) {
    TraceScope scope(log::DEBUG, "SendRequest", "(", request, ")");
    // A context whose run() has returned stays stopped; without this the second request's run()
    // would return at once with no result.
    ioc_.restart();
    logLine(log::TRACE, "HttpClientImpl::SendRequest: Creating request");
    const std::optional<qk::Url> proxy = proxyChecker_.getProxyFor(request.url);
    const std::uint32_t timeoutMs = timeoutMilliseconds(request.timeout);
    RequestMessage message = buildRequestMessage(request, proxy);

    auto result = std::make_shared<QueryResult>();
    // The query fills this on success, before its completion runs. After a failure it stays empty
    // and is dropped.
    auto arrivalOrder = std::make_shared<HeaderList>();
    startHttpQuery(
        ioc_, tls_, proxy, allowSelfSigned_, request.url, std::move(message), timeoutMs,
        [result](boost::system::error_code ec, Phase phase, ResponseMessage response) {
            result->completed = true;
            result->error = ec;
            result->phase = phase;
            result->message = std::move(response);
        },
        arrivalOrder);
    logLine(log::TRACE, "HttpClientImpl::SendRequest: Running IO Loop!");
    // Blocks until no handler is left. That can be slightly after the completion ran, because
    // cancelled timer and socket operations still deliver their aborted handlers.
    ioc_.run();
    logLine(log::TRACE, "HttpClientImpl::SendRequest: IO Loop Finished!");

    if (!result->completed) {
        // The run loop ran out of work without a result: nothing the query does can lead here.
        throw Exception(ZT_EFAIL, concat(phaseName(result->phase), ": query ended without a result"));
    }
    if (result->error) {
        // The phase name goes in front so that the log line and the exception both show which step
        // failed.
        const std::string text = concat(phaseName(result->phase), ": ", result->error.message());
        logLine(log::ERROR, "HttpClientImpl::SendRequest: Error on ", text);
        throwFor(result->phase, result->error, text);
    }
    return toResponse(std::move(result->message), std::move(*arrivalOrder));
}

}  // namespace impl

std::shared_ptr<Client> createClient(const std::string& proxyUrl, const std::string& noProxy,
                                     bool allowSelfSigned, std::optional<std::int32_t> securityLevel,
                                     const std::string& caPath) {
    TraceScope scope(log::DEBUG, "createClient", "with_proxy_info'");
    return std::make_shared<impl::HttpClientImpl>(proxyUrl, noProxy, allowSelfSigned, securityLevel, caPath);
}

std::shared_ptr<Client> createClient(const std::string& proxyUrl, const std::string& noProxy,
                                     bool allowSelfSigned) {
    return createClient(proxyUrl, noProxy, allowSelfSigned, std::nullopt, "");
}

namespace {
std::shared_ptr<Client> createClientFromCopy(const qk::Configuration& configuration) {
    qk::Configuration copy = configuration;
    // Clearing the flag ends the recursion: the second pass through createClient takes the direct
    // path. The caller's configuration is const, hence the copy.
    copy.legacy_http_communication = false;
    return createClient(copy);
}
}  // namespace

std::shared_ptr<Client> createClient(const qk::Configuration& configuration) {
    TraceScope scope(log::DEBUG, "createClient", "with_conf_info'");
    if (configuration.legacy_http_communication) return createClientFromCopy(configuration);
    return createClient(configuration.proxy_server, configuration.proxy_bypass, configuration.allow_self_signed,
                        configuration.ssl_security_level, configuration.ssl_certificate_path);
}

}  // namespace qk::http
