/*
 * Turns a phase into its fixed name, and the stream operator prints through the same lookup.
 */
#include "network/http/Phase.h"

#include <ostream>

namespace qk::http::impl {

const char* phaseName(Phase phase) noexcept {
    switch (phase) {
    case Phase::Init: return "Init";
    case Phase::DnsResolve: return "DnsResolve";
    case Phase::Setup: return "Setup";
    case Phase::Connect: return "Connect";
    case Phase::SslProxySend: return "SslProxySend";
    case Phase::SslProxyReceive: return "SslProxyReceive";
    case Phase::SslHandshake: return "SslHandshake";
    case Phase::Send: return "Send";
    case Phase::Receive: return "Receive";
    case Phase::Success: return "Success";
    }
    // With no default label above, a value cast from outside 0 to 9, such as 10, ends up here.
    return "???";
}

std::ostream& operator<<(std::ostream& out, Phase phase) { return out << phaseName(phase); }

}  // namespace qk::http::impl
