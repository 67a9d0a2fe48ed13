#pragma once

// The validator of one second factor (one capability) during one PAM authentication. Each
// method family derives its own; a dialogue driver calls Validate until it answers 0, and every
// failure leaves as qk::AbortLoginException or qk::FailLoginException, never as a result.
//
// Everything the user typed (passcodes, answers, an Active Directory password) and the login
// password live in SecureBuffers: any buffer the validator replaces or lets go of is wiped
// first. Reset keeps the login password and the capability, and forgets everything else.

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "core/util/SecureBuffer.h"
#include "records/User.h"

namespace qk {

class Authenticator;

class Validator {
public:
    enum class Step : int32_t {
        Initial = 0,
        WaitingForAccept = 1,
        CheckAcceptFinished = 2,
        Invoked = 3,
        WaitingForDeviceSelection = 4,
        PinRequired = 5,
        WaitingForAssert = 6,
        WaitingForAuth = 7,
        WaitingForDeviceConnection = 8,
        WaitingForAnswers = 9,
    };

    // Results of Validate.
    static constexpr int kFinished = 0;     // the credential was accepted
    static constexpr int kShowData = 1;     // show GetData's text once, then call again
    static constexpr int kInProgress = 2;   // call again
    static constexpr int kResultReady = 3;  // call again
    static constexpr int kInputNeeded = 4;  // ask for the input, store it, call again

    Validator(std::shared_ptr<User> user, std::string capId, std::string capType,
              std::string capTokenType);
    virtual ~Validator();

    Validator(const Validator&) = delete;
    Validator& operator=(const Validator&) = delete;

    // Pure, so that no validator accepts a credential by not overriding it; the body is the
    // check every override runs first (checkCapabilityData), and answers kFinished.
    virtual int Validate() = 0;
    // Text the dialogue must show; empty here.
    virtual SecureBuffer GetData();
    // Catalog id of the current step's text: 39 ("Connecting...") here.
    virtual int GetMessageId();
    // The login code to report: 1436 (login attempt cancelled) here.
    virtual int GetErrorCode();
    // Back to Initial, not cancelled, no questions, answers, AD password or passcode.
    virtual void Reset();
    virtual void Cancel();
    virtual bool HasCancelled();

    void SetStep(Step newStep);
    // Each keeps its own copy of the bytes; the buffer it replaces is wiped.
    void SetPasscode(const SecureBuffer& value);
    void SetPassword(const SecureBuffer& value);
    void SetADPassword(const SecureBuffer& value);
    // Deep copies; the elements replaced are wiped.
    void SetQuestions(const std::vector<SecureBuffer>& values);
    void SetAnswers(const std::vector<SecureBuffer>& values);
    void SetCapability(std::string capId, std::string capType, std::string capTokenType);

protected:
    // AbortLoginException 1430 "Capability data is incomplete." for an empty id or type, or an
    // "oath" capability without a token type.
    void checkCapabilityData() const;
    // AbortLoginException with `code` and "Field is empty" for a buffer without data.
    static void checkRequiredField(const SecureBuffer& field, int code);
    // The check of a passcode that the identity provider alone decides (a PIN, a YubiKey OTP):
    // the capability and the passcode must be there; a failed call ends the login with its code
    // ("Failed to validate <credential>: ret=<code>."), a refusal fails it with 1438 ("Failed to
    // validate <credential>: valid_otp=0."). kFinished when accepted.
    using PasscodeCheck = int (Authenticator::*)(const User& user, const SecureBuffer& passcode, bool& valid);
    int validatePasscodeRemotely(const char* credential, PasscodeCheck check);

    bool cancelled = false;
    std::shared_ptr<User> user;
    std::string cap_id;
    std::string cap_type;
    std::string cap_token_type;
    SecureBuffer password;
    SecureBuffer adPassword;
    SecureBuffer passcode;
    std::vector<SecureBuffer> answers;
    std::vector<SecureBuffer> questions;
    Step step = Step::Initial;
};

// The step's name; 9 is written "WaitingForDeviceConnection" like 8, and a value outside 0..9
// writes nothing.
std::ostream& operator<<(std::ostream& out, Validator::Step step);

}  // namespace qk
