#include "network/idp/AuthenticatorImpl.h"

#include <atomic>
#include <cstddef>
#include <stdexcept>
#include <utility>

#include "core/util/SecureBuffer.h"
#include "network/http/Client.h"
#include "records/ComputerDomain.h"
#include "records/User.h"

namespace qk {
namespace {

#ifdef QK_TEST_HOOKS
std::atomic<test_hooks::WipeObserver> wipeObserver{nullptr};
#endif

// The position in the list of the list-form factory: one counter for the whole process, taken
// by authenticators on several threads at once.
std::atomic<std::size_t> listPosition{0};

}  // namespace

#ifdef QK_TEST_HOOKS
void test_hooks::setWipeObserver(WipeObserver observer) { wipeObserver.store(observer); }
#endif

void detail::wipeSecret(const char* what, void* data, std::size_t size) noexcept {
    secureWipe(data, size);
#ifdef QK_TEST_HOOKS
    if (const test_hooks::WipeObserver observer = wipeObserver.load()) observer(what, data, size);
#else
    (void)what;
#endif
}

std::string getApiUserId(const User& user) {
    if (getDomainJoinType() != DomainJoinType::Azure) return user.getName();
    if (!user.upn.empty()) return user.upn;
    const std::string name = user.getName();
    if (!user.domain.dnsName.empty()) return name + "@" + user.domain.dnsName;
    return name + "@" + user.domain.flatName;
}

AuthenticatorImpl::AuthenticatorImpl(const Configuration& configuration, ClientFactory factory)
    : configuration_(configuration), factory_(std::move(factory)) {}

// Probe threads still running hold their own queue, server copy and client: nothing of this
// object is waited for.
AuthenticatorImpl::~AuthenticatorImpl() = default;

std::shared_ptr<Authenticator> createAuthenticator(const Configuration& configuration) {
    TraceScope scope("createAuthenticator");
    ClientFactory factory = [configuration] { return http::createClient(configuration); };
    return std::make_shared<AuthenticatorImpl>(configuration, std::move(factory));
}

std::shared_ptr<Authenticator> createAuthenticator(const Configuration& configuration,
                                                   std::shared_ptr<http::Client> client) {
    TraceScope scope("createAuthenticator");
    ClientFactory factory = [client = std::move(client)] { return client; };
    return std::make_shared<AuthenticatorImpl>(configuration, std::move(factory));
}

std::shared_ptr<Authenticator> createAuthenticator(Configuration configuration,
                                                   std::vector<std::shared_ptr<http::Client>> clients) {
    TraceScope scope("createAuthenticator");
    ClientFactory factory = [clients = std::move(clients)] {
        TraceScope callScope("operator()", "mock http_client factory");
        // at() throws std::out_of_range past the end: the caller gave too few clients.
        return clients.at(listPosition.fetch_add(1));
    };
    return std::make_shared<AuthenticatorImpl>(configuration, std::move(factory));
}

}  // namespace qk
