// The query state machine of one HTTP exchange (network/http/impl/HttpQuery.h). Every Beast and
// Asio TLS template of the client is instantiated here and in HttpClientImpl.cpp only.

#include "network/http/impl/HttpQuery.h"

#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/rfc2818_verification.hpp>
#include <boost/asio/ssl/verify_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "core/log/Log.h"
#include "core/util/Encoding.h"
#include "core/util/SecureBuffer.h"
#include "network/http/impl/CaCertificates.h"
#include "network/http/impl/QueryTestHooks.h"

namespace qk::http::impl {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// ---- Name lookup ---------------------------------------------------------------------------
//
// getaddrinfo on a thread of its own, not Asio's resolver: Asio's resolver thread keeps the run
// loop and the I/O context's destruction waiting for a lookup that a slow directory service
// blocks, which would let a lookup outlast the request's deadline and the client. The thread
// owns copies of the name and the service and a share of the state below; it never logs and
// never touches the query. It hands its result to the I/O context only while the query still
// wants it, under the state's mutex, so a cancelled lookup never reaches a context that may be
// gone.

using Endpoints = std::vector<tcp::endpoint>;
using LookupHandler = std::function<void(error_code, Endpoints)>;

// One object serves one lookup. The query and the thread each hold a share, so the last of the two
// to finish frees it. The mutex guards cancelled_ and handler_, which both sides write.
class NameLookup {
public:
    static std::shared_ptr<NameLookup> start(asio::io_context& ioc, const std::string& host,
                                             const std::string& service, LookupHandler handler) {
        auto lookup = std::make_shared<NameLookup>();
        lookup->ioc_ = &ioc;
        lookup->handler_ = std::move(handler);
        // The lambda's share of lookup keeps the state alive after a query has given up. The
        // thread is detached because getaddrinfo cannot be interrupted and a join would wait for
        // it. If no thread can be started, the constructor throws and startHttpQuery abandons the
        // query.
        std::thread([lookup, host, service] { lookup->run(host, service); }).detach();
        return lookup;
    }

    // After this, no result is delivered.
    void cancel() {
        // Waits for a delivery in progress, so once this returns the thread no longer touches the
        // I/O context. A result posted just before can still run; the query's weak pointer and
        // done_ deal with that one.
        std::lock_guard<std::mutex> lock(mutex_);
        cancelled_ = true;
        handler_ = nullptr;
    }

private:
    void run(const std::string& host, const std::string& service) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        // Without a socket type and protocol, getaddrinfo may list the same address once for each
        // kind of socket.
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        addrinfo* list = nullptr;
        const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
        // errno is read straight after the call, before another call can overwrite it. It matters
        // for EAI_SYSTEM alone.
        const error_code ec = rc == 0 ? error_code() : lookupError(rc, errno);
        Endpoints endpoints;
        for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
            if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
            tcp::endpoint endpoint;
            // resize() throws for a length beyond the capacity, and an exception leaving this
            // thread would end the process, so such an entry is skipped before the copy.
            if (ai->ai_addrlen > endpoint.capacity()) continue;
            std::memcpy(endpoint.data(), ai->ai_addr, ai->ai_addrlen);
            // The copied address already holds the port, since getaddrinfo was given the service;
            // resize() just records the length.
            endpoint.resize(ai->ai_addrlen);
            endpoints.push_back(endpoint);
        }
        if (list != nullptr) ::freeaddrinfo(list);

