#pragma once

// The PAM module's process-wide context: one object, built on first use and kept until the
// process ends, holding what every login of the process shares.
//
//   Environment* env = Environment::instance();
//   if (env->configuration.access_level == kGlobalOff) ...
//   env->gracePeriodLogin = true;
//
// Readers take the fields directly; there are no accessors. The configuration, the catalog
// pointer and the join type are only read once the object exists. The three login flags are
// atomics: the PAM thread and the login-flow workers (which may outlive the PAM call) read and
// write them at the same time.
//
// The object is never destroyed: detached login-flow workers may still read its configuration
// and client and write its flags after the PAM call that started them has returned, up to the
// exit of the process. Its destruction would write nothing, so nothing is lost by skipping it.
//
// Only the class lives with the records: instance() and the functions below that read it are
// defined in environment/Environment.cpp, the composition root, which alone includes the stores
// and the identity-provider client that building the object needs.

#include <atomic>
#include <memory>

#include "core/messages/MessageCatalog.h"
#include "records/Configuration.h"

namespace qk {

class Authenticator;
class MemoryPrefs;
class Environment;

#ifdef QK_TEST_HOOKS
namespace test {
// Installs an Environment built from the given parts and returns it; Environment::instance()
// answers it from then on, until resetEnvironment, before any environment built from the
// store. The catalog is the process catalog for the configuration's lang_locale
// (getMessageCatalog). A second install replaces (and destroys) the first. Without in-memory
// preferences the Environment gets a new, empty MemoryPrefs, as the real one does. Nothing of
// the start-up duties runs: no store is read, no grace period is started, no OATH seed is
// touched.
Environment* installEnvironment(const Configuration& configuration, int domainJoinType = 3,
                                std::shared_ptr<Authenticator> authenticator = nullptr,
                                std::shared_ptr<MemoryPrefs> memoryPrefs = nullptr);
// Destroys the installed Environment; pointers obtained before are dangling afterwards. An
// environment built from the store is not affected.
void resetEnvironment();
}  // namespace test
#endif

class Environment {
public:
    // The process's environment, never null. The first call builds it from the configuration
    // store (getConfigurationFromPersistentStorage), with its identity-provider client, catalog
    // and start-up duties (grace-period start, OATH seed wipe). Concurrent first calls build one
    // environment. A failed construction passes its exception on and keeps nothing: the next
    // call tries again.
    static Environment* instance();

    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;
    ~Environment();

    // The configuration stored by the setup helper; the process's own copy, never saved back.
    Configuration configuration;
    // The identity-provider client shared by all logins of the process.
    std::shared_ptr<Authenticator> authenticator;
    // The process message catalog for the configuration's lang_locale; not owned.
    const MessageCatalog* messageCatalog = nullptr;
    // The login in progress may go on with the password alone: the grace period runs.
    std::atomic<bool> gracePeriodLogin{false};
    // The user chose, in the grace-period dialogue, to give a second factor after all.
    std::atomic<bool> gracePeriodCancelled{false};
    // An adaptive redirect answer of the identity provider may lead to the redirect action.
    std::atomic<bool> redirectAllowed{false};
    // Preference values kept only for the life of the process.
    std::shared_ptr<MemoryPrefs> memoryPrefs;
    // The computer's domain join type: 0 Azure, 1 Active Directory, 2 Hybrid, 3 Not Joined.
    int domainJoinType = 3;

private:
    // The real construction, from the configuration store.
    Environment();
    // The start-up duties, run once by the constructor. They take their inputs from this
    // object, never from instance(), which is locked while it runs.
    void initialize();

#ifdef QK_TEST_HOOKS
    Environment(const Configuration& configuration, int domainJoinType,
                std::shared_ptr<Authenticator> authenticator,
                std::shared_ptr<MemoryPrefs> memoryPrefs);
    friend Environment* test::installEnvironment(const Configuration&, int,
                                                 std::shared_ptr<Authenticator>,
                                                 std::shared_ptr<MemoryPrefs>);
#endif
};

// True when the configuration's grace_period is above 0. Goes through Environment::instance(),
// so it builds the environment when needed and fails as that does.
bool isGracePeriodConfigured();

// The identity-provider client of Environment::instance(), shared so that it outlives the
// caller's use. An environment without one (only a test installs such) ends the login attempt
// with AbortLoginException 1425 "No identity-provider client." rather than the host process.
std::shared_ptr<Authenticator> identityProvider();

}  // namespace qk
