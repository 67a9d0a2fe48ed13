// libFuzzer target over the HTTPS client's response path: the bytes a server or a proxy sends,
// read through the client's read buffer (logging_flat_buffer) into Beast's parser with the
// client's limits, in pieces of varying size as the network delivers them, then turned into the
// caller's Response, or into the tunnel decision for a proxy's answer.
//
// Input: byte 0 picks the reading (0 a normal response, 1 the response to HEAD, 2 a proxy's
// answer to CONNECT) and byte 1 seeds the piece sizes; the rest is the stream. When the top
// three bits of byte 1 are set, the stream goes on past the input with its last byte repeated
// until it is longer than the read buffer's maximum: an unfinished chunk-size line, chunk
// extension, trailer or header then meets the maximum. Any input must either fail to parse with
// an error code or give a message that holds what the client relies on: the status and reason
// of the Response agree with the message, a body within its limit (and none for HEAD and the
// tunnel), every field kept in the order it arrived, and the tunnel opening exactly on 200; and
// the read buffer never grows past its maximum, whatever the stream.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/read.hpp>

#include "core/log/Log.h"
#include "network/http/impl/HttpQuery.h"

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
        : data_(data), size_(size), state_(seed * 2654435761u + 1u),
          stretchTo_((seed & 0xe0) == 0xe0 && size > 0 ? qk::http::impl::kReadBufferLimit + 65536 : 0) {}

    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
        ec = {};
        if (offset_ == size_ && stretched_ < stretchTo_) {
            // The stretch, in large pieces: what a flooding server sends.
            const std::size_t piece = std::min<std::size_t>(65536, stretchTo_ - stretched_);
            std::size_t copied = 0;
            for (auto it = boost::asio::buffer_sequence_begin(buffers);
                 it != boost::asio::buffer_sequence_end(buffers) && copied < piece; ++it) {
                const std::size_t n = std::min(piece - copied, it->size());
                std::memset(it->data(), data_[size_ - 1], n);
                copied += n;
            }
            stretched_ += copied;
            return copied;
        }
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
    std::size_t stretchTo_;
    std::size_t stretched_ = 0;
};

// The client's buffer, checked after every read: its maximum, and a capacity within it.
void checkBuffer(const logging_flat_buffer& buffer) {
    if (buffer.max_size() != qk::http::impl::kReadBufferLimit) finding("the read buffer has another maximum");
    if (buffer.capacity() > qk::http::impl::kReadBufferLimit) finding("the read buffer grew past its maximum");
}

// The same fields as the message holds (Beast's list puts a repeated name next to its earlier
// field, so only the arrival list gives the order).
template <class Message>
void checkFields(const Message& message, qk::http::HeaderList headers) {
    qk::http::HeaderList fields;
    for (const auto& field : message) fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
    std::sort(fields.begin(), fields.end());
    std::sort(headers.begin(), headers.end());
    if (fields != headers) finding("the Response's fields differ from the message's");
}

void readResponse(PieceStream& stream, bool head) {
    logging_flat_buffer buffer;
    qk::http::impl::ResponseParser parser;
    qk::http::impl::applyLimits(parser);
    if (head) parser.skip(true);
    boost::system::error_code ec;
    http::read(stream, buffer, parser, ec);
    checkBuffer(buffer);
    if (ec) return;
    if (!parser.is_done()) finding("read succeeded on an unfinished message");
    // What SendRequest does: the arrival order taken before the message is released.
    qk::http::HeaderList arrival = parser.takeArrivalOrder();
    const qk::http::HeaderList arrivalCopy = arrival;
    qk::http::impl::ResponseMessage message = parser.release();
    const unsigned status = message.result_int();
    const std::string reason(message.reason());
    const std::string bodyCopy = message.body();
    const std::size_t fieldCount = static_cast<std::size_t>(std::distance(message.begin(), message.end()));
    if (head && !bodyCopy.empty()) finding("a HEAD response got a body");
    if (bodyCopy.size() > qk::http::impl::kBodyLimit) finding("a body over the limit was accepted");
    qk::http::impl::ResponseMessage copy = message;
    const qk::http::Response response = qk::http::impl::toResponse(std::move(message), std::move(arrival));
    if (response.status != static_cast<std::int32_t>(status)) finding("status changed");
    if (!reason.empty() && response.reason != reason) finding("the server's reason was replaced");
    if (reason.empty() && response.reason != std::string(http::obsolete_reason(static_cast<http::status>(status)))) {
        finding("an empty reason did not become the standard phrase");
    }
    if (std::string(response.body.begin(), response.body.end()) != bodyCopy) finding("body changed");
    if (response.headers.size() != fieldCount) finding("field count changed");
    if (response.headers != arrivalCopy) finding("the Response's fields are not in arrival order");
    checkFields(copy, response.headers);
}

void readTunnelAnswer(PieceStream& stream) {
    logging_flat_buffer buffer;
    qk::http::impl::TunnelParser parser;
    qk::http::impl::applyLimits(parser);
    parser.skip(true);
    boost::system::error_code ec;
    http::read(stream, buffer, parser, ec);
    checkBuffer(buffer);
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
