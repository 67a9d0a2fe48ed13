/*
 * Drives a Validator to its end for the chosen second factor, with PAM prompts in between. The
 * push-style and FIDO2 dialogues poll Validate in a loop and act on the state it returns, while
 * the passcode and question dialogues collect input first and then expect kFinished. Input has to
 * reach the validator through its setters before the Validate call that uses it. Calls that judge
 * a credential go through validateWithNotice, so a rejection is shown to the user and still
 * reaches the caller. A state that a dialogue does not handle becomes an AbortLoginException.
 */
#include "pam/ValidationDialogues.h"

#include <security/pam_ext.h>
#include <security/pam_modules.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <optional>
#include <random>

#include "core/error/ComponentExceptions.h"
#include "core/error/ErrorTable.h"
#include "core/error/LoginCodes.h"
#include "core/log/Log.h"
#include "core/log/TraceScope.h"
#include "core/util/Concat.h"
#include "pam/PamConversation.h"
#include "records/CapabilityOption.h"
#include "records/Environment.h"
#include "records/LocalizedMessage.h"
#include "storage/DataStore.h"
#include "storage/tables/OATHTable.h"

namespace qk {

namespace {

// Ids for getLocalizedMessage. The first is the title of the rejection notices; the text below it
// depends on what was rejected.
constexpr int kFailedTitle = 342;
constexpr int kLoginDeniedText = 341;
constexpr int kIncorrectPasscodeText = 333;
constexpr int kIncorrectAnswerText = 331;
constexpr int kIncorrectAnswersText = 332;
constexpr int kDirectoryPasswordText = 369;
constexpr std::size_t kMaxQuestions = 2;

// Validate, with the rejection notice for a credential it rejects.
int validateWithNotice(pam_handle_t* pamh, Validator& validator, int textId) {
    try {
        // Only FailLoginException brings up the notice; any other exception passes through to the
        // caller without one.
        return validator.Validate();
    } catch (const FailLoginException&) {
        showMessage(pamh, getLocalizedMessage(kFailedTitle), prependCustomErrorMessage(getLocalizedMessage(textId)));
        throw;
    }
}

// The reply without leading and trailing white space (isspace), in a buffer of its own.
SecureBuffer trimmed(const SecureBuffer& reply) {
    // The view points into reply and owns nothing. For two spaces, "123456" and a newline (9
    // bytes), begin stops at 2 and end at 8, which leaves 6 bytes. In an all-blank reply begin
    // meets end and the result is empty.
    const std::string_view bytes = reply.view();
    std::size_t begin = 0;
    std::size_t end = bytes.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(bytes[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(bytes[end - 1]))) --end;
    return SecureBuffer(bytes.data() + begin, end - begin);
}

// Asks for a passcode or a key PIN, echo off, until a non-blank reply arrives; trimmed.
SecureBuffer askSecret(pam_handle_t* pamh, const std::string& prompt) {
    SecureBuffer reply;
    const int rc = promptUser(pamh, prompt, reply, false, false);
    if (rc != PAM_SUCCESS) {
        logPamError(rc, "Unable to get passcode from user input");
        throw AbortLoginException(ZT_VALIDATION_INTERNAL_ERROR, "Unable to get passcode from user input");
    }
    return trimmed(reply);
}

// Whether the validator needs the login password to fetch the seed: an "oath" capability whose
// settings are not stored while seeds are kept. The datastore is opened for every type (one that
// cannot be opened ends the attempt) and closed before anything is asked.
bool needsLoginPassword(const Capability& capability) {
    DataStore store;
    if (capability.type != "oath" || !Environment::instance()->configuration.store_seeds) return false;
    return !OATHTable(store.db, capability.capability_id).HasOATHSettings();
}

}  // namespace

void logPamError(int code, const std::string& text) {
    const ErrorInfo* row = findErrorInfo(&code);
    // A code without a row, or a row without a name, still gives a line with the text alone, so a
    // null name is not passed to the log.
    if (row != nullptr && row->name != nullptr) {
        logLine(log::ERROR, LOG_TAG, " - ", text, ". ", row->name, " - ", row->message);
    } else {
        logLine(log::ERROR, LOG_TAG, " - ", text, ". ");
    }
}

void validateAcceptable(pam_handle_t* pamh, Validator& validator, const Capability& capability) {
    TraceScope scope("validateAcceptable");
    // Validate may report kShowData on many polls. This flag limits the prompt to the first of
    // them, so the user confirms once.
    bool shown = false;
    for (;;) {
        const int result = validateWithNotice(pamh, validator, kLoginDeniedText);
        switch (result) {
            case Validator::kFinished: return;
            case Validator::kShowData:
                if (!shown) {
                    const SecureBuffer data = validator.GetData();
                    const CapabilityOption option =
                        buildCapabilityOption(capability, std::string(data.text()), maskedCapabilityName(capability));
                    // The user confirms with ENTER; what was typed does not matter.
                    SecureBuffer reply;
                    if (promptUser(pamh, option.prompt, reply, false, true) != PAM_SUCCESS) {
                        throw AbortLoginException(ZT_VALIDATION_INTERNAL_ERROR, "Can not display symbol to user");
                    }
                    shown = true;
                }
                continue;
            case Validator::kInProgress:
            case Validator::kResultReady: continue;  // the validator pauses between polls itself
            default:
                throw AbortLoginException(ZT_VALIDATION_INTERNAL_ERROR, "Validator is in an invalid state");
        }
    }
}

void validateOTPBased(pam_handle_t* pamh, Validator& validator, const Capability& capability) {
    TraceScope scope("validateOTPBased");
    // Has the identity provider send the passcode; the answer itself needs no look.
    if (isInvokableCapability(capability.type)) validator.Validate();

    // The sending call above bypasses validateWithNotice: no passcode has been typed yet, so a
    // failure there goes up without the incorrect-passcode notice.
    const CapabilityOption option = buildCapabilityOption(capability);
    const SecureBuffer passcode = askSecret(pamh, "\n" + option.prompt + ": ");

    if (needsLoginPassword(capability)) {
        const char* token = nullptr;
        const std::string prompt = getLocalizedMessage(kDirectoryPasswordText);
        // Linux-PAM hands back a PAM_AUTHTOK that an earlier module stored and prompts only when
        // there is none. The token belongs to the PAM handle, so it must not be freed or changed
        // here.
        const int rc = pam_get_authtok(pamh, PAM_AUTHTOK, &token, prompt.c_str());
        if (rc != PAM_SUCCESS) {
            logPamError(rc, concat("Error obtaining the authtok element (", pamStatusName(rc), ")"));
            throw AbortLoginException(ZT_VALIDATION_INTERNAL_ERROR, "Unable to get the authok element.");
        }
        // Success with a null token becomes an empty buffer, because strlen must not be given
        // null.
        validator.SetPassword(token != nullptr ? SecureBuffer(token, std::strlen(token)) : SecureBuffer());
    }

    validator.SetPasscode(passcode);
    int result = validateWithNotice(pamh, validator, kIncorrectPasscodeText);
    // The directory password is asked for once and Validate is run a second time; the passcode is
    // not requested again. Another kInputNeeded after that is not served and ends in the kFinished
    // check below.
    if (result == Validator::kInputNeeded) {
        SecureBuffer directoryPassword;
        if (promptUser(pamh, getLocalizedMessage(kDirectoryPasswordText), directoryPassword, false, false) !=
            PAM_SUCCESS) {
            throw AbortLoginException(ZT_VALIDATION_INTERNAL_ERROR, "Unable to get AD password from user input");
        }
        validator.SetADPassword(directoryPassword);
        result = validateWithNotice(pamh, validator, kIncorrectPasscodeText);
    }
    if (result != Validator::kFinished) {
        throw AbortLoginException(ZT_VALIDATION_INTERNAL_ERROR, "Validator is in an ivalid state.");
    }
}

void validateFIDO2(pam_handle_t* pamh, Validator& validator, const Capability& capability) {
    TraceScope scope("validateFIDO2");
    // Empty until a message has been shown. An empty optional differs from every int, so the first
    // id is printed even if it is 0. Ids 5, 5, 6 on successive polls print two messages, not
    // three.
    std::optional<int> lastId;
    const std::string masked = maskedCapabilityName(capability);
    for (;;) {
        const int result = validateWithNotice(pamh, validator, kLoginDeniedText);
        switch (result) {
            case Validator::kFinished: return;
            case Validator::kInProgress:
            case Validator::kResultReady: {
                const int id = validator.GetMessageId();
                if (id != lastId) {
                    const std::string text = "\n" + getLocalizedMessage(id, masked.c_str());
                    // Passing the text through "%s" keeps a percent sign in a capability name from
                    // being read as a format directive.
                    pam_prompt(pamh, PAM_TEXT_INFO, nullptr, "%s", text.c_str());
                    lastId = id;
                }
                continue;
            }
            case Validator::kInputNeeded: {
                const CapabilityOption option = buildCapabilityOption(capability);
                // Each kInputNeeded prompts afresh, so the validator can request the PIN more than
                // once within one attempt.
                validator.SetPasscode(askSecret(pamh, "\n" + option.prompt + " "));
                continue;
            }
            default:
                throw AbortLoginException(ZT_VALIDATION_INTERNAL_ERROR, "Validator is in an invalid state");
        }
    }
}

void validateKBQ(pam_handle_t* pamh, const std::vector<Capability>& capabilities, Validator& validator) {
    TraceScope scope("validateKBQ");
    std::vector<Capability> questions;
    for (const Capability& c : capabilities) {
        if (c.type == "kbq") questions.push_back(c);
    }
    const auto ticks = std::chrono::system_clock::now().time_since_epoch().count();
    // The remainder lies between 0 and 2147483646, the generator's modulus less one; a tick count
    // of 2147483650 gives 3. Zero is a state a purely multiplicative generator cannot leave, so it
    // is replaced by 1.
    auto seed = static_cast<std::uint_fast32_t>(static_cast<unsigned long long>(ticks) % 2147483647ULL);
    if (seed == 0) seed = 1;
    std::minstd_rand generator(seed);
    std::shuffle(questions.begin(), questions.end(), generator);
    // Cutting after the shuffle is what makes the choice random; cutting first would keep the same
    // two questions each time. The minimum stops resize from growing a short list: five questions
    // become two, one stays one.
    questions.resize(std::min(questions.size(), kMaxQuestions));

    std::vector<SecureBuffer> ids;
    // Ids, prompts and answers all follow the order of questions, so answer i belongs to id i. The
    // list must not be reordered from here on.
    for (const Capability& q : questions) ids.emplace_back(std::string_view(q.capability_id));
    validator.SetQuestions(ids);
    validator.SetStep(Validator::Step::WaitingForAnswers);

    std::vector<SecureBuffer> answers;
    for (std::size_t i = 0; i < questions.size(); ++i) {
        SecureBuffer reply;
        if (promptUser(pamh, "\n" + questions[i].name + " ", reply, false, false) != PAM_SUCCESS) {
            // The index counts from 0, so a failed prompt for the first question is reported as
            // answer number 0.
            throw AbortLoginException(ZT_VALIDATION_INTERNAL_ERROR,
                                      concat("Unable to get answer number ", i, " from user input"));
        }
        answers.push_back(std::move(reply));
    }
    validator.SetAnswers(answers);
    // The singular text is for exactly one question asked; every other count takes the plural one.
    const int textId = questions.size() == 1 ? kIncorrectAnswerText : kIncorrectAnswersText;
    if (validateWithNotice(pamh, validator, textId) != Validator::kFinished) {
        throw AbortLoginException(ZT_VALIDATION_INTERNAL_ERROR, "Validator is in an ivalid state.");
    }
}

}  // namespace qk
