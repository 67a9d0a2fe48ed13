// The two commands that need the identity-provider client or the install-without-identity-
// provider flag, reached through IdpSteps.

#include <string>

#include "core/log/Log.h"
#include "core/log/TraceScope.h"
#include "core/system/SystemInfo.h"
#include "services/settings/ConfigurationDB.h"
#include "services/settings/Preferences.h"
#include "tools/setup-helper/CommandWrapping.h"
#include "tools/setup-helper/Commands.h"
#include "tools/setup-helper/IdpSteps.h"

namespace setup_helper {

void preinstall_update(const std::string& path, IdpSteps& idp) {
    qk::TraceScope scope("preinstall_update", path);
    wrapFailures("Unable to upgrade configuration", [] {
        qk::logLine(qk::log::INFO, "Upgrading configuration...");
        qk::ConfigurationDB store(qk::ConfigurationDB::OpenExisting);
        // Reading migrates an older conf_version; saving writes the current format back.
        store.save(store.get());
        qk::logLine(qk::log::INFO, "Upgrade configuration done.");
    });
    if (path.empty() || !qk::preferencesDBExists()) return;
    wrapFailures("Unable to upgrade preferences", [&] {
        const qk::Configuration configuration = loadConfigurationFromFile(path);
        qk::logLine(qk::log::INFO, "Upgrading preferences...");
        if (!configuration.install_without_idp && idp.installWithoutIdpFlagIsSet() &&
            idp.clearInstallWithoutIdpFlag()) {
            qk::logLine(qk::log::INFO, "Old install_without_idp flags deleted on ztprefs db.");
        }
        qk::logLine(qk::log::INFO, "Upgrade preferences done.");
    });
}

int test_idp_connection(const std::string& path, IdpSteps& idp) {
    qk::TraceScope scope("test_idp_connection", path);
    return wrapFailures("Unable to test idp connection", [&] {
        const qk::Configuration configuration =
            path.empty() ? qk::getConfigurationFromPersistentStorage() : loadConfigurationFromFile(path);
        qk::setProductName(installerProductName);
        // A non-zero result is not printed; it only makes the exit status 1.
        return idp.checkIdpConnection(configuration);
    });
}

}  // namespace setup_helper
