/*
 * Records a user's answer to the first-login question under one key, either in the preferences
 * store opened for that user or in the Environment's in-memory preferences.
 */
#include "services/settings/FeatureFlags.h"

#include <cstdint>
#include <memory>

#include "core/error/ErrorCodes.h"
#include "core/log/Log.h"
#include "records/Environment.h"
#include "services/settings/MemoryPrefs.h"
#include "services/settings/Preferences.h"

namespace qk {

void store_dont_ask_again(const std::string& userName, bool answer) {
    logLine(log::DEBUG, "store_dont_ask_again()");
    Preferences prefs(userName);
    prefs.setValue(dontAskAgainSuggestFirstLoginKey, answer);
}

void store_dont_ask_again_in_memory(const std::string& userName, bool answer) {
    logLine(log::DEBUG, "store_dont_ask_again_in_memory()");
    // Holding a shared_ptr of its own keeps the preferences object alive until the call returns.
    const std::shared_ptr<MemoryPrefs> prefs = Environment::instance()->memoryPrefs;
    prefs->setMemoryPrefsValue(userName, dontAskAgainSuggestFirstLoginKey, answer);
}

}  // namespace qk
