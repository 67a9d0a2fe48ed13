#pragma once

// The file-system layer: small file helpers with error codes, stat-based existence tests, path
// splitting and joining, the two application-data directories and the hardening every file and
// directory of the system gets (root:root, 0700 for directories, 0600 for files, and the
// SELinux file context when SELinux is on).
//
// Functions with an int result answer 0 or an error code (core/error/ErrorCodes.h): ZT_EINVAL
// for a null output, system errors as errno + 1024, Boost.Filesystem errors as value + 4096.
// They take their outputs as pointers and never throw for bad input.
//
// None of the helpers that the log file writer uses (splitPath, joinPath, listDirectory,
// ensureFilePrivileges and the SELinux step) writes a log line: they run under the log sink's
// mutex.
//
// Tests and tools can switch to the working-directory mode (setUseWorkingDirectory(true)): the
// base directory is then the current working directory instead of "/opt/", the "/var" prefix of
// the key directory is dropped and no SELinux context is set. The shipped programs never do.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qk {

// Fixed names of the application-data layout.
inline constexpr const char* optDirectory = "/opt/";
inline constexpr const char* applicationFolderName = "com.korvane.ztap";
inline constexpr const char* varDirectoryPrefix = "/var";
inline constexpr const char* selinuxFileContext = "unconfined_u:object_r:sshd_zt_t:s0";
inline constexpr unsigned privateDirectoryMode = 0700;
inline constexpr unsigned privateFileMode = 0600;

// A link where the module writes: a symbolic link in the last component, or a file with more than
// one hard link (errno + 1024 of ELOOP). Never followed; it means the module's files were tampered
// with.
inline constexpr int ZT_ELINKED = 1024 + ELOOP;

// --- Existence tests (stat) ------------------------------------------------------------------

// *out = the path is a directory. A missing path is 0 with false; something else that exists
// is ZT_ENOTDIR with false; another stat error is errno + 1024.
int isDirectory(const std::string& path, bool* out);
// True only for an existing directory; any stat failure gives false.
bool directoryExists(const std::string& path);
// *out = the path exists and is not a directory. A missing path is 0 with false; another stat
// error is errno + 1024.
int isFile(const std::string& path, bool* out);
// True when the path exists and is not a directory; any stat failure gives false.
bool fileExists(const std::string& path);

// --- File helpers ------------------------------------------------------------------------------

// Size of the file in bytes.
int getFileSize(const std::string& path, std::uint64_t* out);
// Creates (mode 0600) or truncates the file and writes the bytes. An empty path, or a null
// pointer with a non-zero length, is ZT_EINVAL; a link at the path is ZT_ELINKED (nothing is
// written); a failing open, write or close is errno + 1024.
int writeFile(const std::string& path, const void* data, std::size_t len);
// Removes a file or an empty directory: 0 when something was removed, ZT_ENOENT when nothing
// was there, the file-system error + 4096 otherwise.
int removeFile(const std::string& path);
// The names in the directory that begin with the prefix (every entry, "." and ".." included,
// for an empty prefix), in the order the system gives them. A directory that cannot be opened
// or read is errno + 1024.
int listDirectory(const std::string& directory, const std::string& prefix,
                  std::vector<std::string>* out);
// The whole file as text. An empty path throws qk::InvalidArgument; a file that cannot be opened
// or read, that is not a regular file ("Not a regular file: <path>"), or that holds more than
// kMaxAsciiFileSize bytes ("File larger than 1048576 bytes: <path>") throws qk::Exception (code
// 1024). The file is opened without blocking: a FIFO is refused, never waited on.
inline constexpr std::size_t kMaxAsciiFileSize = 1024 * 1024;
std::string ReadAsciiFile(const std::string& path);

// --- Paths -------------------------------------------------------------------------------------

// Splits at the last '/': "/etc/os-release" gives "/etc" and "os-release", "/x" gives "" and "x".
// A path without '/' (the empty one included) gives "." and the whole path. `directory` may be
// null; a null `fileName` is ZT_EINVAL.
int splitPath(const std::string& path, std::string* directory, std::string* fileName);
// `first` without its trailing '/', one '/', `second` without its leading '/'; just the trimmed
// `second` when the trimmed `first` is empty.
std::string joinPath(const std::string& first, const std::string& second);
// Appends the current working directory to *out (it is not cleared). A getcwd failure returns
// the bare errno value (not errno + 1024).
int getCurrentDirectory(std::string* out);
// Appends "/opt/" to *out.
int getOptDirectory(std::string* out);
// *out = the current working directory in the working-directory mode, "/opt/" otherwise.
int getBaseDirectory(std::string* out);
// $TMPDIR (or "." when unset), '/', the name.
std::string getTempDirectory(const std::string& fileName);

void setUseWorkingDirectory(bool use) noexcept;
bool getUseWorkingDirectory() noexcept;

// --- Application-data directories --------------------------------------------------------------

// "/opt/com.korvane.ztap" (the working directory joined with the folder name in the
// working-directory mode). Computes the path only.
int getApplicationDataDirectory(std::string* out);
// "/var/opt/com.korvane.ztap" (as getApplicationDataDirectory in the working-directory mode).
int getVarApplicationDataDirectory(std::string* out);
// Creates the key directory (keeping the owner of a new one) and stores its path.
int ensureVarApplicationDataDirectory(std::string* out);
// Creates the application-data directory (owned by root:root when new) and stores its path.
int ensureApplicationDataDirectory(std::string* out);
// The path of `fileName` in the application-data directory, creating the directory first.
// Throws qk::WrappedException "Could not ensure application data path." when it cannot.
std::string getApplicationDataFilePath(const std::string& fileName);

// --- Privileges and SELinux --------------------------------------------------------------------

// Mode 0700 (directory) or 0600, then owner root:root unless `keepOwner`, then the SELinux file
// context when SELinux is enabled (permissive or enforcing) and the working-directory mode is
// off. Mode and owner are changed through a descriptor opened without following a link: a link
// at the path, or a file with more than one hard link, is ZT_ELINKED and nothing is changed. A
// failing open or chmod returns at once; a failing chown is returned after the context step,
// unless that step fails too and returns its own code. Writes no log line.
int ensureFilePrivileges(const std::string& path, bool isDirectory, bool keepOwner);
// The same for a file already open as `fd` (`path` names it for the SELinux step).
int ensureDescriptorPrivileges(int fd, const std::string& path, bool isDirectory, bool keepOwner);
// 0 when the open file is what the module may write: a directory when `isDirectory` (else
// ZT_ENOTDIR), otherwise not a directory and, for a regular file, one with a single hard link
// (else ZT_ELINKED).
int checkSingleLink(int fd, bool isDirectory);
// open(2) with O_NOFOLLOW and O_CLOEXEC added; -1 with errno ELOOP for a link in the last
// component (with O_DIRECTORY too). Parent folders may be links.
int openNoFollow(const std::string& path, int flags, unsigned mode);
// Creates the last component of `path` with mode 0700 and applies ensureFilePrivileges to it.
// An existing directory is taken over as if it had just been made: owner the effective user
// (root:root unless `keepOwner`, when the effective user is root), mode 0700, the context; a
// link there is ZT_ELINKED, something else than a directory ZT_ENOTDIR, and a folder that cannot
// be taken over gives the failing call's errno + 1024.
int makePrivateDirectory(const std::string& path, bool keepOwner);
// Whether the path carries the system's SELinux context (letter case ignored); true without
// looking when SELinux is off. A context that cannot be read gives false and a system-log
// notice.
bool checkSelinuxFileContext(const std::string& path);

}  // namespace qk
