/*
 * Reports the end of an authentication to the identity provider. The three Notify functions differ
 * only in trace name and status, and hand the capability's type name to
 * notifyAuthenticationResult. That checks the configured API version, the user and the client, in
 * this order, before it sends anything.
 */
#include "pam/LoginResultNotices.h"

#include "core/error/ErrorCodes.h"
#include "core/error/Exception.h"
#include "core/error/ResourceExhaustion.h"
#include "core/log/Log.h"
#include "core/log/TraceScope.h"
#include "core/util/ControlCharacters.h"
#include "core/util/StringUtils.h"
#include "network/idp/Authenticator.h"
#include "records/Environment.h"

namespace qk {

namespace {
constexpr const char kRequiredApiVersion[] = "v2";
}  // namespace

// Compares numbers, not text: "v1" against "v2" is 1 < 2 and gives true, while "v10" gives false
// although it sorts before "v2" as a string.
bool compareApiVersion(const std::string& version, const std::string& reference) {
    return extractNumber(version) < extractNumber(reference);
}

void notifyAuthenticationResult(const std::shared_ptr<User>& user, int status, const std::string& typeName) {
    try {
        Environment* environment = Environment::instance();
        if (compareApiVersion(environment->configuration.version, kRequiredApiVersion)) {
            logLine(log::WARN, "API v2 is required in order to notify login result to IdP.");
            return;
        }
        if (!user) return;
        const std::shared_ptr<Authenticator> authenticator = environment->authenticator;
        if (!authenticator) {
            // Caught by the handler below, so a missing client is logged like any other failed
            // notice.
            throw Exception(ZT_EFAIL, "Notice", "no identity-provider client", exceptionLogLevel);
        }
        // The notice is informational: the client's error code changes nothing.
        (void)authenticator->NotifyAuthenticationStatus(*user, status, typeName);
    } catch (const Exception& e) {
        // Tested before the logging, and rethrown with a bare throw so the caller gets the
        // original exception object.
        if (isResourceExhaustion(e)) throw;
        logLine(log::ERROR, "Faled to notify IDP about login result. Error: ", escapeControlCharacters(e.what()));
    }
}

void NotifyAuthenticationSuccess(const std::shared_ptr<User>& user, const Capability& capability) {
    TraceScope scope("NotifyAuthenticationSuccess");
    notifyAuthenticationResult(user, kNoticeSuccess, capabilityTypeName(capability));
}

void NotifyAuthenticationCancelled(const std::shared_ptr<User>& user, const Capability& capability) {
    TraceScope scope("NotifyAuthenticationCancelled");
    notifyAuthenticationResult(user, kNoticeCancelled, capabilityTypeName(capability));
}

void NotifyAuthenticationAborted(const std::shared_ptr<User>& user, const Capability& capability) {
    TraceScope scope("NotifyAuthenticationAborted");
    notifyAuthenticationResult(user, kNoticeAborted, capabilityTypeName(capability));
}

}  // namespace qk
