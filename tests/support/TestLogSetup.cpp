#include "core/log/Log.h"

namespace qk {

// The test programs keep the logging defaults (standard error, DEBUG); each test sets what it
// needs itself.
void applyLogSetup() {}

}  // namespace qk
