#include "core/log/Log.h"
#include "tools/pam-configurator/ToolEntry.h"

namespace qk {

// The tool sets its log up itself, first thing in tool_main.
void applyLogSetup() {}

}  // namespace qk

int main(int argc, char** argv) { return qk::pamconf::tool_main(argc, argv); }
