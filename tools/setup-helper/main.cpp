#include "core/log/Log.h"
#include "tools/setup-helper/Program.h"

namespace qk {

// The setup helper keeps the log on standard error: it never sets a log file, and its level
// comes from the verbosity arguments alone.
void applyLogSetup() {}

}  // namespace qk

int main(int argc, char** argv) {
    // No implementation of the identity-provider steps is linked yet: preinstall_update and
    // test_idp_connection are not offered until the client and the flag operations are built.
    return setup_helper::runSetupHelper(argc, argv, nullptr);
}
