/*
 * Runs one PAM login for a user: it resolves the login flow and turns the resulting action into a
 * refusal, a second-factor dialogue or a password-only login, ending in a PAM code.
 * authenticateUser starts with preAuthentication, which must come before the online check because
 * it drops the cached answer. For a second factor, proceedWithRegularAuth shows the menu, records
 * the choice, builds the validator and runs its dialogue; postAuthentication then settles a
 * cancelled grace period. The values in login_flags carry decisions from a dialogue into the
 * restart of the same login. Fatal errors leave as FatalErrorException for the caller to answer.
 */
#include "pam/AuthenticateUser.h"

#include <security/pam_ext.h>

#include <exception>
#include <optional>
#include <utility>

#include "core/error/ComponentExceptions.h"
#include "core/error/ErrorCodes.h"
#include "core/error/Exception.h"
#include "core/error/LoginCodes.h"
#include "core/error/ResourceExhaustion.h"
#include "core/error/ServiceFailure.h"
#include "core/log/Log.h"
#include "core/log/TraceScope.h"
#include "core/util/ControlCharacters.h"
#include "fido/FIDO2Validator.h"
#include "network/idp/Authenticator.h"
#include "pam/LoginFlowStatusCache.h"
#include "pam/LoginResultNotices.h"
#include "pam/Menu.h"
#include "pam/ModuleFlavour.h"
#include "pam/PamConversation.h"
#include "pam/UserCapabilities.h"
#include "pam/ValidationDialogues.h"
#include "records/Configuration.h"
#include "records/Environment.h"
#include "records/LocalizedMessage.h"
#include "records/LoginFlowStatus.h"
#include "records/User.h"
#include "services/settings/FeatureFlags.h"
#include "services/settings/GracePeriod.h"
#include "services/settings/InstallWithoutIdp.h"
#include "storage/DataStore.h"
#include "storage/tables/CapabilitiesTable.h"
#include "validators/AcceptableValidator.h"
#include "validators/InvokableValidator.h"
#include "validators/KBQuestionsValidator.h"
#include "validators/OTPValidator.h"
#include "validators/PINValidator.h"
#include "validators/YubicoValidator.h"