        std::lock_guard<std::mutex> lock(mutex_);
        if (cancelled_) return;
        LookupHandler handler = std::move(handler_);
        handler_ = nullptr;
        cancelled_ = true;  // delivered once
        // Posted rather than called, so that the query runs on the loop's thread. The mutex is
        // still held, which makes a concurrent cancel(), and with it the query's destructor, wait
        // until the context has been used for the last time.
        asio::post(*ioc_, [handler = std::move(handler), ec, endpoints = std::move(endpoints)]() mutable {
            handler(ec, std::move(endpoints));
        });
    }

    // The error values Asio's own resolver gives for the same failures.
    static error_code lookupError(int rc, int err) {
        switch (rc) {
        case EAI_AGAIN: return asio::error::host_not_found_try_again;
        case EAI_BADFLAGS: return asio::error::invalid_argument;
        case EAI_FAIL: return asio::error::no_recovery;
        case EAI_FAMILY: return asio::error::address_family_not_supported;
        case EAI_MEMORY: return asio::error::no_memory;
        case EAI_NONAME:
#ifdef EAI_ADDRFAMILY
        case EAI_ADDRFAMILY:
#endif
#ifdef EAI_NODATA
#if !defined(EAI_NONAME) || EAI_NODATA != EAI_NONAME
        case EAI_NODATA:
#endif
#endif
            return asio::error::host_not_found;
        case EAI_SERVICE: return asio::error::service_not_found;
        case EAI_SOCKTYPE: return asio::error::socket_type_not_supported;
        // Here getaddrinfo's own code says nothing more than "see errno", so the saved errno
        // becomes the error.
        case EAI_SYSTEM: return error_code(err, boost::system::system_category());
        default: return asio::error::host_not_found;
        }
    }

    std::mutex mutex_;
    bool cancelled_ = false;
    // Not owned. run() uses it under the mutex and only while cancelled_ is false.
    asio::io_context* ioc_ = nullptr;
    LookupHandler handler_;
};

// ---- Certificate faults that allow_self_signed forgives ------------------------------------

// Trust and validity period only: what an appliance's own certificate has. Everything else (a
// bad signature, a key too small for the security level, a wrong purpose, ...) still fails.
bool isTrustOrValidityFault(int error) {
    // The codes are OpenSSL's, one per fault. OpenSSL calls back for each fault it finds, so a
    // certificate that is both self-signed and expired comes through here twice and needs both
    // listed.
    switch (error) {
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return true;
    default:
        return false;
    }
}

// Overwrites the value of every field of that name (a credential) before the message lets go
// of it. The fields own the value's storage, so writing through the view is writing to memory
// the message allocated itself.
template <class Fields>
void wipeFieldValues(Fields& fields, bhttp::field name) {
    // Beast keeps fields of one name next to each other, so the loop can stop at the first
    // different name.
    for (auto it = fields.find(name); it != fields.end() && it->name() == name; ++it) {
        const auto value = it->value();
        secureWipe(const_cast<char*>(value.data()), value.size());
    }
}

#ifdef QK_TEST_HOOKS
std::atomic<test_hooks::RequestBodyWipeObserver> bodyWipeObserver{nullptr};
#endif

// The request body carries passwords and one-time codes.
void wipeRequestBody(std::string& body) noexcept {
#ifdef QK_TEST_HOOKS
    // Taken before the clear, so that the observer learns the size of the whole allocation and not
    // just of the text.
    const std::size_t size = body.capacity();
#endif
    secureClear(body);
#ifdef QK_TEST_HOOKS
    if (const auto observer = bodyWipeObserver.load()) observer(body.data(), size);
#endif
}

// ---- The query -----------------------------------------------------------------------------

class HttpQuery : public std::enable_shared_from_this<HttpQuery> {
public:
    // The exchange is a chain of handlers on the loop: start, on_resolve, on_connect, a proxy
    // tunnel if needed, on_handshake, on_write_request, onResponseRead. Every step may end in
    // failQuery instead, and onQueryTimeout can cut in at any point. The deadline counts from this
    // constructor, so the lookup uses up part of it.
    HttpQuery(asio::io_context& ioc, asio::ssl::context& tls, const std::optional<qk::Url>& proxy,
              bool allowSelfSigned, const qk::Url& target, RequestMessage request, std::uint32_t timeoutMs,
              const QueryCompletion& completion, std::shared_ptr<HeaderList> arrivalOrder)
        : proxy_(proxy),
          allowSelfSigned_(allowSelfSigned),
          target_(target),
          useTls_(target.scheme == "https"),
          deadline_(ioc, std::chrono::milliseconds(timeoutMs)),
          ioc_(ioc),
          stream_(ioc, tls),
          request_(std::move(request)),
          completion_(completion),
          arrivalOrder_(std::move(arrivalOrder)) {
        // Must happen before the first read, as the limits apply to what the parsers are fed.
        applyLimits(proxyParser_);
        applyLimits(responseParser_);
    }

