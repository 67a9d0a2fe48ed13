#pragma once

// Whether the remote-host text that PAM reports for a login names this machine.
//
//   if (!rhost.empty() && !qk::isLocalHost(rhost)) remoteLogin = true;
//
// A pure text test: no name lookup, no interface list, no log line, no state. Local are
// "localhost" (any case), the display ":0", the IPv6 loopback address in its full, zero-padded
// and compressed spellings, and the dotted IPv4 addresses of 127.0.0.0/8 without leading zeros.
// Anything else, a host name that happens to resolve to this machine included, is remote.

#include <string>

namespace qk {

bool isLocalHost(const std::string& host);

}  // namespace qk
