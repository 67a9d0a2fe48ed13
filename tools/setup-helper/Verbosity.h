#pragma once

namespace setup_helper {

// Removes every verbosity argument ("-" followed by one or more lower-case 'v', the whole
// argument) from argv[1..argc-1] in place: the remaining arguments move down in their order, the
// terminating null entry behind them, and argc drops by the number removed. Then sets the log
// level from the v letters of all removed arguments together: none OFF, 1 DEBUG, 2 TRACE, 3 or
// more XTRCE. The level is set on every call, so a run without verbosity logs nothing.
void parseVerbosityOptions(int& argc, char** argv);

// Whether `argument` is a verbosity argument; *letters receives its count of v letters.
bool isVerbosityArgument(const char* argument, int* letters);

}  // namespace setup_helper
