/*
 * Drives a FIDO2 login as a step machine that the caller advances by calling Validate repeatedly.
 * Invoke lists the keys, and AssertBegin gets the request and starts a detached thread per key,
 * unless a lone key can be selected at once. The first key to be touched or to sign is selected; a
 * touched one still needs a passcode and AssertWithPin, while one that signed has its result, and
 * both paths end in Finish. Validator and threads meet in a shared ValidationState, and one
 * deadline bounds them.
 */
#include "fido/FIDO2Validator.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/error/ComponentExceptions.h"
#include "core/error/ErrorCodes.h"
#include "core/error/FidoException.h"
#include "core/error/LoginCodes.h"
#include "core/log/Log.h"
#include "core/log/TraceScope.h"
#include "records/Environment.h"

namespace qk {

namespace fido {

// What one assertion's validator and its touch threads share. The two mutexes are never held
// together.
struct ValidationState {
    std::mutex stopMutex;
    std::condition_variable stopRaised;
    bool stop = false;  // under stopMutex

    // The end of the validation; set before any touch thread starts, then only read.
    Deadline deadline;

    // Under selectionMutex: the selected key, the records, the reported failure and the step.
    std::mutex selectionMutex;
    std::optional<Fido2Client> selected;
    std::optional<webauthn::AssertBeginResponse> begin;
    std::optional<webauthn::AssertGetResponse> result;
    bool failureSet = false;
    // Has a meaning only while failureSet is true; the readers check that flag first, so the
    // initial value is not reported by itself.
    FIDO2Validator::DeviceFailure failure = FIDO2Validator::DeviceFailure::NoValidCredentials;
    Validator::Step step = Validator::Step::Initial;

    // Set by cancelValidation on a touch thread, which cannot reach the validator's own cancelled
    // member. HasCancelled and checkWaitingStep look at both.
    std::atomic<bool> cancelled{false};
    std::atomic<int> running{0};  // touch threads not yet ended

