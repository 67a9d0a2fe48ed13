#pragma once

// The one implementation of qk::Authenticator, and the pieces its operations share: the
// catch-all that turns every failure into an error code, the user identifier sent to the API,
// the online check (OnlineStatus.cpp), request building and signing (RequestSigning.cpp) and the
// JSON road of every call (JsonResponse.cpp). Only the client's own sources and tests include
// this header.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error/CaughtException.h"
#include "core/error/ErrorCodes.h"
#include "core/error/Exception.h"
#include "core/log/Log.h"
#include "core/log/TraceScope.h"
#include "network/http/Request.h"
#include "network/http/Response.h"
#include "network/idp/Authenticator.h"
#include "network/idp/JsonResponse.h"

namespace qk {

// Yields a new (or a prepared) HTTP client for one request or one probe.
using ClientFactory = std::function<std::shared_ptr<http::Client>()>;

// Query parameters, sent in ascending order of their names, and cookies in the order given.
using QueryMap = std::map<std::string, std::string>;
using CookieList = std::vector<std::pair<std::string, std::string>>;

// The identifier of a user in API requests: the name, except on a computer joined to AzureAD,
// where it is the UPN, else name@DNS name, else name@flat name.
std::string getApiUserId(const User& user);

// Runs the body of an API operation inside a trace scope of that name and a catch-all: the
// body's code is returned; a qk::Exception logs "Exception caught: (<code>) <text>" and gives
// mapCode(its code) (the operation's own mapping, the code itself by default); any other
// standard exception logs "std::exception caught: <text>" and anything else "Unknown exception
// caught", both giving 1137. Nothing leaves it.
template <class Body, class MapCode>
int runOperation(const char* name, Body&& body, MapCode&& mapCode) noexcept {
    try {
        TraceScope scope(name);
        try {
            return body();
        } catch (const Exception& e) {
            logCurrentException();
            return mapCode(e.code());
        } catch (...) {
            return logCurrentException();
        }
    } catch (...) {
        // The trace scope or a log line itself failed (memory): still no exception out.
    }
    return ZT_EFAIL;
}

template <class Body>
int runOperation(const char* name, Body&& body) noexcept {
    return runOperation(name, std::forward<Body>(body), [](int code) { return code; });
}

class AuthenticatorImpl : public Authenticator {
public:
    // Copies the configuration and takes over the factory; no I/O. Only `version`, `apis` and
    // `request_timeout` are read.
    AuthenticatorImpl(const Configuration& configuration, ClientFactory factory);
    ~AuthenticatorImpl() override;

    AuthenticatorImpl(const AuthenticatorImpl&) = delete;
    AuthenticatorImpl& operator=(const AuthenticatorImpl&) = delete;

    // --- Online status (OnlineStatus.cpp) ---
    bool IsOnline() override;
    void InvalidateIsOnlineCache() override;
    // A copy of the cached status, taken under the cache mutex.
    std::optional<ConnectionStatus> getCachedConnectionStatus() const;

    // --- Request building and signing (RequestSigning.cpp) ---
    // A signed request to the server in use, ready for SendRequest; asks IsOnline first. `path`
    // is the full API path ("/api/v2/auth"); `body` is the exact text that is signed and sent.
    http::Request MakeRequest(const std::string& method, const std::string& path,
                              const QueryMap& query, const CookieList& cookies,
                              const std::string& body);

    // --- JSON requests (JsonResponse.cpp) ---
    // Sends `body` (null: none) to "/api/" + version + path and returns the answer when its
    // status is accepted; throws otherwise (see JsonResponse.h for the mapping).
    JsonResponse jsonRequest(const std::string& path, const std::string& method,
                             const nlohmann::json& body, bool statusOptional = false,
                             const QueryMap& query = {}, const CookieList& cookies = {});

