#pragma once

// A URL as the administrator or the identity-provider client wrote it, split into its parts.
//
//   const qk::Url url("https://idp.example.com/api/v1/auth");
//   connectTo(url.host, qk::effectivePort(url));
//
// Every field holds the characters of its part exactly as they stand in the input: nothing is
// percent-decoded, case-folded or defaulted, and a part that is absent is an empty text.
// Accepted is
//   [blanks][http:// | https://][user[:password]@]host[:port][/path][?query][#fragment][blanks]
// where user, password and host hold no "@", ":", "/", "?", "#", blank, apostrophe, double
// quote, semicolon or bar, the port is digits (possibly none), the path may also hold
// apostrophes, "@" and ":", the query also "?", and the fragment also "#"; no part holds a blank,
// double quote, semicolon or bar; no part holds a control byte (0x01-0x1F, 0x7F) and a port's value
// is at most 65535. Anything else, any upper-case or other scheme included (it
// becomes part of the host), is read the way a backtracking pattern matcher reads that grammar:
// "HTTPS://h" is the host "HTTPS" with an empty port and the path "//h".
//
// The parser works by hand, in one pass per reading: its cost is linear in the text and it
// needs no stack of its own however long the text is.
//
// The user information stays in `text` and `authority`; it is a credential (a proxy's Basic
// authorization), so every field (a password holding "@" or ":" reads as a path) is
// overwritten with zeros when a Url lets go of it, and log lines and messages use urlForLog() (proxyUrlForLog() for a proxy).

#include <string>

#include "core/error/ComponentExceptions.h"

namespace qk {

struct UrlFields {
    std::string text;       // the whole URL without the leading and trailing blanks
    std::string scheme;     // "http", "https" or empty
    std::string authority;  // user information with its "@", host and ":port", as written
    std::string userInfo;   // "user" or "user:password", without the "@"
    std::string user;
    std::string password;   // without its ":"
    std::string host;
    std::string port;       // the digits after ":", possibly empty even with the colon
    std::string path;       // beginning with "/", or empty
    std::string query;      // without its "?"
    std::string fragment;   // without its "#"
};

class Url : public UrlFields {
public:
    // Both throw qk::InvalidUrl when the text is not a URL; the C-string form also for a null
    // pointer. The text form reads the characters up to its first zero byte.
    explicit Url(const char* text);
    explicit Url(const std::string& text);

    Url(const Url& other) = default;
    Url(Url&& other) noexcept;
    Url& operator=(const Url& other);
    Url& operator=(Url&& other) noexcept;
    ~Url();

private:
    void wipeCredentials() noexcept;
};

// `port` when it is not empty, else "443" for the scheme "https" and "80" otherwise.
std::string effectivePort(const Url& url);

// `text` without the user information and the "@" after it, as the grammar reads them: the
// absolute request target of plain HTTP through a proxy.
std::string urlWithoutUserInfo(const Url& url);

// The form of a URL in every log line and message. The authority is looked for at the start of
// the text and right after its first "//", each ending at the next "/", "?" or "#", and what
// stands before its last "@" is dropped: a password holding "@" or ":" (which the grammar reads
// as a path) is never shown. A text that is no URL shows nothing after its first "//".
std::string urlTextForLog(const std::string& text);
std::string urlForLog(const Url& url);

// The form of a proxy URL in log lines and messages: everything between its scheme and its last
// "@" dropped, so that a password holding even "/", "?" or "#" is not shown.
std::string proxyUrlForLog(const Url& proxy);

}  // namespace qk