    void raiseStop() {
        {
            // The flag changes under the mutex the waiters sleep on. Without it, a thread that had
            // just tested the flag and was about to sleep could miss the notification.
            std::lock_guard<std::mutex> lock(stopMutex);
            stop = true;
        }
        stopRaised.notify_all();
    }
    // Sleeps until `until` or the stop; true when stopped.
    bool waitForStop(std::chrono::steady_clock::time_point until) {
        std::unique_lock<std::mutex> lock(stopMutex);
        // The predicate is tested before sleeping, so a stop raised earlier returns at once and a
        // spurious wake-up goes back to sleep. A time already past does not sleep at all.
        return stopRaised.wait_until(lock, until, [this] { return stop; });
    }
    bool expired() const { return deadline && std::chrono::steady_clock::now() >= *deadline; }
    bool stopped() {
        std::lock_guard<std::mutex> lock(stopMutex);
        return stop;
    }
    // Caller holds selectionMutex.
    void releaseLocked() {
        // Leaves the failure and the step alone, so GetErrorCode can still tell why a cancelled
        // validation ended.
        selected.reset();
        begin.reset();
        result.reset();
    }
};

// Needs no validator, so a touch thread can call it after its validator is gone.
// FIDO2OnlineValidator::_do_get_assertion goes through it too.
webauthn::AssertGetResponse getAssertion(const Fido2Client& client, const webauthn::AssertBeginResponse& begin,
                                         const SecureBuffer& pin) {
    TraceScope scope("get_assertion", "device_path='", client.device->path(), "' with_pin=",
                     pin.empty() ? "false" : "true");
    return webauthn::assert_get(begin, *client.device, pin);
}

}  // namespace fido

namespace {

using fido::ValidationState;
using DeviceFailure = FIDO2Validator::DeviceFailure;
using Step = Validator::Step;
using Clock = std::chrono::steady_clock;

// Serves both as the longest single touch poll and as the spacing of failed tries, so a larger
// value also makes a polling thread slower to notice a stop.
constexpr int kTouchPollMs = 1000;

#ifdef QK_TEST_HOOKS
std::atomic<long> touchTries{0};
#endif

int failureCode(DeviceFailure failure) {
    switch (failure) {
        case DeviceFailure::NoValidCredentials: return ZT_FIDO_ASSERTION_FAILED;
        case DeviceFailure::PinBlocked: return ZT_CREDENTIAL_REJECTED;
        case DeviceFailure::UserActionTimeout: return ZT_LOGIN_TIMED_OUT;
    }
    return ZT_VALIDATION_INTERNAL_ERROR;
}

// Caller holds selectionMutex. The first event wins: a key already selected, or a failure
// already reported, turns the attempt away.
bool selectLocked(ValidationState& state, const fido::Fido2Client& client) {
    if (state.expired()) {
        logLine(log::DEBUG, "The fido2 validation time is over, attempt dismissed.");
        return false;
    }
    if (state.selected) {
        logLine(log::DEBUG, "Other fido2 device alredy selected, attempt dismissed.");
        return false;
    }
    if (state.failureSet) {
        logLine(log::DEBUG, "A fido2 device failure was already reported, attempt dismissed.");
        return false;
    }
    // Copying the client shares its device, so the key stays open after the touch thread has ended
    // and AssertWithPin can go on with the same handle.
    state.selected = client;
    return true;
}

void deviceSelected(ValidationState& state, const fido::Fido2Client& client,
                    const fido::webauthn::AssertGetResponse& result) {
    TraceScope scope("DeviceSelected");
    if (!selectLocked(state, client)) return;
    // Result and step change under the caller's one lock, so Validate cannot see
    // CheckAcceptFinished without a result behind it.
    state.result = result;
    state.step = Step::CheckAcceptFinished;
}

void deviceSelectedWithPin(ValidationState& state, const fido::Fido2Client& client) {
    TraceScope scope("DeviceSelectedWithPin");
    if (!selectLocked(state, client)) return;
    state.step = Step::PinRequired;
}

// Records a key's failure unless a key is already selected; true when recorded.
bool reportFailure(ValidationState& state, DeviceFailure failure) {
    std::lock_guard<std::mutex> lock(state.selectionMutex);
    if (state.selected) {
        logLine(log::DEBUG, "Other fido2 device alredy selected, failure dismissed.");
        return false;
    }
    // The first failure stays. A second key that fails later neither changes the code GetErrorCode
    // gives nor cancels again.
    if (state.failureSet) return false;
    state.failureSet = true;
    state.failure = failure;
    return true;
}

// A touch thread's cancel of the validation: the validator may be gone, so it acts on the state.
// Only a failure that reportFailure recorded cancels, and it records none once a key is selected,
// nor lets a key be selected after it: there is no selected key's assertion to cancel.
void cancelValidation(ValidationState& state) {
    state.cancelled.store(true);
    {
        std::lock_guard<std::mutex> lock(state.selectionMutex);
        state.releaseLocked();
    }
    // Comes after the block above has released selectionMutex, because raiseStop takes stopMutex.
    state.raiseStop();
}

// True when the key is to be picked by touch and given its PIN afterwards, false when it is asked
// to sign at once without one. A USB key with a PIN is polled unless verification is Discouraged;
// a USB key without a PIN, or a key on another transport, only when it is Required. Such a key
// without a PIN is then turned away by AssertWithPin with ZT_FIDO_PIN_REQUIRED.
bool waitsForTouch(const fido::Fido2Client& client, bool hasPin, fido::UserVerification uv) {
    const bool usb = client.transport == fido::Transport::Usb;
    if (usb && hasPin) return uv != fido::UserVerification::Discouraged;
    return uv == fido::UserVerification::Required;
}

// What a touch thread remembers of its key's failures. A key that fails the same way on every
// try (it wants a PIN it was not given, an allowed credential the library refuses, reads that
// keep failing) is logged the first time only: the tries after a failed one run with the thread
// silenced, library-layer lines included, and only a failure text not seen before on this key
// is written again.
class KeyFailures {
public:
    bool lastTryFailed() const { return lastTryFailed_; }
    void tryWorked() { lastTryFailed_ = false; }
    // Records a failed try; true when its text is new for this key.
    bool failed(const std::string& text) {
        lastTryFailed_ = true;
        if (std::find(seen_.begin(), seen_.end(), text) != seen_.end()) return false;
        // Once 16 texts are stored, a seventeenth is not kept, so it counts as new each time it
        // comes up and is logged on each repeat.
        if (seen_.size() < kRemembered) seen_.push_back(text);
        return true;
    }

private:
    static constexpr std::size_t kRemembered = 16;
    bool lastTryFailed_ = false;
    std::vector<std::string> seen_;
};

// The outcome of one try, carried out of the try block so that the reaction to it, and its log
// lines, come after the thread's silence has ended.
enum class TryFailure { None, NotConnected, NoService, NoCredentials, PinBlocked, Timeout, Gone, ReadFailed, Other, Unhandled };

// The library's codes of a key that stopped answering: a failed write or read, and (only when
// opening) a device node that could not be opened.
bool transportFailure(const fido::FidoException& e, bool opening) {
    // FIDO_ERR_INTERNAL counts only while opening. From a key already open it becomes
    // TryFailure::Other, which keeps the connection.
    return e.fidoCode() == FIDO_ERR_TX || e.fidoCode() == FIDO_ERR_RX || (opening && e.fidoCode() == FIDO_ERR_INTERNAL);
}

// Opens one key and tries it until it is selected, fails for good, or the stop, a cancel or the
// deadline ends the loop. The key, the request and the state pointer are passed by value because
// the thread is detached and may outlive the validator.
void touchDeviceThread(fido::DeviceInfo info, fido::webauthn::AssertBeginResponse begin,
                       std::shared_ptr<ValidationState> state, fido::UserVerification uv) {
    // Counts the thread out on every way of leaving, exceptions included. It is declared first and
    // so destroyed last, after the device client, and checkWaitingStep relies on a count of zero
    // meaning that no thread can still select a key.
    struct Ended {
        ValidationState& state;
        ~Ended() { state.running.fetch_sub(1); }
    } ended{*state};
    TraceScope scope("TouchDeviceThread", "transport=", info.transport, " path='", info.path, "'");
    try {
        fido::Fido2Client client = fido::create(info);
        // Set before the first connect, so that opening the key is bounded by the validation's end
        // as well.
        client.device->setDeadline(state->deadline);
        bool connected = false;
        bool hasPin = false;
        int touchState = 0;
        KeyFailures failures;
        while (!state->stopped() && !state->cancelled.load() && !state->expired()) {
            const auto tryStart = Clock::now();
#ifdef QK_TEST_HOOKS
            touchTries.fetch_add(1);
#endif
            TryFailure failure = TryFailure::None;
            std::string text;
            {
                // Lives only to the end of this inner block. The switch below therefore still
                // writes its lines when the try itself ran silenced.
                const log::ThreadSilence quiet(failures.lastTryFailed());
                bool opening = false;
                // The first matching handler wins, so the specific exceptions stand before
                // FidoException and Exception. With a general one moved up, a blocked PIN would
                // become TryFailure::Other and be tried again instead of ending the validation.
                try {
                    if (!connected) {
                        // A reopened key has no touch request pending, so the next call must begin
                        // one: step 0 first, then 1 for each later poll, and 2 after the loop to
                        // withdraw it.
                        touchState = 0;
                        opening = true;
                        client.device->disconnect();  // an open that failed half-way left the handle open
                        client.device->connect();
                        // Covers connect alone: a read that fails from here on means a reopening
                        // on the next try, not a key given up as gone.
                        opening = false;
                        connected = true;
                        hasPin = client.device->has_pin();
                    }
                    if (waitsForTouch(client, hasPin, uv)) {
                        const bool touched = client.device->get_touch_status(touchState, kTouchPollMs);
                        touchState = 1;
                        if (touched) {
                            // Raised before selectionMutex is taken, as the two mutexes must not
                            // be held together. When two keys are touched at nearly the same
                            // moment both threads get here, and the first to lock is selected
                            // while the other is dismissed.
                            state->raiseStop();
                            std::lock_guard<std::mutex> lock(state->selectionMutex);
                            deviceSelectedWithPin(*state, client);
                        }
                    } else {
                        const SecureBuffer noPin;
                        // Success delivers the signature itself, so the validation goes to
                        // CheckAcceptFinished and skips the PIN steps.
                        const fido::webauthn::AssertGetResponse result = fido::getAssertion(client, begin, noPin);
                        state->raiseStop();
                        std::lock_guard<std::mutex> lock(state->selectionMutex);
                        deviceSelected(*state, client, result);
                    }
                } catch (const fido::FidoCtap2NotConnectedDeviceException&) {
                    failure = TryFailure::NotConnected;
                } catch (const fido::FidoCtap2NoServiceException&) {
                    failure = TryFailure::NoService;
                } catch (const fido::FidoUNoCredentialsgEx&) {
                    failure = TryFailure::NoCredentials;
                } catch (const fido::FidoPinInvalidEx& e) {
                    failure = TryFailure::PinBlocked;
                    text = e.what();
                } catch (const fido::FidoActTimeoutEx&) {
                    failure = TryFailure::Timeout;
                } catch (const fido::FidoException& e) {
                    failure = !transportFailure(e, opening) ? TryFailure::Other
                              : opening                     ? TryFailure::Gone
                                                            : TryFailure::ReadFailed;
                    text = e.what();
                } catch (const Exception& e) {
                    failure = TryFailure::Other;
                    text = e.what();
                } catch (...) {
                    failure = TryFailure::Unhandled;
                }
            }
            // Goes round without the wait below: an untouched poll has already spent its time in
            // the key, and a selection has raised the stop that ends the loop.
            if (failure == TryFailure::None) {
                failures.tryWorked();
                continue;
            }
            // Past the validation's end every call fails at once: the validation reports the
            // time-out itself.
            if (state->expired()) break;
            // The kind's number goes in front of the text, so equal texts of different kinds stay
            // apart and kinds without a text are told from each other. NotConnected is remembered
            // as "1", and Other with text "x" as "8x".
            const bool firstTime = failures.failed(std::to_string(static_cast<int>(failure)) + text);
            bool end = false;
            switch (failure) {
                case TryFailure::NotConnected:
                    if (firstTime) logLine(log::DEBUG, "Device not connected. Trying again...");
                    // Makes the next try close and open the key again, which also begins a new
                    // touch request.
                    connected = false;
                    break;
                case TryFailure::NoService:
                    logLine(log::DEBUG, "Stoping device thread");
                    end = true;
                    break;
                case TryFailure::NoCredentials:
                    logLine(log::ERROR, "The selected security key does not have any registered valid credentials");
                    // One key without a matching credential ends the wait for all of them: the
                    // other threads are stopped even when a key is already selected and this
                    // failure is dismissed.
                    state->raiseStop();
                    if (reportFailure(*state, DeviceFailure::NoValidCredentials)) cancelValidation(*state);
                    end = true;
                    break;
                case TryFailure::PinBlocked:
                    logLine(log::ERROR, "PIN Blocked", text);
                    state->raiseStop();
                    if (reportFailure(*state, DeviceFailure::PinBlocked)) cancelValidation(*state);
                    end = true;
                    break;
                case TryFailure::Timeout:
                    logLine(log::ERROR, "User action timeout. Device was not recognized");
                    // Reached only before the validation's own end, since the expiry check above
                    // leaves first. The other threads are stopped through cancelValidation, and so
                    // only when this failure is the one recorded.
                    if (reportFailure(*state, DeviceFailure::UserActionTimeout)) cancelValidation(*state);
                    end = true;
                    break;
                case TryFailure::Gone:
                    // Unplugged since the listing, or no longer answering: nothing left to wait for.
                    logLine(log::ERROR, "The security key at '", info.path, "' can no longer be opened: ", text,
                            ". Stopping its device thread");
                    end = true;
                    break;
                case TryFailure::ReadFailed:
                    // Opened again on the next try: a key that has gone fails there and ends.
                    if (firstTime) logLine(log::ERROR, "Exception when recognising device: ", text, ". Trying again...");
                    client.device->disconnect();
                    connected = false;
                    break;
                case TryFailure::Other:
                    if (firstTime) logLine(log::ERROR, "Exception when recognising device: ", text, ". Trying again...");
                    // The handle and touchState are kept, so the next try goes on where this one
                    // failed.
                    break;
                case TryFailure::Unhandled:
                    if (firstTime) logLine(log::ERROR, "Unhandled error when recognising device: '", info.path, "'");
                    break;
                case TryFailure::None:
                    break;
            }
            if (end) break;
            // At most one try per poll period, however fast the key fails.
            auto next = tryStart + std::chrono::milliseconds(kTouchPollMs);
            // A try that fails after 200 ms waits the other 800; with the deadline 500 ms after
            // the try began, it wakes at 500 instead. A try that took longer than the period does
            // not wait.
            if (state->deadline && *state->deadline < next) next = *state->deadline;
            state->waitForStop(next);
        }
        // Withdraws the touch request begun on this handle, so that the key does not go on waiting
        // for a touch after its thread has ended. A key marked as disconnected has none to
        // withdraw.
        if (touchState == 1 && connected) {
            try {
                client.device->get_touch_status(2, kTouchPollMs);
            } catch (const Exception&) {
                // logged when built
            }
        }
    } catch (const Exception& e) {
        // A device that cannot be made ends here, such as an NFC reader, for which create throws.
        // No failure is recorded; if the other threads end without a selection too,
        // checkWaitingStep aborts the login.
        logLine(log::ERROR, "Exception on device thread: '", e.what(), "' (", e.code(), ")");
    } catch (const std::exception& e) {
        logLine(log::ERROR, "Unhandled exception on device thread: '", e.what(), "'");
    } catch (...) {
        logLine(log::ERROR, "Unhandled exception on device thread.");
    }
}

}  // namespace

FIDO2Validator::FIDO2Validator(std::shared_ptr<User> user_, std::string capId, std::string capType,
                               std::string capTokenType)
    : Validator(std::move(user_), std::move(capId), std::move(capType), std::move(capTokenType)),
      state_(std::make_shared<ValidationState>()) {}

FIDO2Validator::~FIDO2Validator() {
    // Asks the touch threads to end but does not wait for them. Each holds its own reference to
    // the state, which lives until the last of them is done.
    state_->raiseStop();
    releaseSelection();
}

void FIDO2Validator::releaseSelection() {
    std::lock_guard<std::mutex> lock(state_->selectionMutex);
    state_->releaseLocked();
}

// Reconciles the public step with the one touch threads move. mirrored_ holds the value last
// agreed on: if step differs from it, step was set from outside and overwrites the shared one;
// otherwise the shared one is taken. With step and mirrored_ both at WaitingForDeviceSelection and
// the shared step at PinRequired, the result is PinRequired.
Validator::Step FIDO2Validator::syncStep() {
    std::lock_guard<std::mutex> lock(state_->selectionMutex);
    if (step != mirrored_) state_->step = step;
    else step = state_->step;
    mirrored_ = step;
    return step;
}

// Writes all three copies under one lock, so that the next syncStep does not take the move for a
// change from outside. The caller must not hold selectionMutex.
void FIDO2Validator::moveTo(Step next) {
    std::lock_guard<std::mutex> lock(state_->selectionMutex);
    state_->step = next;
    step = next;
    mirrored_ = next;
}

void FIDO2Validator::pause() const {
    if (stepWaitSeconds_ <= 0) return;
    struct timespec left = {stepWaitSeconds_, 0};
    // An interrupting signal makes nanosleep store the time left in its second argument, so the
    // loop sleeps the rest and not the whole time again.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void FIDO2Validator::checkWaitingStep(Step waiting) {
    std::unique_lock<std::mutex> lock(state_->selectionMutex);
    if (state_->step != waiting) return;  // a touch thread moved on
    if (cancelled || state_->cancelled.load() || state_->failureSet) {
        // Names the base class version on purpose: this class's GetErrorCode locks selectionMutex,
        // which is held here, and would deadlock.
        const int code = state_->failureSet ? failureCode(state_->failure) : Validator::GetErrorCode();
        lock.unlock();
        throw AbortLoginException(code, "The FIDO2 validation was cancelled.");
    }
    if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) {
        // timedOut calls Cancel, which takes selectionMutex again, so the lock has to be given up
        // first.
        lock.unlock();
        timedOut();
    }
    // A thread records its selection or failure under this lock before it counts itself out. With
    // the step unchanged, no failure set and no thread running, nothing can move the validation on
    // any more, and waiting for the deadline would be pointless.
    if (waiting == Step::WaitingForDeviceSelection && state_->running.load() == 0) {
        lock.unlock();
        throw AbortLoginException(ZT_VALIDATION_INTERNAL_ERROR, "Every security key thread ended without a selection.");
    }
}

