#pragma once

// What differs between the two builds of the PAM module. The console module and the graphical
// module (for display managers and polkit agents) share the whole library; each defines these
// functions (and showMessage of pam/PamConversation.h) in its own small sources under
// pam/flavour/console/ or pam/flavour/graphical/, and a program links exactly one of the two.
//
//   logModuleFlavourBanner();                 // right after the system-information banner
//   auto menu = createMenu(pamh, capabilities, lastUsed, graphicalModule());

namespace qk {

// True in the graphical module, false in the console module.
bool graphicalModule() noexcept;

// The graphical module warns that its conversation is limited; the console module logs nothing.
void logModuleFlavourBanner();

}  // namespace qk
