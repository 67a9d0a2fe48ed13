#pragma once

#include <cstddef>
#include <string>

namespace qk::log::detail {

// The log sink's file branch: appends one finished line to the log file at `path`. Called by the
// sink under its mutex, never with an empty path. Returns false when the bytes could not be
// written; the sink then sends them to standard error. Must not log (it runs under the sink
// mutex) and must not throw.
// The file stays open between lines (see RolloverFileWriter for how a replaced or rolled file
// is noticed).
bool writeToLogFile(const std::string& path, const char* data, std::size_t len) noexcept;

// Closes the file kept open by writeToLogFile; the next line opens it again. Under the sink mutex.
void closeLogFile() noexcept;

}  // namespace qk::log::detail
