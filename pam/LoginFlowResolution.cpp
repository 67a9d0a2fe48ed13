/*
 * Settles what one login is asked for by running independent checks in parallel and folding their
 * answers into one status. ResolveLoginFlow starts the checks through startWorker and then pops
 * one answer for each started worker from the shared queue, unless an early answer already settles
 * the matter. Only the adaptive answer can refuse or redirect, so a password-only finding is held
 * back until that answer is in. Once the answers are collected, password-only comes first and the
 * capability result is looked at only after it.
 */
#include "pam/LoginFlowResolution.h"

#include <algorithm>
#include <thread>
#include <utility>
#include <variant>

#include "core/log/Log.h"
#include "core/log/TraceScope.h"
#include "core/util/ControlCharacters.h"
#include "pam/LoginFlowWorkers.h"
#include "pam/UserCapabilities.h"
#include "records/Configuration.h"
#include "records/Environment.h"
#include "records/User.h"

namespace qk {

using namespace LoginFlow;

namespace {

// Starts one detached worker; the test count covers the whole run of its thread. Whatever the
// worker lets out before its own handlers (its trace line, under memory exhaustion) is recorded
// as its failure rather than ending the host.
template <class Work>
void startWorker(int source, const std::shared_ptr<ResponseQueue>& queue, Work work) {
    detail::workerStarting();
    try {
        // The closure holds its own reference to the queue, which therefore lives until the last
        // worker has finished, even after ResolveLoginFlow has returned early.
        std::thread([source, queue, work = std::move(work)]() mutable noexcept {
            detail::workerRunning(source);
            try {
                work();
            } catch (...) {
                // The collecting loop waits for one answer per started worker and gives pop no
                // time limit, so a worker that ended without posting would leave the login
                // waiting.
                queue->postFailure(source);
            }
            detail::workerEnded();
        }).detach();
    } catch (...) {
        // No thread came into being to take the count back, so it is done here before the error
        // goes on to the caller.
        detail::workerEnded();
        throw;
    }
}

}  // namespace

// Level kLocalOnly gives true for a local login and false for a remote one, kRemoteOnly the
// reverse. Level 0 and values without a case, such as 7 or -1, give true.
bool MFAEnabled(bool is_remote) {
    switch (Environment::instance()->configuration.access_level) {
        case 0:
            return true;
        case kLocalOnly:
            if (!is_remote) return true;
            logLine(log::INFO, "access_level is 1 (kLocalOnly) but current login is remote.");
            return false;
        case kRemoteOnly:
            if (is_remote) return true;
            logLine(log::INFO, "access_level is 2 (kRemoteOnly) but current login is local.");
            return false;
        case kGlobalOff:
            logLine(log::INFO, "access_level is 3 (kGlobalOff).");
            return false;
        case 4:
            return false;
        default:
            return true;
    }
}

bool hasCacheableSecondFactor(const std::string& userName, const std::vector<Capability>& capabilities,
                              UserNameMatch match) {
    // The settings and the list are tested first, so the seed cache is read only when its answer
    // can matter.
    if (!Environment::instance()->configuration.store_seeds) return false;
    const bool hasOath = std::any_of(capabilities.begin(), capabilities.end(),
                                     [](const Capability& c) { return c.type == "oath"; });
    if (!hasOath) return false;
    return getCachedOATHSeeds(userName, match).empty();
}

LoginFlowStatus ResolveLoginFlow(const std::shared_ptr<User>& user, bool isOnline, bool is_remote,
                                 const std::string& hostIp, bool is_unlock_scenario,
                                 bool discardAdaptiveBypass, bool force_2fa,
                                 CapabilitiesFunction getCapabilities) {
    TraceScope scope("ResolveLoginFlow");
    const Configuration& configuration = Environment::instance()->configuration;
    const std::int64_t lifetime = configuration.login_attempt_timeout;
    // From kGlobalOff upwards neither the capability worker nor the group worker starts, and the
    // capability list keeps its initial empty value.
    const bool withCapabilitiesAndGroups = configuration.access_level < kGlobalOff;
    const bool withOuPolicy =
        configuration.mfa_policies && configuration.mfa_policies->user_organizational_units;

    auto queue = std::make_shared<ResponseQueue>();
    // The number of answers to wait for: two workers start on every call, two more below
    // kGlobalOff and one more for an organizational-unit policy. Level 1 without such a policy
    // gives 4.
    int started = 0;
    // The workers capture copies, not references to this call's parameters, because an early
    // return below can leave them running after the caller's objects are gone.
    startWorker(Adaptive, queue, [user, hostIp, isOnline, queue]() mutable {
        AdaptiveThread(std::move(user), std::move(hostIp), isOnline, std::move(queue));
    });
    ++started;
    startWorker(FastChecks, queue, [user, is_unlock_scenario, is_remote, queue]() mutable {
        FastChecksThread(std::move(user), is_unlock_scenario, is_remote, std::move(queue));
    });
    ++started;
    if (withCapabilitiesAndGroups) {
        startWorker(Capabilities, queue, [user, queue, getCapabilities]() mutable {
            CapabilitiesThread(std::move(user), std::move(queue), std::move(getCapabilities));
        });
        ++started;
        startWorker(UserGroupsPolicy, queue, [user, queue]() mutable { UserGroupsMfaPolicyThread(std::move(user), std::move(queue)); });
        ++started;
    }
    if (withOuPolicy) {
        startWorker(UserOuPolicy, queue, [user, queue]() mutable { UserOuMfaPolicyThread(std::move(user), std::move(queue)); });
        ++started;
    }

    bool passwordOnly = false;
    bool adaptiveAnswered = false;
    bool adaptive_bypassed_discarded = false;
    int decidedBy = Capabilities;
    // A capability failure is stored here rather than thrown on arrival, since a later answer may
    // still show that the password suffices.
    std::variant<std::vector<Capability>, Exception> capabilityResult{std::vector<Capability>()};

    // Actions other than password-only change nothing. Under force_2fa such a finding no longer
    // sets passwordOnly but is still recorded in decidedBy, so the final status can ask for a
    // second factor and name a policy as its source. A later finding overwrites the source of an
    // earlier one.
    const auto policyRule = [&](int action, int source) {
        if (action != AskForPasswordOnly) return;
        if (!force_2fa) passwordOnly = true;
        decidedBy = source;
    };

    for (int answered = 1; answered <= started; ++answered) {
        ThreadResponse answer = queue->pop();
        detail::observeAnswer(answer);
        const int* action = std::get_if<int>(&answer.value);
        if (answer.source == Adaptive && action) {
            if (*action == RejectLoginAttempt) {
                return LoginFlowStatus(RejectLoginAttempt, {}, std::string(), Adaptive, lifetime);
            }
            if (*action == Redirect) {
                return LoginFlowStatus(Redirect, {}, answer.text, Adaptive, lifetime);
            }
            // Stays false when the adaptive worker answers without an action. The early exit at
            // the end of the loop is then off, and the remaining answers are all awaited.
            adaptiveAnswered = true;
            // The bypass is only remembered here and does not reach policyRule. A group or
            // organizational-unit policy can still set passwordOnly on its own.
            if (*action == AskForPasswordOnly && discardAdaptiveBypass) {
                adaptive_bypassed_discarded = true;
            } else {
                policyRule(*action, Adaptive);
            }
        } else if (answer.source == Capabilities) {
            if (auto* list = std::get_if<std::vector<Capability>>(&answer.value)) {
                capabilityResult = std::move(*list);
            } else if (auto* failure = std::get_if<Exception>(&answer.value)) {
                capabilityResult = std::move(*failure);
            }
        } else if (action) {
            policyRule(*action, answer.source);
        }
        // With five workers, a group policy that answers password-only first does not end the
        // wait, because the adaptive answer could still refuse. If the adaptive answer comes
        // second and does not, the call returns after 2 of 5. On the last answer the loop ends by
        // itself and the line after it returns the same status.
        if (answered < started && passwordOnly && adaptiveAnswered) {
            return LoginFlowStatus(AskForPasswordOnly, {}, std::string(), decidedBy, lifetime);
        }
    }

    // Tested before the capability result, so a failed capability lookup does not disturb a login
    // for which the password is enough.
    if (passwordOnly) return LoginFlowStatus(AskForPasswordOnly, {}, std::string(), decidedBy, lifetime);
    if (const Exception* failure = std::get_if<Exception>(&capabilityResult)) {
        if (force_2fa || adaptive_bypassed_discarded) {
            logLine(log::DEBUG, "Convert the exception thrown to a login flow status of password-only, reason: '",
                    force_2fa ? "force_2fa" : "adaptive_bypassed_discarded", "' flag");
            return LoginFlowStatus(AskForPasswordOnly, {}, std::string(), decidedBy, lifetime);
        }
        throw Exception(*failure);
    }
    const auto& capabilities = std::get<std::vector<Capability>>(capabilityResult);
    const std::string name = user->getName();
    // Discarding the bypass leads to a second factor only if that would put a seed into the cache.
    // With store_seeds off, no "oath" capability or a seed already cached, the login gets the
    // password-only result the adaptive answer had given.
    if (adaptive_bypassed_discarded && !hasCacheableSecondFactor(name, capabilities, userNameMatch(*user))) {
        logLine(log::INFO, "User ", escapeControlCharacters(name),
                " does not have any second factor that can be cached so assuming password only login");
        return LoginFlowStatus(AskForPasswordOnly, {}, std::string(), decidedBy, lifetime);
    }
    // AdaptiveBypassDiscarded replaces decidedBy here, so the caller can tell a second factor
    // asked in spite of a bypass from an ordinary one.
    return LoginFlowStatus(AskForSecondFactor, capabilities, std::string(),
                           adaptive_bypassed_discarded ? AdaptiveBypassDiscarded : decidedBy, lifetime);
}

}  // namespace qk
