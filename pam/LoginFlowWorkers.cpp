/*
 * Runs the checks that decide whether a login needs a second factor, plus the fetch of the user's
 * capabilities, each as a worker that posts its answer to a shared ResponseQueue. The thread
 * functions write the trace entry, run their check and turn an exception into a posted fallback.
 * Offline mode, an unknown provider action or a failed check all become AskForSecondFactor, so
 * password-only login takes an explicit positive result. Under QK_TEST_HOOKS, state behind one
 * mutex lets tests count the workers, hold them before a post and see answers.
 */
#include "core/error/CaughtException.h"
#include "pam/LoginFlowWorkers.h"

#include <exception>
#include <utility>
#include <vector>

#include "core/error/ErrorCodes.h"
#include "core/error/Exception.h"
#include "core/log/Log.h"
#include "core/log/TraceScope.h"
#include "core/messages/MessageCatalog.h"
#include "core/util/ControlCharacters.h"
#include "core/util/StringUtils.h"
#include "network/idp/Authenticator.h"
#include "records/Environment.h"
#include "records/GroupMfaPolicy.h"
#include "records/User.h"
#include "records/UserOuMfaPolicy.h"
#include "services/settings/BypassInterval.h"
#include "services/settings/GracePeriod.h"

#ifdef QK_TEST_HOOKS
#include <atomic>
#include <condition_variable>
#include <mutex>
#endif

