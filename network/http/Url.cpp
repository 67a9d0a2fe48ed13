#include "network/http/Url.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "core/error/ErrorCodes.h"
#include "core/util/SecureBuffer.h"

namespace qk {

namespace {

constexpr const char* kInvalidUrlMessage =
    "Url should be \"[scheme://][user[:password]@]host[:port][/path/to/resource][?query_string][#fragment]\".\n"
    "The following characters are not allowed: '\";| ";

// The grammar below is the one of this backtracking pattern, read the way ECMAScript reads it:
//   ^ *(((https?)://)?(((([^@:/?# '";|]+)(:([^@:/?# '";|]+))?)@)?([^@:/?# '";|]+)(:([0-9]*))?)
//      (/[^?# ";|]*)?(\?([^# ";|]*))?(#([^ '";|]*))?) *$
// Each run of a part is taken in full: a shorter run would leave a character of the same class
// next, which no following part can start with. So the only choices that backtracking can
// revisit are whether a scheme is present and whether user information is present, each tried
// first with and then without, and the parser below tries exactly those, in that order.

// A character of a user name, password or host.
bool isNameChar(char c) {
    switch (c) {
    case '@': case ':': case '/': case '?': case '#': case ' ': case '\'': case '"': case ';': case '|':
        return false;
    default:
        return true;
    }
}
bool isPathChar(char c) { return c != '?' && c != '#' && c != ' ' && c != '"' && c != ';' && c != '|'; }
bool isQueryChar(char c) { return c != '#' && c != ' ' && c != '"' && c != ';' && c != '|'; }
bool isFragmentChar(char c) { return c != ' ' && c != '\'' && c != '"' && c != ';' && c != '|'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

template <class Pred>
std::size_t runEnd(std::string_view s, std::size_t from, Pred pred) {
    while (from < s.size() && pred(s[from])) ++from;
    return from;
}

// Offsets of the parts within the trimmed text; a part that is absent has npos as its start.
struct Parts {
    static constexpr std::size_t none = std::string_view::npos;
    std::size_t schemeEnd = 0;  // 0: no scheme, else the length of "http" or "https"
    std::size_t authorityBegin = 0, authorityEnd = 0;
    std::size_t userBegin = none, userEnd = 0;
    std::size_t passwordBegin = none, passwordEnd = 0;
    std::size_t hostBegin = 0, hostEnd = 0;
    std::size_t portBegin = none, portEnd = 0;
    std::size_t pathBegin = none, pathEnd = 0;
    std::size_t queryBegin = none, queryEnd = 0;
    std::size_t fragmentBegin = none, fragmentEnd = 0;
};

// Host, port, path, query and fragment from `at` to the end of the text.
bool parseFromHost(std::string_view s, std::size_t at, Parts& p) {
    const std::size_t hostEnd = runEnd(s, at, isNameChar);
    if (hostEnd == at) return false;
    p.hostBegin = at;
    p.hostEnd = hostEnd;
    std::size_t i = hostEnd;
    if (i < s.size() && s[i] == ':') {
        p.portBegin = i + 1;
        p.portEnd = i = runEnd(s, i + 1, isDigit);
    }
    p.authorityEnd = i;
    if (i < s.size() && s[i] == '/') {
        p.pathBegin = i;
        p.pathEnd = i = runEnd(s, i + 1, isPathChar);
    }
    if (i < s.size() && s[i] == '?') {
        p.queryBegin = i + 1;
        p.queryEnd = i = runEnd(s, i + 1, isQueryChar);
    }
    if (i < s.size() && s[i] == '#') {
        p.fragmentBegin = i + 1;
        p.fragmentEnd = i = runEnd(s, i + 1, isFragmentChar);
    }
    return i == s.size();
}

// The authority and what follows, from `at`: first with user information, then without.
bool parseFromAuthority(std::string_view s, std::size_t at, Parts& p) {
    const std::size_t userEnd = runEnd(s, at, isNameChar);
    if (userEnd > at && userEnd < s.size()) {
        std::size_t atSign = userEnd;
        std::size_t passwordBegin = Parts::none, passwordEnd = 0;
        if (s[userEnd] == ':') {
            passwordBegin = userEnd + 1;
            passwordEnd = atSign = runEnd(s, passwordBegin, isNameChar);
            if (passwordEnd == passwordBegin) atSign = s.size();  // a password has one character at least
        }
        if (atSign < s.size() && s[atSign] == '@') {
            Parts with = p;
            with.authorityBegin = at;
            with.userBegin = at;
            with.userEnd = userEnd;
            with.passwordBegin = passwordBegin;
            with.passwordEnd = passwordEnd;
            if (parseFromHost(s, atSign + 1, with)) {
                p = with;
                return true;
            }
        }
    }
    p.authorityBegin = at;
    return parseFromHost(s, at, p);
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::optional<Parts> matchGrammar(std::string_view s) {
    for (const std::string_view scheme : {std::string_view("https"), std::string_view("http")}) {
        if (startsWith(s, scheme) && startsWith(s.substr(scheme.size()), "://")) {
            Parts p;
            p.schemeEnd = scheme.size();
            if (parseFromAuthority(s, scheme.size() + 3, p)) return p;
            break;  // "http" cannot match where "https://" stands
        }
    }
    Parts p;
    if (parseFromAuthority(s, 0, p)) return p;
    return std::nullopt;
}

// A control byte would end up in a request line or a header field as written (a CR LF pair
// starts a new header line), so none is accepted anywhere, whatever part it would fall in.
bool holdsControlByte(std::string_view s) {
    for (const char c : s) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) return true;
    }
    return false;
}

// Digits whose value is a TCP port (leading zeros and no digits at all allowed): the name
// lookup would otherwise take the value modulo 65536 and reach another port.
bool isPortValue(std::string_view digits) {
    const std::size_t first = digits.find_first_not_of('0');
    if (first == std::string_view::npos) return true;
    digits.remove_prefix(first);
    if (digits.size() > 5) return false;
    unsigned value = 0;
    for (const char c : digits) value = value * 10 + static_cast<unsigned>(c - '0');
    return value <= 65535;
}

// `input` up to its first zero byte, without the blanks at both ends; nullopt when it is blank.
std::optional<std::string_view> trimmed(const char* input) {
    std::string_view s(input);
    const std::size_t first = s.find_first_not_of(' ');
    if (first == std::string_view::npos) return std::nullopt;
    return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

// The parts of a trimmed text, or nullopt when the text is not a URL.
std::optional<Parts> parse(std::string_view s) {
    if (holdsControlByte(s)) return std::nullopt;
    std::optional<Parts> parts = matchGrammar(s);
    if (parts && parts->portBegin != Parts::none &&
        !isPortValue(s.substr(parts->portBegin, parts->portEnd - parts->portBegin))) {
        return std::nullopt;
    }
    return parts;
}

// Where the user information of the authority in [begin, end) of `s` ends: right after its last
// "@", or `begin` when it holds none. The log forms are built from the pieces kept, never by
// erasing from a copy: a copy would leave the password's bytes behind in memory it frees.
std::size_t userInfoEnd(std::string_view s, std::size_t begin, std::size_t end) {
    const std::size_t at = s.substr(begin, end - begin).rfind('@');
    return at == std::string_view::npos ? begin : begin + at + 1;
}

std::string joined(std::string_view a, std::string_view b) {
    std::string out;
    out.reserve(a.size() + b.size());
    out += a;
    out += b;
    return out;
}

std::string piece(std::string_view s, std::size_t begin, std::size_t end) {
    if (begin == Parts::none) return {};
    return std::string(s.substr(begin, end - begin));
}

// Zeroes every byte the string's buffer holds (characters left beyond the size by an earlier
// value or a move included), then empties it. Growing to the capacity never reallocates.
}  // namespace

InvalidUrl::InvalidUrl() : InvalidArgument("Url", kInvalidUrlMessage, ZT_HTTP_INVALID_URL) {}
InvalidUrl::~InvalidUrl() = default;

Url::Url(const char* text) : Url(text != nullptr ? std::string(text) : throw InvalidUrl()) {}

Url::Url(const std::string& input) {
    const std::optional<std::string_view> written = trimmed(input.c_str());
    if (!written) throw InvalidUrl();
    const std::string_view s = *written;
    const std::optional<Parts> parts = parse(s);
    if (!parts) throw InvalidUrl();
    const Parts& p = *parts;

    text = std::string(s);
    scheme = std::string(s.substr(0, p.schemeEnd));
    authority = piece(s, p.authorityBegin, p.authorityEnd);
    if (p.userBegin != Parts::none) {
        userInfo = piece(s, p.userBegin, p.passwordBegin != Parts::none ? p.passwordEnd : p.userEnd);
        user = piece(s, p.userBegin, p.userEnd);
        password = piece(s, p.passwordBegin, p.passwordEnd);
    }
    host = piece(s, p.hostBegin, p.hostEnd);
    port = piece(s, p.portBegin, p.portEnd);
    path = piece(s, p.pathBegin, p.pathEnd);
    query = piece(s, p.queryBegin, p.queryEnd);
    fragment = piece(s, p.fragmentBegin, p.fragmentEnd);
}

Url::Url(Url&& other) noexcept : UrlFields(std::move(other)) { other.wipeCredentials(); }

Url& Url::operator=(const Url& other) {
    if (this != &other) {
        wipeCredentials();
        UrlFields::operator=(other);
    }
    return *this;
}

Url& Url::operator=(Url&& other) noexcept {
    if (this != &other) {
        wipeCredentials();
        UrlFields::operator=(std::move(other));
        other.wipeCredentials();
    }
    return *this;
}

Url::~Url() { wipeCredentials(); }

void Url::wipeCredentials() noexcept {
    // A password holding "@" or ":" is read as part of the host's path (or query, or fragment),
    // so every field may hold one.
    for (std::string* field : {&text, &scheme, &authority, &userInfo, &user, &password, &host, &port, &path,
                               &query, &fragment}) {
        secureClear(*field);
    }
}

std::string effectivePort(const Url& url) {
    if (!url.port.empty()) return url.port;
    return url.scheme == "https" ? "443" : "80";
}

std::string urlWithoutUserInfo(const Url& url) {
    if (url.userInfo.empty()) return url.text;
    // The fields are pieces of `text` in order: the authority starts right after "scheme://",
    // and the user information (then its "@") starts the authority.
    const std::size_t authorityBegin = url.scheme.empty() ? 0 : url.scheme.size() + 3;
    std::string out = url.text.substr(0, authorityBegin);
    out += std::string_view(url.text).substr(authorityBegin + url.userInfo.size() + 1);
    return out;
}

std::string urlTextForLog(const std::string& text) {
    const std::optional<std::string_view> s = trimmed(text.c_str());
    if (!s || !parse(*s)) {
        // Where a text that is no URL has its authority is anybody's guess: nothing of it is shown.
        const std::string_view whole(text);
        const std::size_t slashes = whole.find("//");
        if (slashes == std::string_view::npos) return {};
        const std::string_view shown = whole.substr(0, slashes + 2);
        return std::string(shown.substr(userInfoEnd(shown, 0, shown.size())));
    }
    // The grammar's own reading is not the one to follow here: a password holding "@" or ":"
    // turns "http://u:p@ss@h" into the host "http" with that whole text as its path. An
    // authority is taken to start at the beginning and right after the first "//", and to end at
    // the next "/", "?" or "#"; what stands in either before its last "@" is user information.
    const std::string_view v = *s;
    const std::size_t first = userInfoEnd(v, 0, std::min(v.find_first_of("/?#"), v.size()));
    const std::size_t slashes = v.find("//");
    if (slashes == std::string_view::npos) return std::string(v.substr(first));
    // The first authority ends at the first "/", so before these slashes.
    const std::size_t begin = slashes + 2;
    const std::size_t second = userInfoEnd(v, begin, std::min(v.find_first_of("/?#", begin), v.size()));
    return joined(v.substr(first, begin - first), v.substr(second));
}

std::string urlForLog(const Url& url) { return urlTextForLog(url.text); }

std::string proxyUrlForLog(const Url& proxy) {
    // A proxy URL carries nothing but a scheme, the user information and an address: every "@"
    // in it belongs to the user information, whose password may even hold "/", "?" or "#".
    const std::string_view v = proxy.text;
    std::size_t begin = 0;
    for (const std::string_view scheme : {std::string_view("https://"), std::string_view("http://")}) {
        if (startsWith(v, scheme)) {
            begin = scheme.size();
            break;
        }
    }
    return joined(v.substr(0, begin), v.substr(userInfoEnd(v, begin, v.size())));
}

}  // namespace qk
