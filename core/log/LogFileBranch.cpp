#include "core/log/LogFileBranch.h"

#include "core/log/Log.h"
#include "core/log/RolloverFileWriter.h"

namespace qk::log::detail {

// One writer per line: the file is opened, hardened, sized (and rolled over when the line would
// not fit), written, flushed and closed again, so several processes sharing the log each see the
// size the others left. Runs under the sink mutex; nothing on this road logs.
bool writeToLogFile(const std::string& path, const char* data, std::size_t len) noexcept {
  try {
    RolloverFileWriter writer(path, true, getMaxFileSize(), getMaxFileCount());
    return writer.write(data, len) == 0;
  } catch (...) {
    return false;
  }
}

}  // namespace qk::log::detail
