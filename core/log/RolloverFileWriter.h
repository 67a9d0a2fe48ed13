#pragma once

// Appends to a log file whose size is bounded. Before a write that would take the file past the
// maximum size, the file and its earlier copies are renamed to numbered copies ("<name>.0" the
// newest, up to "<name>.<count - 1>"), older ones are deleted, and a new file is started, so a
// write never splits its bytes between two files.
//
// Copies of a writer share one open file, kept open between writes. Before each write one lstat
// of the path (and an fstat of the descriptor) tells whether the path still names the file
// opened, with one hard link and the mode and owner it was given; if not (another process
// rolled it over, it was removed or replaced, a link was planted there, the descriptor was
// closed behind the writer's back) the file at the path is opened again with every check. A
// writer is not locked: the log sink keeps one under its own mutex. Between processes, a write that finds a rollover due takes an
// flock on a lock file beside the log (rolloverLockName), decides again on the file then at the
// path, and rolls over and writes under it; so two processes never rename the same copies at
// once. The log and the lock file are never opened through a link (a symbolic link or a file
// with more than one hard link fails the open). Nothing here logs.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace qk {

// The lock file's name beside a log named `fileName`: ".<fileName>.lock", which does not begin
// with the log's name and so is never taken for one of its copies.
std::string rolloverLockName(const std::string& fileName);

class RolloverFileWriter {
 public:
  // Opens nothing. With `secureFile`, every opening gives the file mode 0600, owner root:root and
  // the SELinux file context (a failure of that step is ignored).
  RolloverFileWriter(const std::string& path, bool secureFile, std::uint64_t maxSize, int maxCount);

  // Appends the bytes, rolling the file over first when size + len would exceed the maximum.
  // ZT_EINVAL for null data or len 0, ZT_EOUTOFRANGE for len above the maximum (nothing is
  // written), ZT_ELINKED for a link at the path, errno + 1024 when the file cannot be opened or
  // written.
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