    ~HttpQuery() {
        // After this the lookup thread can no longer reach the I/O context, which may be destroyed
        // soon after the query.
        if (lookup_) lookup_->cancel();
        wipeFieldValues(connectRequest_, bhttp::field::proxy_authorization);
        // A plain request through a proxy carries the proxy credentials itself; for a tunnel they
        // are in connectRequest_ instead.
        wipeFieldValues(request_, bhttp::field::proxy_authorization);
        wipeFieldValues(request_, bhttp::field::authorization);
        wipeRequestBody(request_.body());
    }

    HttpQuery(const HttpQuery&) = delete;
    HttpQuery& operator=(const HttpQuery&) = delete;

    void start() {
        // This wait also keeps the loop running during the lookup: the lookup thread does not
        // count as work for the I/O context, and without a pending operation run() would return
        // before the result is posted. The captured share keeps the query alive meanwhile.
        deadline_.async_wait([self = shared_from_this()](error_code ec) { self->onQueryTimeout(ec); });
        if (proxy_) {
            logLine(log::INFO, phase(), " - Using proxy ", proxyUrlForLog(*proxy_));
        } else {
            logLine(log::INFO, phase(), " - Using direct (no proxy) connection");
        }
        // phase_ is moved on before each step begins, because a failure or a time-out reports
        // whatever phase is stored at that moment.
        phase_ = Phase::DnsResolve;
        // With a proxy only the proxy's name is looked up here; the target's name is passed on to
        // the proxy.
        const qk::Url& resolved = proxy_ ? *proxy_ : target_;
        logLine(log::DEBUG, phase(), " - Resolving ", proxy_ ? proxyUrlForLog(*proxy_) : urlForLog(target_));
        // Weak, so that a lookup that hangs does not hold the query, with its socket and
        // credentials, until getaddrinfo returns.
        std::weak_ptr<HttpQuery> weak = weak_from_this();
        lookup_ = NameLookup::start(ioc_, resolved.host, effectivePort(resolved),
                                    [weak](error_code ec, Endpoints endpoints) {
                                        if (auto self = weak.lock()) self->on_resolve(ec, std::move(endpoints));
                                    });
    }

    // Ends a query that could not be started: nothing it left behind reports.
    void abandon() {
        // Needed when start() throws with the deadline already armed: its handler is still queued
        // and runs or is dropped later. With done_ set and no completion left it has no effect.
        done_ = true;
        deadline_.cancel();
        if (lookup_) lookup_->cancel();
        completion_ = nullptr;
    }

private:
    Phase phase() const { return phase_.load(); }
    tcp::socket& socket() { return beast::get_lowest_layer(stream_).socket(); }

