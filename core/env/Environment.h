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
// plain bools: only the thread running the PAM call and the login-flow workers it waits for
// touch them.

#include <memory>

#include "core/messages/MessageCatalog.h"
#include "settings/Configuration.h"

namespace qk {

class Authenticator;
class MemoryPrefs;
class Environment;

#ifdef QK_TEST_HOOKS
namespace test {
// Installs an Environment built from the given parts and returns it; Environment::instance()
// answers it from then on, until resetEnvironment. The catalog is the process catalog for the
// configuration's lang_locale (getMessageCatalog). A second install replaces (and destroys) the
// first. Without in-memory preferences the Environment gets a new, empty MemoryPrefs, as the
// real one does. Nothing of the start-up duties runs: no store is read, no grace period is
// started, no OATH seed is touched.
Environment* installEnvironment(const Configuration& configuration, int domainJoinType = 3,
                                std::shared_ptr<Authenticator> authenticator = nullptr,
                                std::shared_ptr<MemoryPrefs> memoryPrefs = nullptr);
// Destroys the installed Environment; pointers obtained before are dangling afterwards.
void resetEnvironment();
}  // namespace test
#endif

class Environment {
public:
    // The process's environment, never null. Until the environment can be built from the
    // stored configuration, a call without an installed test Environment throws qk::Exception
    // (1134 ZT_ENOTIMPL, component "Environment").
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
    bool gracePeriodLogin = false;
    // The user chose, in the grace-period dialogue, to give a second factor after all.
    bool gracePeriodCancelled = false;
    // An adaptive redirect answer of the identity provider may lead to the redirect action.
    bool redirectAllowed = false;
    // Preference values kept only for the life of the process.
    std::shared_ptr<MemoryPrefs> memoryPrefs;
    // The computer's domain join type: 0 Azure, 1 Active Directory, 2 Hybrid, 3 Not Joined.
    int domainJoinType = 3;

private:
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
// so it fails as that does.
bool isGracePeriodConfigured();

}  // namespace qk
