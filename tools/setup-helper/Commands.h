#pragma once

// The setup helper's commands. Each runs inside a DEBUG trace scope named after it and turns
// every failure into an IHException (ZT_EINVAL) whose text is the line printed for the installer:
// "<prefix>: <what() of the caught standard exception>", or the prefix alone for any other
// exception. Each store is opened by the step that needs it and closed when that step ends.

#include <string>

#include "records/Configuration.h"

namespace setup_helper {

class IdpSteps;

// The program's log set-up: it sets no log file, so every line goes to standard error, and it
// does not read the stored logging level (that level is the PAM module's, not this program's).
void setupLogging();

// ReadAsciiFile, then jsonDeserializeConfiguration on the text; stores nothing. Failures of
// either step pass through unchanged. The file's text is wiped once parsed.
qk::Configuration loadConfigurationFromFile(const std::string& path);

// Validates the file at `path`, or the stored configuration when `path` is empty; stores
// nothing.
void validate_config(const std::string& path);
// Validates the file and stores the configuration, in the writer's normal form, in the
// configuration store, creating the store when missing (before the text is parsed).
void write_config(const std::string& path);
// Re-keys and upgrades the configuration store, the datastore and the preferences store, in
// that order; the first failure ends it.
void upgrade_ciphers_and_schemas();
// Stores "installed_without_idp" = true for the empty owner of the preferences store (created
// when missing).
void store_instalation_without_idp_flag();
// Stores the logging level DEBUG when no level can be read from the (existing) configuration
// store.
void store_default_logging_level_if_not_exist();
// Rewrites the stored configuration in the current format; with a path and an existing
// preferences store, also deletes a stale install-without-identity-provider flag when the
// file's configuration has install_without_idp false.
void preinstall_update(const std::string& path, IdpSteps& idp);
// The configuration of the file at `path`, or the stored one; sets the product name
// "BrannocEndpointInstaller" and answers the client's CheckAPI result.
int test_idp_connection(const std::string& path, IdpSteps& idp);

// Runs the command whose name equals `command` (whole and case-sensitive, in the order
// preinstall_update, validate_config, upgrade_ciphers_and_schemas, test_idp_connection,
// store_instalation_without_idp_flag, store_default_logging_level_if_not_exist, write_config).
// 0 or the CheckAPI result; ZT_EINVAL for an unknown command, with nothing printed. Command
// failures leave as IHException.
int runCommand(const std::string& command, const std::string& argument, IdpSteps& idp);

// The product name that test_idp_connection sets; the client puts it first in its User-Agent.
inline constexpr const char installerProductName[] = "BrannocEndpointInstaller";
// The preferences row of the install-without-identity-provider flag.
inline constexpr const char installedWithoutIdpKey[] = "installed_without_idp";

}  // namespace setup_helper
