// The settings answers that depend on whether the identity provider can be reached. Their
// declarations stay with the settings (services/settings/FeatureFlags.h,
// services/settings/InstallWithoutIdp.h); the definitions live here, above the network client they
// ask.

#include <cstdint>

#include "core/error/ErrorCodes.h"
#include "core/log/Log.h"
#include "network/idp/Authenticator.h"
#include "records/Environment.h"
#include "services/settings/FeatureFlags.h"
#include "services/settings/InstallWithoutIdp.h"
#include "services/settings/Preferences.h"

namespace qk {

namespace {

bool identityProviderOnline() {
    try {
        return identityProvider()->IsOnline();
    } catch (...) {
        return false;
    }
}

}  // namespace

bool is_feature_enabled(const std::string& userName, bool requireOnline) {
    logLine(log::TRACE, "is_feature_enabled()");
    Environment* env = Environment::instance();
    if (!env->configuration.suggest_first_login || env->gracePeriodLogin) return false;

    std::int64_t answer = 0;
    try {
        Preferences prefs(userName);
        answer = prefs.getValue<std::int64_t>(dontAskAgainSuggestFirstLoginKey);
    } catch (const KeyValueDBException& e) {
        if (e.code() != ZT_ENOTFOUND) throw;
        logLine(log::DEBUG, "No preference key found, asusming user didn't set it");
    }
    if (answer != 0) return false;
    if (!requireOnline) return true;
    return env->authenticator->IsOnline();
}

bool handleFirstIDPConnection() {
    const bool flag = isWorkingWithoutFirstIDPConnection();
    const bool online = identityProviderOnline();
    if (!(flag && online)) return flag;
    logLine(log::INFO, "First idp connection established.");
    if (cleanInstalationWithoutIDP()) return false;
    logLine(log::ERROR, "Failed to clean on db the instalation_without_idp flag.");
    return true;
}

}  // namespace qk
