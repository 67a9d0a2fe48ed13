#pragma once

// The configurator's entry: log set-up, the preflight checks, the command line and the handlers
// that turn every escaping failure into exit status 1.

namespace qk::pamconf {

// The log goes to ztpamsetup.log in the application-data directory (standard error when that
// has no path) at DEBUG.
void setup_tool_logging();
// Root, the module file installed, a certified distribution and version; on false the reason
// has been printed.
bool check_requirements();
// The whole program: 0 or 1.
int tool_main(int argc, char** argv);

}  // namespace qk::pamconf
