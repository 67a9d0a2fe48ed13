#include "records/Environment.h"

#include <mutex>
#include <utility>

#include "core/error/ComponentExceptions.h"
#include "core/error/LoginCodes.h"
#include "core/log/Log.h"
#include "core/log/TraceScope.h"
#include "network/idp/Authenticator.h"
#include "records/ComputerDomain.h"
#include "services/settings/ConfigurationDB.h"
#include "services/settings/GracePeriod.h"
#include "services/settings/MemoryPrefs.h"
#include "storage/DataStore.h"
#include "storage/tables/OATHTable.h"

namespace qk {

namespace {

// The environment built from the store. The pointer is what instance() reads without a lock
// once it is set; the mutex serialises the construction, so concurrent first calls build one
// object and a failed attempt leaves the pointer null for the next caller. The object is never
// deleted (see the header).
struct BuiltSlot {
    std::mutex mutex;
    std::atomic<Environment*> current{nullptr};
};

BuiltSlot& builtSlot() {
    // Never destroyed either: a worker may call instance() during the exit of the process.
    static BuiltSlot* slot = new BuiltSlot;
    return *slot;
}

#ifdef QK_TEST_HOOKS
// The installed test Environment. The atomic pointer is what instance() reads, so readers on
// other threads need no lock; the owner changes only under the mutex.
struct TestSlot {
    std::mutex mutex;
    std::unique_ptr<Environment> owner;
    std::atomic<Environment*> current{nullptr};
};

TestSlot& testSlot() {
    static TestSlot& slot = *new TestSlot;  // the installed Environment outlives main, as the built one
    return slot;
}
#endif

}  // namespace

Environment::Environment()
    : configuration(getConfigurationFromPersistentStorage()),
      authenticator(createAuthenticator(configuration)),
      messageCatalog(getMessageCatalog(configuration.lang_locale)),
      memoryPrefs(std::make_shared<MemoryPrefs>()) {
    initialize();
}

void Environment::initialize() {
    TraceScope scope("Environment::initialize");
    if (configuration.access_level <= kRemoteOnly) {
        try {
            if (grace_period::needToStartGracePeriod(configuration.grace_period)) {
                grace_period::startGracePeriod(configuration.grace_period);
            }
        } catch (...) {
            logLine(log::ERROR, "There was a problem trying to initialize grace period.");
        }
    }
    if (!configuration.store_seeds) {
        try {
            DataStore store;
            OATHTable table(store.db, "");
            table.RemoveAllOATHSettings();
        } catch (...) {
            logLine(log::ERROR, "There was a problem trying to delete existing oath settings.");
        }
    }
    domainJoinType = getDomainJoinType();
    logLine(log::DEBUG, "Initialized environment on domain type: ", domainJoinTypeName(domainJoinType));
}

#ifdef QK_TEST_HOOKS
Environment::Environment(const Configuration& configuration, int domainJoinType,
                         std::shared_ptr<Authenticator> authenticator,
                         std::shared_ptr<MemoryPrefs> memoryPrefs)
    : configuration(configuration),
      authenticator(std::move(authenticator)),
      messageCatalog(getMessageCatalog(configuration.lang_locale)),
      memoryPrefs(memoryPrefs ? std::move(memoryPrefs) : std::make_shared<MemoryPrefs>()),
      domainJoinType(domainJoinType) {}

namespace test {

Environment* installEnvironment(const Configuration& configuration, int domainJoinType,
                                std::shared_ptr<Authenticator> authenticator,
                                std::shared_ptr<MemoryPrefs> memoryPrefs) {
    std::unique_ptr<Environment> env(new Environment(configuration, domainJoinType,
                                                     std::move(authenticator),
                                                     std::move(memoryPrefs)));
    TestSlot& slot = testSlot();
    const std::lock_guard<std::mutex> lock(slot.mutex);
    slot.current.store(env.get(), std::memory_order_release);
    slot.owner = std::move(env);
    return slot.current.load(std::memory_order_relaxed);
}

void resetEnvironment() {
    TestSlot& slot = testSlot();
    const std::lock_guard<std::mutex> lock(slot.mutex);
    slot.current.store(nullptr, std::memory_order_release);
    slot.owner.reset();
}

}  // namespace test
#endif

Environment::~Environment() = default;

Environment* Environment::instance() {
#ifdef QK_TEST_HOOKS
    if (Environment* installed = testSlot().current.load(std::memory_order_acquire)) {
        return installed;
    }
#endif
    BuiltSlot& slot = builtSlot();
    if (Environment* built = slot.current.load(std::memory_order_acquire)) return built;
    const std::lock_guard<std::mutex> lock(slot.mutex);
    if (Environment* built = slot.current.load(std::memory_order_relaxed)) return built;
    Environment* built = new Environment();  // an exception leaves nothing behind
    slot.current.store(built, std::memory_order_release);
    return built;
}

bool isGracePeriodConfigured() { return Environment::instance()->configuration.grace_period > 0; }

std::shared_ptr<Authenticator> identityProvider() {
    std::shared_ptr<Authenticator> client = Environment::instance()->authenticator;
    if (!client) throw AbortLoginException(ZT_VALIDATION_INTERNAL_ERROR, "No identity-provider client.");
    return client;
}

}  // namespace qk
