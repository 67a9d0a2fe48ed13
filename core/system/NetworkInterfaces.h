#pragma once

#include <string>

struct ifaddrs;

namespace qk {

// The local IP address and the MAC address of the first usable network interface: the first
// interface, in the kernel's list order, that is up, running, not a loopback and has an IPv4
// address outside 169.254.0.0/16 or an IPv6 address outside fe80::/10. Of that interface's
// addresses the first IPv4 wins, then the first global IPv6, then the first unique-local IPv6
// (fc00::/7); another interface never contributes. The MAC is "52:54:00:AB:CD:EF" style, empty
// when the interface has no link-layer entry.
//
// `ip` is required (ZT_EINVAL when null), `mac` may be null; both are cleared first. Returns 0,
// ZT_ENOTFOUND when no interface qualifies (outputs left empty) or errnoToErrorCode of the
// getifaddrs failure.
int getLocalIpAndMac(std::string* ip, std::string* mac);

// The selection above over an interface list (as getifaddrs gives it, or built by a caller).
int selectLocalIpAndMac(const struct ifaddrs* list, std::string* ip, std::string* mac);

}  // namespace qk
