#include <security/pam_ext.h>

#include "pam/PamConversation.h"

namespace qk {

// Console conversations show text as it stands: the title centred over an 80-dash frame.
void showMessage(pam_handle_t* pamh, const std::string& title, const std::string& text) {
    const std::string& frame = frameLine();
    pam_prompt(pamh, PAM_TEXT_INFO, nullptr, "%s\n%*s\n%s\n%s", frame.c_str(), titleWidth(title.size()),
               title.c_str(), text.c_str(), frame.c_str());
}

}  // namespace qk