    void on_resolve(error_code ec, Endpoints endpoints) {
        // When done_ is set, ec may well be a success. failQuery then finds the query already
        // finished and returns without reporting, so no false success gets out.
        if (done_ || ec) return failQuery(ec);
        // A lookup can succeed and still leave nothing usable, once entries that are neither IPv4
        // nor IPv6 are skipped.
        if (endpoints.empty()) return failQuery(asio::error::host_not_found);
        phase_ = Phase::Setup;
        // Names the wanted host in the TLS hello so that a server with several certificates picks
        // the right one. It is the target's name even when the connection goes to a proxy, and it
        // must be set before the handshake.
        if (useTls_ && !SSL_set_tlsext_host_name(stream_.native_handle(), target_.host.c_str())) {
            return failQuery(error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
        }
        phase_ = Phase::Connect;
        logLine(log::TRACE, phase(), " - Connecting to: ", endpoints.front());
        // Tries the endpoints in order until one accepts, so the address logged above is just the
        // first candidate. If all of them fail, the last error is reported.
        beast::get_lowest_layer(stream_).async_connect(
            endpoints, [self = shared_from_this()](error_code e, const tcp::endpoint&) { self->on_connect(e); });
    }

    void on_connect(error_code ec) {
        if (done_ || ec) return failQuery(ec);
        // Plain http has neither tunnel nor handshake, with or without a proxy, and goes straight
        // on to sending.
        if (!useTls_) return on_handshake(error_code());
        // Every https query checks the server's certificate and its names, allow_self_signed or
        // not: that setting only forgives trust and validity-period faults.
        stream_.set_verify_callback([this](bool preverified, asio::ssl::verify_context& ctx) {
            // The verdict on the certificate goes in as the preverified flag. A false is passed
            // through as a refusal, and a true still has to pass the host name check on the
            // server's own certificate, so forgiving a fault never skips the name.
            return asio::ssl::rfc2818_verification(target_.host)(check_server_certificate(preverified, ctx), ctx);
        });
        if (!proxy_) return do_handshake();

        phase_ = Phase::SslProxySend;
        const std::string authority = target_.host + ":" + effectivePort(target_);
        connectRequest_.method(bhttp::verb::connect);
        connectRequest_.target(authority);
        connectRequest_.version(11);
        connectRequest_.set(bhttp::field::host, authority);
        connectRequest_.set(bhttp::field::proxy_connection, "close");
        if (!proxy_->userInfo.empty()) {
            const SecureBuffer credentials = base64EncodeSecure(SecureBuffer(proxy_->userInfo));
            std::string value = "Basic ";
            value += credentials.text();
            connectRequest_.set(bhttp::field::proxy_authorization, value);
            // Clears the temporary copy; the one inside connectRequest_ is wiped by the
            // destructor.
            secureClear(value);
        }
        logLine(log::DEBUG, phase(), " - Tunneling onto : ", authority);
        // Written to the TCP layer beneath the TLS stream, because TLS starts only after the proxy
        // has opened the tunnel.
        bhttp::async_write(beast::get_lowest_layer(stream_), connectRequest_,
                           [self = shared_from_this()](error_code e, std::size_t) { self->onTunnelWritten(e); });
    }

    void onTunnelWritten(error_code ec) {
        if (done_ || ec) return failQuery(ec);
        phase_ = Phase::SslProxyReceive;
        // Stops reading at the end of the header. What follows belongs to the tunnel, and a length
        // field in the proxy's answer must not make the parser wait for a body.
        proxyParser_.skip(true);
        bhttp::async_read(beast::get_lowest_layer(stream_), proxyBuffer_, proxyParser_,
                          [self = shared_from_this()](error_code e, std::size_t) { self->onTunnelRead(e); });
    }

    void onTunnelRead(error_code ec) {
        if (done_ || ec) return failQuery(ec);
        const auto& answer = proxyParser_.get();
        // The standard text for the status, logged in place of a reason the proxy left out.
        const beast::string_view standard = bhttp::obsolete_reason(answer.result());
        logLine(log::DEBUG, phase(), " - Tunneling returned : ", standard, " ",
                answer.reason().empty() ? standard : answer.reason());
        // A 407, for instance, ends the query here. The phase is still SslProxyReceive, so
        // SendRequest throws CantConnectException.
        if (!tunnelOpens(answer)) return failQuery(asio::error::connection_refused);
        do_handshake();
    }

    void do_handshake() {
        phase_ = Phase::SslHandshake;
        stream_.async_handshake(asio::ssl::stream_base::client,
                                [self = shared_from_this()](error_code e) { self->on_handshake(e); });
    }

    void on_handshake(error_code ec) {
        // Also called directly from on_connect for plain http, with an empty error.
        if (done_ || ec) return failQuery(ec);
        phase_ = Phase::Send;
        logLine(log::TRACE, phase(), " - Requesting: ", request_.method_string(), " ", request_.target());
        auto written = [self = shared_from_this()](error_code e, std::size_t) { self->on_write_request(e); };
        if (useTls_) {
            bhttp::async_write(stream_, request_, std::move(written));
        } else {
            // ssl_stream cannot carry plain text, so plain http uses the TCP layer below it, here
            // and when reading.
            bhttp::async_write(beast::get_lowest_layer(stream_), request_, std::move(written));
        }
    }

    void on_write_request(error_code ec) {
        if (done_ || ec) return failQuery(ec);
        // An answer to HEAD may state the length of a body that is not sent; without skip the read
        // would wait for it until the deadline.
        if (request_.method() == bhttp::verb::head) responseParser_.skip(true);
        phase_ = Phase::Receive;
        auto read = [self = shared_from_this()](error_code e, std::size_t) { self->onResponseRead(e); };
        if (useTls_) {
            bhttp::async_read(stream_, responseBuffer_, responseParser_, std::move(read));
        } else {
            bhttp::async_read(beast::get_lowest_layer(stream_), responseBuffer_, responseParser_, std::move(read));
        }
    }

    void onResponseRead(error_code ec) {
        if (done_ || ec) return failQuery(ec);
        error_code ignored;
        // The connection serves one exchange, and the message is already complete, so an error
        // from closing it changes nothing.
        socket().shutdown(tcp::socket::shutdown_both, ignored);
        phase_ = Phase::Success;
        deadline_.cancel();
        // Whoever sets done_ first reports the result. A deadline handler that was already queued
        // when cancel() ran arrives without an error and is stopped by this flag.
        if (done_.exchange(true)) return;
        const auto& message = responseParser_.get();
        logLine(log::DEBUG, phase(), " - Normal response: ", message.result_int(), " ",
                message.reason().empty() ? bhttp::obsolete_reason(message.result()) : message.reason());
        // Taken before complete() so that the list is filled by the time the completion runs.
        if (arrivalOrder_) *arrivalOrder_ = responseParser_.takeArrivalOrder();
        complete(error_code());
    }

    // Common end of the failed steps. Cancelling the deadline lets the loop run out of work at
    // once instead of waiting for the rest of the time-out.
    void failQuery(error_code ec) {
        deadline_.cancel();
        if (done_.exchange(true)) return;
        logLine(log::DEBUG, phase(), " - Exiting due to error: ", ec.category().name(), ":", ec.value());
        complete(ec);
    }

    void onQueryTimeout(error_code ec) {
        // A cancelled wait arrives with an error, which means that the query ended in another way.
        if (done_ || ec) return;
        if (lookup_) lookup_->cancel();
        error_code ignored;
        socket().cancel(ignored);
        // Closing makes the pending connect, read or write finish with an error. Its handler then
        // meets done_ and reports nothing more.
        socket().close(ignored);
        if (done_.exchange(true)) return;
        logLine(log::DEBUG, phase(), " - Exiting due to Timeout!");
        // phase_ still names the interrupted step, and throwFor uses that to tell a connect
        // time-out from a send or receive one.
        complete(beast::error::timeout);
    }

    void complete(error_code ec) {
        // Moved out first, so the completion runs at most once and what it captured is freed when
        // this function returns.
        QueryCompletion completion = std::move(completion_);
        completion_ = nullptr;
        // After a failure the message may be empty or half read; SendRequest looks at the error
        // first and ignores it.
        if (completion) completion(ec, phase(), responseParser_.release());
    }

    // First half of the certificate callback: OpenSSL's verdict, or else allow_self_signed's
    // forgiveness of trust and validity-period faults, or else the platform hook.
    bool check_server_certificate(bool preverified, asio::ssl::verify_context& ctx) {
        if (preverified) return true;
        X509_STORE_CTX* store = ctx.native_handle();
        X509* cert = X509_STORE_CTX_get_current_cert(store);
        if (cert == nullptr) {
            logLine(log::INFO, phase(), " - Certificate is null!!!,   Verification failed!!!");
            return false;
        }
        char subject[4096];
        // Given a buffer, the call cuts a long subject to its size and ends it with a zero.
        X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
        logLine(log::DEBUG, phase(), " - Verifying certificate: ", subject, "   for Url: ", target_.host);

        const int error = X509_STORE_CTX_get_error(store);
        // A true makes OpenSSL carry on with the chain, so this forgives one fault and not the
        // whole certificate: the next fault comes back here for its own decision.
        if (allowSelfSigned_ && isTrustOrValidityFault(error)) {
            logLine(log::DEBUG, phase(), " - Accepted under allow_self_signed: ",
                    X509_verify_cert_error_string(error));
            return true;
        }

        // The hook below takes the certificate as PEM text, so it is written to a memory BIO
        // first. The smart pointer frees the BIO on each return path.
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
        if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) {
            const unsigned long code = ERR_peek_error();
            logLine(log::INFO, phase(), " - PEM_write_bio_X509 failed, error ", code, "0x", std::hex, code);
            return false;
        }
        BUF_MEM* memory = nullptr;
        BIO_get_mem_ptr(bio.get(), &memory);
        if (memory == nullptr || memory->length == 0) {
            const unsigned long code = ERR_peek_error();
            logLine(log::INFO, phase(), " - BIO_get_mem_ptr failed, error ", code, "0x", std::hex, code);
            return false;
        }
        // The buffer belongs to the BIO and is not zero-terminated, hence a copy by length.
        const std::string pem(memory->data, memory->length);
        logLine(log::TRACE, phase(), " - PEM: ", pem);
        // Any value but zero accepts the certificate, whatever fault OpenSSL reported; zero leaves
        // it rejected.
        if (check_pem_certificate(target_.host, pem) != 0) {
            logLine(log::DEBUG, phase(), " - Verifyied OK certificate for url: ", target_.host);
            return true;
        }
        logLine(log::INFO, phase(), " - Failed verification for certificate url: ", target_.host);
        return false;
    }

