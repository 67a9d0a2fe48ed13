#pragma once

// One authentication, from the prepared user to the PAM result: the environment and grace-period
// checks, the online check, the login-flow status through the process-wide cache, then what the
// status says: refuse; ask for a second factor with the capability menu and a validator; or let
// the password suffice after the first-connection alert, the grace-period dialogue or the
// first-login suggestion. The last two may start the whole authentication again with a new
// resolution. The identity provider is told how the login ended (pam/LoginResultNotices.h).
//
//   const int rc = authenticateUser(pamh, user, remoteConnection, !remoteSession, hostIp);
//
// Everything runs on the host's thread, the dialogues included.

#include <security/pam_appl.h>

#include <memory>
#include <string>
#include <vector>

#include "records/Capability.h"
#include "records/UserNameMatch.h"

namespace qk {

class User;
class Validator;

// What the grace-period dialogue and the first-login suggestion answer.
inline constexpr int kAuthenticateAgain = 1;        // start again with a new resolution
inline constexpr int kContinueWithPasswordOnly = 2;  // go on with the password alone

// Dialogue flags: one byte each, set on the PAM thread only. All but forceTwoFactorAfterCancel
// are process-wide and never cleared while the host keeps the module loaded, so later logins
// of the same process keep what the user chose. No lock: nothing but the host's thread touches
// them.
namespace login_flags {
// Every login-flow key asks for a new resolution rather than a finished one.
extern bool forceNewResolution;
// The user answered "yes" to cancelling the grace period: the restarted resolution must require
// a second factor (the key's force_2fa). Owned by that login: one per thread, cleared when the
// outermost authenticateUser of the thread returns or throws. Not the environment's
// gracePeriodCancelled, which is the per-login request that the grace period be ended after a
// successful second factor.
extern thread_local bool forceTwoFactorAfterCancel;
// The user accepted the first-login suggestion: later resolutions discard an adaptive bypass.
extern bool firstLoginSuggestionAccepted;
// The allow_self_signed warning has been given in this process.
extern bool selfSignedWarningShown;
}  // namespace login_flags

// PAM_SUCCESS, PAM_SERVICE_ERR, PAM_AUTH_ERR or PAM_MAXTRIES. Throws qk::FatalErrorException
// (the environment could not be obtained), exceptions that are not qk::Exception, and resource
// exhaustion (core/error/ResourceExhaustion.h) that no step could answer for; the entry point
// handles them.
int authenticateUser(pam_handle_t* pamh, const std::shared_ptr<User>& user, bool is_remote, bool localSession,
                     const std::string& hostIp);

// The environment (any failure to get it as qk::FatalErrorException), a fresh online check,
// the end of a grace period that ran out, and the redirect flag cleared.
void preAuthentication();
// Ends the grace period after a successful login for which the user had cancelled it.
void postAuthentication(int result);
// The menu, the validator of the chosen capability and its dialogue; the outcome of the
// dialogue mapped to a PAM code (and a notice).
int proceedWithRegularAuth(pam_handle_t* pamh, const std::shared_ptr<User>& user,
                           const std::vector<Capability>& capabilities);
// The validator of the capability, reset (the FIDO2 one is made without capability data and
// gets the capability from its dialogue). qk::InvalidArgument 1024 for an empty id or type, or
// an "oath" without token type; AbortLoginException 1425 for a type without validator.
std::shared_ptr<Validator> GetValidatorForCapability(const std::shared_ptr<User>& user, const std::string& capId,
                                                     const std::string& capType, const std::string& capTokenType);

void showNoFirstIDPConnectionAlert(pam_handle_t* pamh);
void showNoSecondFactorNotice(pam_handle_t* pamh);
bool gracePeriodApplies();
// Never throws, except resource exhaustion: any other failure answers false.
bool shouldSuggestFirstLogin(const std::string& userName, int decidedBy,
                             UserNameMatch match = UserNameMatch::IgnoreCase);

// The dialogues that differ between the console and the graphical module (each module compiles
// its own definitions). processGracePeriod and suggestFirstLogin answer kAuthenticateAgain or
// kContinueWithPasswordOnly; a failed prompt throws AbortLoginException 1425.
int processGracePeriod(pam_handle_t* pamh, bool& forceNewResolution, bool& gracePeriodCancelled);
int suggestFirstLogin(pam_handle_t* pamh, const std::string& userName, bool& firstLoginSuggestionAccepted,
                      bool& forceNewResolution);
void showSelfSignedWarning(pam_handle_t* pamh);

}  // namespace qk
