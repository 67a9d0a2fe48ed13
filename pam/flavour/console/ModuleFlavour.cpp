/*
 * Answers false to graphicalModule and leaves the banner hook empty.
 */
#include "pam/ModuleFlavour.h"

namespace qk {

bool graphicalModule() noexcept { return false; }

void logModuleFlavourBanner() {}

}  // namespace qk
