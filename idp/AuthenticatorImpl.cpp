/*
 * Builds authenticators around a client factory and holds their API operations. The three
 * createAuthenticator overloads differ in where the factory gets its http::Client: made anew at
 * each call, one shared client, or the next from a list. The operations here pass through
 * notYetImplemented and report ZT_ENOTIMPL without touching their output parameters. Two helpers
 * stand apart: getApiUserId picks the name by which the API knows a user, and detail::wipeSecret
 * clears secrets, as jsonRequest does with its body text and request body. State shared by the
 * whole process is atomic, since several threads may use it.
 */
#include "idp/AuthenticatorImpl.h"

#include <atomic>
#include <cstddef>
#include <stdexcept>
#include <utility>

#include "core/util/SecureBuffer.h"
#include "http/Client.h"
#include "identity/ComputerDomain.h"
#include "identity/User.h"

namespace qk {
namespace {

#ifdef QK_TEST_HOOKS
// Null means that nobody observes, which is the state at start.
std::atomic<test_hooks::WipeObserver> wipeObserver{nullptr};
#endif

// The position in the list of the list-form factory: one counter for the whole process, taken
// by authenticators on several threads at once.
std::atomic<std::size_t> listPosition{0};

// Until the API operations are built, each answers "not implemented" through the catch-all.
int notYetImplemented(const char* name) {
    // The name is passed on to runOperation, while the lambda's code is the same for every
    // operation.
    return runOperation(name, [] { return ZT_ENOTIMPL; });
}

}  // namespace

#ifdef QK_TEST_HOOKS
// Passing nullptr turns observing off again.
void test_hooks::setWipeObserver(WipeObserver observer) { wipeObserver.store(observer); }
#endif

// The function is noexcept because it runs in destructors, such as the one of jsonRequest's Wipe,
// possibly while an exception is unwinding. An observer must therefore not throw: that would end
// the process.
void detail::wipeSecret(const char* what, void* data, std::size_t size) noexcept {
    secureWipe(data, size);
#ifdef QK_TEST_HOOKS
    // The observer is called after the wipe, so it sees the memory as the wipe left it. The
    // pointer is loaded once, so a concurrent reset to null cannot slip in between the test and
    // the call.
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

// Construction just stores the factory; no client is made yet, so a factory that throws does so at
// its first use.
AuthenticatorImpl::AuthenticatorImpl(const Configuration& configuration, ClientFactory factory)
    : configuration_(configuration), factory_(std::move(factory)) {}

// Probe threads still running hold their own queue, server copy and client: nothing of this
// object is waited for.
AuthenticatorImpl::~AuthenticatorImpl() = default;

std::shared_ptr<Authenticator> createAuthenticator(const Configuration& configuration) {
    TraceScope scope("createAuthenticator");
    // The configuration is captured by value, so the factory stays valid after the caller's object
    // is gone.
    ClientFactory factory = [configuration] { return http::createClient(configuration); };
    return std::make_shared<AuthenticatorImpl>(configuration, std::move(factory));
}

std::shared_ptr<Authenticator> createAuthenticator(const Configuration& configuration,
                                                   std::shared_ptr<http::Client> client) {
    TraceScope scope("createAuthenticator");
    // Each call returns the same client, so requests made through this authenticator share that
    // client and whatever state it keeps.
    ClientFactory factory = [client = std::move(client)] { return client; };
    return std::make_shared<AuthenticatorImpl>(configuration, std::move(factory));
}

std::shared_ptr<Authenticator> createAuthenticator(Configuration configuration,
                                                   std::vector<std::shared_ptr<http::Client>> clients) {
    TraceScope scope("createAuthenticator");
    // fetch_add returns the position before the increment, so concurrent calls get different
    // indexes. The counter runs on across authenticators: after two calls anywhere in the process,
    // the next one takes index 2 of its own list. A call that throws has used up its position too.
    ClientFactory factory = [clients = std::move(clients)] {
        TraceScope callScope("operator()", "mock http_client factory");
        // at() throws std::out_of_range past the end: the caller gave too few clients.
        return clients.at(listPosition.fetch_add(1));
    };
    return std::make_shared<AuthenticatorImpl>(configuration, std::move(factory));
}

int AuthenticatorImpl::CheckAPI() { return notYetImplemented("CheckAPI"); }

// The output parameters are unnamed because nothing is written to them: callers must go by the
// return code and not read the capabilities or the flag.
int AuthenticatorImpl::RetrieveCapabilities(const User&, std::vector<Capability>&, bool&) {
    return notYetImplemented("RetrieveCapabilities");
}

int AuthenticatorImpl::Invoke(const User&, const std::string&, const std::string&) {
    return notYetImplemented("Invoke");
}

int AuthenticatorImpl::InvokeAccept(const User&, const std::string&, const std::string&, const std::string&,
                                    std::string&, std::string&) {
    return notYetImplemented("InvokeAccept");
}

// Differs from the overload above in having one input string fewer and in returning one of its
// outputs in a SecureBuffer instead of a plain string.
int AuthenticatorImpl::InvokeAccept(const User&, const std::string&, const std::string&, std::string&,
                                    SecureBuffer&, std::string&) {
    return notYetImplemented("InvokeAccept");
}

int AuthenticatorImpl::InvokeAccept(const User&, const std::string&, const std::string&, std::string&,
                                    std::string&) {
    return notYetImplemented("InvokeAccept");
}

// Reports itself as "InvokeAccept", like the three overloads of that name, so the operation name
// alone does not tell which of the four was called.
int AuthenticatorImpl::InvokeAcceptWithType(const User&, const std::string&, const std::string&, std::string&,
                                            std::string&) {
    return notYetImplemented("InvokeAccept");
}

int AuthenticatorImpl::CheckAccept(const std::string&, const User&, const std::string&, int&) {
    return notYetImplemented("CheckAccept");
}

// Shares the operation name "CheckAccept" with the method above.
int AuthenticatorImpl::CheckAcceptLink(const std::string&, const User&, const std::string&, int&) {
    return notYetImplemented("CheckAccept");
}

int AuthenticatorImpl::ValidateOTP(const User&, const std::string&, const SecureBuffer&, bool&) {
    return notYetImplemented("ValidateOTP");
}

int AuthenticatorImpl::RetrieveOATH(const User&, const SecureBuffer&, const SecureBuffer&, const std::string&,
                                    OATHSettings&, bool&) {
    return notYetImplemented("RetrieveOATH");
}

int AuthenticatorImpl::ValidateOATH(const User&, const std::string&, const SecureBuffer&, bool&) {
    return notYetImplemented("ValidateOATH");
}

int AuthenticatorImpl::QueryAdaptive(const User&, const std::string&, AdaptiveResult&) {
    return notYetImplemented("QueryAdaptive");
}

int AuthenticatorImpl::ValidateYubicoOTP(const User&, const SecureBuffer&, bool&) {
    return notYetImplemented("ValidateYubicoOTP");
}

int AuthenticatorImpl::ValidateKBQuestion(const User&, const SecureBuffer&, const SecureBuffer&, bool&) {
    return notYetImplemented("ValidateKBQuestion");
}

int AuthenticatorImpl::ValidatePIN(const User&, const SecureBuffer&, bool&) {
    return notYetImplemented("ValidatePIN");
}

// Takes no User, unlike most operations here; the same holds for FidoAssertFinish.
int AuthenticatorImpl::FidoAssertBegin(const std::string&, fido::webauthn::AssertBeginRecord&) {
    return notYetImplemented("FidoAssertBegin");
}

int AuthenticatorImpl::FidoAssertFinish(const std::string&, const std::string&, const std::string&,
                                        const std::string&, const std::string&, const std::string&, bool&) {
    return notYetImplemented("FidoAssertFinish");
}

int AuthenticatorImpl::SyncHOTPCounter(const User&, const OATHSettings&) {
    return notYetImplemented("SyncHOTPCounter");
}

int AuthenticatorImpl::NotifyAuthenticationStatus(const User&, int, const std::string&) {
    return notYetImplemented("NotifyAuthenticationStatus");
}

}  // namespace qk
