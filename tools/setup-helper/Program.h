#pragma once

namespace setup_helper {

class IdpSteps;

// The whole program: log set-up, verbosity arguments, one command, exit policy. argv is changed
// in place (the verbosity arguments are removed). Answers the exit status, 0 or 1. Failures of
// the command print one line on standard output; log lines go to standard error only.
int runSetupHelper(int argc, char** argv, IdpSteps& idp);

// Any result other than 0 is logged at ERROR ("Error code was replaced with 1. Original error
// code was <result>") and gives exit status 1; 0 gives 0. A negative result is a failure too.
int exitStatusFor(int result);

}  // namespace setup_helper
