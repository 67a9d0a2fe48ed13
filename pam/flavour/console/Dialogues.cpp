// The console module's dialogues of the password-only path: the grace-period notice with its
// cancel question, the allow_self_signed warning and the first-login suggestion.

#include <exception>
#include <string>

#include "core/error/ComponentExceptions.h"
#include "core/error/LoginCodes.h"
#include "core/log/Log.h"
#include "core/log/TraceScope.h"
#include "core/util/SecureBuffer.h"
#include "core/util/StringUtils.h"
#include "network/idp/Authenticator.h"
#include "pam/AuthenticateUser.h"
#include "pam/PamConversation.h"
#include "records/Environment.h"
#include "records/LocalizedMessage.h"
#include "services/settings/FeatureFlags.h"
#include "services/settings/GracePeriod.h"

namespace qk {

namespace {

constexpr int kWarningTitle = 323;
constexpr int kSelfSignedText = 335;
constexpr int kGraceRemainingText = 336;
// This question is asked first; after an unrecognised answer the next one, kYesOrNoQuestion, takes
// its place.
constexpr int kCancelGraceQuestion = 337;
constexpr int kYesOrNoQuestion = 340;
constexpr int kOfflineTitle = 348;
constexpr int kSuggestionText = 365;
constexpr int kSuggestionQuestion = 366;
constexpr int kSuggestionAgainQuestion = 367;

std::string graceRemainingText() {
    // The temporary behind c_str() lives until the end of the full expression, so the pointer
    // stays valid during the call.
    return getLocalizedMessage(kGraceRemainingText, grace_period::remainingTimeShortText().c_str());
}

// Being noreturn, it can stand as the last statement of the int functions below without a return
// value after it.
[[noreturn]] void throwNoAnswer() {
    throw AbortLoginException(ZT_VALIDATION_INTERNAL_ERROR, "Unable to get answer from user input");
}

// The lower-cased answer to an echoed question; a failed prompt ends the login attempt.
std::string askLowerCased(pam_handle_t* pamh, int question) {
    SecureBuffer reply;
    if (promptUser(pamh, "\n" + getLocalizedMessage(question), reply, true, true) != PAM_SUCCESS) throwNoAnswer();
    // Lower-casing lets callers compare with one spelling: "YES" and "Yes" both arrive as "yes".
    return lowerCased(std::string(reply.view()));
}

}  // namespace

int processGracePeriod(pam_handle_t* pamh, bool& forceNewResolution, bool& gracePeriodCancelled) {
    TraceScope scope("processGracePeriod");
    Environment* environment = Environment::instance();
    // A missing authenticator counts as offline, and the null test has to come before the IsOnline
    // call.
    const bool online = environment->authenticator && environment->authenticator->IsOnline();
    if (!online) {
        logLine(log::DEBUG, "Grace period running offline");
        int title = kWarningTitle;
        // Set by an earlier "yes" in the online branch. It is cleared here and only changes the
        // title, since the cancel question is not asked offline.
        if (environment->gracePeriodCancelled) {
            environment->gracePeriodCancelled = false;
            title = kOfflineTitle;
        }
        showMessage(pamh, getLocalizedMessage(title), graceRemainingText());
        return kContinueWithPasswordOnly;
    }
    if (environment->gracePeriodCancelled) {
        // A cancel that led to nothing to ask for: the password has to do after all.
        logLine(log::INFO, "Grace period without 2FA availables for the user, continue with password only authentication");
        // The environment's flag outlives one call. A "yes" sets it and returns
        // kAuthenticateAgain; if the flow comes back here online with it still set, this branch
        // clears it and accepts the password alone, which keeps the two from looping.
        environment->gracePeriodCancelled = !environment->gracePeriodCancelled;
        showNoSecondFactorNotice(pamh);
        return kContinueWithPasswordOnly;
    }
    showMessage(pamh, getLocalizedMessage(kWarningTitle), graceRemainingText());
    int question = kCancelGraceQuestion;
    // An answer that is neither is asked for again a bounded number of times, then the question
    // ends as a failed prompt does.
    for (int refused = 0; refused <= kMaxBlankAnswers; ++refused) {
        // The bound is inclusive: with kMaxBlankAnswers at N, the question is put at most N + 1
        // times before throwNoAnswer.
        const std::string answer = askLowerCased(pamh, question);
        if (answer == "yes") {
            logLine(log::DEBUG, "Finish grace period");
            // The flag is false at this point, because the branch above returns when it is set, so
            // the negation sets it.
            environment->gracePeriodCancelled = !environment->gracePeriodCancelled;
            forceNewResolution = true;
            gracePeriodCancelled = true;
            return kAuthenticateAgain;
        }
        // An empty answer counts as "no" and leaves the grace period running.
        if (answer == "no" || answer.empty()) return kContinueWithPasswordOnly;
        question = kYesOrNoQuestion;
    }
    throwNoAnswer();
}

void showSelfSignedWarning(pam_handle_t* pamh) {
    if (login_flags::selfSignedWarningShown || !Environment::instance()->configuration.allow_self_signed) return;
    showMessage(pamh, getLocalizedMessage(kWarningTitle), prependCustomErrorMessage(getLocalizedMessage(kSelfSignedText)));
    // Set after the notice, so an exception while showing it leaves the warning due. Once set,
    // later calls return before reading the configuration.
    login_flags::selfSignedWarningShown = true;
}

// The two flags are written only on acceptance; on other answers the caller's values stay as they
// were.
int suggestFirstLogin(pam_handle_t* pamh, const std::string& userName, bool& firstLoginSuggestionAccepted,
                      bool& forceNewResolution) {
    showFramedList(pamh, getLocalizedMessage(kSuggestionText));
    int question = kSuggestionQuestion;
    for (int refused = 0; refused <= kMaxBlankAnswers; ++refused) {
        const std::string answer = askLowerCased(pamh, question);
        // The accepted answers here are the short forms "y", "n" and "na"; anything else that is
        // not empty leads to kSuggestionAgainQuestion.
        if (answer == "y") {
            logLine(log::DEBUG, "Suggest first login accepted");
            firstLoginSuggestionAccepted = true;
            forceNewResolution = true;
            return kAuthenticateAgain;
        }
        if (answer == "n" || answer.empty()) return kContinueWithPasswordOnly;
        if (answer == "na") {
            // Unlike "n", which declines for this login only, "na" is stored under the user's name
            // before the login continues.
            store_dont_ask_again(userName, true);
            return kContinueWithPasswordOnly;
        }
        question = kSuggestionAgainQuestion;
    }
    throwNoAnswer();
}

}  // namespace qk
