// The graphical module's dialogues of the password-only path. A greeter shows information texts
// but cannot hold a question-and-answer dialogue well, so nothing here asks: the grace period
// runs out on its own, the self-signed warning and the first-login suggestion go to the log.

#include <string>

#include "core/log/Log.h"
#include "core/log/TraceScope.h"
#include "core/util/ControlCharacters.h"
#include "pam/AuthenticateUser.h"
#include "pam/PamConversation.h"
#include "records/Environment.h"
#include "records/LocalizedMessage.h"
#include "services/settings/GracePeriod.h"

namespace qk {

namespace {
constexpr int kWarningTitle = 323;
constexpr int kSelfSignedText = 335;
constexpr int kGraceRemainingText = 336;
}  // namespace

int processGracePeriod(pam_handle_t* pamh, bool&, bool&) {
    TraceScope scope("processGracePeriod");
    showMessage(pamh, getLocalizedMessage(kWarningTitle),
                getLocalizedMessage(kGraceRemainingText, grace_period::remainingTimeShortText().c_str()));
    logLine(log::WARN, "PAM module runing on UI mode, grace period cannot be canceled before expiration time");
    return kContinueWithPasswordOnly;
}

void showSelfSignedWarning(pam_handle_t*) {
    if (login_flags::selfSignedWarningShown || !Environment::instance()->configuration.allow_self_signed) return;
    logLine(log::WARN, "PAM module runing on UI mode, self signed warning will not be displayed to end user");
    // The custom error text is joined with CR LF, which would end the log line early.
    logLine(log::WARN, escapeControlCharacters(prependCustomErrorMessage(getLocalizedMessage(kSelfSignedText))));
    login_flags::selfSignedWarningShown = true;
}

int suggestFirstLogin(pam_handle_t*, const std::string&, bool&, bool&) {
    logLine(log::WARN, "PAM module runing on UI mode, suggest first login feature cannot be performed.");
    return kContinueWithPasswordOnly;
}

}  // namespace qk
