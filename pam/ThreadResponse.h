#pragma once

// One answer of a login-flow worker, as it travels through the resolution's queue: an action
// (LoginFlowAction), the capability list, or the capability worker's failure as a copy of the
// exception (code and message); who answered (WorkerSource); and, for an adaptive Redirect, the
// target.

#include <string>
#include <variant>
#include <vector>

#include "core/error/Exception.h"
#include "records/Capability.h"
#include "records/LoginFlowStatus.h"

namespace qk {

struct ThreadResponse {
    std::variant<int, std::vector<Capability>, Exception> value;
    int source = LoginFlow::Capabilities;
    std::string text;
};

}  // namespace qk
