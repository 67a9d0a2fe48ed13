/*
 * Answers true to graphicalModule and logs a warning as its banner.
 */
#include "pam/ModuleFlavour.h"

#include "core/log/Log.h"

namespace qk {

bool graphicalModule() noexcept { return true; }

void logModuleFlavourBanner() { logLine(log::WARN, "PAM module on UI mode, experience will be limited"); }

}  // namespace qk
