#pragma once

// The five sources of a login-flow resolution. Each runs on a detached thread of its own, posts
// exactly one ThreadResponse to the shared queue and lets no exception out: a failing source
// answers AskForSecondFactor (the capabilities worker: the failure itself), and one that cannot
// even post that records its failure in the queue, which needs no memory. A worker may still
// run after the resolution returned, and at process exit: it holds the user, the queue and the
// identity-provider client by shared pointer and otherwise reads only the Environment, which is
// never destroyed.
//
// The trace entry line of each carries its arguments: "AdaptiveThread(username=bob ip=10.0.0.7)".

#include <memory>
#include <string>

#include "pam/LoginFlowResolution.h"
#include "pam/ResponseQueue.h"
#include "pam/ThreadResponse.h"

namespace qk {

class User;

// The identity provider's adaptive decision (source Adaptive).
void AdaptiveThread(std::shared_ptr<User> user, std::string hostIp, bool isOnline,
                    std::shared_ptr<ResponseQueue> queue);
// Access level, user-bypass list, grace period and bypass interval (source FastChecks).
void FastChecksThread(std::shared_ptr<User> user, bool is_unlock_scenario, bool is_remote,
                      std::shared_ptr<ResponseQueue> queue);
// The capability list, or the failure to get a usable one (source Capabilities).
void CapabilitiesThread(std::shared_ptr<User> user, std::shared_ptr<ResponseQueue> queue,
                        CapabilitiesFunction getCapabilities);
// The group and organizational-unit policies (sources UserGroupsPolicy and UserOuPolicy).
void UserGroupsMfaPolicyThread(std::shared_ptr<User> user, std::shared_ptr<ResponseQueue> queue);
void UserOuMfaPolicyThread(std::shared_ptr<User> user, std::shared_ptr<ResponseQueue> queue);

namespace LoginFlow::detail {
#ifdef QK_TEST_HOOKS
// The seams behind qk::test_hooks' login-flow functions.
void workerStarting();
// Marks the calling thread as the worker of `source`.
void workerRunning(int source);
void workerEnded();
void beforePost(int source);
void observeAnswer(const ThreadResponse& answer);
#else
inline void workerStarting() {}
inline void workerRunning(int) {}
inline void workerEnded() {}
inline void beforePost(int) {}
inline void observeAnswer(const ThreadResponse&) {}
#endif
}  // namespace LoginFlow::detail

}  // namespace qk
