#include "network/idp/OnlineStatus.h"

#include <exception>
#include <thread>
#include <utility>

#include <boost/type_index.hpp>

#include "core/log/Log.h"
#include "core/log/TraceScope.h"
#include "core/util/StringUtils.h"
#include "network/http/Client.h"
#include "network/idp/AuthenticatorImpl.h"
#include "network/idp/RequestSigning.h"

namespace qk {

std::string probeUrl(const std::string& host) {
    if (host.empty() || host.back() == '/' || host.back() == '\\') return host;
    return host + "/";
}

namespace {

// One probe, inside the trace scope of checkConnectionStatus: every failure is logged and
// leaves the result offline with status 0.
Authenticator::ConnectionStatus probeOnce(const std::shared_ptr<http::Client>& client, const Api& api,
                                          std::int32_t timeoutSeconds) {
    Authenticator::ConnectionStatus result;
    std::string url;
    try {
        result.api = api;
        url = probeUrl(api.host);
        const http::Request request("HEAD", Url(url), timeoutSeconds);
        const http::Response response = client->SendRequest(request);
        result.online = response.status >= 200 && response.status < 400;
        result.message = response.reason;
        result.status = response.status;
        logLine(log::INFO, "Is IDP Server Online ? ", boolText(result.online), " - URL: '",
                hostForLog(url), "' ", result.status, " '", result.message, "'");
        return result;
    } catch (const std::exception& e) {
        result.online = false;
        result.message.clear();
        result.status = 0;
        try {
            logLine(log::WARN, "Is IDP Server Online ? false (considering OFFLINE) - URL: '", hostForLog(url),
                    "' - Response exception: ", boost::typeindex::type_id_runtime(e).pretty_name(), " '",
                    e.what(), "' ");
        } catch (...) {
        }
    } catch (...) {
        result.online = false;
        result.message.clear();
        result.status = 0;
        try {
            logLine(log::WARN, "Is IDP Server Online ? false (considering OFFLINE) - URL: '", hostForLog(url),
                    "' Response error: ZT_EINVAL (considering OFFLINE)");
        } catch (...) {
        }
    }
    return result;
}

}  // namespace

Authenticator::ConnectionStatus checkConnectionStatus(const std::shared_ptr<http::Client>& client,
                                                      const Api& api, std::int32_t timeoutSeconds) {
    try {
        TraceScope scope("checkConnectionStatus");
        return probeOnce(client, api, timeoutSeconds);
    } catch (...) {
        // Only the trace scope itself can fail here (memory).
        Authenticator::ConnectionStatus offline;
        return offline;
    }
}

void probeServerThread(std::shared_ptr<ConnectionStatusQueue> queue, Api api,
                       std::shared_ptr<http::Client> client, std::int32_t timeoutSeconds) {
    Authenticator::ConnectionStatus status = checkConnectionStatus(client, api, timeoutSeconds);
    // The client goes before the answer: the waiter may return at once, and whatever this
    // thread still holds outlives the pass.
    client.reset();
    try {
        queue->push(status);
    } catch (...) {
        // Out of memory: still answer, or the pass would wait for ever. The empty status owns
        // no text, so only the queue's own allocation can fail again.
        try {
            queue->push(Authenticator::ConnectionStatus());
        } catch (...) {
        }
    }
}

bool AuthenticatorImpl::IsOnline() {
    TraceScope scope("IsOnline", static_cast<const void*>(this));
    if (const std::optional<ConnectionStatus> cached = getCachedConnectionStatus()) return cached->online;

    std::lock_guard<std::mutex> probeLock(probeMutex_);
    // A pass of another thread may have filled the cache while this one waited.
    if (const std::optional<ConnectionStatus> cached = getCachedConnectionStatus()) return cached->online;
    logLine(log::DEBUG, "Is Online not calculated yet, going to search for the value...");

    const auto queue = std::make_shared<ConnectionStatusQueue>();
    std::size_t started = 0;
    for (const Api& api : configuration_.apis) {
        std::shared_ptr<http::Client> client = factory_();
        // Detached at once: if the factory fails for a later server, no joinable thread may be
        // left to be destroyed (that would end the host process).
        std::thread(probeServerThread, queue, api, std::move(client), configuration_.request_timeout).detach();
        ++started;
    }

    ConnectionStatus found;
    for (std::size_t i = 1; i <= started; ++i) {
        logLine(log::DEBUG, "Waiting connection status response... (", i, " of ", started, ")");
        ConnectionStatus answer = queue->pop();
        logLine(log::DEBUG, "Connection status response - is online? ", boolText(answer.online),
                " - url: '", hostForLog(answer.api.host), "'");
        if (answer.online) {
            found = std::move(answer);
            break;
        }
    }
    {
        std::lock_guard<std::mutex> cacheLock(cacheMutex_);
        cached_ = found;
    }
    if (!found.online) logLine(log::WARN, "No online servers available");
    return found.online;
}

void AuthenticatorImpl::InvalidateIsOnlineCache() {
    logLine(log::DEBUG, "InvalidateIsOnlineCache()");
    std::lock_guard<std::mutex> cacheLock(cacheMutex_);
    cached_.reset();
}

std::optional<Authenticator::ConnectionStatus> AuthenticatorImpl::getCachedConnectionStatus() const {
    std::lock_guard<std::mutex> cacheLock(cacheMutex_);
    return cached_;
}

}  // namespace qk
