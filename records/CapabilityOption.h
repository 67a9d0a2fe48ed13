#pragma once

// The display texts of one capability, as the menus and the validation dialogues show it: all
// catalog texts in the configured language (getLocalizedMessage), chosen by the capability's
// type and token type.
//
//   const CapabilityOption option = buildCapabilityOption(capability);
//   showInfo(pamh, option.menuText);

#include <string>

#include "records/Capability.h"

namespace qk {

struct CapabilityOption {
    std::string menuText;    // the entry's text in the menu
    std::string prompt;      // the validation dialogue's prompt; empty for types that ask nothing
    int index = -1;          // no builder sets another value
    std::string shortLabel;  // a short name of the method
    std::string deviceText;  // the capability's own (unmasked) name; "Yubikey" and "PIN" for those
};

// The texts of the capability. Types and token types are compared byte for byte. An empty type
// throws qk::NotFound "Empty capability", a type without texts qk::NotFound "Error with <type>";
// catalog and Environment failures pass on.
CapabilityOption buildCapabilityOption(const Capability& capability);

// The same, except that a "push_accept_symbol" capability gets the prompt "Tap '<symbol>'
// character on your <device name> and press ENTER.".
CapabilityOption buildCapabilityOption(const Capability& capability, const std::string& symbol,
                                       const std::string& deviceName);

}  // namespace qk
