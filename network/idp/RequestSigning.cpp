#include "network/idp/RequestSigning.h"

#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string_view>

#include <boost/uuid/entropy_error.hpp>

#include "core/error/ComponentExceptions.h"
#include "core/error/ErrorCodes.h"
#include "core/log/Log.h"
#include "core/log/TraceScope.h"
#include "core/system/SystemInfo.h"
#include "core/util/Concat.h"
#include "core/util/Digest.h"
#include "core/util/Encoding.h"
#include "core/util/SecureBuffer.h"
#include "core/util/StringUtils.h"
#include "network/http/Url.h"
#include "network/idp/AuthenticatorImpl.h"

namespace qk {
namespace {

constexpr const char* kAuthHeaderComponent = "Authenticator makeAuthHeader";

[[noreturn]] void failSigning(const char* message) {
    throw Exception(ZT_ERRNO_BASE, kAuthHeaderComponent, message, exceptionLogLevel);
}

#ifdef QK_TEST_HOOKS
std::atomic<test_hooks::RandomSource> randomSource{nullptr};
std::atomic<unsigned> userAgentReadCount{0};
#endif

long readRandom(void* buffer, unsigned long length) {
#ifdef QK_TEST_HOOKS
    if (const test_hooks::RandomSource source = randomSource.load()) return source(buffer, length, 0);
#endif
    return static_cast<long>(::getrandom(buffer, length, 0));
}

std::string makeRequestId() {
    unsigned char bytes[16];
    unsigned long filled = 0;
    while (filled < sizeof bytes) {
        const long n = readRandom(bytes + filled, sizeof bytes - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw boost::uuids::entropy_error(errno, "getrandom");
        }
        filled += static_cast<unsigned long>(n);
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    char text[37];
    std::snprintf(text, sizeof text,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                  bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

[[noreturn]] void throwNoHost() {
    throw http::ConnectionException(ZT_HTTP_CANNOT_CONNECT, "No host available, not IsOnline!");
}

#ifdef QK_TEST_HOOKS
std::atomic<test_hooks::AfterOnlineCheckHook> afterOnlineCheckHook{nullptr};
#endif

}  // namespace

#ifdef QK_TEST_HOOKS
void test_hooks::setRandomSource(RandomSource source) { randomSource.store(source); }
void test_hooks::setAfterOnlineCheckHook(AfterOnlineCheckHook hook) { afterOnlineCheckHook.store(hook); }
unsigned test_hooks::userAgentSourceReads() { return userAgentReadCount.load(); }
#endif

std::string parseRealm(const std::string& host) {
    if (host.empty()) {
        throw Exception(ZT_ERRNO_BASE, "parseRealm", concat("Parsing host: \"", host, "\" is empty!"),
                        exceptionLogLevel);
    }
    const std::vector<std::string> parts = split(host, '/');
    if (parts.size() < 2) {
        throw Exception(ZT_ERRNO_BASE, "parseRealm",
                        concat("Error looking up realm inside host: \"", hostForLog(host), "\""),
                        exceptionLogLevel);
    }
    if (parts.size() >= 3 && host.back() == '/') return parts[parts.size() - 2];
    return parts.back();
}

std::string makeStringToSign(const std::string& method, const std::string& date,
                             const std::string& apiId, const std::string& realm,
                             const std::string& path, const std::string& body) {
    std::string text = concat(method, "\n", date, "\n", apiId, "\n/", realm, path);
    if (method == "POST" || method == "PUT") {
        text += '\n';
        text += body;
    }
    return text;
}

std::string makeAuthHeader(const std::string& apiId, const std::string& secretHex,
                           const std::string& stringToSign) {
    std::vector<uint8_t> key;
    std::vector<uint8_t> mac;
    // The decoded secret and the HMAC are wiped on every way out.
    struct Wipe {
        std::vector<uint8_t>& key;
        std::vector<uint8_t>& mac;
        ~Wipe() {
            detail::wipeSecret("api secret", key.data(), key.size());
            secureWipe(mac.data(), mac.size());
        }
    } wipe{key, mac};

    if (hexToBytes(secretHex, &key) != 0) failSigning("Cannot convert Hex to bytes!!!");
    // An empty secret still signs, with an empty key: the HMAC refuses only a null pointer.
    static const uint8_t kNoKeyBytes = 0;
    const uint8_t* keyBytes = key.empty() ? &kNoKeyBytes : key.data();
    if (computeHmac(DigestType::SHA256, keyBytes, static_cast<uint32_t>(key.size()), stringToSign.data(),
                    stringToSign.size(), mac) != 0) {
        failSigning("Cannot run digest SHA256 on payload!!!");
    }
    std::string macText;
    if (base64EncodeVector(mac, &macText) != 0) failSigning("Cannot base64 encode hmac!!!");
    const std::string credentials = concat(apiId, ":", macText);
    std::string encoded;
    if (base64Encode(credentials.data(), static_cast<int>(credentials.size()), &encoded) != 0) {
        failSigning("Cannot base64 encode api_id + hmac!!!");
    }
    return "Basic " + encoded;
}

namespace {

// The parts of the User-Agent that take long to read (the interface list, os-release, the time
// zone) and do not change while a login runs: read by a login's first request, kept until the
// next login starts. Not for the life of the process: a host such as gdm or polkit runs many
// logins, and the machine's address or zone may change between them.
struct UserAgentSources {
    bool read = false;
    // Read by this process: a child forked since may have moved to a network namespace of its
    // own, where the parent's addresses are not its own.
    pid_t reader = 0;
    std::string os;
    std::string timeZone;
    std::string ip;
    std::string mac;
};

// Never destroyed: a request may be made by a worker that outlives main.
std::mutex& userAgentMutex() {
    static std::mutex& mutex = *new std::mutex;
    return mutex;
}
UserAgentSources& userAgentSources() {
    static UserAgentSources& sources = *new UserAgentSources;
    return sources;
}

}  // namespace

std::string makeUserAgent() {
    UserAgentSources sources;
    {
        std::lock_guard<std::mutex> lock(userAgentMutex());
        UserAgentSources& kept = userAgentSources();
        if (!kept.read || kept.reader != ::getpid()) {
#ifdef QK_TEST_HOOKS
            userAgentReadCount.fetch_add(1);
#endif
            UserAgentSources fresh;
            // A failure is not kept: the next request tries again.
            if (const int rc = getLocalIpAndMac(&fresh.ip, &fresh.mac); rc != 0) {
                throw Exception(rc == ZT_ENOTFOUND ? ZT_HTTP_CANNOT_CONNECT : rc, "Authenticator makeUserAgent",
                                "GetLocalIPAddress failed", exceptionLogLevel);
            }
            fresh.os = getOsDescription();
            fresh.timeZone = getTimeZoneText();
            fresh.read = true;
            fresh.reader = ::getpid();
            kept = std::move(fresh);
        }
        sources = kept;
    }
    return concat(getProductName(), " (", sources.os, "; ", getHostName(), "; ", sources.timeZone, "; ",
                  sources.ip, "; ", sources.mac, ")");
}

void startUserAgentForLogin() {
    std::lock_guard<std::mutex> lock(userAgentMutex());
    userAgentSources().read = false;
}

const std::string& requestId() {
    // A mutex rather than std::call_once: a failed first try (the random source) must leave the
    // next caller free to try again, and libstdc++'s call_once does not promise that everywhere
    // (it hangs under ThreadSanitizer, and on some targets, after an exception).
    // Never destroyed: every request sends it, from workers that may outlive main.
    static std::mutex& mutex = *new std::mutex;
    static std::atomic<bool> made{false};
    static std::string& id = *new std::string;
    if (made.load(std::memory_order_acquire)) return id;
    std::lock_guard<std::mutex> lock(mutex);
    if (!made.load(std::memory_order_relaxed)) {
        id = makeRequestId();
        made.store(true, std::memory_order_release);
        logLine(log::TRACE, "Setting X-Request-ID to ", id, " for this instance.");
    }
    return id;
}

std::string makeCookieText(const std::vector<std::pair<std::string, std::string>>& cookies) {
    std::string text;
    for (const auto& [name, value] : cookies) {
        if (!text.empty()) text += "; ";
        text += name;
        text += '=';
        text += value;
    }
    return text;
}

std::string hostForLog(const std::string& text) { return urlTextForLog(text); }

http::Request AuthenticatorImpl::MakeRequest(const std::string& method, const std::string& path,
                                             const QueryMap& query, const CookieList& cookies,
                                             const std::string& body) {
    TraceScope scope("MakeRequest");
    if (!IsOnline()) throwNoHost();
#ifdef QK_TEST_HOOKS
    if (const test_hooks::AfterOnlineCheckHook hook = afterOnlineCheckHook.load()) hook(*this);
#endif
    // Another thread may have invalidated the cache since IsOnline answered.
    const std::optional<ConnectionStatus> status = getCachedConnectionStatus();
    if (!status || !status->online) throwNoHost();
    const Api& api = status->api;

    std::string urlText = api.host;
    if (!path.empty() && path.front() != '/') urlText += '/';
    urlText += path;
    bool first = true;
    for (const auto& [name, value] : query) {
        urlText += first ? '?' : '&';
        first = false;
        urlText += name;
        urlText += '=';
        urlText += value;
    }
    http::Request request(method, Url(urlText), configuration_.request_timeout);

    const std::string realm = parseRealm(api.host);
    std::string date;
    if (httpDate(&date) != 0) {
        throw Exception(ZT_ERRNO_BASE, "MakeRequest", "Error getting timestamp!", exceptionLogLevel);
    }
    std::string toSign = makeStringToSign(method, date, api.id, realm, path, body);
    std::string authorization;
    try {
        authorization = makeAuthHeader(api.id, api.secret, toSign);
    } catch (...) {
        detail::wipeSecret("string to sign", toSign.data(), toSign.size());
        throw;
    }
    detail::wipeSecret("string to sign", toSign.data(), toSign.size());

    request.headers.emplace_back("Authorization", std::move(authorization));
    request.headers.emplace_back("User-Agent", makeUserAgent());
    request.headers.emplace_back("Content-Type", "application/json");
    request.headers.emplace_back("Accept", "application/json");
    request.headers.emplace_back("X-ZT-Ext-Date", date);
    request.headers.emplace_back("X-Request-ID", requestId());
    request.headers.emplace_back("Cookie", makeCookieText(cookies));
    if (!body.empty()) request.body.assign(body.begin(), body.end());
    return request;
}

}  // namespace qk
