#pragma once

#include <string>

namespace qk {

// The identity provider's adaptive-authentication answer for one login (QueryAdaptive). Both
// numbers stay -1 when the answer lacks them or names something outside their tables.
struct AdaptiveResult {
    int realm_workflow = -1;    // "username_2ndfactor_password" 0 ... "persistent_token" 5
    int suggested_action = -1;  // "2ndfactor_password" 0 ... "redirect" 5
    std::string status;
    std::string message;
    std::string redirect_url;   // empty when the answer has none
};

}  // namespace qk