    // --- API operations (CapabilityOperations.cpp, SecondFactorOperations.cpp, FidoOperations.cpp,
    // OathOperations.cpp, NoticeOperations.cpp) ---
    int CheckAPI() override;
    int RetrieveCapabilities(const User& user, std::vector<Capability>& capabilities,
                             bool& cloudComponentError) override;
    int Invoke(const User& user, const std::string& type, const std::string& factorId) override;
    int InvokeAccept(const User& user, const std::string& factorId, const std::string& endUserIp,
                     const std::string& biometricType, std::string& referenceId,
                     std::string& ingressCookie) override;
    int InvokeAccept(const User& user, const std::string& factorId, const std::string& endUserIp,
                     std::string& referenceId, SecureBuffer& symbol,
                     std::string& ingressCookie) override;
    int InvokeAccept(const User& user, const std::string& factorId, const std::string& endUserIp,
                     std::string& referenceId, std::string& ingressCookie) override;
    int InvokeAcceptWithType(const User& user, const std::string& type, const std::string& factorId,
                             std::string& referenceId, std::string& ingressCookie) override;
    int CheckAccept(const std::string& referenceId, const User& user,
                    const std::string& ingressCookie, int& acceptState) override;
    int CheckAcceptLink(const std::string& referenceId, const User& user,
                        const std::string& ingressCookie, int& acceptState) override;
    int ValidateOTP(const User& user, const std::string& domain, const SecureBuffer& passcode,
                    bool& valid) override;
    int RetrieveOATH(const User& user, const SecureBuffer& password, const SecureBuffer& passcode,
                     const std::string& factorId, OATHSettings& settings,
                     bool& passwordState) override;
    int ValidateOATH(const User& user, const std::string& factorId, const SecureBuffer& passcode,
                     bool& valid) override;
    int QueryAdaptive(const User& user, const std::string& ipAddress,
                      AdaptiveResult& result) override;
    int ValidateYubicoOTP(const User& user, const SecureBuffer& passcode, bool& valid) override;
    int ValidateKBQuestion(const User& user, const SecureBuffer& questionId,
                           const SecureBuffer& answer, bool& valid) override;
    int ValidatePIN(const User& user, const SecureBuffer& pin, bool& valid) override;
    int FidoAssertBegin(const std::string& userId,
                        fido::webauthn::AssertBeginRecord& record) override;
    int FidoAssertFinish(const std::string& userId, const std::string& clientDataJson,
                         const std::string& authenticatorData, const std::string& signature,
                         const std::string& credentialId, const std::string& sessionId,
                         bool& verified) override;
    int SyncHOTPCounter(const User& user, const OATHSettings& settings) override;
    int NotifyAuthenticationStatus(const User& user, int status,
                                   const std::string& method) override;

    const Configuration& configuration() const { return configuration_; }
    // Calls the factory once; an empty factory throws std::bad_function_call.
    std::shared_ptr<http::Client> newClient() const { return factory_(); }

private:
    const Configuration configuration_;
    const ClientFactory factory_;
    std::optional<ConnectionStatus> cached_;
    std::mutex probeMutex_;          // one probe pass at a time; taken before cacheMutex_
    mutable std::mutex cacheMutex_;  // guards cached_
};

#ifdef QK_TEST_HOOKS
namespace test_hooks {
// Called by MakeRequest between the online check and its read of the cached server (so a test
// can empty the cache in that window); nullptr removes it.
using AfterOnlineCheckHook = void (*)(AuthenticatorImpl& authenticator);
void setAfterOnlineCheckHook(AfterOnlineCheckHook hook);

// Called right after the client has overwritten a secret-bearing buffer with zeros and before
// it releases it: `what` names the buffer ("api secret", "string to sign", "body text",
// "request body", "redacted value"). nullptr removes it.
using WipeObserver = void (*)(const char* what, const void* data, std::size_t size);
void setWipeObserver(WipeObserver observer);
}  // namespace test_hooks
#endif

namespace detail {
// Overwrites the bytes with zeros and tells the test observer, when there is one.
void wipeSecret(const char* what, void* data, std::size_t size) noexcept;
}  // namespace detail

}  // namespace qk
