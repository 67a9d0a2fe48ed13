#pragma once

// What one login attempt must ask for: the password alone, a second factor (and which
// capabilities), a redirect, or a refusal.
//
//   qk::LoginFlow::LoginFlowStatus status = qk::ResolveLoginFlow(
//       user, isOnline, isRemote, hostIp, false, false, false, qk::GetPAMCapabilities);
//
// Up to five sources answer at once, each on a detached worker thread (pam/LoginFlowWorkers.h)
// that posts one ThreadResponse to a queue the resolution and the workers share. The answers are
// combined in the order they arrive; a refusal or redirect of the adaptive answer, or a
// password-only finding once the adaptive answer is in, ends the wait at once and leaves the
// other workers to post into a queue nobody reads.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pam/ThreadResponse.h"
#include "records/Capability.h"
#include "records/LoginFlowStatus.h"
#include "records/UserNameMatch.h"

namespace qk {

class User;

using CapabilitiesFunction = std::function<std::vector<Capability>(const User&)>;

// Throws the capability worker's qk::Exception when it decides, and std::system_error when a
// worker thread cannot be started.
LoginFlow::LoginFlowStatus ResolveLoginFlow(const std::shared_ptr<User>& user, bool isOnline,
                                            bool is_remote, const std::string& hostIp,
                                            bool is_unlock_scenario, bool discardAdaptiveBypass,
                                            bool force_2fa, CapabilitiesFunction getCapabilities);

// Whether the configuration's access_level asks a second factor of this kind of login.
bool MFAEnabled(bool is_remote);

// True only when store_seeds is on, the list holds an "oath" capability and no seed is cached
// for the user yet: a second factor would then put a seed into the offline cache. `match` is
// userNameMatch of the user.
bool hasCacheableSecondFactor(const std::string& userName, const std::vector<Capability>& capabilities,
                              UserNameMatch match = UserNameMatch::IgnoreCase);

}  // namespace qk

#ifdef QK_TEST_HOOKS
namespace qk::test_hooks {
// Called on the resolution's thread with every answer it takes from the queue, before the answer
// is applied. Set it while no resolution runs; an empty function removes it.
void setLoginFlowCollectionObserver(std::function<void(const ThreadResponse&)> observer);
// Called on each worker's thread with its source just before it posts (and before a fallback
// post): a test holds a worker back here to script the order of the answers.
void setLoginFlowWorkerGate(std::function<void(int source)> gate);
// Workers started and not yet ended; the count goes up before a thread starts.
int runningLoginFlowWorkers();
// Waits until no worker runs; false when some still run after `timeout`.
bool waitForLoginFlowWorkers(std::chrono::milliseconds timeout);
// The source of the login-flow worker running on the calling thread, -1 on any other thread.
int currentLoginFlowWorker();
}  // namespace qk::test_hooks
#endif
