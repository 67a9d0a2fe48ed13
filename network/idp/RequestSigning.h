#pragma once

// The pieces of a signed identity-provider request (AuthenticatorImpl::MakeRequest puts them
// together). The provider checks, for every API call, the Authorization header
//   "Basic " + base64(api id + ":" + base64(HMAC-SHA-256(secret, string to sign)))
// over the string to sign
//   method LF date LF api id LF "/" realm path [LF body, for POST and PUT only]
// where the date is the very text sent in "X-ZT-Ext-Date". Neither the query, the host nor any
// other header is signed.

#include <string>
#include <utility>
#include <vector>

namespace qk {

// The realm of a server: the last "/"-separated part of its base URL, or the one before it when
// the URL ends in "/" ("https://h/realm7" and "https://h/realm7/" give "realm7"; "https://h"
// gives "h"). An empty host, or one without any "/", throws qk::Exception 1024 ("parseRealm").
std::string parseRealm(const std::string& host);

// The text that is signed; the body (with the line feed before it) only for POST and PUT.
std::string makeStringToSign(const std::string& method, const std::string& date,
                             const std::string& apiId, const std::string& realm,
                             const std::string& path, const std::string& body);

// The Authorization value for the string to sign. The secret is hexadecimal text (an odd length
// reads as if a "0" stood first; an empty one signs with an empty key); its decoded bytes are
// wiped before return. Failures throw qk::Exception 1024 ("Authenticator makeAuthHeader").
std::string makeAuthHeader(const std::string& apiId, const std::string& secretHex,
                           const std::string& stringToSign);

// "<product> (<OS>; <host name>; <time zone>; <IP>; <MAC>)". Without a usable network interface
// it throws qk::Exception 1327 ("Authenticator makeUserAgent", "GetLocalIPAddress failed"); any
// other failure of the address lookup throws with that failure's code.
// The OS description, time zone, IP and MAC are read by the first call of a login and kept
// until startUserAgentForLogin (a forked child reads them again for itself); the product and
// host name are taken on every call.
std::string makeUserAgent();

// A login starts: the next User-Agent reads its sources again. Called where a login's
// authentication begins.
void startUserAgentForLogin();

// The request identifier of this process: a random version-4 UUID in lower-case 8-4-4-4-12
// form, made on first use (the kernel's random source; a failure throws
// boost::uuids::entropy_error "getrandom") and the same for every request afterwards.
const std::string& requestId();

// "a=1; b=2": the pairs in the order given; empty for none.
std::string makeCookieText(const std::vector<std::pair<std::string, std::string>>& cookies);

// A URL-like text without the user information of its authority ("https://u:p@h/x" gives
// "https://h/x"), for log lines that show a configured host before or without parsing it.
std::string hostForLog(const std::string& text);

#ifdef QK_TEST_HOOKS
namespace test_hooks {
// Replaces the kernel's random source of requestId (same contract as getrandom); nullptr
// restores it. Only the first request of a process reads it.
using RandomSource = long (*)(void* buffer, unsigned long length, unsigned int flags);
void setRandomSource(RandomSource source);
// How many times makeUserAgent has read its slow sources in this process.
unsigned userAgentSourceReads();
}  // namespace test_hooks
#endif

}  // namespace qk
