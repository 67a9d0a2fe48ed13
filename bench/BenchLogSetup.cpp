#include "core/log/Log.h"

namespace qk {

// The benchmark program keeps the logging defaults; each benchmark sets what it measures.
void applyLogSetup() {}

}  // namespace qk
