// The commands over a configuration file: validate_config and write_config, and the file reader
// they share with preinstall_update and test_idp_connection.

#include <string>
#include <utility>

#include "core/error/ErrorCodes.h"
#include "core/fs/Files.h"
#include "core/log/Log.h"
#include "core/log/TraceScope.h"
#include "core/util/SecureBuffer.h"
#include "services/settings/ConfigurationDB.h"
#include "services/settings/ConfigurationReader.h"
#include "tools/setup-helper/CommandWrapping.h"
#include "tools/setup-helper/Commands.h"
#include "core/error/ComponentExceptions.h"

namespace setup_helper {

namespace {

// The configuration file holds the API secrets and maybe proxy credentials: its text is
// overwritten before the memory goes back, also when parsing fails.
class WipedText {
public:
    explicit WipedText(std::string text) : text_(std::move(text)) {}
    ~WipedText() { qk::secureWipe(text_.data(), text_.size()); }
    WipedText(const WipedText&) = delete;
    WipedText& operator=(const WipedText&) = delete;
    const std::string& get() const { return text_; }

private:
    std::string text_;
};

}  // namespace

qk::Configuration loadConfigurationFromFile(const std::string& path) {
    const WipedText text(qk::ReadAsciiFile(path));
    return qk::jsonDeserializeConfiguration(text.get());
}

void validate_config(const std::string& path) {
    qk::TraceScope scope("validate_config", path);
    const std::string source = path.empty() ? "db" : "file";
    wrapFailures("Unable to validate config " + source, [&] {
        qk::logLine(qk::log::INFO, "Validating the configuration ", source, ".");
        // Parsed and validated only: nothing is stored, and an older file is not rewritten.
        if (path.empty()) {
            (void)qk::getConfigurationFromPersistentStorage();
        } else {
            (void)loadConfigurationFromFile(path);
        }
        qk::logLine(qk::log::INFO, "The configuration ", source, " is valid.");
    });
}

void write_config(const std::string& path) {
    qk::TraceScope scope("write_config", path);
    wrapFailures("Unable to write config", [&] {
        if (path.empty()) throw IHException(qk::ZT_EINVAL, "Empty config file path", qk::log::DEBUG);
        const WipedText text(qk::ReadAsciiFile(path));
        // The store is opened (and created) before the text is parsed, so a refused file on a
        // fresh host leaves an empty store behind.
        qk::ConfigurationDB store(qk::ConfigurationDB::OpenOrCreate);
        store.saveJsonText(text.get());
    });
}

}  // namespace setup_helper
