// libFuzzer target over the HTTPS client's response path: the bytes a server or a proxy sends,
// read through the client's read buffer (logging_flat_buffer) into Beast's parser with the
// client's limits, in pieces of varying size as the network delivers them, then turned into the
// caller's Response, or into the tunnel decision for a proxy's answer.
//
// Input: byte 0 picks the reading (0 a normal response, 1 the response to HEAD, 2 a proxy's
// answer to CONNECT) and byte 1 seeds the piece sizes; the rest is the stream. Any input must
// either fail to parse with an error code or give a message that holds what the client relies
// on: the status and reason of the Response agree with the message, a body within its limit (and
// none for HEAD and the tunnel), every field kept in order, and the tunnel opening exactly on 200.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/read.hpp>

#include "core/log/Log.h"
#include "http/impl/HttpQuery.h"

namespace qk {
void applyLogSetup() {}
}  // namespace qk

namespace {

namespace http = boost::beast::http;
using qk::http::impl::logging_flat_buffer;

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "finding: %s\n", what);
    std::abort();
}

// A synchronous stream over the input that hands out pieces of 1 to 64 bytes (and now and then a
// large one), like reads from a socket; the end of the input is the end of the stream.
class PieceStream {
public:
    PieceStream(const std::uint8_t* data, std::size_t size, std::uint8_t seed)
        : data_(data), size_(size), state_(seed * 2654435761u + 1u) {}

    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
        ec = {};
        if (offset_ == size_) {
            ec = boost::asio::error::eof;
            return 0;
        }
        state_ = state_ * 1103515245u + 12345u;
        std::size_t piece = (state_ >> 16) % 64 + 1;
        if ((state_ >> 8) % 16 == 0) piece = 65536;
        if (piece > size_ - offset_) piece = size_ - offset_;
        const std::size_t copied = boost::asio::buffer_copy(buffers, boost::asio::buffer(data_ + offset_, piece));
        offset_ += copied;
        return copied;
    }

    template <class Buffers>
    std::size_t read_some(const Buffers& buffers) {
        boost::system::error_code ec;
        const std::size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t offset_ = 0;
    std::uint32_t state_;
};

template <class Message>
void checkFields(const Message& message, const qk::http::HeaderList& headers) {
    std::size_t count = 0;
    for (const auto& field : message) {
        if (count >= headers.size()) finding("a field is missing from the Response");
        if (headers[count].first != std::string(field.name_string()) ||
            headers[count].second != std::string(field.value())) {
            finding("the Response's fields differ from the message's");
        }
        ++count;
    }
    if (count != headers.size()) finding("the Response has fields the message does not");
}

void readResponse(PieceStream& stream, bool head) {
    logging_flat_buffer buffer;
    qk::http::impl::ResponseParser parser;
    qk::http::impl::applyLimits(parser);
    if (head) parser.skip(true);
    boost::system::error_code ec;
    http::read(stream, buffer, parser, ec);
    if (ec) return;
    if (!parser.is_done()) finding("read succeeded on an unfinished message");
    qk::http::impl::ResponseMessage message = parser.release();
    const unsigned status = message.result_int();
    const std::string reason(message.reason());
    const std::string bodyCopy = message.body();
    const std::size_t fieldCount = static_cast<std::size_t>(std::distance(message.begin(), message.end()));
    if (head && !bodyCopy.empty()) finding("a HEAD response got a body");
    if (bodyCopy.size() > qk::http::impl::kBodyLimit) finding("a body over the limit was accepted");
    qk::http::impl::ResponseMessage copy = message;
    const qk::http::Response response = qk::http::impl::toResponse(std::move(message));
    if (response.status != static_cast<std::int32_t>(status)) finding("status changed");
    if (!reason.empty() && response.reason != reason) finding("the server's reason was replaced");
    if (reason.empty() && response.reason != std::string(http::obsolete_reason(static_cast<http::status>(status)))) {
        finding("an empty reason did not become the standard phrase");
    }
    if (std::string(response.body.begin(), response.body.end()) != bodyCopy) finding("body changed");
    if (response.headers.size() != fieldCount) finding("field count changed");
    checkFields(copy, response.headers);
}

void readTunnelAnswer(PieceStream& stream) {
    logging_flat_buffer buffer;
    qk::http::impl::TunnelParser parser;
    qk::http::impl::applyLimits(parser);
    parser.skip(true);
    boost::system::error_code ec;
    http::read(stream, buffer, parser, ec);
    if (ec) return;
    const auto& answer = parser.get();
    if (qk::http::impl::tunnelOpens(answer) != (answer.result_int() == 200)) {
        finding("the tunnel decision is not exactly status 200");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qk::log::setLevel(qk::log::OFF);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t mode = data[0] % 3;
    PieceStream stream(data + 2, size - 2, data[1]);
    if (mode == 2) {
        readTunnelAnswer(stream);
    } else {
        readResponse(stream, mode == 1);
    }
    return 0;
}