void FIDO2Validator::timedOut() {
    state_->raiseStop();
    Cancel();
    throw AbortLoginException(ZT_LOGIN_TIMED_OUT, "The FIDO2 validation timed out.");
}

// To be called only inside a catch block, since the bare throw needs a current exception. It does
// not return: an AbortLoginException passes unchanged, another Exception becomes one with the same
// code and text, or the time-out when timeOutFirst is set and the deadline has passed.
void FIDO2Validator::abortLogin(bool timeOutFirst) {
    try {
        throw;
    } catch (const AbortLoginException&) {
        throw;
    } catch (const Exception& e) {
        if (timeOutFirst && expired()) timedOut();
        throw AbortLoginException(e.code(), e.what());
    }
}

bool FIDO2Validator::expired() const { return deadline_ && std::chrono::steady_clock::now() >= *deadline_; }

int FIDO2Validator::Validate() {
    try {
        return validateStep();
    } catch (...) {
        // Every end of a validation stops its touch threads.
        state_->raiseStop();
        throw;
    }
}

int FIDO2Validator::validateStep() {
    // The time starts at the first Validate, not at construction, and is not renewed, so waiting
    // for a key to be plugged in uses up the same allowance as the touch and the PIN.
    if (!deadline_) {
        const auto timeout = timeoutOverride_ ? *timeoutOverride_
                                              : std::chrono::milliseconds(std::chrono::minutes(
                                                    Environment::instance()->configuration.login_attempt_timeout));
        deadline_ = std::chrono::steady_clock::now() + timeout;
        state_->deadline = deadline_;  // no touch thread shares this state yet
    }
    const Step current = syncStep();
    // The once-a-second re-enumeration writes no DEBUG lines.
    const auto quiet = log::setScopeLevelIf(log::ERROR, current == Step::WaitingForDeviceConnection);
    if (current != Step::WaitingForDeviceSelection) {
        TraceScope scope("Validate", "Current Step: ", current);
    }
    // At most one step is worked per call. A return of kInProgress asks for another call, which
    // gives the caller a chance to read GetMessageId in between.
    switch (current) {
        case Step::Initial:
            Invoke();
            return kInProgress;
        case Step::WaitingForDeviceConnection:
            pause();
            checkWaitingStep(current);
            Invoke();
            return kInProgress;
        case Step::Invoked:
            return AssertBegin();
        case Step::WaitingForDeviceSelection:
            pause();
            checkWaitingStep(current);
            return kInProgress;
        case Step::PinRequired:
            if (passcode.data != nullptr && passcode.size > 0) {
                // The assertion is left to the next call, so that GetMessageId can answer for
                // WaitingForAssert before AssertWithPin blocks on the key.
                moveTo(Step::WaitingForAssert);
                return kInProgress;
            }
            return kInputNeeded;
        case Step::WaitingForAssert:
            return AssertWithPin();
        case Step::CheckAcceptFinished:
            // The touch thread has already stored the result, so this path joins the one from
            // AssertWithPin, which also leaves the step at WaitingForAuth with kResultReady.
            moveTo(Step::WaitingForAuth);
            return kResultReady;
        case Step::WaitingForAuth:
            return Finish();
        default:
            throw AbortLoginException(ZT_VALIDATION_INTERNAL_ERROR,
                                      concat("Step ", static_cast<int>(current), " is invalid for FIDO2Validator."));
    }
}

