/*
 * Walks the kernel's interface list twice: the first pass settles on one interface and collects
 * its addresses, the second looks up that interface's hardware address. getLocalIpAndMac obtains
 * and owns the list, while selectLocalIpAndMac only reads it, so the choice can be run on a list
 * built by hand. Results are gathered in local strings and copied to the outputs once an address
 * is certain, so a failed call leaves both outputs empty.
 */
#include "core/system/NetworkInterfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/error/ErrorCodes.h"
#include "core/error/ErrorTable.h"

namespace qk {

namespace {

bool isUsableIpv4(const sockaddr* addr) {
    if (addr->sa_family != AF_INET) return false;
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(addr);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&in4->sin_addr.s_addr);
    return !(bytes[0] == 169 && bytes[1] == 254);
}

bool isUsableIpv6(const sockaddr* addr) {
    if (addr->sa_family != AF_INET6) return false;
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    const unsigned char* bytes = in6->sin6_addr.s6_addr;
    // The mask keeps the top two bits of the second byte, which makes the prefix ten bits long:
    // fe80 to febf are refused, while fec0 gives 0xc0 and passes.
    return !(bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80);
}

bool isUniqueLocalIpv6(const sockaddr* addr) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    // Dropping the lowest bit lets both fc and fd match. The family is not checked here, so the
    // caller must already know that this is an IPv6 address.
    return (in6->sin6_addr.s6_addr[0] & 0xfe) == 0xfc;
}

std::string addressText(const sockaddr* addr) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = addr->sa_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr);
    if (inet_ntop(addr->sa_family, raw, text, sizeof(text)) == nullptr) return std::string();
    return text;
}

bool sameName(const char* a, const std::string& b) { return a != nullptr && b == a; }

}  // namespace

int selectLocalIpAndMac(const struct ifaddrs* list, std::string* ip, std::string* mac) {
    if (ip == nullptr) return ZT_EINVAL;
    ip->clear();
    if (mac != nullptr) mac->clear();

    std::string chosen;
    std::string ipv4;
    std::string globalIpv6;
    std::string uniqueLocalIpv6;
    for (const struct ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr) continue;
        if ((entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
        if ((entry->ifa_flags & (IFF_UP | IFF_RUNNING)) != (IFF_UP | IFF_RUNNING)) continue;

        const bool usable4 = isUsableIpv4(entry->ifa_addr);
        const bool usable6 = isUsableIpv6(entry->ifa_addr);
        if (chosen.empty()) {
            if (!usable4 && !usable6) continue;
            // The list has one entry per address, so the name is kept to recognise the later
            // entries of the same interface.
            chosen = entry->ifa_name;
        } else if (!sameName(entry->ifa_name, chosen)) {
            continue;
        }

        if (usable4) {
            if (ipv4.empty()) ipv4 = addressText(entry->ifa_addr);
        } else if (usable6) {
            std::string& slot = isUniqueLocalIpv6(entry->ifa_addr) ? uniqueLocalIpv6 : globalIpv6;
            if (slot.empty()) slot = addressText(entry->ifa_addr);
        }
        // Both kinds that outrank a unique-local address are filled and the first of each kind
        // wins, so no later entry can change the result.
        if (!ipv4.empty() && !globalIpv6.empty()) break;
    }
    if (chosen.empty()) return ZT_ENOTFOUND;

    std::string macText;
    // Starts again from the head because the link-layer entry may stand before the address entry
    // that chose the interface.
    for (const struct ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET) continue;
        if (!sameName(entry->ifa_name, chosen)) continue;
        const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
        char text[32] = {};
        std::snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", link->sll_addr[0],
                      link->sll_addr[1], link->sll_addr[2], link->sll_addr[3], link->sll_addr[4],
                      link->sll_addr[5]);
        macText = text;
        break;
    }

    const std::string& address =
        !ipv4.empty() ? ipv4 : (!globalIpv6.empty() ? globalIpv6 : uniqueLocalIpv6);
    // Reached with an interface chosen but none of its usable addresses converted to text.
    if (address.empty()) return ZT_ENOTFOUND;
    *ip = address;
    if (mac != nullptr) *mac = macText;
    return 0;
}

int getLocalIpAndMac(std::string* ip, std::string* mac) {
    if (ip == nullptr) return ZT_EINVAL;
    ip->clear();
    if (mac != nullptr) mac->clear();

    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return errnoToErrorCode(errno);
    // Frees the list on every way out, including an exception from a string allocation during the
    // selection.
    std::unique_ptr<struct ifaddrs, void (*)(struct ifaddrs*)> owner(list, freeifaddrs);
    return selectLocalIpAndMac(list, ip, mac);
}

}  // namespace qk