    std::optional<qk::Url> proxy_;
    bool allowSelfSigned_;
    qk::Url target_;
    bool useTls_;
    // Both the step under way and the value handed to the completion, by which SendRequest chooses
    // the exception.
    std::atomic<Phase> phase_{Phase::Init};
    asio::steady_timer deadline_;
    asio::io_context& ioc_;
    std::shared_ptr<NameLookup> lookup_;
    beast::ssl_stream<beast::tcp_stream> stream_;
    bhttp::request<bhttp::empty_body> connectRequest_;
    logging_flat_buffer proxyBuffer_;
    TunnelParser proxyParser_;
    RequestMessage request_;
    logging_flat_buffer responseBuffer_;
    ResponseParser responseParser_;
    // Set once, by success, failure, time-out or abandon(), and never cleared. Handlers that
    // arrive later check it first.
    std::atomic<bool> done_{false};
    QueryCompletion completion_;
    std::shared_ptr<HeaderList> arrivalOrder_;
};

}  // namespace

#ifdef QK_TEST_HOOKS
void test_hooks::setRequestBodyWipeObserver(RequestBodyWipeObserver observer) { bodyWipeObserver = observer; }
#endif

// A longer header or body makes the read fail with an error instead of growing the buffers
// further. In the Receive phase that becomes InvalidResponseException.
void applyLimits(ResponseParser& parser) {
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
}