void FIDO2Validator::Invoke() {
    TraceScope scope("Invoke");
    {
        std::lock_guard<std::mutex> lock(state_->selectionMutex);
        // A failure left from an earlier round would otherwise turn away every selection and abort
        // the next waiting step.
        state_->failureSet = false;
    }
    fido::DeviceList list;
    try {
        list = fido::getAllDeviceInfo(true, false, deadline_);
    } catch (const Exception&) {
        abortLogin(true);
    }
    keys = std::move(list.devices);
    const std::uint32_t usb = list.checkedUsb, nfc = list.unchecked;
    if (usb == 0 && nfc == 0) {
        connected_interfaces = ConnectedInterfaces::NoInterface;
        moveTo(Step::WaitingForDeviceConnection);
        return;
    }
    // With one USB key and nothing unchecked this is UsbOnly, with two USB keys and one reader
    // UsbAndNfc. The value picks the message and decides whether the lone-key shortcut applies.
    connected_interfaces = usb == 0 ? ConnectedInterfaces::NfcOnly
                           : nfc > 0 ? ConnectedInterfaces::UsbAndNfc
                                     : ConnectedInterfaces::UsbOnly;
    moveTo(Step::Invoked);
}

int FIDO2Validator::AssertBegin() {
    TraceScope scope("AssertBegin");
    logLine(log::INFO, "Begin authenticate");
    releaseSelection();
    std::optional<fido::webauthn::AssertBeginResponse> begun;
    try {
        begun = _do_assert_begin();
    } catch (const Exception&) {
        abortLogin(false);
    }
    const fido::webauthn::AssertBeginResponse& begin = *begun;
    // A fresh state for this assertion: threads of an earlier one keep theirs, stopped.
    auto fresh = std::make_shared<ValidationState>();
    fresh->begin = begin;
    fresh->deadline = deadline_;
    {
        std::lock_guard<std::mutex> lock(state_->selectionMutex);
        // The step is carried over so that syncStep finds the new state in agreement with
        // mirrored_.
        fresh->step = state_->step;
    }
    // Must come before the replacement: afterwards the validator has no way left to reach the
    // threads of the old state.
    state_->raiseStop();
    state_ = fresh;
    try {
        if (_checkAndDoIfIsSingleKeyWithPinScenario()) {
            // The selection moved only the shared step, so this brings PinRequired into the public
            // one.
            syncStep();
            return kInputNeeded;
        }
    } catch (const Exception&) {
        abortLogin(true);
    }
    // The step is set before any thread can move it.
    moveTo(Step::WaitingForDeviceSelection);
    for (const fido::DeviceInfo& key : keys) {
        logLine(log::DEBUG, "Launching FIDO2 validation thread");
        // Counted here and not in the thread: a thread that has not started running yet would
        // otherwise be missing from the count, and checkWaitingStep could see zero too early.
        state_->running.fetch_add(1);
        try {
            std::thread(touchDeviceThread, key, begin, state_, user_verification).detach();
        } catch (const std::system_error&) {
            state_->running.fetch_sub(1);
            state_->raiseStop();
            throw AbortLoginException(ZT_VALIDATION_INTERNAL_ERROR, "Unable to start a security key thread.");
        }
    }
    return kInProgress;
}

