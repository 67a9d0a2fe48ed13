#include "core/log/LogFileBranch.h"

#include <cstdint>
#include <optional>
#include <string>

#include "core/log/Log.h"
#include "core/log/RolloverFileWriter.h"

namespace qk::log::detail {

namespace {

// The writer of the log file in use, kept between lines so that a line costs a look at the path
// and one write rather than an open with all its checks. Several processes sharing the log still
// each see the size the others left: the writer sizes the file at the path before every line.
struct KeptWriter {
  std::string path;
  std::uint64_t maxSize = 0;
  int maxCount = 0;
  std::optional<RolloverFileWriter> writer;
};

// Never destroyed, like the sink's path and mutex: a late worker may log while the process goes
// down.
KeptWriter& keptWriter() {
  static KeptWriter& kept = *new KeptWriter;
  return kept;
}

}  // namespace

bool writeToLogFile(const std::string& path, const char* data, std::size_t len) noexcept {
  try {
    KeptWriter& kept = keptWriter();
    const std::uint64_t maxSize = getMaxFileSize();
    const int maxCount = getMaxFileCount();
    if (!kept.writer || kept.path != path || kept.maxSize != maxSize || kept.maxCount != maxCount) {
      kept.writer.reset();
      kept.path = path;
      kept.maxSize = maxSize;
      kept.maxCount = maxCount;
      kept.writer.emplace(path, true, maxSize, maxCount);
    }
    return kept.writer->write(data, len) == 0;
  } catch (...) {
    return false;
  }
}

void closeLogFile() noexcept { keptWriter().writer.reset(); }

}  // namespace qk::log::detail
