// The commands that only touch the stores: the cipher and schema upgrade and the two
// install-time values.

#include "core/log/Log.h"
#include "core/log/TraceScope.h"
#include "services/settings/ConfigurationDB.h"
#include "services/settings/Preferences.h"
#include "storage/DataStore.h"
#include "tools/setup-helper/CommandWrapping.h"
#include "tools/setup-helper/Commands.h"

namespace setup_helper {

void upgrade_ciphers_and_schemas() {
    qk::TraceScope scope("upgrade_ciphers_and_schemas");
    wrapFailures("Unable to upgrade ciphers and schemas", [] {
        qk::logLine(qk::log::INFO, "Updating ciphers and schemas");
        // Each step leaves a missing store alone; the first failure stops the ones after it.
        qk::logLine(qk::log::INFO, "Migrating DBs configuration...");
        qk::migrateConfigurationOnPersistentStorage();
        qk::logLine(qk::log::INFO, "Migrating DBs data store...");
        qk::migrateDatastoreOnPersistentStorage();
        qk::logLine(qk::log::INFO, "Migrating DBs preferences...");
        qk::migratePreferencesOnPersistentStorage();
        qk::logLine(qk::log::INFO, "Migration DBs done.");
    });
}

void store_instalation_without_idp_flag() {
    qk::TraceScope scope("store_instalation_without_idp_flag");
    wrapFailures("Unable to store installed_whitout_idp flag", [] {
        qk::Preferences preferences("");
        preferences.SetBool(installedWithoutIdpKey, true);
    });
}

void store_default_logging_level_if_not_exist() {
    qk::TraceScope scope("store_default_logging_level_if_not_exist");
    wrapFailures("Unable to store default logging level", [] {
        bool readable = true;
        try {
            (void)qk::getLoggingLevel();
        } catch (...) {
            // No level stored, or a store that cannot be opened or read: the write below then
            // either stores DEBUG or fails the command.
            readable = false;
        }
        if (!readable) qk::setLoggingLevel(qk::log::DEBUG);
    });
}

}  // namespace setup_helper
