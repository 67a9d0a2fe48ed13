#pragma once

// Rewriting a PAM or sshd file without ever leaving it half written. The new text goes to a
// dot-named temporary file beside the file (same owner, mode, extended attributes such as POSIX
// ACLs and, where SELinux contexts apply, the same context), is synced, and is renamed over the file; the directory is synced after.
// A path that is a symbolic link keeps the link: its target is replaced. Where the rename is
// refused because the file is a mount point of its own (EBUSY: a container binding single
// files), the bytes are written in place, read back, and the original is written back on any
// failure. Every failure removes the temporary file, keeps the original and throws
// ServiceConfigException with the component "Update PAM file" and the message
// "Unable to read <path>: <system error text>" or "Unable to write <path>: <system error text>".

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qk::pamconf {

inline constexpr const char* kUpdateFileComponent = "Update PAM file";

// Lines longer than this are never handed to a regular expression or a transform: they are
// kept unchanged and count as neither a module line nor an include line. (The standard
// library's matcher recurses once per matched character and overflows the stack on very long
// lines; no PAM or sshd line of a real system comes near this.)
inline constexpr std::size_t kMaxTestedLineLength = 4096;

inline bool line_too_long_to_test(const std::string& line) { return line.size() > kMaxTestedLineLength; }

// The lines of a text: split at line feeds (a carriage return before one stays part of its
// line); the empty rest after a final line feed is not a line, a last line without one is.
std::vector<std::string_view> split_lines(std::string_view text);

// One line (without its line feed; a carriage return before it stays part of the line) to
// its replacement: empty drops the line, several lines may be returned joined by line feeds.
using LineTransform = std::function<std::string(const std::string& line)>;

// The text rebuilt line by line: each line (split at line feeds; the empty rest after a final line
// feed is not a line) goes through the transform, an empty result is dropped, every kept result
// gets one line feed. Lines longer than kMaxTestedLineLength are kept unchanged without calling
// the transform. So the result has no empty line and, unless empty, ends with a line feed.
std::string transform_lines(const std::string& text, const LineTransform& transform);

// transform_lines with the line's number (from 0, in the order of split_lines) given too.
using NumberedLineTransform = std::function<std::string(std::size_t number, const std::string& line)>;
std::string transform_numbered_lines(const std::string& text, const NumberedLineTransform& transform);

// The whole content of an existing regular file (a symbolic link is followed). A missing or
// non-regular file or a read error throws "Unable to read <path>: ...".
std::string read_whole_file(const std::string& path);

// Reads the existing regular file, passes its bytes to `edit` and replaces the file with the
// answer as described above. An answer equal to the bytes read writes nothing (inode and
// modification time stay). Nothing is created when the file is missing.
void rewrite_file(const std::string& path, const std::function<std::string(const std::string& content)>& edit);

// rewrite_file with transform_lines as the edit.
void rewrite_file_lines(const std::string& path, const LineTransform& transform);

// Puts `content` at `path`: an existing file is replaced as rewrite_file does (keeping its
// owner, mode and context; equal bytes write nothing); a missing one is created the same safe
// way, owned by the caller, with `mode_if_created` (the umask does not apply).
void write_whole_file(const std::string& path, const std::string& content, mode_t mode_if_created);

}  // namespace qk::pamconf
