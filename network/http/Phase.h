#pragma once

// The steps of one HTTP query, in the order they normally run. A failed query reports the
// phase it failed in, and SendRequest picks its exception by it; every log line of a query
// starts with the current phase's name.

#include <cstdint>
#include <iosfwd>

namespace qk::http::impl {

enum class Phase : std::uint32_t {
    Init = 0,
    DnsResolve = 1,
    Setup = 2,
    Connect = 3,
    SslProxySend = 4,
    SslProxyReceive = 5,
    SslHandshake = 6,
    Send = 7,
    Receive = 8,
    Success = 9,
};

// "Init" .. "Success"; "???" for a value outside the list. No side effect, never fails.
const char* phaseName(Phase phase) noexcept;

// Writes phaseName(phase).
std::ostream& operator<<(std::ostream& out, Phase phase);

}  // namespace qk::http::impl
