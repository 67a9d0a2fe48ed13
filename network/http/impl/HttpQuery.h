#pragma once

// One HTTP/1.1 exchange on a client's I/O context: name lookup, TCP connect, the CONNECT tunnel
// through a proxy (https), the TLS handshake (https), the request, the response. One deadline
// bounds all of it. Only the client's SendRequest and the tests use this header (it pulls in
// Beast and Asio's TLS, which are slow to compile).
//
//   startHttpQuery(ioc, tls, proxy, allowSelfSigned, target, std::move(message), 30000,
//                  [&](error_code ec, Phase phase, ResponseMessage response) { ... });
//   ioc.run();   // returns once the completion has run (a lookup still blocked in the C
//                // library is left behind: it owns only copies and reports nowhere)
//
// The completion runs exactly once, inside the run loop, with no error and Success, or with the
// error and the phase the exchange ended in (the deadline: beast::error::timeout; a refused
// tunnel: connection refused; a refused TLS server name: the TLS library's error).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>

#include "core/util/SecureBuffer.h"

#include "network/http/Phase.h"
#include "network/http/Response.h"
#include "network/http/Url.h"

namespace qk::http::impl {

using RequestMessage = boost::beast::http::request<boost::beast::http::string_body>;
using ResponseMessage = boost::beast::http::response<boost::beast::http::string_body>;
using QueryCompletion = std::function<void(boost::system::error_code, Phase, ResponseMessage)>;

// The parsers' limits (Beast's defaults, set explicitly so that a change of them shows here).
inline constexpr std::uint32_t kHeaderLimit = 8192;
inline constexpr std::uint64_t kBodyLimit = 8388608;
// The most either read buffer holds. Beast bounds neither a chunk-size line, a chunk extension
// nor the trailer section, and keeps each whole in the buffer until it ends: without a maximum
// a server that never ends one makes the buffer grow for as long as it sends. The parsers take
// the header section and the body out of the buffer as they go, so no response within the two
// limits above needs more than both together.
inline constexpr std::size_t kReadBufferLimit = kHeaderLimit + kBodyLimit;

// Memory that held response bytes (identity-provider answers carry OATH seeds) is overwritten
// with zeros before it is released.
template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        secureWipe(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

// The read buffer of both parsers: Beast's flat buffer (one contiguous area, growing as the
// data needs up to kReadBufferLimit; a read that would go past it fails with
// http::error::buffer_overflow) over the wiping allocator. It records nothing: the client
// writes no trace of the bytes it exchanges.
class logging_flat_buffer : public boost::beast::basic_flat_buffer<::qk::http::impl::WipingAllocator<char>> {
public:
    logging_flat_buffer() : basic_flat_buffer(kReadBufferLimit) {}
};

// Parsers with the limits above; the response parser of a HEAD request, and the tunnel's, expect
// no body whatever the header says.
//
// The response parser also keeps the fields in the order they arrived: Beast's field list puts a
// repeated name right after its earlier field, while the caller is promised arrival order.
class ResponseParser : public boost::beast::http::response_parser<boost::beast::http::string_body> {
public:
    ResponseParser() = default;
    const HeaderList& arrivalOrder() const { return arrival_; }
    HeaderList takeArrivalOrder() { return std::move(arrival_); }

private:
    void on_field_impl(boost::beast::http::field name, boost::beast::string_view nameString,
                       boost::beast::string_view value, boost::beast::error_code& ec) override;

    HeaderList arrival_;
};
using TunnelParser = boost::beast::http::response_parser<boost::beast::http::empty_body>;
void applyLimits(ResponseParser& parser);
void applyLimits(TunnelParser& parser);

// Whether a proxy's answer to CONNECT opens the tunnel: exactly status 200, any reason phrase.
bool tunnelOpens(const TunnelParser::value_type& answer);

// The caller's view of a complete response: status, reason (the standard phrase of the status
// when the server sent none), the fields in arrival order, the body's bytes.
Response toResponse(ResponseMessage&& message);
// The same with the fields as they arrived (ResponseParser::arrivalOrder); an empty list keeps
// the message's own.
Response toResponse(ResponseMessage&& message, HeaderList arrivalOrder);

// The request message SendRequest writes for `request` through `proxy` (none: direct): the
// target (absolute, without user information, for plain HTTP through a proxy; else path, query
// and fragment), Host, User-Agent, the proxy fields of plain HTTP through a proxy, the caller's
// fields (each replacing fields of the same name), the body and its Content-Length. Throws
// qk::InvalidArgument (1024) for a scheme or a method it refuses.
RequestMessage buildRequestMessage(const Request& request, const std::optional<qk::Url>& proxy);

// arrivalOrder, when given, receives the response's fields in arrival order right before a
// successful completion runs.
// allowSelfSigned: a server certificate whose only faults are trust or validity-period errors
// is accepted; its names are still checked against the target's host. Throws the networking
// library's system error when the query cannot be built; the completion then never runs.
void startHttpQuery(boost::asio::io_context& ioc, boost::asio::ssl::context& tls,
                    const std::optional<qk::Url>& proxy, bool allowSelfSigned, const qk::Url& target,
                    RequestMessage request, std::uint32_t timeoutMs, const QueryCompletion& completion,
                    std::shared_ptr<HeaderList> arrivalOrder = nullptr);

}  // namespace qk::http::impl
