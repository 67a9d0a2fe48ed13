#pragma once

// Appends to a log file whose size is bounded. Before a write that would take the file past the
// maximum size, the file and its earlier copies are renamed to numbered copies ("<name>.0" the
// newest, up to "<name>.<count - 1>"), older ones are deleted, and a new file is started, so a
// write never splits its bytes between two files.
//
// Copies of a writer share one open file. A writer is not locked: the log sink uses one writer
// per line under its own mutex. Nothing here logs.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace qk {

class RolloverFileWriter {
 public:
  // Opens nothing. With `secureFile`, every opening gives the file mode 0600, owner root:root and
  // the SELinux file context (a failure of that step is ignored).
  RolloverFileWriter(const std::string& path, bool secureFile, std::uint64_t maxSize, int maxCount);

  // Appends the bytes, rolling the file over first when size + len would exceed the maximum.
  // ZT_EINVAL for null data or len 0, ZT_EOUTOFRANGE for len above the maximum (nothing is
  // written), errno + 1024 when the file cannot be opened or written.
  int write(const void* data, std::size_t len);

  // Closes the file, deletes the entries named after the file beyond the maximum count (in
  // byte-wise order, the last first) and renames the rest to the numbered copies. Stops at the
  // first failure; the steps before it stay done.
  int rollover();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qk
