#pragma once

#include <cstddef>
#include <string>

namespace qk::log::detail {

// The log sink's file branch: appends one finished line to the log file at `path`. Called by the
// sink under its mutex, never with an empty path. Returns false when the bytes could not be
// written; the sink then sends them to standard error. Must not log (it runs under the sink
// mutex) and must not throw.
bool writeToLogFile(const std::string& path, const char* data, std::size_t len) noexcept;

}  // namespace qk::log::detail
