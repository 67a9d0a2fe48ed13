#pragma once

// The module's side of Linux-PAM: pam_sm_authenticate (security/pam_modules.h) and the three
// service functions that only answer PAM_SUCCESS live in PamEntryPoints.cpp, which only the
// module targets (and the entry points' own tests) compile. This header gives its tests the two
// steps they look at on their own, and the test-only seams.

#include <security/pam_appl.h>

#include <string>

#ifdef QK_TEST_HOOKS
#include <functional>
#include <memory>
#endif

namespace qk {

// Starts OpenSSL without its exit handler unless the host already started it: detached workers
// may still be inside OpenSSL while the host exits. Called first by pam_sm_authenticate.
void keepOpenSslAtExit() noexcept;

// Points the log at "pam_login.log" in the application-data directory and makes the stored log
// level current; with no stored level, DEBUG becomes current and is stored. Never throws.
void setupLogging() noexcept;

// Reads PAM_RHOST. On success `out` is the item (empty when it is unset); on failure PAM's code
// is returned and `out` is left as it was.
int getPamItemString(pam_handle_t* pamh, std::string& out);

}  // namespace qk

#ifdef QK_TEST_HOOKS
namespace qk {
class User;
}
namespace qk::test_hooks {

// The places pam_sm_authenticate calls the fault hook at.
enum class EntryPointStep {
    Environment,     // while it obtains the Environment (a throw counts as a failed construction)
    UserCreation,    // right before the user is built
    Authentication,  // right before authenticateUser
};
// Called at each step; what it throws is handled as a failure of that step. Empty: none.
using EntryPointFault = std::function<void(EntryPointStep)>;
void setEntryPointFault(EntryPointFault fault);

// Called in place of authenticateUser with the same arguments. Empty: authenticateUser.
using AuthenticateUserFunction =
    std::function<int(pam_handle_t*, const std::shared_ptr<User>&, bool isRemote, bool localSession,
                      const std::string& hostIp)>;
void setAuthenticateUser(AuthenticateUserFunction function);

}  // namespace qk::test_hooks
#endif
