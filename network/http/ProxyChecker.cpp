/*
 * Decides whether a request goes through the configured proxy or connects directly. Construction
 * does all the parsing: the proxy text is validated into a Url and the bypass text is split into
 * lower-cased entries. Each later lookup lower-cases the target's host and tries the entries in
 * order until one matches. Lookups change no state and return copies of the proxy.
 */
#include "network/http/ProxyChecker.h"

#include <utility>

#include "core/error/Exception.h"
#include "core/log/Log.h"
#include "core/util/Concat.h"

namespace qk {

namespace {

// Converts A to Z only and ignores the locale, so bytes above 0x7F pass through unchanged.
char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerCased(std::string text) {
    for (char& c : text) c = asciiLower(c);
    return text;
}

// White space as the ECMAScript class \s sees it in the C locale.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}
// compare() cuts the range to the length of s, so a shorter s is simply unequal.
bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

std::optional<Url> checkedProxy(const std::string& proxyText) {
    if (proxyText.empty()) return std::nullopt;
    Url proxy(proxyText);
    const bool schemeOk = proxy.scheme.empty() || proxy.scheme == "http" || proxy.scheme == "https";
    if (!schemeOk || proxy.host.empty() || !(proxy.path.empty() || proxy.path == "/") || !proxy.query.empty() ||
        !proxy.fragment.empty()) {
        throw InvalidArgument("ProxyChecker",
                              concat("Proxy URL( ", proxyUrlForLog(proxy),
                                     ") should be \"[http://][user[:password]@]host[:port]\""),
                              1024);
    }
    if (proxy.scheme == "https") {
        // Proxies are spoken to in plain TCP whatever the scheme says, so Basic credentials would
        // cross a link the administrator took for an encrypted one.
        if (!proxy.userInfo.empty()) {
            throw InvalidArgument("ProxyChecker",
                                  concat("Proxy URL( ", proxyUrlForLog(proxy),
                                         ") uses https: its credentials would be sent unencrypted"),
                                  1024);
        }
        logLine(log::WARN, "Proxy URL( ", proxyUrlForLog(proxy),
                ") uses https: the proxy is spoken to without TLS, the scheme only chooses port 443");
    }
    return proxy;
}

}  // namespace

ProxyChecker::ProxyChecker(std::optional<Url> proxy) : proxy(std::move(proxy)) {}
ProxyChecker::~ProxyChecker() = default;

std::optional<Url> ProxyChecker::getProxy() const { return proxy; }

std::optional<Url> ProxyChecker::getProxyFor(const Url&) const { return std::nullopt; }

// checkedProxy runs first, so a bad proxy text throws before the bypass list is split.
BrowserLikeProxyChecker::BrowserLikeProxyChecker(const std::string& proxyText, const std::string& noProxyText)
    : ProxyChecker(checkedProxy(proxyText)), noProxy(splitNoProxyList(noProxyText)) {}

BrowserLikeProxyChecker::~BrowserLikeProxyChecker() = default;

std::optional<Url> BrowserLikeProxyChecker::getProxyFor(const Url& target) const {
    if (!proxy) return std::nullopt;
    const std::string host = lowerCased(target.host);
    for (const std::string& entry : noProxy) {
        if (noProxyEntryMatches(entry, host)) return std::nullopt;
    }
    return proxy;
}

std::vector<std::string> splitNoProxyList(const std::string& text) {
    std::vector<std::string> pieces;
    std::size_t pos = 0;
    bool split = false;
    for (std::size_t semicolon = text.find(';'); semicolon != std::string::npos;
         semicolon = text.find(';', pos)) {
        // The separator takes the white space before the ";" (not past the previous separator)
        // and all the white space after it.
        std::size_t end = semicolon;
        while (end > pos && isSpace(text[end - 1])) --end;
        // For "A ; B" the semicolon is at 2 and end backs up to 1, giving "a"; pos then moves to
        // 4, where "B" starts.
        pieces.push_back(lowerCased(text.substr(pos, end - pos)));
        pos = semicolon + 1;
        while (pos < text.size() && isSpace(text[pos])) ++pos;
        split = true;
    }
    // "a;" gives one piece, but "a;;b" keeps an empty one in the middle. White space at the very
    // start or end of a text without ";" stays in its piece.
    if (!split || pos < text.size()) pieces.push_back(lowerCased(text.substr(pos)));
    return pieces;
}

bool noProxyEntryMatches(const std::string& entry, const std::string& host) {
    // Dropping only the star keeps the dot, so "*.corp.local" matches "a.corp.local" but not
    // "corp.local" itself.
    if (startsWith(entry, "*.")) return endsWith(host, entry.substr(1));
    if (endsWith(entry, ".*.*.*")) return startsWith(host, entry.substr(0, entry.size() - 5));
    if (endsWith(entry, ".*.*")) return startsWith(host, entry.substr(0, entry.size() - 3));
    if (endsWith(entry, ".*")) return startsWith(host, entry.substr(0, entry.size() - 1));
    return !entry.empty() && host == entry;
}

}  // namespace qk
