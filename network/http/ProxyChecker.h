#pragma once

// Which proxy, if any, a request goes through.
//
//   const qk::BrowserLikeProxyChecker checker(config.proxy_server, config.proxy_bypass);
//   if (const auto proxy = checker.getProxyFor(target)) { /* through *proxy */ }
//
// The proxy URL is "[http://|https://][user[:password]@]host[:port][/]"; its user information,
// as written, is the Basic proxy authorization. The proxy is always spoken to in plain TCP (the
// scheme only picks the default port), so an https proxy URL with user information is refused:
// its credentials would cross a link the administrator believed encrypted.
//
// The no-proxy text is a list separated by ";" (white space around each ";" is dropped), each
// entry lower-cased. An entry names a host directly: "*.corp.local" any host ending in
// ".corp.local"; "10.*.*.*", "192.168.*.*" and "10.1.2.*" any host beginning with the text before
// the stars; anything else only the host itself, so "*", "a*" and the empty entry match nothing.
// Only the lower-cased host of the target counts, never its scheme, port or path.

#include <optional>
#include <string>
#include <vector>

#include "network/http/Url.h"

namespace qk {

class ProxyChecker {
public:
    explicit ProxyChecker(std::optional<Url> proxy = std::nullopt);
    virtual ~ProxyChecker();

    ProxyChecker(const ProxyChecker&) = default;
    ProxyChecker& operator=(const ProxyChecker&) = default;

    // A copy of the configured proxy, or none.
    virtual std::optional<Url> getProxy() const;
    // The proxy for this target, or none for a direct connection: always none here.
    virtual std::optional<Url> getProxyFor(const Url& target) const;

protected:
    std::optional<Url> proxy;
};

class BrowserLikeProxyChecker : public ProxyChecker {
public:
    // An empty proxy text means no proxy. Throws qk::InvalidUrl for a proxy text that is not a
    // URL, and qk::InvalidArgument ("ProxyChecker", 1024) for a URL with another scheme, no host,
    // a path other than "/", a query, a fragment, or an https URL with user information. An
    // https proxy without user information is accepted with one WARN line.
    BrowserLikeProxyChecker(const std::string& proxyText, const std::string& noProxyText);
    ~BrowserLikeProxyChecker() override;

    BrowserLikeProxyChecker(const BrowserLikeProxyChecker&) = default;
    BrowserLikeProxyChecker& operator=(const BrowserLikeProxyChecker&) = default;

    // None when no proxy is configured or the first matching no-proxy entry names the host.
    std::optional<Url> getProxyFor(const Url& target) const override;

    const std::vector<std::string>& noProxyList() const { return noProxy; }

private:
    std::vector<std::string> noProxy;
};

// The no-proxy text as a list: split at every ";" with the white space on either side of it, an
// empty piece after the last ";" dropped, each piece lower-cased (ASCII). A text without ";",
// the empty text included, is one piece.
std::vector<std::string> splitNoProxyList(const std::string& text);

// Whether one (lower-cased) no-proxy entry names the (lower-cased) host.
bool noProxyEntryMatches(const std::string& entry, const std::string& host);

}  // namespace qk