namespace qk {

namespace login_flags {
// Copied into each LoginFlowKey and passed to the grace period and first-login dialogues. It
// starts as true, so a first login asks for a new resolution unless something has changed it
// before.
bool forceNewResolution = true;
// One value per thread, so that logins on different threads do not see each other's cancellation;
// LoginOwnedFlags clears it when the outermost login on the thread ends.
thread_local bool forceTwoFactorAfterCancel = false;
// Shared by the whole process and not cleared in this code: once accepted, the suggestion is not
// shown again, and later keys carry it as discardAdaptiveBypass.
bool firstLoginSuggestionAccepted = false;
bool selfSignedWarningShown = false;
}  // namespace login_flags

namespace {

// How deep the authentication on this thread is: 1 in a login, 2 in its restart.
thread_local int authenticationDepth = 0;

// The cancelled grace period belongs to the login whose user cancelled it, restart included:
// a later login must not inherit it, since a failed capability fetch under it lets the password
// alone in.
class LoginOwnedFlags {
public:
    LoginOwnedFlags() { ++authenticationDepth; }
    ~LoginOwnedFlags() {
        // In a restarted login the depth goes 1, 2, then back to 1 when the inner call ends, which
        // keeps the flag, and to 0 when the outer one ends, which clears it. Clearing at every
        // exit would tie the flag to the inner call instead of the login.
        if (--authenticationDepth == 0) login_flags::forceTwoFactorAfterCancel = false;
    }
    // A copy would lower the depth on destruction without having raised it.
    LoginOwnedFlags(const LoginOwnedFlags&) = delete;
    LoginOwnedFlags& operator=(const LoginOwnedFlags&) = delete;
};

// Numbers of localized messages, looked up through getLocalizedMessage.
constexpr int kWarningTitle = 323;
constexpr int kGraceRemainingText = 336;
constexpr int kNoFirstConnectionText = 338;
constexpr int kNoSecondFactorsOnline = 238;
constexpr int kNoSecondFactorsOffline = 240;
constexpr int kBypassedPasswordOnlyText = 368;

// Access levels up to kRemoteOnly may require a second factor, so the grace period matters.
bool graceLevels(const Environment& environment) { return environment.configuration.access_level <= kRemoteOnly; }

// Turns a missing client into an Exception with ZT_EFAIL, so callers can use the reference without
// a null check. Inside authenticateUser that exception ends as PAM_SERVICE_ERR.
Authenticator& identityProvider(Environment& environment) {
    if (!environment.authenticator) {
        throw Exception(ZT_EFAIL, "Authentication", "no identity-provider client", exceptionLogLevel);
    }
    return *environment.authenticator;
}

// Text for the log, and for the exception on an unknown action, which is why the default case
// returns the number instead of throwing. Three offered capabilities give "AskForSecondFactor with
// 3 capabilities".
std::string actionText(const LoginFlow::LoginFlowStatus& status) {
    switch (status.action) {
        case LoginFlow::RejectLoginAttempt:
            return "RejectLoginAttempt";
        case LoginFlow::AskForSecondFactor:
            return "AskForSecondFactor with " + std::to_string(status.capabilities.size()) + " capabilities";
        case LoginFlow::AskForPasswordOnly:
            return "AskForPasswordOnly";
        case LoginFlow::Redirect:
            return "Redirect '" + status.text + "'";
        default:
            return "unknown action " + std::to_string(status.action);
    }
}

}  // namespace

void preAuthentication() {
    TraceScope scope("preAuthentication");
    Environment* environment = nullptr;
    // Just the fetch of the environment is wrapped, as nothing about the login can be decided
    // without it. Failures after this block keep their own type and do not become fatal here.
    try {
        environment = Environment::instance();
    } catch (const FatalErrorException&) {
        throw;
    } catch (const std::exception& e) {
        // Exhaustion and the marked refusals keep their kind: the entry point answers them with a
        // service error, where a fatal error would let the login on.
        if (isServiceFailure(e) || isResourceExhaustion(e)) throw;
        // The code survives the change of type: an Exception passes on its own, another
        // std::exception gets ZT_EFAIL.
        const auto* known = dynamic_cast<const Exception*>(&e);
        throw FatalErrorException(known != nullptr ? known->code() : ZT_EFAIL, e.what());
    }
    // Makes the IsOnline call that follows in authenticateUser work without an answer cached by an
    // earlier login.
    identityProvider(*environment).InvalidateIsOnlineCache();
    // An ended grace period is closed before the flow is resolved, so this login is already
    // decided without it.
    if (graceLevels(*environment) && grace_period::needToFinishGracePeriod(false)) {
        grace_period::finishGracePeriod();
    }
    logLine(log::INFO, "Follow idp redirects features will not be enabled on PAM");
    // Must be set before the flow is resolved. An action of Redirect can still come back, and
    // authenticateUser then treats it like a request for a second factor.
    environment->redirectAllowed = false;
}

void postAuthentication(int result) {
    TraceScope scope("postAuthentication");
    // A failed login changes nothing: the grace period that the user cancelled is finished only
    // once a login has succeeded.
    if (result != PAM_SUCCESS) return;
    Environment* environment = Environment::instance();
    if (graceLevels(*environment) && environment->gracePeriodCancelled) grace_period::finishGracePeriod();
}

// True when the access level can require a second factor, a grace period is configured and this
// login runs under it. It decides both whether the grace period dialogue is shown and whether the
// first-connection alert mentions the remaining time.
bool gracePeriodApplies() {
    Environment* environment = Environment::instance();
    return graceLevels(*environment) && isGracePeriodConfigured() && environment->gracePeriodLogin;
}

void showNoFirstIDPConnectionAlert(pam_handle_t* pamh) {
    TraceScope scope("showNoFirstIDPConnectionAlert");
    std::string text = getLocalizedMessage(kNoFirstConnectionText);
    if (gracePeriodApplies()) {
        // The remaining time follows after a blank line. It is passed as a C string because it
        // fills a place in the localized text.
        text += "\n\n" + getLocalizedMessage(kGraceRemainingText, grace_period::remainingTimeShortText().c_str());
    }
    showMessage(pamh, getLocalizedMessage(kWarningTitle), text);
}

// Asks for the online state at the moment of the call, so the text fits the present connection and
// not the one seen when the login began.
void showNoSecondFactorNotice(pam_handle_t* pamh) {
    const bool online = identityProvider(*Environment::instance()).IsOnline();
    showFramedList(pamh, getLocalizedMessage(online ? kNoSecondFactorsOnline : kNoSecondFactorsOffline));
}

bool shouldSuggestFirstLogin(const std::string& userName, int decidedBy, UserNameMatch match) {
    try {
        // All three must hold: no cached OATH seeds for the user, the feature enabled, and the
        // password-only decision made by the adaptive step.
        return getCachedOATHSeeds(userName, match).empty() && is_feature_enabled(userName, true) && decidedBy == LoginFlow::Adaptive;
    } catch (...) {
        // Runs inside the handler, where the current exception can still be rethrown. Exhaustion
        // goes on to the caller; other failures merely mean that no suggestion is made.
        rethrowResourceExhaustion();
        return false;
    }
}

std::shared_ptr<Validator> GetValidatorForCapability(const std::shared_ptr<User>& user, const std::string& capId,
                                                     const std::string& capType, const std::string& capTokenType) {
    TraceScope scope("GetValidatorForCapability");
    if (capId.empty()) throw InvalidArgument("GetValidatorForCapability", "cap_id", ZT_ERRNO_BASE);
    if (capType.empty()) throw InvalidArgument("GetValidatorForCapability", "cap_type", ZT_ERRNO_BASE);
    // Only "oath" cannot do without a token type; for the other types an empty one is passed on to
    // the validator.
    if (capType == "oath" && capTokenType.empty()) {
        throw InvalidArgument("GetValidatorForCapability", "cap_token_type", ZT_ERRNO_BASE);
    }
    std::shared_ptr<Validator> validator;
    // The first match wins, so a type that counted as both acceptable and invokable would get the
    // AcceptableValidator. A new capability type needs a branch here and one in the dispatch of
    // proceedWithRegularAuth.
    if (isAcceptableCapability(capType)) {
        validator = std::make_shared<AcceptableValidator>(user, capId, capType, capTokenType);
    } else if (isInvokableCapability(capType)) {
        validator = std::make_shared<InvokableValidator>(user, capId, capType, capTokenType);
    } else if (capType == "oath") {
        validator = std::make_shared<OTPValidator>(user, capId, capType, capTokenType);
    } else if (capType == "yubikey") {
        validator = std::make_shared<YubicoValidator>(user, capId, capType, capTokenType);
    } else if (capType == "kbq") {
        validator = std::make_shared<KBQuestionsValidator>(user, capId, capType, capTokenType);
    } else if (capType == "pin") {
        validator = std::make_shared<PINValidator>(user, capId, capType, capTokenType);
    } else if (isFido2Capability(capType)) {
        // The FIDO2 dialogue hands the capability over itself.
        return std::make_shared<FIDO2OnlineValidator>(user, std::string(), std::string(), std::string());
    } else {
        throw AbortLoginException(ZT_VALIDATION_INTERNAL_ERROR, "There is no validator for this capability");
    }
    // Reached by every kind except FIDO2, whose branch has already returned, so that validator is
    // handed out without a Reset.
    validator->Reset();
    return validator;
}

int proceedWithRegularAuth(pam_handle_t* pamh, const std::shared_ptr<User>& user,
                           const std::vector<Capability>& capabilities) {
    TraceScope scope("proceedWithRegularAuth");
    if (capabilities.empty()) {
        throw PAMServiceException("There are no capabilities to authenticate the user. Login can't continue.");
    }
    const std::string userName = user->getName();
    // The store is opened once before the menu and once after it, never held open while the user
    // chooses: an open connection would keep the installer's store migration waiting meanwhile.
    std::optional<Capability> lastUsed;
    // A failed read leaves lastUsed empty, and the menu is then built without a last choice.
    // Exhaustion is the exception and ends the login attempt.
    try {
        DataStore store;
        lastUsed = CapabilitiesTable(store.db, userName, userNameMatch(*user)).GetLastUsedCapability();
    } catch (...) {
        rethrowResourceExhaustion();
        logLine(log::ERROR, "Error getting last used capability");
    }

    const std::shared_ptr<Menu> menu = createMenu(pamh, capabilities, lastUsed, graphicalModule());
    menu->show();
    const Capability choice = menu->getUserSelection();

    // Recording the choice is a convenience for the next menu, so a failed update is logged and
    // the login continues with the chosen factor.
    try {
        DataStore store;
        logLine(log::DEBUG, LOG_TAG, " - Update capability used time: id=", choice.capability_id,
                ", name=", choice.name, ", type=", choice.type);
        CapabilitiesTable(store.db, userName, userNameMatch(*user)).UpdateCapabilityUsedTime(choice);
    } catch (...) {
        rethrowResourceExhaustion();
        logLine(log::ERROR, "Error updating authentication option last used time");
    }
    logLine(log::DEBUG, LOG_TAG, " - Selected capability id=", choice.capability_id, ", type=", choice.type, ".");

    // Stands before the try block, so an exception from building the validator passes by the
    // handlers below and goes up to authenticateUser.
    const std::shared_ptr<Validator> validator =
        GetValidatorForCapability(user, choice.capability_id, choice.type, choice.token_type);

    try {
        // The dialogues report failure by throwing; their return is not looked at, so getting past
        // this chain means that the factor was accepted.
        if (isAcceptableCapability(choice.type)) {
            validateAcceptable(pamh, *validator, choice);
        } else if (isOTPBasedCapability(choice.type)) {
            validateOTPBased(pamh, *validator, choice);
        } else if (choice.type == "kbq") {
            // Gets the whole list and not just the choice, unlike the other dialogues.
            validateKBQ(pamh, capabilities, *validator);
        } else if (isFido2Capability(choice.type)) {
            validateFIDO2(pamh, *validator, choice);
        } else {
            throw PAMServiceException("Invalid capability type " + choice.type);
        }
        logLine(log::DEBUG, "MFA login attempt validation was done successfully");
        // Still within the try block, so an exception from this notification would also turn the
        // login into one of the failures below.
        NotifyAuthenticationSuccess(user, choice);
        return PAM_SUCCESS;
    } catch (const FailLoginException& e) {
        // The handlers run from the specific types to the general ones, and their order matters. A
        // failed factor is the one case that gives PAM_AUTH_ERR; it is reported with the chosen
        // capability, and no message is shown here.
        logLine(log::DEBUG, "Fail login exception: ", escapeControlCharacters(e.what()));
        NotifyAuthenticationAborted(user, choice);
        return PAM_AUTH_ERR;
    } catch (const AbortLoginException& e) {
        logLine(log::DEBUG, "Abort login exception: ", escapeControlCharacters(e.what()));
        // An abort is reported as cancelled, with an empty Capability, and the user sees the
        // message of the exception's own code.
        showErrorMessage(pamh, e.code());
        NotifyAuthenticationCancelled(user, Capability());
        return PAM_SERVICE_ERR;
    } catch (const PAMServiceException& e) {
        logLine(log::ERROR, "Service error exception on validation proccess: ", escapeControlCharacters(e.what()));
        // This exception's text goes to the log alone; the user gets the general internal error.
        showErrorMessage(pamh, ZT_VALIDATION_INTERNAL_ERROR);
        NotifyAuthenticationCancelled(user, Capability());
        return PAM_SERVICE_ERR;
    } catch (const Exception& e) {
        logLine(log::ERROR, "Unhandled exception on validation proccess: ", escapeControlCharacters(e.what()));
        showErrorMessage(pamh, e.code());
        NotifyAuthenticationCancelled(user, Capability());
        return PAM_SERVICE_ERR;
    } catch (...) {
        logLine(log::ERROR, "Unhandled exception on validation proccess.");
        // Whatever was thrown here has no known code, so the general one stands in.
        showErrorMessage(pamh, ZT_VALIDATION_INTERNAL_ERROR);
        NotifyAuthenticationCancelled(user, Capability());
        return PAM_SERVICE_ERR;
    }
}

int authenticateUser(pam_handle_t* pamh, const std::shared_ptr<User>& user, bool is_remote, bool localSession,
                     const std::string& hostIp) {
    // Declared first and therefore destroyed last: it is still alive while the restart at the end
    // runs, which keeps the cancellation flag set for the inner call.
    const LoginOwnedFlags ownFlags;
    TraceScope scope("authenticateUser");
    int result = PAM_SERVICE_ERR;
    // Set in the switch and acted on after the try block, so exceptions of the restarted login are
    // not caught and notified a second time by this call's handlers.
    bool again = false;
    try {
        preAuthentication();
        logLine(log::DEBUG, LOG_TAG, " - checking online status.");
        Environment* environment = Environment::instance();
        const bool isOnline = identityProvider(*environment).IsOnline();

        LoginFlowKey key;
        key.isOnline = isOnline;
        key.is_remote = is_remote;
        key.hostIp = hostIp;
        key.is_unlock_scenario = false;
        key.discardAdaptiveBypass = login_flags::firstLoginSuggestionAccepted;
        key.force_2fa = login_flags::forceTwoFactorAfterCancel;
        key.forceNewResolution = login_flags::forceNewResolution;
        key.localSession = localSession;
        const LoginFlow::LoginFlowStatus status = LoginFlowStatusCache::instance().resolve(user, kPamPlatform, key);

        // Called for every resolved action, though its result matters only in the password-only
        // branch.
        const bool firstConnectionPending = handleFirstIDPConnection();
        const std::string userName = user->getName();
        logLine(log::DEBUG, "Login flow action for '", escapeControlCharacters(userName), "' is: ", actionText(status));

        switch (status.action) {
            case LoginFlow::RejectLoginAttempt:
                // Returns directly, without postAuthentication. PAM_MAXTRIES tells the application
                // that it should not try again.
                NotifyAuthenticationCancelled(user, Capability());
                return PAM_MAXTRIES;
            case LoginFlow::AskForSecondFactor:
            case LoginFlow::Redirect:
                showSelfSignedWarning(pamh);
                logLine(log::DEBUG, LOG_TAG, " - ", isOnline ? "online" : "offline", " authentication.");
                result = proceedWithRegularAuth(pamh, user, status.capabilities);
                postAuthentication(result);
                break;
            case LoginFlow::AskForPasswordOnly: {
                showSelfSignedWarning(pamh);
                // The default for the paths that ask nothing. The chain below shows at most one
                // dialogue, and a pending first connection comes before the grace period.
                int answer = kContinueWithPasswordOnly;
                if (firstConnectionPending) {
                    showNoFirstIDPConnectionAlert(pamh);
                } else if (gracePeriodApplies()) {
                    answer = processGracePeriod(pamh, login_flags::forceNewResolution,
                                                login_flags::forceTwoFactorAfterCancel);
                } else if (login_flags::firstLoginSuggestionAccepted) {
                    // Already asked and accepted in this process: finish.
                } else if (shouldSuggestFirstLogin(userName, status.decidedBy, userNameMatch(*user))) {
                    answer = suggestFirstLogin(pamh, userName, login_flags::firstLoginSuggestionAccepted,
                                               login_flags::forceNewResolution);
                }
                if (answer == kAuthenticateAgain) {
                    logLine(log::DEBUG, LOG_TAG, " - authenticateUser it's going to be relaunched by the end of grace period.");
                    again = true;
                    break;
                }
                if (login_flags::firstLoginSuggestionAccepted) {
                    // The localized text is an argument and not the format, so a "%" in it is
                    // printed as it stands.
                    pam_prompt(pamh, PAM_TEXT_INFO, nullptr, "\n%s\n", getLocalizedMessage(kBypassedPasswordOnlyText).c_str());
                }
                // The empty Capability stands for a login without a second factor.
                NotifyAuthenticationSuccess(user, Capability());
                postAuthentication(PAM_SUCCESS);
                result = PAM_SUCCESS;
                break;
            }
            default:
                // A status this code does not know can neither let the user in nor refuse them.
                throw Exception(ZT_EFAIL, "Authentication", actionText(status), exceptionLogLevel);
        }
    } catch (const FatalErrorException& e) {
        // No notification or message here: the caller decides what a fatal error means for the
        // login.
        logLine(log::DEBUG, LOG_TAG, " - authenticateUser aborted by fatal error: '", escapeControlCharacters(e.what()), "'");
        throw;
    } catch (const Exception& e) {
        // Other errors known by code become a service error after the user has been told.
        // Exceptions of unrelated types are not caught and leave the function.
        NotifyAuthenticationAborted(user, Capability());
        showSelfSignedWarning(pamh);
        showErrorForCode(pamh, e.code());
        result = PAM_SERVICE_ERR;
    }
    // The new call builds its key from the flags the dialogue has just set.
    if (again) return authenticateUser(pamh, user, is_remote, localSession, hostIp);
    logLine(log::DEBUG, LOG_TAG, " - authenticateUser result = '", pamStatusName(result), "'.");
    return result;
}

}  // namespace qk
