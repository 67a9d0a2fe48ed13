// The four Linux-PAM service functions of the module. Only pam_sm_authenticate does work: it
// sets up logging, learns who logs in and from where, builds the user and hands over to
// authenticateUser. It is also the last line of the module's failure policy:
//
//   - an unknown account answers PAM_USER_UNKNOWN with the "Failed" notice;
//   - running out of memory, threads or descriptors, a store still busy after the login's wait,
//     and the module's own files found tampered with answer PAM_SERVICE_ERR with the "Failed" /
//     "Internal error." notice, wherever they happen (the environment's construction too);
//   - in a host whose real uid is not 0 (su, sudo, pkexec: the caller controls the process, its
//     limits and descriptors) every other internal failure answers PAM_SERVICE_ERR as well;
//   - in a root host (sshd, login, a display manager) any other internal failure (the
//     environment cannot be built, a fatal error of the authentication, anything unexpected)
//     lets the login continue with the rest of the PAM stack: PAM_SUCCESS and the fatal-error
//     notice.
//
// Nothing escapes a service function: libpam is C and cannot take an exception.

#include "pam/module/PamEntryPoints.h"

#include <unistd.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <security/pam_ext.h>
#include <security/pam_modules.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "records/Environment.h"
#include "core/error/ComponentExceptions.h"
#include "core/error/Exception.h"
#include "core/error/LoginCodes.h"
#include "core/error/ServiceFailure.h"
#include "core/fs/Files.h"
#include "core/log/Log.h"
#include "records/LocalizedMessage.h"
#include "core/messages/MessageCatalog.h"
#include "core/system/Syslog.h"
#include "core/system/SystemInfo.h"
#include "core/system/Utmp.h"
#include "core/util/ControlCharacters.h"
#include "core/util/StringUtils.h"
#include "services/identity/LinuxUser.h"
#include "services/identity/LocalHost.h"
#include "network/idp/RequestSigning.h"
#include "pam/AuthenticateUser.h"
#include "pam/ModuleFlavour.h"
#include "pam/module/CancellationGuard.h"
#include "pam/PamConversation.h"
#include "core/error/ResourceExhaustion.h"
#include "services/settings/ConfigurationDB.h"
#include "storage/sqlite/SqliteDatabase.h"

// The modules are built with hidden visibility; the four service functions are all they export.
#define QK_PAM_ENTRY __attribute__((visibility("default")))

