/*
 * Turns a capability into its display texts: a chain of comparisons on the type, and for some
 * types the token type, picks message numbers, and the catalog supplies the words. The longer
 * overload runs the shorter one first and then replaces the prompt of a single type. Nothing is
 * kept between calls, so each call looks its texts up again.
 */
#include "records/CapabilityOption.h"

#include "core/error/Exception.h"
#include "records/LocalizedMessage.h"

namespace qk {

namespace {

constexpr int kEnterPasscode = 301;
constexpr int kTapSymbolPrompt = 302;
constexpr int kSecurityPinPrompt = 304;
constexpr int kYubikeyDevice = 320;
constexpr int kPinDevice = 321;

struct Texts {
    int menu;
    int prompt;  // 0: no prompt
    int label;
};

// Leaves deviceText and index alone. A prompt number of 0 is never looked up, so the prompt stays
// empty.
void fill(CapabilityOption& option, const Texts& texts) {
    option.menuText = getLocalizedMessage(texts.menu);
    if (texts.prompt != 0) option.prompt = getLocalizedMessage(texts.prompt);
    option.shortLabel = getLocalizedMessage(texts.label);
}

}  // namespace

CapabilityOption buildCapabilityOption(const Capability& capability) {
    CapabilityOption option;
    // Set before the type is known; the "yubikey" and "pin" branches overwrite it with a catalog
    // text.
    option.deviceText = capability.name;
    const std::string& type = capability.type;
    const std::string& tokenType = capability.token_type;
    if (type.empty()) throw NotFound("Empty capability");

    // In every branch the label's number is the menu text's number plus 19, for example 286 and
    // 305.
    if (type == "call") {
        fill(option, {286, kEnterPasscode, 305});
    } else if (type == "sms") {
        fill(option, {287, kEnterPasscode, 306});
    } else if (type == "email") {
        fill(option, {288, kEnterPasscode, 307});
    } else if (type == "oath") {
        if (tokenType == "hotp") {
            fill(option, {289, kEnterPasscode, 308});
        } else {
            // Taken for any token type but "hotp", including an empty one.
            fill(option, {290, kEnterPasscode, 309});
        }
    } else if (type == "help_desk") {
        fill(option, {291, kEnterPasscode, 310});
    } else if (type == "yubikey") {
        fill(option, {292, kEnterPasscode, 311});
        option.deviceText = getLocalizedMessage(kYubikeyDevice);
    } else if (type == "pin") {
        fill(option, {293, kEnterPasscode, 312});
        option.deviceText = getLocalizedMessage(kPinDevice);
    } else if (type == "push") {
        fill(option, {295, kEnterPasscode, 314});
    } else if (type == "kbq") {
        fill(option, {297, 0, 316});
    } else if (type == "push_accept" || type == "push_accept_symbol") {
        // Both types share these texts; the symbol prompt is added only by the longer overload.
        fill(option, {294, 0, 313});
    } else if (type == "push_accept_biometric") {
        // Bypasses fill because these two texts take the token type as an argument. The prompt
        // stays empty.
        option.menuText = getLocalizedMessage(296, tokenType.c_str());
        option.shortLabel = getLocalizedMessage(315, tokenType.c_str());
    } else if (type == "push_accept_link") {
        // The identity provider names an e-mail link's token type "email_link" (and earlier
        // answers "email"); every other link is sent by SMS.
        if (tokenType == "email_link" || tokenType == "email") {
            fill(option, {298, kEnterPasscode, 317});
        } else {
            fill(option, {299, kEnterPasscode, 318});
        }
    } else if (type == "fido2") {
        fill(option, {300, kSecurityPinPrompt, 319});
    } else {
        throw NotFound("Error with " + type);
    }
    return option;
}

CapabilityOption buildCapabilityOption(const Capability& capability, const std::string& symbol,
                                       const std::string& deviceName) {
    // An empty or unknown type throws here, before the symbol is considered.
    CapabilityOption option = buildCapabilityOption(capability);
    if (capability.type == "push_accept_symbol") {
        // Replaces the empty prompt with one naming the deviceName argument, not the capability's
        // own name. Other types ignore both extra arguments.
        option.prompt = getLocalizedMessage(kTapSymbolPrompt, symbol.c_str(), deviceName.c_str());
    }
    return option;
}

}  // namespace qk
