/*
 * Shows capabilities through the PAM conversation and turns the typed answer into one of them.
 * createMenu picks the form: MenuCLI numbers a flat list, MenuGUI groups entries by device text
 * and reads a device and a method number. show() has to run before getUserSelection(), because it
 * builds the numbering or groups and the default text against which the answer is read. Both
 * selection loops end in a PAMServiceException when too many answers are refused.
 */
#include "pam/Menu.h"

#include <security/pam_ext.h>

#include "core/error/Exception.h"
#include "core/log/Log.h"
#include "core/log/TraceScope.h"
#include "core/util/Concat.h"
#include "core/util/SecureBuffer.h"
#include "core/util/StringUtils.h"
#include "pam/PamConversation.h"
#include "records/CapabilityOption.h"
#include "records/LocalizedMessage.h"

namespace qk {

namespace {

constexpr int kGuiHeaderText = 324;
constexpr int kGuiHeaderWithDefaultText = 325;
constexpr int kGuiPromptText = 326;
constexpr int kCliTitleText = 327;
constexpr int kCliPromptText = 328;
constexpr std::size_t kWrapColumns = 50;
const char* const kEnDash = "\xE2\x80\x93";

std::string withoutTrailingBlanks(std::string text) {
    const std::size_t end = text.find_last_not_of(' ');
    text.erase(end == std::string::npos ? 0 : end + 1);
    return text;
}

// The answer as text; a menu answer is no secret.
std::string answerText(const SecureBuffer& answer) { return std::string(answer.view()); }

// One question of the menu. A conversation that reports success without handing back any
// response has given no answer to ask again on: one that keeps doing so would hold the login in
// the menu for ever, so it ends the menu as a failed prompt does. An answer the user typed, even
// an empty one, always has data.
[[noreturn]] void throwNoSelection() {
    throw PAMServiceException(3, "Unable to return user capability selected option.");
}

void askSelection(pam_handle_t* pamh, const std::string& prompt, SecureBuffer& answer) {
    if (promptUser(pamh, prompt, answer, true, true) != PAM_SUCCESS || answer.data == nullptr) {
        throwNoSelection();
    }
}

}  // namespace

// Breaks text into lines of at most 50 bytes, each ending in a newline, so an empty text stays
// empty. With blanks at index 44 and 52 of a 60-byte text, the first line is the 44 bytes before
// the blank and the second starts at 45. `pos` never passes the end, which keeps the unsigned
// subtraction in the loop condition from wrapping.
std::string wrapMenuText(const std::string& text) {
    std::string out;
    std::size_t pos = 0;
    while (text.size() - pos > kWrapColumns) {
        // A blank right after the 50th byte means that a full line ends on a word boundary. The
        // blanks there are skipped so the next line does not start with them.
        if (text[pos + kWrapColumns] == ' ') {
            out += text.substr(pos, kWrapColumns) + "\n";
            pos += kWrapColumns;
            while (pos < text.size() && text[pos] == ' ') ++pos;
            continue;
        }
        const std::size_t blank = text.rfind(' ', pos + kWrapColumns - 1);
        if (blank != std::string::npos && blank >= pos) {
            out += withoutTrailingBlanks(text.substr(pos, blank - pos)) + "\n";
            pos = blank + 1;
        } else {
            // No blank within the window: a longer word is cut at 50 bytes, which also guarantees
            // that the loop moves on.
            out += text.substr(pos, kWrapColumns) + "\n";
            pos += kWrapColumns;
        }
    }
    if (pos < text.size()) out += withoutTrailingBlanks(text.substr(pos)) + "\n";
    return out;
}

// Accepts digits only, so "-1", "+1", " 1" and "1a" give no number. Digits that toInt64 reports as
// an error give none either.
std::optional<long long> menuNumber(const std::string& text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    int64_t value = 0;
    if (toInt64(text, 10, &value) != 0) return std::nullopt;
    return static_cast<long long>(value);
}

Menu::Menu(pam_handle_t* pamh_, std::vector<Capability> capabilities_, std::optional<Capability> lastUsed_)
    : pamh(pamh_), capabilities(std::move(capabilities_)), lastUsed(std::move(lastUsed_)) {
    // Both conditions hold for the life of the menu: there is a handle to prompt on and at least
    // one capability.
    if (pamh == nullptr) throw CreationException<Menu>("empty pam handler");
    if (capabilities.empty()) throw CreationException<Menu>("empty capability list");
}

void Menu::sendMenu(const std::string& text) {
    // The text goes in as an argument to "%s", so a percent sign in a label or name is shown and
    // not read as a format directive.
    const int rc = pam_prompt(pamh, PAM_TEXT_INFO, nullptr, "%s", text.c_str());
    if (rc != PAM_SUCCESS) throw PAMServiceException(rc, "Unable to show pam_info for capabilities message");
}

// Entries of type "kbq" share one line, and so do the FIDO2 ones; each other capability gets its
// own. displayNumbers stays parallel to capabilities: one plain entry, two "kbq" and one FIDO2
// give 1, 2, 2, 3.
void MenuCLI::show() {
    TraceScope scope("show");
    std::string message = getLocalizedMessage(kCliTitleText) + "\n\n";
    displayNumbers.clear();
    defaultText.clear();
    unsigned lines = 0;
    unsigned kbqLine = 0;
    unsigned fidoLine = 0;
    for (const Capability& c : capabilities) {
        const std::string label = buildCapabilityOption(c).menuText;
        unsigned number = 0;
        const bool kbq = c.type == "kbq";
        if (kbq || isFido2Capability(c.type)) {
            unsigned& shared = kbq ? kbqLine : fidoLine;
            // Zero means that the shared line is not printed yet. The first entry of the kind
            // takes the next number and supplies the label, and later ones only reuse the number.
            if (shared == 0) {
                shared = ++lines;
                message += concat(shared, ". ", label, "\n");
            }
            number = shared;
        } else {
            number = ++lines;
            const std::string masked = maskedCapabilityName(c);
            if (!masked.empty() && !label.empty()) {
                message += concat(number, ". ", masked, " - ", label, "\n");
            } else if (label.empty()) {
                message += concat(number, ". ", masked, "\n");
            } else {
                message += concat(number, ". ", label, "\n");
            }
        }
        displayNumbers.push_back(number);
        // The default appears only if the last used capability is in the list, and it shows the
        // line number even when that line is shared.
        if (lastUsed && *lastUsed == c) defaultText = concat(" [", number, "]");
    }
    sendMenu(message);
}

// Prompts at most kMaxBlankAnswers + 1 times. Blank answers without a default, text that is no
// number and numbers not on the list all use up a turn.
Capability MenuCLI::getUserSelection() {
    TraceScope scope("getUserSelection");
    const std::string prompt = "\n" + getLocalizedMessage(kCliPromptText) + defaultText + ": ";
    // A refused answer is asked for again a bounded number of times, then the menu fails as a
    // failed prompt does.
    for (int refused = 0; refused <= kMaxBlankAnswers; ++refused) {
        SecureBuffer answer;
        askSelection(pamh, prompt, answer);
        if (answer.empty()) {
            // A non-empty defaultText proves that show() found lastUsed in the list, so Enter
            // cannot pick a capability that was not offered.
            if (!defaultText.empty() && lastUsed) return *lastUsed;
            continue;
        }
        const std::optional<long long> value = menuNumber(answerText(answer));
        if (!value || *value <= 0) continue;
        // The first match wins, so the number of a shared line returns the first capability of
        // that kind.
        for (std::size_t i = 0; i < displayNumbers.size(); ++i) {
            if (displayNumbers[i] == *value) return capabilities[i];
        }
    }
    throwNoSelection();
}

// Collects capabilities with the same device text into one group, storing indexes into
// capabilities. It runs again on each show(), and since known keys and equal members are not added
// twice, the numbers the user sees stay the same.
void MenuGUI::group() {
    for (std::size_t i = 0; i < capabilities.size(); ++i) {
        const Capability& c = capabilities[i];
        if (c.type == "kbq" || isFido2Capability(c.type)) continue;  // not offered in this form
        const std::string key = buildCapabilityOption(c).deviceText;
        Group* found = nullptr;
        for (Group& g : groups) {
            if (g.key == key) found = &g;
        }
        if (found == nullptr) {
            groups.push_back({key, {i}});
            continue;
        }
        bool already = false;
        for (std::size_t m : found->members) already = already || capabilities[m] == c;
        if (!already) found->members.push_back(i);
    }
    logLine(log::DEBUG, "Number of devices to show: ", groups.size());
}

// A device with one method gets a plain line. One with several lists them by number, so a default
// of device 2, method 1 is shown as both numbers joined by the en dash.
void MenuGUI::show() {
    TraceScope scope("show");
    group();
    defaultText.clear();
    std::string list;
    for (std::size_t n = 0; n < groups.size(); ++n) {
        const Group& g = groups[n];
        const std::size_t device = n + 1;
        std::string text;
        if (g.members.size() == 1) {
            const Capability& e = capabilities[g.members[0]];
            const std::string label = buildCapabilityOption(e).menuText;
            const std::string masked = maskedCapabilityName(e);
            if (!masked.empty() && !label.empty()) {
                text = concat("(", device, ")  ", masked, " :  ", label);
            } else if (masked.empty()) {
                text = concat("(", device, ")  ", label);
            } else {
                text = concat("(", device, ")  ", masked);
            }
            if (lastUsed && *lastUsed == e) defaultText = concat(" [Default: ", device, "]");
        } else {
            text = concat("(", device, ")  ", g.key, " :  ");
            for (std::size_t m = 0; m < g.members.size(); ++m) {
                const Capability& member = capabilities[g.members[m]];
                text += concat(" ", kEnDash, m + 1, ". ", buildCapabilityOption(member).shortLabel, " ");
                if (lastUsed && *lastUsed == member) {
                    defaultText = concat(" [Default: ", device, kEnDash, m + 1, "]");
                }
            }
        }
        // Each device is wrapped separately, so its entry always begins on a new line.
        list += wrapMenuText(text);
    }
    const int header = defaultText.empty() ? kGuiHeaderText : kGuiHeaderWithDefaultText;
    // An empty answer must never pick a capability that is not on the list.
    if (lastUsed && defaultText.empty()) lastUsed.reset();
    sendMenu(wrapMenuText(getLocalizedMessage(header)) + "\n" + list);
}

// Reads "2" as device 2 with its first method, and "2-1" or "2 1" as device 2, method 1. A refused
// answer shows the whole menu again before the next prompt, up to the same limit as in MenuCLI.
Capability MenuGUI::getUserSelection() {
    TraceScope scope("getUserSelection");
    for (int refused = 0; refused <= kMaxBlankAnswers; ++refused) {
        SecureBuffer answer;
        askSelection(pamh, getLocalizedMessage(kGuiPromptText) + defaultText + ": ", answer);
        const std::string text = trim(answerText(answer));
        if (text.empty()) {
            // Relies on show() having cleared a lastUsed that is not among the groups.
            if (lastUsed) return *lastUsed;
            show();
            continue;
        }
        // Pieces between hyphen-minus signs and blanks; the en dash of the header is no separator.
        std::vector<std::string> pieces;
        std::string piece;
        // The added blank closes the last piece, so no separate step is needed after the loop.
        // Empty pieces are dropped, which makes "2 - 1" equal to "2-1".
        for (char ch : text + " ") {
            if (ch == '-' || ch == ' ') {
                if (!piece.empty()) pieces.push_back(piece);
                piece.clear();
            } else {
                piece += ch;
            }
        }
        std::optional<long long> device;
        std::optional<long long> method;
        if (pieces.size() == 1) {
            device = menuNumber(pieces[0]);
            method = 1;
        } else if (pieces.size() == 2) {
            device = menuNumber(pieces[0]);
            method = menuNumber(pieces[1]);
        }
        // The lower bounds are tested before the casts to an unsigned type, so an answer of 0 is
        // refused and cannot become a huge index. Three or more pieces leave both numbers unset
        // and are refused here too.
        if (device && method && *device >= 1 && static_cast<std::size_t>(*device) <= groups.size()) {
            const Group& g = groups[static_cast<std::size_t>(*device - 1)];
            if (*method >= 1 && static_cast<std::size_t>(*method) <= g.members.size()) {
                return capabilities[g.members[static_cast<std::size_t>(*method - 1)]];
            }
        }
        show();
    }
    throwNoSelection();
}

// Either constructor throws if the handle is null or the capability list is empty, so a returned
// menu is never null.
std::shared_ptr<Menu> createMenu(pam_handle_t* pamh, const std::vector<Capability>& capabilities,
                                 const std::optional<Capability>& lastUsed, bool graphical) {
    if (graphical) return std::make_shared<MenuGUI>(pamh, capabilities, lastUsed);
    return std::make_shared<MenuCLI>(pamh, capabilities, lastUsed);
}

}  // namespace qk