namespace qk {

namespace {

constexpr const char kProductTitle[] = "Korvane Brannoc Linux - PAM module";
constexpr const char kProductVersion[] = "23.09.04";
constexpr const char kLogFileName[] = "pam_login.log";

constexpr int kRetrievingInfoText = 372;
constexpr int kProcessingText = 373;
constexpr int kFailedTitle = 342;
constexpr int kAccountNotFoundText = 350;
constexpr int kInternalErrorText = 351;

#ifdef QK_TEST_HOOKS
test_hooks::EntryPointFault entryPointFault;
test_hooks::AuthenticateUserFunction authenticateUserReplacement;
#endif

enum class Step { Environment, UserCreation, Authentication };

void faultPoint([[maybe_unused]] Step step) {
#ifdef QK_TEST_HOOKS
    if (entryPointFault) entryPointFault(static_cast<test_hooks::EntryPointStep>(step));
#endif
}


// The final lines of a failed authentication go to the log and to the system log alike.
void logFailureLine(const std::string& text) {
    logLine(log::ERROR, LOG_TAG, text);
    writeSyslog(LOG_TAG + text);
}

// Whether a failure refuses the login (PAM_SERVICE_ERR) instead of taking the fatal path. Running
// out of resources and the marked failures (tampered files, a busy store) say nothing about the
// user and refuse in every host. Where the caller is not root the caller controls the process
// (its limits, its descriptors, what it closed), so no internal failure may let the login on.
// `e` is null for a thrown object that is no standard exception.
bool refusesLogin(const std::exception* e) {
    if (e != nullptr && (isServiceFailure(*e) || isResourceExhaustion(*e))) return true;
    return ::getuid() != 0;
}

// The exception's text as it may go into a log line: it can carry a user or host name.
std::string failureText(const std::exception* e) {
    return e != nullptr ? escapeControlCharacters(e->what()) : "Unknown Exception.";
}

// Each handler below swallows its own failures: its result stands whatever happens inside.
int fatalErrorResult(pam_handle_t* pamh, const std::exception* e) {
    try {
        logFailureLine(" - pam_sm_authenticate - Fatal error: " + failureText(e));
        showFatalErrorNotice(pamh);
        logFailureLine(" - pam_sm_authenticate result = PAM_SUCCESS (with errors)");
    } catch (...) {
    }
    return PAM_SUCCESS;
}

}  // namespace

// The login-flow workers are detached and may still be inside OpenSSL (a client being made, a
// handshake) when the host process exits. OpenSSL's own exit handler would free its tables
// under them and crash the host on its way out. When the module is the first to start OpenSSL
// in the process, it starts it without that handler (the host's exit frees the memory anyway);
// a host that started OpenSSL itself keeps its own choice.
void keepOpenSslAtExit() noexcept {
    static const bool started = [] {
        return OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
    }();
    (void)started;
}

namespace {

// The "Failed" / "Internal error." notice. Without an environment it comes from the locale's
// catalog, as the fatal notice does: the environment's catalog would try to build it again.
void showInternalErrorNotice(pam_handle_t* pamh, bool environmentReady) {
    if (environmentReady) {
        showErrorMessage(pamh, ZT_VALIDATION_INTERNAL_ERROR);
        return;
    }
    const MessageCatalog* catalog = getMessageCatalog(getCurrentLocaleName());
    showMessage(pamh, formatCatalogMessage(catalog, kFailedTitle), formatCatalogMessage(catalog, kInternalErrorText));
}

int serviceErrorResult(pam_handle_t* pamh, const std::exception* e, bool environmentReady) {
    try {
        logFailureLine(" - pam_sm_authenticate - Fatal error: " + failureText(e));
    } catch (...) {
    }
    try {
        showInternalErrorNotice(pamh, environmentReady);
    } catch (...) {
    }
    try {
        logFailureLine(" - pam_sm_authenticate result = PAM_SERVICE_ERR");
    } catch (...) {
    }
    return PAM_SERVICE_ERR;
}

int internalFailureResult(pam_handle_t* pamh, const std::exception* e, bool environmentReady) {
    return refusesLogin(e) ? serviceErrorResult(pamh, e, environmentReady) : fatalErrorResult(pamh, e);
}

int userUnknownResult(pam_handle_t* pamh, const std::exception& e) {
    try {
        showMessage(pamh, getLocalizedMessage(kFailedTitle),
                    prependCustomErrorMessage(getLocalizedMessage(kAccountNotFoundText)));
    } catch (...) {
    }
    try {
        logFailureLine(" - pam_sm_authenticate - User creation error: " + failureText(&e));
        logFailureLine(" - pam_sm_authenticate result = PAM_USER_UNKNOWN");
    } catch (...) {
    }
    return PAM_USER_UNKNOWN;
}

struct ConnectionFacts {
    std::string hostIp;
    bool remoteConnection = false;
    bool remoteSession = false;
};

std::string pamItemText(pam_handle_t* pamh, int item) {
    const void* value = nullptr;
    if (pam_get_item(pamh, item, &value) != PAM_SUCCESS || value == nullptr) return {};
    return static_cast<const char*>(value);
}

// Whether sshd carries the login. OpenSSH on Linux sets PAM_TTY to "ssh" when it starts PAM,
// before authentication, whatever its PAM service name (PAMServiceName may change "sshd").
bool carriedBySshd(pam_handle_t* pamh) {
    return pamItemText(pamh, PAM_TTY) == "ssh" || pamItemText(pamh, PAM_SERVICE) == "sshd";
}

// A PAM_RHOST of another machine makes the connection remote, and so does sshd whatever the
// address it names: a loopback peer of sshd may be anyone behind a port forward or a proxy.
// Otherwise the utmp host of the terminal only tells whether the session itself came from
// elsewhere.
ConnectionFacts detectConnection(pam_handle_t* pamh) {
    ConnectionFacts facts;
    std::string rhost;
    (void)getPamItemString(pamh, rhost);
    std::string sessionPart;
    if (!rhost.empty() && !isLocalHost(rhost)) {
        facts.hostIp = rhost;
        facts.remoteConnection = true;
        facts.remoteSession = true;
    } else if (carriedBySshd(pamh)) {
        logLine(log::DEBUG, "The login is carried by sshd: it counts as remote.");
        facts.remoteConnection = true;
        facts.remoteSession = true;
    } else {
        const std::string sessionHost = getRemoteHostOfTty();
        facts.remoteSession = !sessionHost.empty() && !isLocalHost(sessionHost);
        sessionPart = ", session ip = '" + escapeControlCharacters(sessionHost) + "'";
    }
    logLine(log::INFO, "PAM network connection information: { host ip = '", escapeControlCharacters(facts.hostIp),
            "'", sessionPart, " , remote connection = ", boolText(facts.remoteConnection),
            " , remote session = ", boolText(facts.remoteSession), " }");
    return facts;
}

void showPlainInfo(pam_handle_t* pamh, int textId) {
    (void)pam_prompt(pamh, PAM_TEXT_INFO, nullptr, "\n%s\n", getLocalizedMessage(textId).c_str());
}

int callAuthenticateUser(pam_handle_t* pamh, const std::shared_ptr<User>& user, const ConnectionFacts& facts) {
#ifdef QK_TEST_HOOKS
    if (authenticateUserReplacement) {
        return authenticateUserReplacement(pamh, user, facts.remoteConnection, !facts.remoteSession, facts.hostIp);
    }
#endif
    return authenticateUser(pamh, user, facts.remoteConnection, !facts.remoteSession, facts.hostIp);
}

int authenticate(pam_handle_t* pamh) noexcept {
    // Whether the environment was obtained: the notices that read its catalog need it.
    bool environmentReady = false;
    try {
        char productName[512] = {};
        std::snprintf(productName, sizeof productName, "%s %s", kProductTitle, kProductVersion);
        setProductName(productName);
        logSystemInformation();
        logModuleFlavourBanner();

        const char* userName = nullptr;
        const int rc = pam_get_user(pamh, &userName, nullptr);
        if (rc != PAM_SUCCESS) {
            logLine(log::ERROR, LOG_TAG, " - Unable to obtain the username.");
            logLine(log::DEBUG, LOG_TAG, " - pam_sm_authenticate result = '", pamStatusName(rc), "'.");
            return rc;
        }
        const std::string loginName = userName != nullptr ? userName : "";

        const ConnectionFacts facts = detectConnection(pamh);

        faultPoint(Step::Environment);
        const std::int32_t lookupTimeout = Environment::instance()->configuration.ldap_timeout;
        environmentReady = true;

        showPlainInfo(pamh, kRetrievingInfoText);
        faultPoint(Step::UserCreation);
        const std::shared_ptr<User> user = createUser(loginName, lookupTimeout);
        faultPoint(Step::Authentication);
        const int result = callAuthenticateUser(pamh, user, facts);
        if (result == PAM_SUCCESS) showPlainInfo(pamh, kProcessingText);
        return result;
    } catch (const UserCreationException& e) {
        return userUnknownResult(pamh, e);
    } catch (const std::exception& e) {
        return internalFailureResult(pamh, &e, environmentReady);
    } catch (...) {
        return internalFailureResult(pamh, nullptr, environmentReady);
    }
}

}  // namespace

void setupLogging() noexcept {
    // The host's standard error is the caller's terminal (or whatever the caller made of
    // descriptor 2): without a log file, lines are lost rather than written there.
    (void)log::setStandardErrorFallback(false);
    // The login's bound on waiting for a store migration starts with its first store open.
    SqliteDatabase::StartLoginWait();
    // So does the login's reading of what its User-Agent names (addresses, zone, OS).
    startUserAgentForLogin();
    try {
        std::string directory;
        if (getApplicationDataDirectory(&directory) == 0) log::setLogFilePath(joinPath(directory, kLogFileName));
    } catch (...) {
    }
    try {
        log::setLevel(getLoggingLevel());
    } catch (...) {
        try {
            logLine(log::INFO, "Unable to get current logging level from db, saving 'debug' level as default.");
            log::setLevel(log::DEBUG);
            setLoggingLevel(log::DEBUG);
        } catch (...) {
            try {
                std::string directory;
                (void)getApplicationDataDirectory(&directory);
                if (!checkSelinuxFileContext(directory)) {
                    writeSyslog("Invalid SELinux security contexts please re-install Brannoc Linux or contact your "
                                "administrator for assitance.");
                }
                logLine(log::ERROR, "Unable no set 'debug' logging level on db.");
            } catch (...) {
            }
        }
    }
}

int getPamItemString(pam_handle_t* pamh, std::string& out) {
    const void* item = nullptr;
    const int rc = pam_get_item(pamh, PAM_RHOST, &item);
    if (rc != PAM_SUCCESS) return rc;
    out = item != nullptr ? static_cast<const char*>(item) : "";
    return PAM_SUCCESS;
}

#ifdef QK_TEST_HOOKS
namespace test_hooks {
void setEntryPointFault(EntryPointFault fault) { entryPointFault = std::move(fault); }
void setAuthenticateUser(AuthenticateUserFunction function) { authenticateUserReplacement = std::move(function); }
}  // namespace test_hooks
#endif

}  // namespace qk

extern "C" QK_PAM_ENTRY int pam_sm_authenticate(pam_handle_t* pamh, int /*flags*/, int /*argc*/, const char** /*argv*/) {
    const qk::CancellationGuard noCancel;
    qk::keepOpenSslAtExit();
    qk::setupLogging();
    const int result = qk::authenticate(pamh);
    // The log file stays open between the lines of a login, not in the host between logins.
    qk::log::closeLogFile();
    return result;
}

extern "C" QK_PAM_ENTRY int pam_sm_setcred(pam_handle_t* /*pamh*/, int /*flags*/, int /*argc*/, const char** /*argv*/) {
    const qk::CancellationGuard noCancel;
    return PAM_SUCCESS;
}

extern "C" QK_PAM_ENTRY int pam_sm_acct_mgmt(pam_handle_t* /*pamh*/, int /*flags*/, int /*argc*/, const char** /*argv*/) {
    const qk::CancellationGuard noCancel;
    return PAM_SUCCESS;
}

extern "C" QK_PAM_ENTRY int pam_sm_chauthtok(pam_handle_t* /*pamh*/, int /*flags*/, int /*argc*/, const char** /*argv*/) {
    const qk::CancellationGuard noCancel;
    return PAM_SUCCESS;
}
