#pragma once

// The outcome of one login-flow resolution: what the PAM front end must ask the user for.
// A plain value, copied freely; a user keeps the last one (qk::User::loginFlowStatus) so that
// a later attempt within its lifetime can reuse it.

#include <cstdint>
#include <string>
#include <vector>

#include "records/Capability.h"

namespace qk::LoginFlow {

// The action of a status, and the answers the adaptive, fast-check and policy workers post.
enum LoginFlowAction : int {
    RejectLoginAttempt = 0,  // the attempt is refused
    AskForSecondFactor = 1,  // a second factor is required, from the offered capabilities
    AskForPasswordOnly = 2,  // the password suffices
    Redirect = 3,            // the identity provider asks for a redirect to `text`
};

// Which answer decided a status.
enum WorkerSource : int {
    Adaptive = 0,
    Capabilities = 1,
    UserGroupsPolicy = 2,
    UserOuPolicy = 3,
    AdaptiveBypassDiscarded = 4,  // a second factor although the adaptive answer allowed less
    FastChecks = 5,
};

struct LoginFlowStatus {
    int action = AskForSecondFactor;        // LoginFlowAction
    std::vector<Capability> capabilities;   // offered methods, for AskForSecondFactor only
    std::string text;                       // redirect target for Redirect, else empty
    int decidedBy = Capabilities;           // WorkerSource
    std::int64_t created = 0;               // monotonic seconds when the status was built
    std::int64_t expires = 0;               // created + lifetime in seconds

    // Stamps `created` with the monotonic clock now and sets `expires` to lifetimeMinutes
    // later (clamped to the int64 range rather than wrapping).
    LoginFlowStatus(int action, std::vector<Capability> capabilities, std::string text,
                    int decidedBy, std::int64_t lifetimeMinutes);

    // The status may still be reused at that reading of the monotonic clock: it is below
    // `expires`.
    bool isCurrentAt(std::int64_t monotonicSeconds) const { return monotonicSeconds < expires; }
};

}  // namespace qk::LoginFlow
