/*
 * Maps a command name to its function and turns the outcome into the exit status. Commands without
 * a result of their own give 0 once they return, and their exceptions pass through to the caller
 * uncaught.
 */
#include <string>

#include "core/error/ErrorCodes.h"
#include "tools/setup-helper/Commands.h"

namespace setup_helper {

int runCommand(const std::string& command, const std::string& argument, IdpSteps& idp) {
    // Compared in this order, each name whole and case-sensitive. The three commands without an
    // argument ignore it.
    if (command == "preinstall_update") {
        preinstall_update(argument, idp);
        return 0;
    }
    if (command == "validate_config") {
        validate_config(argument);
        return 0;
    }
    if (command == "upgrade_ciphers_and_schemas") {
        upgrade_ciphers_and_schemas();
        return 0;
    }
    if (command == "test_idp_connection") {
        // The one command whose own result becomes the status, so a nonzero value here comes from
        // the connection check.
        return test_idp_connection(argument, idp);
    }
    if (command == "store_instalation_without_idp_flag") {
        store_instalation_without_idp_flag();
        return 0;
    }
    if (command == "store_default_logging_level_if_not_exist") {
        store_default_logging_level_if_not_exist();
        return 0;
    }
    if (command == "write_config") {
        write_config(argument);
        return 0;
    }
    // No name matched, so nothing has run.
    return qk::ZT_EINVAL;
}

}  // namespace setup_helper
