/*
 * Holds the process-wide Environment that logins reach through instance(). With test hooks,
 * installEnvironment builds one and publishes it in a static slot, where instance() finds it
 * without a lock until resetEnvironment clears it. With none installed, instance() throws, and
 * isGracePeriodConfigured passes that on.
 */
#include "core/env/Environment.h"

#include <utility>

#include "core/error/ErrorCodes.h"
#include "core/error/Exception.h"
#include "settings/MemoryPrefs.h"

#ifdef QK_TEST_HOOKS
#include <atomic>
#include <mutex>
#endif

namespace qk {

#ifdef QK_TEST_HOOKS
namespace {

// The installed test Environment. The atomic pointer is what instance() reads, so readers on
// other threads need no lock; the owner changes only under the mutex.
struct TestSlot {
    std::mutex mutex;
    std::unique_ptr<Environment> owner;
    std::atomic<Environment*> current{nullptr};
};

TestSlot& testSlot() {
    // A function-local static is built on first use, and C++ makes that safe between threads.
    static TestSlot slot;
    return slot;
}

}  // namespace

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
    // Plain new is used because the constructor is private: the friend function may call it,
    // std::make_unique may not.
    std::unique_ptr<Environment> env(new Environment(configuration, domainJoinType,
                                                     std::move(authenticator),
                                                     std::move(memoryPrefs)));
    TestSlot& slot = testSlot();
    const std::lock_guard<std::mutex> lock(slot.mutex);
    // The new pointer is published before the owner changes, since that assignment destroys the
    // previous Environment; the other way round, instance() could hand out a destroyed object.
    slot.current.store(env.get(), std::memory_order_release);
    slot.owner = std::move(env);
    return slot.current.load(std::memory_order_relaxed);
}

void resetEnvironment() {
    TestSlot& slot = testSlot();
    const std::lock_guard<std::mutex> lock(slot.mutex);
    // Cleared first for the same reason.
    slot.current.store(nullptr, std::memory_order_release);
    slot.owner.reset();
}

}  // namespace test
#endif

Environment::~Environment() = default;

Environment* Environment::instance() {
#ifdef QK_TEST_HOOKS
    // The acquire load pairs with the release store, so a reader sees a fully built object.
    if (Environment* installed = testSlot().current.load(std::memory_order_acquire)) {
        return installed;
    }
#endif
    throw Exception(ZT_ENOTIMPL, "Environment",
                    "the process environment cannot be built yet: its construction from the "
                    "configuration store is not available",
                    exceptionLogLevel);
}

bool isGracePeriodConfigured() { return Environment::instance()->configuration.grace_period > 0; }

}  // namespace qk
