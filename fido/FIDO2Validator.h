#pragma once

// The second factor "fido2": the user proves possession of a FIDO2 key by letting it sign the
// identity provider's WebAuthn challenge. Driven like every validator (Validate until 0,
// GetMessageId's text shown, the key PIN stored with SetPasscode when Validate answers 4):
//   1. the keys plugged in are listed (again every second while there is none);
//   2. the identity provider begins an assertion;
//   3. one touch thread per key waits for a touch or runs the assertion; the first event wins;
//   4. a key that needs its PIN gets it from the user and signs;
//   5. the identity provider checks the signature.
//
// A validation never waits forever: it ends at login_attempt_timeout minutes after the first
// Validate, when every touch thread has ended, or as soon as a thread reports a failure. Every
// libfido2 call, on the PAM thread or a touch thread, is bounded by the time left, and a
// signature that only arrives after the end is refused like the end itself.
//
// A touch thread tries its key at most once per poll period (1 s), however fast the key fails,
// logs a failure that repeats only once, and ends when its key can no longer be opened
// (unplugged, or no longer answering after a failed read).
//
// The touch threads are detached and never see the validator itself: everything they share with
// it (stop flag, selection, records, failure, step) lives in a state object that each holds by
// shared pointer, one per assertion begun. So the validator can be released while a thread is
// still blocked inside a key, and a leftover thread of an earlier assertion can neither be
// revived nor take a later one's touch.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fido/Device.h"
#include "fido/WebAuthn.h"
#include "validators/Validator.h"

namespace qk {

namespace fido {
struct ValidationState;

// The assertion of one key, traced "get_assertion" (path, with_pin): what the online
// validator's _do_get_assertion runs, and what a touch thread runs directly, since no thread
// ever holds the validator.
webauthn::AssertGetResponse getAssertion(const Fido2Client& client, const webauthn::AssertBeginResponse& begin,
                                         const SecureBuffer& pin);

#ifdef QK_TEST_HOOKS
namespace test_hooks {
// Tries made by every touch thread of the process so far.
long touchThreadTries();
}  // namespace test_hooks
#endif
}  // namespace fido

class FIDO2Validator : public Validator {
public:
    enum class ConnectedInterfaces : std::int32_t { UsbOnly = 0, NfcOnly = 1, UsbAndNfc = 2, NoInterface = 3 };
    enum class DeviceFailure : std::int32_t { NoValidCredentials = 0, PinBlocked = 1, UserActionTimeout = 2 };

    FIDO2Validator(std::shared_ptr<User> user, std::string capId, std::string capType, std::string capTokenType);
    // Stops the touch threads and wipes the records.
    ~FIDO2Validator() override;

    int Validate() override;
    SecureBuffer GetData() override;
    int GetMessageId() override;
    // 1443, 1438 or 1426 for a failure a touch thread reported, else the base code.
    int GetErrorCode() override;
    void Cancel() override;
    bool HasCancelled() override;

#ifdef QK_TEST_HOOKS
    // The pause of the waiting steps (1 s), and the length of a validation from its first
    // Validate (login_attempt_timeout minutes).
    void setStepWaitSecondsForTest(int seconds);
    void setValidationTimeoutForTest(std::chrono::milliseconds timeout);
#endif

protected:
    virtual fido::webauthn::AssertGetResponse _do_get_assertion(const fido::Fido2Client& client,
                                                                 const fido::webauthn::AssertBeginResponse& begin,
                                                                 const SecureBuffer& pin) = 0;
    virtual void _do_cancel(const fido::Fido2Client& client) = 0;
    virtual fido::webauthn::AssertBeginResponse _do_assert_begin() = 0;
    virtual int _do_assert_finish(const fido::webauthn::AssertGetResponse& result, const std::string& userName) = 0;

    fido::UserVerification user_verification = fido::UserVerification::Required;

private:
    int validateStep();
    void Invoke();
    int AssertBegin();
    int AssertWithPin();
    int Finish();
    bool _checkAndDoIfIsSingleKeyWithPinScenario();
    void releaseSelection();
    // The step the touch threads may have moved; adopts a step set from outside (SetStep, Reset).
    Step syncStep();
    void moveTo(Step next);
    // Throws AbortLoginException when the waiting step must end (see the class comment).
    void checkWaitingStep(Step waiting);
    void pause() const;
    // The deadline has passed: stops the threads, cancels, throws AbortLoginException 1426.
    [[noreturn]] void timedOut();
    // Inside a catch of qk::Exception: an AbortLoginException goes on as it is; any other
    // failure ends the login with its code and text, or, with `timeOutFirst` once the deadline
    // has passed, as the time-out.
    [[noreturn]] void abortLogin(bool timeOutFirst);
    bool expired() const;

    ConnectedInterfaces connected_interfaces = ConnectedInterfaces::NoInterface;
    std::vector<fido::DeviceInfo> keys;
    std::shared_ptr<fido::ValidationState> state_;
    Step mirrored_ = Step::Initial;
    int stepWaitSeconds_ = 1;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::optional<std::chrono::milliseconds> timeoutOverride_;
};

// The online form: the WebAuthn functions and the environment's identity-provider client.
class FIDO2OnlineValidator : public FIDO2Validator {
public:
    using FIDO2Validator::FIDO2Validator;
    ~FIDO2OnlineValidator() override;

protected:
    fido::webauthn::AssertGetResponse _do_get_assertion(const fido::Fido2Client& client,
                                                        const fido::webauthn::AssertBeginResponse& begin,
                                                        const SecureBuffer& pin) override;
    void _do_cancel(const fido::Fido2Client& client) override;
    fido::webauthn::AssertBeginResponse _do_assert_begin() override;
    int _do_assert_finish(const fido::webauthn::AssertGetResponse& result, const std::string& userName) override;
};

}  // namespace qk
