#include "services/identity/LocalHost.h"

#include <algorithm>
#include <regex>
#include <string>

#include "core/util/StringUtils.h"

namespace qk {

namespace {

// The loopback pattern "^(:|(0+:)*):{0,1}(0+:)*0*1$", matched by hand: the text comes from
// the remote side of a login and may be long, and a backtracking regular-expression engine
// recurses once per repeated character. Read as groups: the text is one or more groups of
// zeros, each but the last closed by a colon, and a last group of zeros ending in "1". At most
// one of the closed groups may be empty, or else exactly the first two ("::" leading).
bool matchesLoopbackPattern(const std::string& host) {
    if (host.empty() || host.back() != '1') return false;
    std::string::size_type end = host.size() - 1;
    while (end > 0 && host[end - 1] == '0') --end;  // the last group's zeros
    if (end == 0) return true;                      // "1", "01", ...
    if (host[end - 1] != ':') return false;

    int groups = 0;
    int emptyGroups = 0;
    bool firstTwoEmpty = false;
    std::string::size_type start = 0;
    while (start < end) {
        const std::string::size_type colon = host.find(':', start);  // found: host[end - 1] is one
        for (std::string::size_type i = start; i < colon; ++i) {
            if (host[i] != '0') return false;
        }
        if (colon == start) ++emptyGroups;
        if (++groups == 2) firstTwoEmpty = emptyGroups == 2;
        start = colon + 1;
    }
    return emptyGroups <= 1 || (emptyGroups == 2 && firstTwoEmpty);
}

// ::1 written in full, zero-padded or compressed. The pattern alone would also take the bare
// texts "1", "01" and ":1", which are host names rather than addresses: a real IPv6 spelling of
// the address either compresses ("::") or writes all eight groups (seven colons).
bool isIpv6Loopback(const std::string& host) {
    const auto colons = std::count(host.begin(), host.end(), ':');
    if (colons > 7) return false;
    if (colons != 7 && host.find("::") == std::string::npos) return false;
    return matchesLoopbackPattern(host);
}

bool isIpv4Loopback(const std::string& host) {
    // The host comes from outside (the remote host of a login): the expression only ever sees
    // texts as long as the longest dotted address.
    if (host.size() > std::string("127.255.255.255").size()) return false;
    static const std::regex& pattern = *new std::regex(  // never destroyed: read by workers at exit
        "^127(\\.([1-9]?[0-9]|1[0-9]{2}|2[0-4][0-9]|25[0-5])){3}$", std::regex::ECMAScript);
    return std::regex_match(host, pattern);
}

}  // namespace

bool isLocalHost(const std::string& host) {
    if (host.empty()) return false;
    if (equalsIgnoringCase(host, "localhost")) return true;
    if (host == ":0") return true;
    if (isIpv6Loopback(host)) return true;
    return isIpv4Loopback(host);
}

}  // namespace qk
