/*
 * Keeps the configuration record as JSON text in one row of an encrypted key-value store, with the
 * log level beside it. Writing goes from record to text to row, and reading goes back through the
 * validating reader, so a stored text is checked and migrated again on each load. The free
 * functions open a store for a single operation and let its destructor close it. At migration the
 * file is re-keyed first and its schema upgraded afterwards.
 */
#include "services/settings/ConfigurationDB.h"

#include "core/error/ServiceFailureOf.h"
#include "core/fs/Files.h"
#include "core/log/TraceScope.h"
#include "core/util/SecureBuffer.h"
#include "services/settings/ConfigurationReader.h"
#include "services/settings/ConfigurationWriter.h"
#include "storage/CipherMigration.h"

namespace qk {

namespace {

// The configuration text carries the API secrets and possibly proxy credentials: its
// characters are overwritten before the string lets go of them.
class WipedText {
public:
    WipedText() = default;
    explicit WipedText(std::string value) : text(std::move(value)) {}
    // Only the characters held at this moment are overwritten. Assigning or growing `text` earlier
    // could release a buffer that was not wiped, so fill it once, in the constructor.
    ~WipedText() { secureWipe(text.data(), text.size()); }
    // Deleting the copy operations also suppresses the implicit moves, so the text stays with one
    // owner.
    WipedText(const WipedText&) = delete;
    WipedText& operator=(const WipedText&) = delete;

    std::string text;
};

}  // namespace

ConfigurationDB::ConfigurationDB(int openMode) {
    TraceScope scope("ConfigurationDB");
    openStore(configurationDBFileName, openMode == OpenExisting ? OpenMode::Existing : OpenMode::CreateIfMissing);
}

ConfigurationDB::~ConfigurationDB() = default;

void ConfigurationDB::checkError(int code, const std::string& message) {
    // This test must come first: the general one below would also match a non-zero code of this
    // kind and throw the plain exception type.
    if (refusesLogin(code)) throw ServiceFailureOf<ConfigurationDBException>(code, message);
    if (code != 0) throw ConfigurationDBException(code, message);
}

void ConfigurationDB::save(const Configuration& configuration) {
    TraceScope scope("save");
    WipedText json(jsonSerializeConfiguration(configuration));
    setValue(configurationKey, json.text);
}

void ConfigurationDB::saveJsonText(const std::string& jsonText) {
    // Read first: a text the reader refuses never reaches the row.
    const Configuration configuration = jsonDeserializeConfiguration(jsonText);
    save(configuration);
}

Configuration ConfigurationDB::get() {
    TraceScope scope("get");
    WipedText json(getValue<std::string>(configurationKey));
    // The record is built before `json` is destroyed, and the text is wiped even when the reader
    // throws.
    return jsonDeserializeConfiguration(json.text);
}

std::string ConfigurationDB::getJsonText() { return jsonSerializeConfiguration(get()); }

void ConfigurationDB::remove() {
    TraceScope scope("remove");
    KeyValueDB::remove(configurationKey);
}

Configuration getConfigurationFromPersistentStorage() {
    TraceScope scope("getConfigurationFromPersistentStorage");
    ConfigurationDB store(ConfigurationDB::OpenExisting);
    return store.get();
}

int getLoggingLevel() {
    TraceScope scope("getLoggingLevel");
    ConfigurationDB store(ConfigurationDB::OpenExisting);
    return store.get_logging_level();
}

void setLoggingLevel(int level) {
    TraceScope scope("setLoggingLevel");
    ConfigurationDB store(ConfigurationDB::OpenExisting);
    store.set_logging_level(level);
}

void migrateConfigurationOnPersistentStorage() {
    TraceScope scope("migrateConfigurationOnPersistentStorage");
    const std::string path = getApplicationDataFilePath(configurationDBFileName);
    // Without this return, the open-existing mode below would fail on a system that has no store
    // yet.
    if (!fileExists(path)) return;
    // Re-keyed while no connection of ours is open on the file.
    migrateSqliteCiphers(path);
    ConfigurationDB store(ConfigurationDB::OpenExisting);
    store.UpgradeSchema();
}

std::string getConfigurationDBPath() {
    TraceScope scope("getConfigurationDBPath");
    return getApplicationDataFilePath(configurationDBFileName);
}

}  // namespace qk
