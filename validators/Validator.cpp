/*
 * Holds the state and shared steps that the concrete validators build on. The dialogue stores
 * input through the setters, then calls an override of Validate, which reads the stored buffers;
 * nothing is passed as an argument. Overrides whose passcode the provider alone judges go through
 * validatePasscodeRemotely, which checks capability and passcode before it makes a request, and
 * turns each outcome other than acceptance into an exception. Reset clears one attempt's state so
 * that the same object can serve another.
 */
#include "validators/Validator.h"

#include <utility>

#include "core/error/ComponentExceptions.h"
#include "core/error/LoginCodes.h"
#include "core/util/Concat.h"
#include "network/idp/Authenticator.h"
#include "records/Environment.h"

namespace qk {

namespace {

// Catalog text "Connecting...".
constexpr int kConnectingMessageId = 39;

void replaceList(std::vector<SecureBuffer>& list, const std::vector<SecureBuffer>& values) {
    // The copy also keeps the call correct when `values` is the validator's own list, and if
    // copying throws, `list` still holds its old elements.
    std::vector<SecureBuffer> copies(values);  // copied before the old elements go
    list.swap(copies);                         // the old elements wipe themselves in `copies`
}

}  // namespace

// `user` must be non-null by the time validatePasscodeRemotely runs, because it dereferences the
// pointer.
Validator::Validator(std::shared_ptr<User> user_, std::string capId, std::string capType,
                     std::string capTokenType)
    : user(std::move(user_)),
      cap_id(std::move(capId)),
      cap_type(std::move(capType)),
      cap_token_type(std::move(capTokenType)) {}

Validator::~Validator() = default;

int Validator::Validate() {
    checkCapabilityData();
    return kFinished;
}

SecureBuffer Validator::GetData() { return SecureBuffer(); }

int Validator::GetMessageId() { return kConnectingMessageId; }

int Validator::GetErrorCode() { return ZT_LOGIN_CANCELLED; }

void Validator::Reset() {
    step = Step::Initial;
    cancelled = false;
    answers.clear();
    questions.clear();
    adPassword.clear();
    passcode.clear();
}

// Only raises the flag that HasCancelled reports; it stays up until Reset lowers it.
void Validator::Cancel() { cancelled = true; }

bool Validator::HasCancelled() { return cancelled; }

void Validator::SetStep(Step newStep) { step = newStep; }

void Validator::SetPasscode(const SecureBuffer& value) { passcode.assign(value.data, value.size); }

void Validator::SetPassword(const SecureBuffer& value) { password.assign(value.data, value.size); }

void Validator::SetADPassword(const SecureBuffer& value) {
    adPassword.assign(value.data, value.size);
}

void Validator::SetQuestions(const std::vector<SecureBuffer>& values) {
    replaceList(questions, values);
}

void Validator::SetAnswers(const std::vector<SecureBuffer>& values) { replaceList(answers, values); }

// Step, cancelled flag and typed input stay as they were, so a caller that wants a fresh start on
// the new capability also needs Reset.
void Validator::SetCapability(std::string capId, std::string capType, std::string capTokenType) {
    cap_id = std::move(capId);
    cap_type = std::move(capType);
    cap_token_type = std::move(capTokenType);
}

void Validator::checkCapabilityData() const {
    if (cap_id.empty() || cap_type.empty() || (cap_type == "oath" && cap_token_type.empty())) {
        throw AbortLoginException(ZT_CAPABILITY_DATA_INCOMPLETE, "Capability data is incomplete.");
    }
}

void Validator::checkRequiredField(const SecureBuffer& field, int code) {
    if (field.size == 0 || field.data == nullptr) throw AbortLoginException(code, "Field is empty");
}

int Validator::validatePasscodeRemotely(const char* credential, PasscodeCheck check) {
    checkCapabilityData();
    checkRequiredField(passcode, ZT_PASSCODE_FIELD_EMPTY);
    const std::shared_ptr<Authenticator> client = identityProvider();
    // Starts false, so a check that returns 0 without setting it counts as a refusal, not as an
    // acceptance.
    bool valid = false;
    // The local shared_ptr keeps the client alive during the call; get() is needed because
    // shared_ptr has no ->* operator.
    const int rc = (client.get()->*check)(*user, passcode, valid);
    // The return code is tested before `valid`, so a call that failed cannot be taken for an
    // answer about the credential.
    if (rc != 0) throw AbortLoginException(rc, concat("Failed to validate ", credential, ": ret=", rc, "."));
    if (!valid) {
        throw FailLoginException(ZT_CREDENTIAL_REJECTED, concat("Failed to validate ", credential, ": valid_otp=0."));
    }
    return kFinished;
}

std::ostream& operator<<(std::ostream& out, Validator::Step step) {
    // Without a default case, compilers can warn when a new Step has no name here.
    switch (step) {
        case Validator::Step::Initial: return out << "Initial";
        case Validator::Step::WaitingForAccept: return out << "WaitingForAccept";
        case Validator::Step::CheckAcceptFinished: return out << "CheckAcceptFinished";
        case Validator::Step::Invoked: return out << "Invoked";
        case Validator::Step::WaitingForDeviceSelection: return out << "WaitingForDeviceSelection";
        case Validator::Step::PinRequired: return out << "PinRequired";
        case Validator::Step::WaitingForAssert: return out << "WaitingForAssert";
        case Validator::Step::WaitingForAuth: return out << "WaitingForAuth";
        // The knowledge-base step shares the device-connection step's name in log lines.
        case Validator::Step::WaitingForDeviceConnection:
        case Validator::Step::WaitingForAnswers: return out << "WaitingForDeviceConnection";
    }
    return out;
}

}  // namespace qk
