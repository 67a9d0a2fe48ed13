#pragma once

// Finding the identity-provider server in use: every configured server is probed at once with
// an unsigned HEAD request of its base URL, one detached thread per server, and the first one
// that answers with a status from 200 to 399 becomes the server of the process until the cache
// is invalidated (AuthenticatorImpl::IsOnline). Servers that do not answer in time, refuse TLS
// or answer 401 only make their own probe offline.

#include <cstdint>
#include <memory>
#include <string>

#include "core/util/ConcurrentQueue.h"
#include "network/idp/Authenticator.h"

namespace qk {

using ConnectionStatusQueue = ConcurrentQueue<Authenticator::ConnectionStatus>;

// The URL a server is probed at: its host, with a "/" added unless the host is empty or ends in
// "/" or a backslash.
std::string probeUrl(const std::string& host);

// Probes one server with a HEAD request of `timeoutSeconds`; never throws (a failure gives the
// offline status 0 with a WARN line naming the exception's type).
Authenticator::ConnectionStatus checkConnectionStatus(const std::shared_ptr<http::Client>& client,
                                                      const Api& api, std::int32_t timeoutSeconds);

// The body of one probe thread: probes, then pushes a copy of the result. It owns its queue,
// server entry and client, so it needs nothing of the authenticator that started it.
void probeServerThread(std::shared_ptr<ConnectionStatusQueue> queue, Api api,
                       std::shared_ptr<http::Client> client, std::int32_t timeoutSeconds);

}  // namespace qk
