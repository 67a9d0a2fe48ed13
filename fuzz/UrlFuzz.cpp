// libFuzzer target over the URL parser of the HTTPS client.
//
// A URL comes from the administrator's configuration (server and proxy) and from the identity
// provider's answers, so any text may reach the parser. It must refuse with qk::InvalidUrl
// (1325, its fixed message) or return fields that hold the grammar's invariants: the parts stand
// in `text` in order, each within its character class; parsing `text` again gives the same
// fields; the log form shows no user information, by the grammar's reading or by a reading
// that takes a password holding "@" or ":" for one. Short inputs are also compared with
// the pattern the parser stands for, run by std::regex (safe at that length), and each input is
// also parsed stretched past 4096 characters, where a recursive matcher would exhaust its stack.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

#include "core/error/ComponentExceptions.h"
#include "core/log/Log.h"
#include "network/http/Url.h"

namespace qk {
// The exceptions log themselves; logging is switched off below.
void applyLogSetup() {}
}  // namespace qk

namespace {

[[noreturn]] void finding(const char* what, const std::string& input) {
    std::fprintf(stderr, "finding: %s [%s]\n", what, input.c_str());
    std::abort();
}

const char kMessage[] =
    "Url: Url should be \"[scheme://][user[:password]@]host[:port][/path/to/resource][?query_string][#fragment]\".\n"
    "The following characters are not allowed: '\";| ";

bool allOf(const std::string& s, bool (*pred)(char)) {
    for (char c : s) {
        if (!pred(c)) return false;
    }
    return true;
}
bool nameChar(char c) {
    return c != '@' && c != ':' && c != '/' && c != '?' && c != '#' && c != ' ' && c != '\'' && c != '"' &&
           c != ';' && c != '|';
}
bool digit(char c) { return c >= '0' && c <= '9'; }
bool pathChar(char c) { return c != '?' && c != '#' && c != ' ' && c != '"' && c != ';' && c != '|'; }
bool queryChar(char c) { return c != '#' && c != ' ' && c != '"' && c != ';' && c != '|'; }
bool fragmentChar(char c) { return c != ' ' && c != '\'' && c != '"' && c != ';' && c != '|'; }

bool sameFields(const qk::Url& a, const qk::Url& b) {
    return a.text == b.text && a.scheme == b.scheme && a.authority == b.authority && a.userInfo == b.userInfo &&
           a.user == b.user && a.password == b.password && a.host == b.host && a.port == b.port &&
           a.path == b.path && a.query == b.query && a.fragment == b.fragment;
}

void checkInvariants(const qk::Url& url, const std::string& input) {
    if (url.scheme != "" && url.scheme != "http" && url.scheme != "https") finding("scheme", input);
    if (url.host.empty() || !allOf(url.host, nameChar)) finding("host class", input);
    if (!allOf(url.user, nameChar) || !allOf(url.password, nameChar)) finding("user class", input);
    if (!url.password.empty() && url.user.empty()) finding("password without user", input);
    if (url.userInfo != (url.password.empty() ? url.user : url.user + ":" + url.password)) finding("userInfo", input);
    if (!allOf(url.port, digit)) finding("port class", input);
    if (!url.path.empty() && (url.path[0] != '/' || !allOf(url.path, pathChar))) finding("path class", input);
    if (!allOf(url.query, queryChar) || !allOf(url.fragment, fragmentChar)) finding("query/fragment class", input);

    // The parts in order.
    const std::string prefix = url.scheme.empty() ? "" : url.scheme + "://";
    const std::string user = url.userInfo.empty() ? "" : url.userInfo + "@";
    if (url.authority.compare(0, user.size() + url.host.size(), user + url.host) != 0) finding("authority", input);
    const std::string afterHost = url.authority.substr(user.size() + url.host.size());
    if (!(afterHost.empty() || afterHost == ":" + url.port)) finding("authority port", input);
    if (!afterHost.empty() && afterHost[0] != ':') finding("authority tail", input);
    if (url.text.compare(0, prefix.size() + url.authority.size() + url.path.size(),
                         prefix + url.authority + url.path) != 0) {
        finding("text order", input);
    }
    const std::string rest = url.text.substr(prefix.size() + url.authority.size() + url.path.size());
    const std::string queryPart = url.query.empty() ? "" : "?" + url.query;
    const std::string fragmentPart = url.fragment.empty() ? "" : "#" + url.fragment;
    if (rest != queryPart + fragmentPart && rest != "?" + url.query + fragmentPart &&
        rest != queryPart + "#" + url.fragment && rest != "?" + url.query + "#" + url.fragment) {
        finding("query and fragment order", input);
    }

    // Re-parsing the text agrees.
    const qk::Url again(url.text);
    if (!sameFields(url, again)) finding("re-parse", input);

    // The log form: the authority, taken to start at the beginning and after the first "//" and
    // to end at the next "/", "?" or "#", keeps nothing before its last "@" in either place.
    const std::string logged = qk::urlForLog(url);
    if (qk::urlTextForLog(url.text) != logged || qk::urlTextForLog(input) != logged) finding("log forms differ", input);
    const auto authorityHoldsAt = [](const std::string& text, std::size_t begin) {
        const std::size_t end = std::min(text.find_first_of("/?#", begin), text.size());
        return text.substr(begin, end - begin).find('@') != std::string::npos;
    };
    if (authorityHoldsAt(logged, 0)) finding("log form: user information at the start", input);
    const std::size_t slashes = logged.find("//");
    if (slashes != std::string::npos && authorityHoldsAt(logged, slashes + 2)) {
        finding("log form: user information after \"//\"", input);
    }
    // With a scheme the first "//" is the scheme's: exactly "userInfo@" goes. Without one, the
    // authority loses it, and what follows is kept up to its first "//".
    const std::string withoutUser = prefix + url.authority.substr(user.size()) + url.path + rest;
    if (!url.scheme.empty() || url.text.find("//") == std::string::npos) {
        if (logged != withoutUser) finding("log form", input);
    } else {
        const std::string kept = withoutUser.substr(0, withoutUser.find("//") + 2);
        if (logged.compare(0, kept.size(), kept) != 0) finding("log form before \"//\"", input);
    }
    // A proxy's log form keeps no "@" after its scheme.
    const std::string proxyLogged = qk::proxyUrlForLog(url);
    if (proxyLogged.find('@', prefix.size()) != std::string::npos) finding("proxy log form", input);
    // With a scheme, the log form reads as the same place. (Without one, "u@http://h" names the
    // host "http" while "http://h" names "h": that form is ambiguous with or without the user.)
    if (!url.userInfo.empty() && !url.scheme.empty()) {
        const qk::Url shown(logged);
        if (!shown.userInfo.empty() || shown.host != url.host || shown.path != url.path ||
            shown.query != url.query || shown.fragment != url.fragment || shown.scheme != url.scheme) {
            finding("log form parse", input);
        }
    }
}

// Parses; true when accepted (after the invariants), false when refused as documented.
bool parse(const std::string& input) {
    try {
        const qk::Url url(input);
        checkInvariants(url, input);
        return true;
    } catch (const qk::InvalidUrl& e) {
        if (e.code() != 1325 || std::string(e.what()) != kMessage) finding("refusal text", input);
        // Of a text that is no URL, nothing after its first "//" is shown, no "@" before it.
        const std::string logged = qk::urlTextForLog(input);
        const std::size_t slashes = input.find("//");
        if (logged.find('@') != std::string::npos ||
            logged.size() > (slashes == std::string::npos ? 0 : slashes + 2)) {
            finding("log form of a refused text", input);
        }
        return false;
    } catch (...) {
        finding("other exception", input);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qk::log::setLevel(qk::log::OFF);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::string input(bytes.c_str());  // what the text form reads
    const bool accepted = parse(bytes);
    if (parse(input) != accepted) finding("zero byte", input);
    // The C-string form reads the same.
    try {
        const qk::Url url(input.c_str());
        if (!accepted) finding("C string accepted", input);
    } catch (const qk::InvalidUrl&) {
        if (accepted) finding("C string refused", input);
    }

    if (input.size() <= 64) {
        static const std::regex pattern(
            "^ *(((https?)://)?(((([^@:/?# '\";|]+)(:([^@:/?# '\";|]+))?)@)?([^@:/?# '\";|]+)(:([0-9]*))?)"
            "(/[^?# \";|]*)?(\\?([^# \";|]*))?(#([^ '\";|]*))?) *$",
            std::regex::ECMAScript);
        std::smatch m;
        // The pattern, less control bytes and ports above 65535.
        bool matches = std::regex_match(input, m, pattern);
        for (const char c : input) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) matches = false;
        }
        if (matches) {
            const std::string port = m[12].str();
            const std::size_t first = std::min(port.find_first_not_of('0'), port.size());
            if (port.size() - first > 5 || (first < port.size() && std::stoul(port.substr(first)) > 65535)) {
                matches = false;
            }
        }
        if (matches != accepted) finding("differs from the pattern", input);
        if (matches) {
            const qk::Url url(input);
            if (url.text != m[1] || url.scheme != m[3] || url.authority != m[4] || url.userInfo != m[6] ||
                url.user != m[7] || url.password != m[9] || url.host != m[10] || url.port != m[12] ||
                url.path != m[13] || url.query != m[15] || url.fragment != m[17]) {
                finding("groups differ from the pattern", input);
            }
        }
    }

    // Stretched past 4096 characters: the middle character repeated.
    if (!input.empty()) {
        const std::size_t middle = input.size() / 2;
        std::string stretched = input.substr(0, middle) + std::string(5000, input[middle]) + input.substr(middle);
        parse(stretched);
    }
    return 0;
}
