#include <security/pam_ext.h>

#include "pam/PamConversation.h"

namespace qk {

// A graphical greeter lays its messages out in a proportional font of its own: dash frames and
// padding would only break up there, so the notice is the title and the text on two lines.
void showMessage(pam_handle_t* pamh, const std::string& title, const std::string& text) {
    pam_prompt(pamh, PAM_TEXT_INFO, nullptr, "%s\n%s", title.c_str(), text.c_str());
}

}  // namespace qk
