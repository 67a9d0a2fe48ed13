#pragma once

// The client of the identity provider: the only way the module reaches it.
//
//   std::shared_ptr<qk::Authenticator> idp = qk::createAuthenticator(configuration);
//   if (idp->IsOnline()) { int rc = idp->ValidateOTP(user, "", passcode, valid); ... }
//
// Every API operation (CheckAPI to NotifyAuthenticationStatus) returns an error code, 0 for
// success, gives its results through its out-parameters and lets no exception out. IsOnline and
// InvalidateIsOnlineCache throw only when a lock, a thread start or the HTTP client factory
// fails. All operations may run on several threads at once on one object.
//
// The order of the virtual operations is fixed: callers built against it rely on it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/util/SecureBuffer.h"
#include "network/idp/AdaptiveResult.h"
#include "network/idp/AssertBeginRecord.h"
#include "records/Capability.h"
#include "records/Configuration.h"
#include "records/OATHSettings.h"

namespace qk {

class User;

namespace http {
class Client;
}

class Authenticator {
public:
    // The result of probing one server: online when it answered with a status from 200 to 399.
    // The all-empty status (offline, empty entry, empty message, status 0) means no server is
    // online.
    struct ConnectionStatus {
        bool online = false;
        Api api;              // a copy of the probed server entry
        std::string message;  // the answer's reason phrase, empty when there was no answer
        std::int32_t status = 0;  // the HTTP status, 0 when there was no answer
    };

    virtual ~Authenticator() = default;

    // True when the cached status, or a new probe of every configured server, is online. The
    // answer stays cached, online or not, until InvalidateIsOnlineCache.
    virtual bool IsOnline() = 0;
    virtual void InvalidateIsOnlineCache() = 0;

    virtual int CheckAPI() = 0;
    virtual int RetrieveCapabilities(const User& user, std::vector<Capability>& capabilities,
                                     bool& cloudComponentError) = 0;
    virtual int Invoke(const User& user, const std::string& type, const std::string& factorId) = 0;
    // The four accept-style requests. The plain push form and the form with a type of the
    // caller's choice take the same argument types, so the latter has a name of its own.
    virtual int InvokeAccept(const User& user, const std::string& factorId,
                             const std::string& endUserIp, const std::string& biometricType,
                             std::string& referenceId, std::string& ingressCookie) = 0;
    virtual int InvokeAccept(const User& user, const std::string& factorId,
                             const std::string& endUserIp, std::string& referenceId,
                             SecureBuffer& symbol, std::string& ingressCookie) = 0;
    virtual int InvokeAccept(const User& user, const std::string& factorId,
                             const std::string& endUserIp, std::string& referenceId,
                             std::string& ingressCookie) = 0;
    virtual int InvokeAcceptWithType(const User& user, const std::string& type,
                                     const std::string& factorId, std::string& referenceId,
                                     std::string& ingressCookie) = 0;
    // Polls an accept-style request: 0 ACCEPTED, 1 DENIED, 2 EXPIRED, 3 FAILED, 4 PENDING,
    // 5 WRONG, -1 for a missing or other state. The link form serves link-to-accept requests.
    virtual int CheckAccept(const std::string& referenceId, const User& user,
                            const std::string& ingressCookie, int& acceptState) = 0;
    virtual int CheckAcceptLink(const std::string& referenceId, const User& user,
                                const std::string& ingressCookie, int& acceptState) = 0;
    virtual int ValidateOTP(const User& user, const std::string& domain,
                            const SecureBuffer& passcode, bool& valid) = 0;
    virtual int RetrieveOATH(const User& user, const SecureBuffer& password,
                             const SecureBuffer& passcode, const std::string& factorId,
                             OATHSettings& settings, bool& passwordState) = 0;
    virtual int ValidateOATH(const User& user, const std::string& factorId,
                             const SecureBuffer& passcode, bool& valid) = 0;
    virtual int QueryAdaptive(const User& user, const std::string& ipAddress,
                              AdaptiveResult& result) = 0;
    virtual int ValidateYubicoOTP(const User& user, const SecureBuffer& passcode, bool& valid) = 0;
    virtual int ValidateKBQuestion(const User& user, const SecureBuffer& questionId,
                                   const SecureBuffer& answer, bool& valid) = 0;
    virtual int ValidatePIN(const User& user, const SecureBuffer& pin, bool& valid) = 0;
    virtual int FidoAssertBegin(const std::string& userId,
                                fido::webauthn::AssertBeginRecord& record) = 0;
    virtual int FidoAssertFinish(const std::string& userId, const std::string& clientDataJson,
                                 const std::string& authenticatorData,
                                 const std::string& signature, const std::string& credentialId,
                                 const std::string& sessionId, bool& verified) = 0;
    virtual int SyncHOTPCounter(const User& user, const OATHSettings& settings) = 0;
    // status: 1 success, 2 cancelled, 3 aborted; method: the notice type name of the capability.
    virtual int NotifyAuthenticationStatus(const User& user, int status,
                                           const std::string& method) = 0;
};

// The client over the configuration's servers; every request and every probe gets a new HTTP
// client built from the configuration (its proxy, certificate and security settings).
std::shared_ptr<Authenticator> createAuthenticator(const Configuration& configuration);

// The same, but every request and probe is sent through the one client given.
std::shared_ptr<Authenticator> createAuthenticator(const Configuration& configuration,
                                                   std::shared_ptr<http::Client> client);

// The same, but request after request takes the next client of the list. The position is one
// atomic counter for the whole process, shared by every authenticator built this way and never
// reset; a request past the end of the list fails with std::out_of_range. For injecting
// prepared clients.
std::shared_ptr<Authenticator> createAuthenticator(Configuration configuration,
                                                   std::vector<std::shared_ptr<http::Client>> clients);

}  // namespace qk