void applyLimits(TunnelParser& parser) {
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
}

void ResponseParser::on_field_impl(bhttp::field name, beast::string_view nameString, beast::string_view value,
                                   beast::error_code&) {
    // What Beast's parser does with a field, plus our own record of the order.
    get().insert(name, nameString, value);
    // Beast's insert places a field after earlier ones of the same name: A, B, A arriving from the
    // server is iterated as A, A, B. This list keeps A, B, A.
    arrival_.emplace_back(std::string(nameString), std::string(value));
}

// Exactly 200, so another success status such as 204 does not open the tunnel.
bool tunnelOpens(const TunnelParser::value_type& answer) { return answer.result_int() == 200; }

Response toResponse(ResponseMessage&& message, HeaderList arrivalOrder) {
    Response response = toResponse(std::move(message));
    // An empty list keeps the fields as Beast ordered them, so a caller without a record of the
    // arrival order still gets the headers.
    if (!arrivalOrder.empty()) response.headers = std::move(arrivalOrder);
    return response;
}

Response toResponse(ResponseMessage&& message) {
    Response response;
    response.status = static_cast<std::int32_t>(message.result_int());
    // HTTP/1.1 allows an empty reason; a 404 without one then reads "Not Found".
    response.reason = message.reason().empty() ? std::string(bhttp::obsolete_reason(message.result()))
                                               : std::string(message.reason());
    for (const auto& field : message) {
        response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    std::string& body = message.body();
    response.body.assign(body.begin(), body.end());
    // The response has its own copy by now, so the parser's copy of the body need not stay in
    // memory.
    secureClear(body);
    return response;
}

// Sets the query going and returns; nothing is reported until the caller runs ioc. The local share
// ends here, and from then on the pending handlers own the query. The TLS context and ioc are held
// by reference and must outlive it.
void startHttpQuery(asio::io_context& ioc, asio::ssl::context& tls, const std::optional<qk::Url>& proxy,
                    bool allowSelfSigned, const qk::Url& target, RequestMessage request, std::uint32_t timeoutMs,
                    const QueryCompletion& completion, std::shared_ptr<HeaderList> arrivalOrder) {
    auto query = std::make_shared<HttpQuery>(ioc, tls, proxy, allowSelfSigned, target, std::move(request),
                                             timeoutMs, completion, std::move(arrivalOrder));
    try {
        query->start();
    } catch (...) {
        // The armed deadline still holds the query, so it has to be silenced before the exception
        // reaches the caller, who would otherwise get a second report on a later run of the loop.
        query->abandon();
        throw;
    }
}

}  // namespace qk::http::impl
