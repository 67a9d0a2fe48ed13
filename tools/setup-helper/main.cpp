#include "core/log/Log.h"
#include "tools/setup-helper/ClientIdpSteps.h"
#include "tools/setup-helper/Program.h"

namespace qk {

// The setup helper keeps the log on standard error: it never sets a log file, and its level
// comes from the verbosity arguments alone.
void applyLogSetup() {}

}  // namespace qk

int main(int argc, char** argv) {
    setup_helper::ClientIdpSteps idp;
    return setup_helper::runSetupHelper(argc, argv, idp);
}
