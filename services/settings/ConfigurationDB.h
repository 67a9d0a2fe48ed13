#pragma once

// The configuration store ".ztconf": the only place from which the PAM module takes its
// configuration and its log level (it never reads the JSON configuration file). Two rows, both
// with the empty owner:
//   "configuration"  the configuration JSON text, always in the writer's normal form
//                    (services/settings/ConfigurationWriter.h) of a record the reader accepted;
//   "loggingLevel"   a qk::log::Level value as a 32-bit integer, stored as given.
//
// Only the setup helper's "write_config" creates the file (OpenOrCreate); every reader and the
// log-level writer open an existing one, so they never create it. A store without a row is an
// error for its reader (KeyValueDBException, ZT_ENOTFOUND), never a default.

#include <string>

#include "records/Configuration.h"
#include "services/settings/KeyValueDB.h"

namespace qk {

// The store's file name in the application-data directory.
inline constexpr const char configurationDBFileName[] = ".ztconf";
// The row of the configuration text.
inline constexpr const char configurationKey[] = "configuration";

class ConfigurationDB : public KeyValueDB {
public:
    // Open modes: 1 opens an existing store (a missing file fails with ZT_SQLITE_CANTOPEN and is
    // not created); any other value opens or creates it (a new file gets mode 0600, owner
    // root:root, the SELinux context and the schema).
    static constexpr int OpenOrCreate = 0;
    static constexpr int OpenExisting = 1;

    // Throws ConfigurationDBException with the failing code and "Unable to open the db file
    // '<path>'" or "Unable to ensure privileges to new db file '<path>'". The path and the store
    // key fail as qk::WrappedException.
    explicit ConfigurationDB(int openMode);
    ~ConfigurationDB() override;

    // Throws ConfigurationDBException(code, message) when code is not 0.
    void checkError(int code, const std::string& message) override;

    // Stores the writer's text of the record in the "configuration" row (insert or replace).
    void save(const Configuration& configuration);
    // Reads the text with jsonDeserializeConfiguration and stores the record with save: what is
    // stored is the normal form of the validated, migrated record, not the caller's text. A text
    // the reader refuses throws its exception before anything is written.
    void saveJsonText(const std::string& jsonText);
    // The stored record, read with jsonDeserializeConfiguration (so an older conf_version comes
    // back migrated; the row keeps its text).
    Configuration get();
    // The writer's text of get().
    std::string getJsonText();
    // Deletes the "configuration" row.
    void remove();
    using KeyValueDB::remove;
};

// Each opens its own store object for one operation and drops it.

// The stored configuration (open-existing mode).
Configuration getConfigurationFromPersistentStorage();
// The stored log level (open-existing mode).
int getLoggingLevel();
// Stores the log level (open-existing mode: it never creates the store).
void setLoggingLevel(int level);
// When ".ztconf" exists: re-keys it to the current cipher settings (no connection open), then
// opens it and upgrades a version 1 or 2 schema. Nothing, and no file, when it does not exist.
void migrateConfigurationOnPersistentStorage();
// The store's path; creates the application-data directory when missing.
std::string getConfigurationDBPath();

}  // namespace qk
