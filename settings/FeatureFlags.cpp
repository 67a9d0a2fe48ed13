/*
 * Decides whether to suggest a first login to a user, and records the wish not to be asked again.
 * The answer is filed by user name under one key, through Preferences or in the Environment's
 * MemoryPrefs; the check reads it through Preferences.
 */
#include "settings/FeatureFlags.h"

#include <cstdint>
#include <memory>

#include "core/env/Environment.h"
#include "core/error/ErrorCodes.h"
#include "core/log/Log.h"
#include "idp/Authenticator.h"
#include "settings/MemoryPrefs.h"
#include "settings/Preferences.h"

namespace qk {

bool is_feature_enabled(const std::string& userName, bool requireOnline) {
    logLine(log::TRACE, "is_feature_enabled()");
    Environment* env = Environment::instance();
    // Tested first, so that no preferences are opened when the setting is off or during a grace
    // period login.
    if (!env->configuration.suggest_first_login || env->gracePeriodLogin) return false;

    std::int64_t answer = 0;
    try {
        Preferences prefs(userName);
        answer = prefs.getValue<std::int64_t>(dontAskAgainSuggestFirstLoginKey);
    } catch (const KeyValueDBException& e) {
        // A missing key leaves answer at 0, which counts as not declined; other codes go on to the
        // caller.
        if (e.code() != ZT_ENOTFOUND) throw;
        logLine(log::DEBUG, "No preference key found, asusming user didn't set it");
    }
    if (answer != 0) return false;
    // Without requireOnline the authenticator is not asked, so the result can be true while
    // offline.
    if (!requireOnline) return true;
    return env->authenticator->IsOnline();
}

void store_dont_ask_again(const std::string& userName, bool answer) {
    logLine(log::DEBUG, "store_dont_ask_again()");
    Preferences prefs(userName);
    prefs.setValue(dontAskAgainSuggestFirstLoginKey, answer);
}

void store_dont_ask_again_in_memory(const std::string& userName, bool answer) {
    logLine(log::DEBUG, "store_dont_ask_again_in_memory()");
    const std::shared_ptr<MemoryPrefs> prefs = Environment::instance()->memoryPrefs;
    prefs->setMemoryPrefsValue(userName, dontAskAgainSuggestFirstLoginKey, answer);
}

}  // namespace qk