// Spares the user a touch when there is nothing to choose between: a single USB key with a PIN is
// selected at once and the PIN asked for. One USB key beside one reader makes two entries, so it
// takes the normal way through the threads.
bool FIDO2Validator::_checkAndDoIfIsSingleKeyWithPinScenario() {
    if (keys.size() != 1 || connected_interfaces != ConnectedInterfaces::UsbOnly) return false;
    fido::Fido2Client client = fido::create(keys.front());
    client.device->setDeadline(deadline_);
    client.device->connect();
    const bool hasPin = client.device->has_pin();
    if (!hasPin && user_verification == fido::UserVerification::Required)
        throw AbortLoginException(ZT_FIDO_PIN_REQUIRED, "_checkAndDoIfIsSingleKeyWithPinScenario: PIN is required");
    // Leaving here drops the local client, whose device closes the key as it is destroyed, so the
    // touch thread can open it afresh.
    if (!hasPin || user_verification == fido::UserVerification::Discouraged) return false;
    logLine(log::DEBUG, "single fido2 usb key with pin scenario");
    state_->raiseStop();
    std::lock_guard<std::mutex> lock(state_->selectionMutex);
    deviceSelectedWithPin(*state_, client);
    return true;
}

int FIDO2Validator::AssertWithPin() {
    TraceScope scope("AssertWithPin");
    std::optional<fido::Fido2Client> client;
    std::optional<fido::webauthn::AssertBeginResponse> begin;
    {
        // Copies are taken so that the lock is not held while the key waits for the user, and so
        // that a Cancel that clears the state cannot free the device in use.
        std::lock_guard<std::mutex> lock(state_->selectionMutex);
        client = state_->selected;
        begin = state_->begin;
    }
    if (!client) throw AbortLoginException(ZT_EFAIL, "No fido2 client selected");
    if (!begin) throw AbortLoginException(ZT_VALIDATION_INTERNAL_ERROR, "No fido2 assert data to do the assertion");
    try {
        if (!client->device->has_pin() && user_verification == fido::UserVerification::Required)
            throw AbortLoginException(ZT_FIDO_PIN_REQUIRED, "FIDO2 Pin required");
        fido::webauthn::AssertGetResponse result = _do_get_assertion(*client, *begin, passcode);
        // A signature made once the validation was over is refused as the time-out itself.
        if (expired()) timedOut();
        // Done by hand and not with moveTo, so that the result and the step appear together under
        // one lock; calling moveTo here would lock the same mutex twice.
        std::lock_guard<std::mutex> lock(state_->selectionMutex);
        state_->result = std::move(result);
        state_->step = Step::WaitingForAuth;
        step = Step::WaitingForAuth;
        mirrored_ = step;
        return kResultReady;
    } catch (const fido::FidoPinInvalidEx& e) {
        // The deadline is checked first, so a wrong PIN noticed too late is reported as the
        // time-out. In time, it is the one key error here that fails the login attempt and does
        // not abort it.
        if (expired()) timedOut();
        throw FailLoginException(e.code(), e.what());
    } catch (const fido::FidoUNoCredentialsgEx& e) {
        if (expired()) timedOut();
        logLine(log::ERROR, "The selected security key does not have any registered valid credentials");
        throw AbortLoginException(ZT_FIDO_ASSERTION_FAILED, e.what());
    } catch (const Exception&) {
        abortLogin(true);
    }
}

