/*
 * Carries the login dialogue over pam_prompt: one function reads an answer into a SecureBuffer,
 * the others show texts and notices. An error code enters through showErrorForCode, which words
 * two codes itself and gives the rest to showErrorMessage; that one looks in a fixed table first
 * and in the general error table second. Both finish in showMessage, which the linked module
 * defines. Each answer PAM allocated leaves promptUser's hands through releaseAnswer, which keeps
 * wiping and freeing together.
 */
#include "pam/PamConversation.h"

#include <security/pam_ext.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "core/error/ErrorCodes.h"
#include "core/error/ErrorTable.h"
#include "core/messages/MessageCatalog.h"
#include "core/system/SystemInfo.h"
#include "core/util/StringUtils.h"
#include "records/LocalizedMessage.h"
#include "services/settings/InstallWithoutIdp.h"

#ifdef QK_TEST_HOOKS
#include <atomic>
#endif

namespace qk {

namespace {

#ifdef QK_TEST_HOOKS
std::atomic<test_hooks::PamAnswerObserver> answerObserver{nullptr};
#endif

// Overwrites PAM's answer of `length` bytes and frees it.
void releaseAnswer(char* answer, std::size_t length) {
    if (answer == nullptr) return;
    secureWipe(answer, length);
#ifdef QK_TEST_HOOKS
    // Runs between the wipe and the free, while the bytes may still be read; the acquire load
    // pairs with the release store in setPamAnswerObserver.
    if (const test_hooks::PamAnswerObserver observer = answerObserver.load(std::memory_order_acquire)) {
        observer(answer, length);
    }
#endif
    std::free(answer);
}

struct ErrorNotice {
    int code;
    int title;
    int text;
};

constexpr int kFailedTitle = 342;
// Each row gives a code, its title id and its text id: 1425 shows title 342 over text 351. A code
// without a row, such as 1427, takes the error table route in showErrorMessage.
constexpr ErrorNotice kErrorNotices[] = {
    {ZT_ENOATTEMPTSLEFT, 364, 347},
    {1326, 348, 346},
    {1327, 348, 346},
    {1328, 348, 346},
    {1337, 348, 346},
    {1425, kFailedTitle, 351},
    {1426, kFailedTitle, 352},
    {1428, kFailedTitle, 353},
    {1430, kFailedTitle, 354},
    {1431, kFailedTitle, 355},
    {1432, kFailedTitle, 357},
    {1433, kFailedTitle, 358},
    {1434, kFailedTitle, 359},
    {1435, kFailedTitle, 360},
    {1436, kFailedTitle, 361},
    {1437, kFailedTitle, 362},
    {1438, kFailedTitle, 363},
};
constexpr int kUnexpectedErrorTitle = 343;
constexpr int kUnknownErrorTitle = 344;
constexpr int kContactAdministratorText = 345;

constexpr int kErrorTitle = 322;
constexpr int kNoSecondFactorsText = 349;
constexpr int kOfflineFirstConnectionText = 339;
constexpr int kOfflineText = 334;
constexpr int kFatalErrorTitle = 329;
constexpr int kFatalErrorText = 330;

// The position is the status code, so the order must stay that of Linux-PAM's numbers. A name too
// few would leave a null pointer at the end, from which pamStatusName would build a string.
constexpr std::array<const char*, 29> kPamStatusNames = {
    "PAM_SUCCESS",         "PAM_OPEN_ERR",          "PAM_SYMBOL_ERR",
    "PAM_SERVICE_ERR",     "PAM_SYSTEM_ERR",        "PAM_BUF_ERR",
    "PAM_PERM_DENIED",     "PAM_AUTH_ERR",          "PAM_CRED_INSUFFICIENT",
    "PAM_AUTHINFO_UNAVAIL", "PAM_USER_UNKNOWN",     "PAM_MAXTRIES",
    "PAM_NEW_AUTHTOK_REQD", "PAM_ACCT_EXPIRED",     "PAM_SESSION_ERR",
    "PAM_CRED_UNAVAIL",    "PAM_CRED_EXPIRED",      "PAM_CRED_ERR",
    "PAM_NO_MODULE_DATA",  "PAM_CONV_ERR",          "PAM_AUTHTOK_ERR",
    "PAM_AUTHTOK_RECOVERY_ERR", "PAM_AUTHTOK_LOCK_BUSY", "PAM_AUTHTOK_DISABLE_AGING",
    "PAM_TRY_AGAIN",       "PAM_IGNORE",            "PAM_ABORT",
    "PAM_AUTHTOK_EXPIRED", "PAM_MODULE_UNKNOWN",
};

}  // namespace

int promptUser(pam_handle_t* pamh, const std::string& prompt, SecureBuffer& reply, bool echoOn,
               bool allowBlank) {
    reply.clear();
    const int style = echoOn ? PAM_PROMPT_ECHO_ON : PAM_PROMPT_ECHO_OFF;
    char* answer = nullptr;
    int rc = pam_prompt(pamh, style, &answer, "%s", prompt.c_str());
    // A conversation that answers only blanks is not a person typing: after a bounded number of
    // new questions it counts as a failed conversation.
    int askedAgain = 0;
    while (rc == PAM_SUCCESS && !allowBlank && answer != nullptr && isBlankText(answer)) {
        releaseAnswer(answer, std::strlen(answer));
        // Forgets the freed answer: if the next pam_prompt fails without setting the pointer, the
        // cleanup below must not free it twice.
        answer = nullptr;
        // With a limit of 10, the first question and ten repeats may be answered blank; the
        // eleventh blank answer ends here.
        if (askedAgain == kMaxBlankAnswers) return PAM_CONV_ERR;
        ++askedAgain;
        rc = pam_prompt(pamh, style, &answer, "%s", prompt.c_str());
    }
    if (rc != PAM_SUCCESS) {
        releaseAnswer(answer, answer != nullptr ? std::strlen(answer) : 0);
        return rc;
    }
    if (answer != nullptr) {
        // Measured before the copy loop, which zeroes the answer as it goes; a later strlen would
        // find 0 and leave releaseAnswer no length to work with.
        const std::size_t length = std::strlen(answer);
        try {
            SecureBuffer copy(static_cast<uint64_t>(length));
            for (std::size_t i = 0; i < length; ++i) {
                copy.data[i] = static_cast<unsigned char>(answer[i]);
                answer[i] = '\0';
            }
            reply = std::move(copy);
        } catch (...) {
            // The typed characters are wiped and freed even when no copy could be made.
            releaseAnswer(answer, length);
            throw;
        }
        releaseAnswer(answer, length);
    }
    return PAM_SUCCESS;
}

void showInfo(pam_handle_t* pamh, const std::string& text) {
    pam_prompt(pamh, PAM_TEXT_INFO, nullptr, "%s", text.c_str());
}

const std::string& frameLine() {
    static const std::string line(80, '-');
    return line;
}

int titleWidth(std::size_t length) {
    // A title of 10 bytes gets max(14, 45) = 45 columns, so it ends at column 45 with 35 free on
    // both sides of the 80. At 100 bytes the first term wins with 104.
    const std::size_t width = std::max(length + 4, (length + 80) / 2);
    // Capped before the cast, so the width fits an int whatever the length.
    return width > 1'000'000 ? 1'000'000 : static_cast<int>(width);
}

void showFramedList(pam_handle_t* pamh, const std::string& text) {
    const std::string& frame = frameLine();
    pam_prompt(pamh, PAM_TEXT_INFO, nullptr, "%s\n%s\n%s", frame.c_str(), text.c_str(), frame.c_str());
}

void showErrorMessage(pam_handle_t* pamh, int code) {
    std::string title;
    std::string text;
    bool found = false;
    for (const ErrorNotice& notice : kErrorNotices) {
        if (notice.code == code) {
            title = getLocalizedMessage(notice.title);
            text = getLocalizedMessage(notice.text);
            found = true;
            break;
        }
    }
    if (!found) {
        const ErrorInfo* info = findErrorInfo(&code);
        // The table's message is used only when the entry has a nonzero code and some text; it
        // then becomes the argument of title 343.
        if (info->code != 0 && info->message != nullptr && info->message[0] != '\0') {
            title = getLocalizedMessage(kUnexpectedErrorTitle, info->message);
        } else {
            title = getLocalizedMessage(kUnknownErrorTitle);
        }
        text = getLocalizedMessage(kContactAdministratorText);
    }
    showMessage(pamh, title, prependCustomErrorMessage(text));
}

void showErrorForCode(pam_handle_t* pamh, int code) {
    if (code == ZT_ENOTFOUND) {
        showMessage(pamh, getLocalizedMessage(kErrorTitle),
                    prependCustomErrorMessage(getLocalizedMessage(kNoSecondFactorsText)));
    } else if (code == ZT_AUTH_OFFLINE_NOT_FOUND) {
        const int text = isWorkingWithoutFirstIDPConnection() ? kOfflineFirstConnectionText : kOfflineText;
        showMessage(pamh, getLocalizedMessage(kErrorTitle), prependCustomErrorMessage(getLocalizedMessage(text)));
    } else {
        showErrorMessage(pamh, code);
    }
}

void showFatalErrorNotice(pam_handle_t* pamh) {
    const MessageCatalog* catalog = getMessageCatalog(getCurrentLocaleName());
    // The upper-cased temporary lives until the whole call ends, so its c_str stays valid while
    // the text is formatted.
    showMessage(pamh, formatCatalogMessage(catalog, kFatalErrorTitle),
                formatCatalogMessage(catalog, kFatalErrorText, upperCased("linux").c_str()));
}

std::string pamStatusName(int code) {
    if (code >= 0 && static_cast<std::size_t>(code) < kPamStatusNames.size()) return kPamStatusNames[code];
    return "Unusual pam status code: " + std::to_string(code);
}

#ifdef QK_TEST_HOOKS
namespace test_hooks {
void setPamAnswerObserver(PamAnswerObserver observer) { answerObserver.store(observer, std::memory_order_release); }
}  // namespace test_hooks
#endif

}  // namespace qk
