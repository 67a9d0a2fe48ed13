#pragma once

// The store key: the one key text of every encrypted store (datastore, configuration store,
// preferences store). It is the lower-case hex SHA-256 of the build's fixed constant followed by
// the hex text of the host's key file ".ztmk" (128 random bytes, mode 0600, in the /var
// application-data directory), so every deliverable on one host derives the same key.
//
// Nothing is cached: every call reads the key file again. The first caller on a host creates
// the file; creation is serialised with an exclusive flock on the file itself, so whichever
// process fills it, every process ends up with the bytes that are on disk.
//
// The int functions answer 0 or an error code (core/error/ErrorCodes.h) and never throw.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

namespace qk {

// The key file's name in the directory of ensureVarApplicationDataDirectory.
inline constexpr const char masterKeyFileName[] = ".ztmk";
// Bytes of random data in the key file.
inline constexpr std::size_t masterKeyFileSize = 128;

// The build's fixed GUID (36 characters), part of every store key; set by the CMake cache
// setting QK_MASTER_KEY_CONSTANT.
extern const char masterKeyConstant[37];

// The store key: 64 lower-case hex characters. Throws qk::WrappedException ("Unable to calculate
// or get the master key") with the failing code's error-table row.
std::string getMasterKey();

// Empties *out, then stores the store key in it.
int deriveMasterKey(std::string* out);

// Empties *out, then stores the key file's 128 bytes as 256 lower-case hex characters. An empty
// (or new) file is given mode 0600 and filled with 128 random bytes first; a file of 1 to 127
// bytes reads as its bytes followed by zeros; a longer one is ZT_EOVERFLOW and left as it is.
// The file is never opened through a link: a symbolic link, or a file with more than one hard
// link (or not a regular file), is ZT_ELINKED; a file of another owner than the effective user
// is ZT_EPERM and is neither read nor filled; one of the effective user's is brought to 0600.
// getMasterKey throws both with the ServiceFailure mark.
// System failures are errno + 1024. A write that cannot complete leaves the file empty again.
int readOrCreateMasterKeyFile(std::string* out);

// Fills `count` bytes of *bytes (resized to `count`) from the operating system's secure random
// source; a count of 0 empties it. ZT_EINVAL for a null vector; errno + 1024 when the source
// fails.
int fillPseudoRandomBytes(std::size_t count, std::vector<uint8_t>* bytes);

#ifdef QK_TEST_HOOKS
namespace test_hooks {
// Stand-ins for the key file's write call and for the random source; nullptr restores the
// real one. The writer has write(2)'s contract; the random source fills `length` bytes and
// answers 0 or an errno value.
using MasterKeyWriteFunction = ssize_t (*)(int fd, const void* data, std::size_t length);
using MasterKeyRandomFunction = int (*)(void* data, std::size_t length);
void setMasterKeyWriteFunction(MasterKeyWriteFunction writer);
void setMasterKeyRandomFunction(MasterKeyRandomFunction source);
}  // namespace test_hooks
#endif

}  // namespace qk