int FIDO2Validator::Finish() {
    TraceScope scope("Finish");
    std::optional<fido::webauthn::AssertGetResponse> result;
    {
        std::lock_guard<std::mutex> lock(state_->selectionMutex);
        result = state_->result;
    }
    if (!result)
        throw AbortLoginException(ZT_VALIDATION_INTERNAL_ERROR, "No fido2 asserted data to do the assert_finish");
    try {
        return _do_assert_finish(*result, user->getName());
    } catch (const Exception&) {
        // With false, an error in finishing keeps its own code even when the deadline has passed
        // meanwhile.
        abortLogin(false);
    }
}

SecureBuffer FIDO2Validator::GetData() {
    TraceScope scope("GetData");
    return Validator::GetData();
}

int FIDO2Validator::GetMessageId() {
    Step current;
    std::optional<fido::Transport> transport;
    {
        std::lock_guard<std::mutex> lock(state_->selectionMutex);
        // Applies syncStep's rule without writing anything, so asking for the message cannot move
        // the validation.
        current = step != mirrored_ ? step : state_->step;
        if (state_->selected) transport = state_->selected->transport;
    }
    switch (current) {
        case Step::CheckAcceptFinished:
        case Step::WaitingForAuth:
            return 167;
        case Step::WaitingForDeviceSelection:
            switch (connected_interfaces) {
                case ConnectedInterfaces::UsbOnly: return 163;
                case ConnectedInterfaces::NfcOnly: return 164;
                case ConnectedInterfaces::UsbAndNfc: return 165;
                case ConnectedInterfaces::NoInterface: return 39;
            }
            return 39;
        case Step::WaitingForAssert:
            if (!transport) {
                logLine(log::ERROR, "No fido2 client selected in order to know what message id use.");
                return 167;
            }
            return *transport == fido::Transport::Usb ? 162 : 167;
        case Step::WaitingForDeviceConnection:
            return 166;
        default:
            return 39;
    }
}

