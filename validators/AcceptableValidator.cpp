/*
 * Runs a login factor that is confirmed on another device, as a small state machine driven by
 * repeated Validate calls. The first call sends the request through the identity provider and
 * keeps the reference and cookie that came with it. Later calls hand both back while polling,
 * until an answer other than pending is stored in acceptResult. One more call then turns that
 * stored answer into success or an exception. The four capability kinds share this path and differ
 * in the provider call, the texts and the value returned while waiting.
 */
#include "validators/AcceptableValidator.h"

#include "core/error/ComponentExceptions.h"
#include "core/error/ErrorTable.h"
#include "core/error/LoginCodes.h"
#include "core/log/Log.h"
#include "core/log/TraceScope.h"
#include "core/system/NetworkInterfaces.h"
#include "core/util/Concat.h"
#include "network/idp/Authenticator.h"
#include "records/Environment.h"
#include "records/ValidatorClock.h"

namespace qk {

namespace {

// Poll answers (Authenticator::CheckAccept).
constexpr int kAccepted = 0;
constexpr int kDenied = 1;
constexpr int kExpired = 2;
constexpr int kFailed = 3;
constexpr int kPending = 4;
constexpr int kWrong = 5;
constexpr int kNoAnswer = -1;

// Catalog texts of the waiting step.
constexpr int kTapSymbolMessageId = 122;
constexpr int kApproveNotificationMessageId = 57;
constexpr int kUseRecognitionMessageId = 123;

// An invoke failure keeps the error table's code for rc (and so becomes 1425 when the table or
// the kept login codes do not know it).
[[noreturn]] void throwInvokeFailure(int rc, const char* text) {
    // Thrown and caught on the spot because the code and text wanted are the ones WrappedException
    // works out from the table entry and rc; they are then passed on as the exception type that
    // ends a login.
    try {
        throw WrappedException(findErrorInfo(&rc), rc, text);
    } catch (const WrappedException& wrapped) {
        throw AbortLoginException(wrapped.code(), wrapped.what());
    }
}

}  // namespace

// The caller keeps calling until kFinished or an exception. A request approved at the third poll
// takes five calls: one sends, two find it pending, the fourth answers kResultReady and the fifth
// kFinished.
int AcceptableValidator::Validate() {
    TraceScope scope("Validate");
    checkCapabilityData();
    switch (step) {
        case Step::Initial: return Invoke();
        case Step::WaitingForAccept: return CheckAccept();
        case Step::CheckAcceptFinished: return CheckAcceptResult();
        default:
            throw AbortLoginException(ZT_VALIDATION_INTERNAL_ERROR,
                                      concat("Step ", step, " is invalid for AcceptableValidator."));
    }
}

SecureBuffer AcceptableValidator::GetData() {
    TraceScope scope("GetData");
    // The symbol is filled in by Invoke and emptied by Reset, so asking before the request or
    // after a reset ends in the exception below.
    if (isSymbolToAccept() && !symbol.empty()) return symbol;
    throw AbortLoginException(
        ZT_VALIDATION_INTERNAL_ERROR,
        concat("There is no message for this scenario: isSymbolToAccept=", isSymbolToAccept() ? 1 : 0,
               " symbol=", symbol.text(), " isPushToAccept=", isPushToAccept() ? 1 : 0, "."));
}

int AcceptableValidator::GetMessageId() {
    if (step != Step::WaitingForAccept) return Validator::GetMessageId();
    // A stored symbol decides first; biometric and link requests have no branch of their own and
    // share the last text.
    if (!symbol.empty()) return kTapSymbolMessageId;
    if (isPushToAccept()) return kApproveNotificationMessageId;
    return kUseRecognitionMessageId;
}

void AcceptableValidator::Reset() {
    Validator::Reset();
    // The reference and cookie belong to one request and must not reach the polls of the next.
    // Clearing the counter gives that request its full 15 polls again.
    referenceId.clear();
    ingressCookie.clear();
    symbol.clear();
    acceptResult = kNoAnswer;
    checkAttempts = 0;
}

int AcceptableValidator::Invoke() {
    TraceScope scope("Invoke");
    std::string localIp;
    // A missing local address does not stop the login: the request goes out with an empty one.
    if (const int rc = getLocalIpAndMac(&localIp, nullptr); rc != 0) {
        logLine(log::ERROR, "Unable to retrieve local IP: ", rc);
        localIp.clear();
    }
    const std::shared_ptr<Authenticator> idp = identityProvider();
    int result = kInProgress;
    int rc = 0;
    const char* failure = nullptr;
    if (isSymbolToAccept()) {
        rc = idp->InvokeAccept(*user, cap_id, localIp, referenceId, symbol, ingressCookie);
        failure = "Failed to send symbol to accept notification.";
        // Tells the caller to fetch the symbol with GetData; the other kinds have nothing to show
        // and keep kInProgress.
        result = kShowData;
    } else if (isPushToAccept()) {
        rc = idp->InvokeAccept(*user, cap_id, localIp, referenceId, ingressCookie);
        failure = "Failed to send push to accept notification.";
    } else if (isBiometricToAccept()) {
        // The biometric kind ("face" or "fingerprint") is the capability's token type.
        rc = idp->InvokeAccept(*user, cap_id, localIp, cap_token_type, referenceId, ingressCookie);
        failure = "Failed to send push to accept notification.";
    } else if (isLinkToAccept()) {
        rc = idp->InvokeAcceptWithType(*user, cap_token_type, cap_id, referenceId, ingressCookie);
        failure = "Failed to send link to accept notification.";
    } else {
        throw AbortLoginException(ZT_VALIDATION_INTERNAL_ERROR,
                                  "Only push to accept, symbol to accept, biometric to accept and "
                                  "link to accept are supported.");
    }
    if (rc != 0) throwInvokeFailure(rc, failure);
    // Reached only when the provider took the request. After a failure the step is still Initial,
    // so another Validate would send again instead of polling.
    step = Step::WaitingForAccept;
    return result;
}

int AcceptableValidator::CheckAccept() {
    TraceScope scope("CheckAccept");
    // Tested before counting, so polls 1 to 15 are made and the sixteenth call throws without a
    // request. Fifteen pending polls add up to 45 seconds of pauses.
    if (checkAttempts >= kMaxPolls) {
        throw AbortLoginException(ZT_LOGIN_TIMED_OUT, "Push notification timed out.");
    }
    ++checkAttempts;
    const std::shared_ptr<Authenticator> idp = identityProvider();
    const int rc = isLinkToAccept() ? idp->CheckAcceptLink(referenceId, *user, ingressCookie, acceptResult)
                                    : idp->CheckAccept(referenceId, *user, ingressCookie, acceptResult);
    // An answer the poll left unknown counts as pending, not as a refusal.
    bool pending = acceptResult == kPending || acceptResult == kNoAnswer;
    if (rc != 0) {
        // An unreachable server ends the login at once, while other poll errors are logged and
        // retried within the same limit of 15. Code 1337 is reported as a timeout for links only;
        // other kinds pass it on as a connection problem.
        if (isServerUnreachable(rc)) {
            if (isLinkToAccept() && rc == 1337) {
                throw AbortLoginException(ZT_LOGIN_TIMED_OUT, "Link to accept timed out.");
            }
            throw AbortLoginException(rc, "Connection problem.");
        }
        // A failed poll says nothing about the request: ask again, whatever it left behind.
        logLine(log::ERROR, "Unable to check if notification was accepted: ", rc);
        pending = true;
    }
    if (pending) {
        // The pause is taken here, before returning, so the caller can call Validate again without
        // a delay of its own.
        validatorSleep(kPollIntervalMilliseconds);
        return isSymbolToAccept() ? kShowData : kInProgress;
    }
    step = Step::CheckAcceptFinished;
    return kResultReady;
}

int AcceptableValidator::CheckAcceptResult() {
    TraceScope scope("CheckAcceptResult");
    // CheckAccept moves on only with a settled answer, so the pending and no-answer cases are not
    // reached from there. A value outside the known range, such as 7, is not pending either and
    // ends in the default case.
    switch (acceptResult) {
        case kAccepted: return kFinished;
        case kDenied:
        case kWrong:
            throw FailLoginException(ZT_LOGIN_DENIED, "Push notification was rejected or invalid.");
        case kExpired:
        case kPending: throw AbortLoginException(ZT_LOGIN_TIMED_OUT, "Push notification timed out.");
        case kFailed:
        case kNoAnswer:
            throw AbortLoginException(ZT_CREDENTIAL_REJECTED, "Push notification was invalid or failed.");
        default:
            throw AbortLoginException(ZT_VALIDATION_INTERNAL_ERROR,
                                      "Push notification response value was not expected.");
    }
}

}  // namespace qk
