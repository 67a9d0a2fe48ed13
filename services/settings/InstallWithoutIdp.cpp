/*
 * Answers whether the row marking an install without identity provider is present, from a
 * process-wide cache or else from the preferences store, and adds or deletes that row. Each
 * function turns store exceptions into false.
 */
#include "services/settings/InstallWithoutIdp.h"

#include <atomic>
#include <cstdint>

#include "core/log/Log.h"
#include "core/log/TraceScope.h"
#include "services/settings/Preferences.h"

namespace qk {

namespace {

// present is written before known is published, so a reader that sees known sees its answer.
std::atomic<bool> flagKnown{false};
std::atomic<bool> flagPresent{false};

}  // namespace

bool isWorkingWithoutFirstIDPConnection() {
    TraceScope scope("isWorkingWithoutFirstIDPConnection");
    if (flagKnown.load(std::memory_order_acquire)) return flagPresent.load(std::memory_order_relaxed);
    try {
        Preferences prefs("");
        const bool present = prefs.exists(installedWithoutIdpKey);
        flagPresent.store(present, std::memory_order_relaxed);
        flagKnown.store(true, std::memory_order_release);
        return present;
    } catch (...) {
        return false;
    }
}

bool cleanInstalationWithoutIDP() {
    TraceScope scope("cleanInstalationWithoutIDP");
    try {
        Preferences prefs("");
        prefs.remove(installedWithoutIdpKey);
    } catch (...) {
        return false;
    }
    // Reached only after the delete went through. flagKnown is left alone: if it is still false,
    // the next isWorkingWithoutFirstIDPConnection asks the store itself and fills both flags.
    flagPresent.store(false, std::memory_order_relaxed);
    return true;
}

bool storeInstalationWithoutIDP() {
    TraceScope scope("storeInstalationWithoutIDP");
    try {
        Preferences prefs("");
        prefs.setValue(installedWithoutIdpKey, std::int32_t{1});
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace qk