int FIDO2Validator::GetErrorCode() {
    std::lock_guard<std::mutex> lock(state_->selectionMutex);
    // A failure recorded by a touch thread takes precedence over the base class's code until
    // Invoke clears it or AssertBegin replaces the state.
    if (state_->failureSet) return failureCode(state_->failure);
    return Validator::GetErrorCode();
}

void FIDO2Validator::Cancel() {
    TraceScope scope(log::TRACE, "Cancel");
    Validator::Cancel();
    std::optional<fido::Fido2Client> selected;
    {
        std::lock_guard<std::mutex> lock(state_->selectionMutex);
        // Copied so that the key is cancelled without selectionMutex held, and before
        // releaseSelection drops the state's reference to it.
        selected = state_->selected;
    }
    if (selected) _do_cancel(*selected);
    releaseSelection();
    state_->raiseStop();
}

bool FIDO2Validator::HasCancelled() {
    TraceScope scope(log::TRACE, "HasCancelled");
    return cancelled || state_->cancelled.load();
}

#ifdef QK_TEST_HOOKS
long fido::test_hooks::touchThreadTries() { return touchTries.load(); }
// Zero or less makes pause return at once, so the waiting steps do not sleep.
void FIDO2Validator::setStepWaitSecondsForTest(int seconds) { stepWaitSeconds_ = seconds; }
// Has an effect only before the first Validate, which fixes the deadline.
void FIDO2Validator::setValidationTimeoutForTest(std::chrono::milliseconds timeout) { timeoutOverride_ = timeout; }
#endif

}  // namespace qk