namespace qk {

using namespace LoginFlow;

namespace {

constexpr int kNoTwoFactorMethodsText = 59;
constexpr int kOfflineMethodsUnavailableText = 111;


// The ERROR line every worker writes for a failure it turns into an answer.
void logCaughtException(std::exception_ptr failure) {
    // Rethrowing makes the failure the exception being handled, so logCurrentException runs inside
    // a handler for it. The pointer must not be null, because std::rethrow_exception has no
    // defined behaviour then; the workers pass std::current_exception() from within a catch block.
    try {
        std::rethrow_exception(failure);
    } catch (...) {
        logCurrentException();
    }
}

void post(ResponseQueue& queue, int source, std::variant<int, std::vector<Capability>, Exception> value,
          std::string text = std::string()) {
    // The gate runs before the push, so a test can hold a worker while its answer is not yet in
    // the queue. A gate that throws has the effect of a failed post and sends the worker to its
    // fallback.
    detail::beforePost(source);
    queue.push(ThreadResponse{std::move(value), source, std::move(text)});
}

// Used when a check was skipped, failed or came to no special result. The missing verdict is then
// posted as a request for the second factor, not as leave to use only the password.
void postDefault(ResponseQueue& queue, int source) {
    logLine(log::WARN, "Assuming kAskForSecondFactor as response.");
    post(queue, source, static_cast<int>(AskForSecondFactor));
}

// The last resort of a worker whose fallback post failed too (memory exhausted): the failure is
// recorded in the queue, which cannot fail, and nothing leaves the thread.
template <class Body>
void guarded(ResponseQueue& queue, int source, Body body) noexcept {
    try {
        body();
    } catch (...) {
        queue.postFailure(source);
    }
}

std::string catalogText(int id) {
    return formatCatalogMessage(Environment::instance()->messageCatalog, id);
}

// Rules out the cases in which the identity provider is not asked, then queries it and maps the
// suggested action to an answer. Each return goes with one post or postDefault call, so a new
// branch has to post as well or the source stays silent. On an exception AdaptiveThread posts the
// default instead.
void adaptiveAnswer(const User& user, const std::string& hostIp, bool isOnline, ResponseQueue& queue) {
    Environment* env = Environment::instance();
    if (!env->configuration.adaptive_enabled) {
        logLine(log::INFO, "Adaptive is disabled by configuration.");
        return postDefault(queue, Adaptive);
    }
    if (!isOnline) {
        logLine(log::INFO, "Adaptive will not be queried because we are on offline mode.");
        return postDefault(queue, Adaptive);
    }
    const std::shared_ptr<Authenticator> authenticator = env->authenticator;
    if (!authenticator) {
        // AdaptiveThread catches this and posts AskForSecondFactor, so a missing client gives the
        // same answer as an unavailable service but leaves an error in the log.
        throw Exception(ZT_EFAIL, "AdaptiveThread", "no identity-provider client", exceptionLogLevel);
    }
    AdaptiveResult result;
    // Both fields start at -1 so that a query which returns 0 without setting suggested_action
    // lands in case -1 below, not in a case picked by whatever the field held before.
    result.realm_workflow = -1;
    result.suggested_action = -1;
    if (authenticator->QueryAdaptive(user, hostIp, result) != 0) {
        logLine(log::INFO, "Adaptive is not available.");
        return postDefault(queue, Adaptive);
    }
    // Only 1 and 3 waive the second factor. A value without a case, say 7, reaches the default
    // branch and asks for it, so a new provider action cannot loosen the login until it is handled
    // here.
    switch (result.suggested_action) {
        case -1:
            logLine(log::INFO, "Adaptive is not available.");
            return postDefault(queue, Adaptive);
        case 0:
        case 2:
            logLine(log::INFO, "Adaptive requires this user to use a second factor authentication method.");
            return postDefault(queue, Adaptive);
        case 1:
        case 3:
            logLine(log::INFO, "Adaptive allows this user to login using only the password.");
            return post(queue, Adaptive, static_cast<int>(AskForPasswordOnly));
        case 4:
            logLine(log::INFO, "Adaptive blocks this user.");
            return post(queue, Adaptive, static_cast<int>(RejectLoginAttempt));
        case 5:
            // The form's address travels in the text of the response, which the other answers here
            // leave empty. With redirects turned off the action falls back to the second factor.
            if (env->redirectAllowed) {
                logLine(log::INFO, "Adaptive ask the user to be redirect to a form");
                return post(queue, Adaptive, static_cast<int>(Redirect), result.redirect_url);
            }
            logLine(log::INFO,
                    "Adaptive ask the user to be redirect to a form but this feature is disabled by "
                    "configuration.");
            return postDefault(queue, Adaptive);
        default:
            return postDefault(queue, Adaptive);
    }
}

// Tries the checks in a fixed order: access level, user bypass, grace period, bypass interval. The
// first one that applies posts AskForPasswordOnly and returns, so later checks neither run nor
// log. If none applies, the last line posts the default.
void fastChecksAnswer(const User& user, bool is_unlock_scenario, bool is_remote, ResponseQueue& queue) {
    Environment* env = Environment::instance();
    if (!MFAEnabled(is_remote)) {
        logLine(log::INFO, "access_level validation performed. User can login using only the password.");
        return post(queue, FastChecks, static_cast<int>(AskForPasswordOnly));
    }
    logLine(log::INFO, "access_level validation performed. No special action was taken.");

    if (isSameUserAsCurrent(user)) {
        logLine(log::INFO, "User is in user_bypass list. User can login using only the password.");
        return post(queue, FastChecks, static_cast<int>(AskForPasswordOnly));
    }
    logLine(log::INFO, "User is not in user_bypass list. No special action was taken.");

    if (isGracePeriodConfigured() && !env->gracePeriodCancelled) {
        // Cleared before the check, so a grace period that is over or cannot be read does not
        // leave a true value from an earlier login.
        env->gracePeriodLogin = false;
        bool active = false;
        // An error here counts as an inactive grace period, and the bypass interval still gets its
        // turn. Without these handlers the exception would reach FastChecksThread, which posts the
        // default at once.
        try {
            active = grace_period::isGracePeriodActive();
        } catch (const std::exception& e) {
            logLine(log::ERROR, "Unable to verify grace period, error: ", e.what());
        } catch (...) {
            logLine(log::ERROR, "Unable to verify grace period, unhandled exception.");
        }
        if (active) {
            // Set before the answer is posted, because the receiver can act on the answer as soon
            // as it is in the queue.
            env->gracePeriodLogin = true;
            logLine(log::INFO, "Grace period validation performed. User can login using only the password.");
            return post(queue, FastChecks, static_cast<int>(AskForPasswordOnly));
        }
        logLine(log::INFO, "Grace period validation performed. No special action was taken.");
    } else {
        logLine(log::INFO, "Grace period won't be validated. No special action was taken.");
    }

    // The interval counts only for an unlock and only with a positive bypass_interval. With 0 or
    // less the time check is not called at all.
    if (!is_unlock_scenario) {
        logLine(log::INFO,
                "Bypass interval won't be validated because we are not on a unlock scenario or the "
                "session was invalidated. No special action was taken.");
    } else if (env->configuration.bypass_interval <= 0) {
        logLine(log::INFO, "Bypass interval is disabled by configuration. No special action was taken.");
    } else {
        // A std::exception is logged and treated as being outside the interval. Any other type
        // passes on to FastChecksThread, which also answers with the second factor.
        try {
            if (IsWithinValidTimeInterval(user.getName())) {
                logLine(log::INFO,
                        "User is within the valid time interval. User can login using only the password.");
                return post(queue, FastChecks, static_cast<int>(AskForPasswordOnly));
            }
            logLine(log::INFO, "User is not within the valid time interval. No special action was taken.");
        } catch (const std::exception& e) {
            logLine(log::ERROR,
                    "Could not verify if the user was within the time interval in which MFA is skipped. ",
                    e.what());
        }
    }
    postDefault(queue, FastChecks);
}

using PolicyCheck = PolicyAction (*)(const std::shared_ptr<User>&);

// Gives the organizational-unit check the PolicyCheck signature, so policyWorker can call it
// through the same pointer type as the group check.
PolicyAction ouPolicy(const std::shared_ptr<User>& user) {
    return user_ou_mfa_policy::checkUserOuMfaPolicy(user);
}

// Common body of the two policy workers, which differ only in their strings, source and check. Of
// the possible results only PasswordOnly waives the second factor. `name` goes into the trace and
// the error line, `label` into the messages about the result.
void policyWorker(const char* name, const char* label, int source, PolicyCheck check,
                  const std::shared_ptr<User>& user, ResponseQueue& queue) {
    TraceScope scope(name, "user=", escapeControlCharacters(qualifiedUserName(*user)));
    try {
        switch (check(user)) {
            case PasswordOnly:
                logLine(log::INFO, "User can login using only the password.");
                return post(queue, source, static_cast<int>(AskForPasswordOnly));
            case NotEnabled:
                logLine(log::DEBUG, label,
                        " not enabled by configuration, assuming kAskForSecondFactor as response.");
                return post(queue, source, static_cast<int>(AskForSecondFactor));
            case SecondFactor:
                logLine(log::INFO, label, " requires MFA for the user.");
                return post(queue, source, static_cast<int>(AskForSecondFactor));
            // A PolicyAction without a case of its own must still post, and gets the stricter
            // answer.
            default:
                return post(queue, source, static_cast<int>(AskForSecondFactor));
        }
    } catch (...) {
        // The try block covers the post as well as the check. If the second post also throws,
        // guarded records the failure in the queue, so the source does not stay unanswered.
        logCaughtException(std::current_exception());
        logLine(log::ERROR, "There was an error during the excecution of ", name,
                ". Assuming kAskForSecondFactor as response.");
        guarded(queue, source, [&] { post(queue, source, static_cast<int>(AskForSecondFactor)); });
    }
}

}  // namespace

// Expects a user and a queue that are not null, since both are dereferenced without a test. The
// arguments come by value, so the thread owns what it uses after its starter has gone on.
void AdaptiveThread(std::shared_ptr<User> user, std::string hostIp, bool isOnline,
                    std::shared_ptr<ResponseQueue> queue) {
    // The name and address are escaped so that a line break or another control character in them
    // cannot split or distort the log line.
    TraceScope scope("AdaptiveThread", "username=", escapeControlCharacters(user->getName()),
                     " ip=", escapeControlCharacters(hostIp));
    try {
        adaptiveAnswer(*user, hostIp, isOnline, *queue);
    } catch (...) {
        logCaughtException(std::current_exception());
        guarded(*queue, Adaptive, [&] { postDefault(*queue, Adaptive); });
    }
}

// Leaves the decision to fastChecksAnswer and steps in only when that throws, for example from the
// access-level check, which has no handler of its own there.
void FastChecksThread(std::shared_ptr<User> user, bool is_unlock_scenario, bool is_remote,
                      std::shared_ptr<ResponseQueue> queue) {
    TraceScope scope("FastChecksThread", "username=", escapeControlCharacters(user->getName()),
                     " is_unlock_scenario=", boolText(is_unlock_scenario), " is_remote=",
                     boolText(is_remote));
    try {
        fastChecksAnswer(*user, is_unlock_scenario, is_remote, *queue);
    } catch (...) {
        logCaughtException(std::current_exception());
        guarded(*queue, FastChecks, [&] { postDefault(*queue, FastChecks); });
    }
}

// Posts either a list with at least one capability or an Exception. The inner handler passes a
// qk::Exception on with its own code, while the outer one replaces any other failure, or a failed
// post from the inner handler, with a general error.
void CapabilitiesThread(std::shared_ptr<User> user, std::shared_ptr<ResponseQueue> queue,
                        CapabilitiesFunction getCapabilities) {
    TraceScope scope("CapabilitiesThread", "username=", escapeControlCharacters(user->getName()));
    try {
        try {
            std::vector<Capability> capabilities = getCapabilities(*user);
            // An empty list is not posted as a list. It becomes an Exception below, so the
            // receiver need not test for it.
            if (!capabilities.empty()) return post(*queue, Capabilities, std::move(capabilities));
            const std::shared_ptr<Authenticator> authenticator = Environment::instance()->authenticator;
            // Having no client counts as offline. An empty list then gives
            // ZT_AUTH_OFFLINE_NOT_FOUND with catalog text 111, whereas with a client that is
            // online it gives ZT_ENOTFOUND with text 59.
            const bool online = authenticator && authenticator->IsOnline();
            Exception none = online ? Exception(ZT_ENOTFOUND, catalogText(kNoTwoFactorMethodsText),
                                                exceptionLogLevel)
                                    : Exception(ZT_AUTH_OFFLINE_NOT_FOUND,
                                                catalogText(kOfflineMethodsUnavailableText),
                                                exceptionLogLevel);
            post(*queue, Capabilities, std::move(none));
        } catch (const Exception& e) {
            logLine(log::ERROR, "There was an error trying to get capabilities: ", e.what());
            // Posts a copy, because the caught object need not outlive this handler while the
            // answer waits in the queue.
            post(*queue, Capabilities, Exception(e));
        }
    } catch (...) {
        logCaughtException(std::current_exception());
        logLine(log::ERROR,
                "There was an error during the excecution of CapabilitiesThread. Raising new exception.");
        // The replacement Exception is built inside the lambda, so running out of memory while
        // building it also ends in postFailure.
        guarded(*queue, Capabilities, [&] {
            post(*queue, Capabilities,
                 Exception(ZT_ERRNO_BASE, "CapabilitiesThread", "Unknown error.", exceptionLogLevel));
        });
    }
}

void UserGroupsMfaPolicyThread(std::shared_ptr<User> user, std::shared_ptr<ResponseQueue> queue) {
    policyWorker("UserGroupsMfaPolicyThread", "User Group MFA Policy", UserGroupsPolicy,
                 &checkUserGroupsMfaPolicy, user, *queue);
}

void UserOuMfaPolicyThread(std::shared_ptr<User> user, std::shared_ptr<ResponseQueue> queue) {
    policyWorker("UserOuMfaPolicyThread", "User OU MFA Policy", UserOuPolicy, &ouPolicy, user, *queue);
}

#ifdef QK_TEST_HOOKS
namespace {

// State shared by the workers and the tests. The mutex guards the counter and both callbacks and
// is the one used with workersEnded.
struct Hooks {
    std::mutex mutex;
    std::condition_variable workersEnded;
    int running = 0;
    std::function<void(const ThreadResponse&)> observer;
    std::function<void(int)> gate;
};

Hooks& hooks() {
    static Hooks* const instance = new Hooks;  // workers may outlive any test object
    return *instance;
}

// Kept per thread, so each worker sees its own source. A thread that was never marked reads -1.
thread_local int runningSource = -1;

}  // namespace

// Has to be called on the worker thread itself, since it sets that thread's own variable.
void LoginFlow::detail::workerRunning(int source) { runningSource = source; }

int test_hooks::currentLoginFlowWorker() { return runningSource; }

// Each call needs a matching workerEnded, or the count never returns to 0 and
// waitForLoginFlowWorkers runs into its timeout.
void LoginFlow::detail::workerStarting() {
    const std::lock_guard<std::mutex> lock(hooks().mutex);
    ++hooks().running;
}

// The inner block releases the mutex before the notification, so a woken waiter can take it at
// once and read the new count.
void LoginFlow::detail::workerEnded() {
    {
        const std::lock_guard<std::mutex> lock(hooks().mutex);
        --hooks().running;
    }
    hooks().workersEnded.notify_all();
}

// Copies the gate under the lock and calls it without the lock. A gate may block for long, and
// holding the mutex meanwhile would stall the other workers and the test that wants to replace the
// gate.
void LoginFlow::detail::beforePost(int source) {
    std::function<void(int)> gate;
    {
        const std::lock_guard<std::mutex> lock(hooks().mutex);
        gate = hooks().gate;
    }
    if (gate) gate(source);
}

// The observer also runs outside the lock, so it may call test_hooks functions that take the same
// non-recursive mutex.
void LoginFlow::detail::observeAnswer(const ThreadResponse& answer) {
    std::function<void(const ThreadResponse&)> observer;
    {
        const std::lock_guard<std::mutex> lock(hooks().mutex);
        observer = hooks().observer;
    }
    if (observer) observer(answer);
}

// An empty function turns observing off. A thread that has already copied the old observer may
// still call it after this returns, so what it refers to must live long enough.
void test_hooks::setLoginFlowCollectionObserver(std::function<void(const ThreadResponse&)> observer) {
    const std::lock_guard<std::mutex> lock(hooks().mutex);
    hooks().observer = std::move(observer);
}

// Affects posts that have not yet copied the gate. A worker already waiting in the old one stays
// there until that gate returns.
void test_hooks::setLoginFlowWorkerGate(std::function<void(int)> gate) {
    const std::lock_guard<std::mutex> lock(hooks().mutex);
    hooks().gate = std::move(gate);
}

int test_hooks::runningLoginFlowWorkers() {
    const std::lock_guard<std::mutex> lock(hooks().mutex);
    return hooks().running;
}

// Returns true at once if no worker is running, and false if some still are when the timeout
// expires. The wait releases the mutex, so workers can count themselves down meanwhile.
bool test_hooks::waitForLoginFlowWorkers(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(hooks().mutex);
    return hooks().workersEnded.wait_for(lock, timeout, [] { return hooks().running == 0; });
}
#endif

}  // namespace qk
