#include "storage/MasterKey.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/error/ErrorCodes.h"
#include "core/error/ErrorTable.h"
#include "core/error/Exception.h"
#include "core/error/ServiceFailureOf.h"
#include "core/fs/Files.h"
#include "core/util/Digest.h"
#include "core/util/SecureBuffer.h"
#include "core/util/StringUtils.h"

#ifndef QK_MASTER_KEY_CONSTANT
#error "QK_MASTER_KEY_CONSTANT must be defined by the build (CMake cache setting of the same name)"
#endif

namespace qk {

namespace {

constexpr bool isGuidText(const char* text) {
  for (int i = 0; i < 36; ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return text[36] == '\0';
}

static_assert(sizeof(QK_MASTER_KEY_CONSTANT) == 37, "the store key constant is a 36-character GUID");
static_assert(isGuidText(QK_MASTER_KEY_CONSTANT), "the store key constant is a 36-character GUID");

// Closes the descriptor (and so drops its flock) on every way out.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Wipes a byte vector that held key material when it goes out of scope.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  ~WipeOnExit() { secureWipe(bytes_.data(), bytes_.size()); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::vector<uint8_t>& bytes_;
};

ssize_t systemWrite(int fd, const void* data, std::size_t length) {
  return ::write(fd, data, length);
}

int systemRandom(void* data, std::size_t length) {
  auto* bytes = static_cast<unsigned char*>(data);
  std::size_t filled = 0;
  while (filled < length) {
    const ssize_t got = ::getrandom(bytes + filled, length - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    filled += static_cast<std::size_t>(got);
  }
  return 0;
}

#ifdef QK_TEST_HOOKS
test_hooks::MasterKeyWriteFunction writeHook = nullptr;
test_hooks::MasterKeyRandomFunction randomHook = nullptr;
#endif

ssize_t keyFileWrite(int fd, const void* data, std::size_t length) {
#ifdef QK_TEST_HOOKS
  if (writeHook != nullptr) return writeHook(fd, data, length);
#endif
  return systemWrite(fd, data, length);
}

int randomSource(void* data, std::size_t length) {
#ifdef QK_TEST_HOOKS
  if (randomHook != nullptr) return randomHook(data, length);
#endif
  return systemRandom(data, length);
}

// Every byte or an errno value; short writes are continued where they stopped.
int writeAll(int fd, const uint8_t* data, std::size_t length) {
  std::size_t written = 0;
  while (written < length) {
    const ssize_t n = keyFileWrite(fd, data + written, length - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;  // no progress: give up rather than spin
    written += static_cast<std::size_t>(n);
  }
  return 0;
}

// Up to `length` bytes, stopping early only at the end of the file; 0 or an errno value.
int readUpTo(int fd, uint8_t* data, std::size_t length) {
  std::size_t got = 0;
  while (got < length) {
    const ssize_t n = ::read(fd, data + got, length - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return 0;
}

int lockExclusive(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// So that the new file's directory entry survives a power loss together with its bytes: the
// stores keyed from it would be unreadable without it. Best effort, the bytes are already synced.
void syncDirectory(const std::string& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// Fills an empty key file with fresh random bytes, under the caller's exclusive lock. Anything
// short of all bytes written and synced puts the file back to empty, so no process ever derives
// a key from a partial file.
int createKeyFile(int fd, const std::string& directory, std::vector<uint8_t>& buffer) {
  const int random = fillPseudoRandomBytes(masterKeyFileSize, &buffer);
  if (random != 0) return random;
  // An empty file found in place may have been made with a wider mode than a new one gets; the
  // key never goes into a file that others can read.
  if (::fchmod(fd, 0600) != 0) return errnoToErrorCode(errno);
  int error = writeAll(fd, buffer.data(), buffer.size());
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (error != 0) {
    (void)::ftruncate(fd, 0);
    return errnoToErrorCode(error);
  }
  syncDirectory(directory);
  return 0;
}

}  // namespace

const char masterKeyConstant[37] = QK_MASTER_KEY_CONSTANT;

int fillPseudoRandomBytes(std::size_t count, std::vector<uint8_t>* bytes) {
  if (bytes == nullptr) return ZT_EINVAL;
  if (count == 0) {
    bytes->clear();
    return 0;
  }
  bytes->resize(count);
  const int error = randomSource(bytes->data(), count);
  return errnoToErrorCode(error);
}

int readOrCreateMasterKeyFile(std::string* out) {
  if (out == nullptr) return ZT_EINVAL;
  out->clear();

  std::string directory;
  int result = ensureVarApplicationDataDirectory(&directory);
  if (result != 0) return result;
  const std::string path = joinPath(directory, masterKeyFileName);

  // Never through a link, and never a file of another owner: whoever made the file first may
  // hold a descriptor of it that survives any chown or chmod made now, and would read the key
  // written into it.
  const FileDescriptor file(openNoFollow(path, O_RDWR | O_CREAT, 0600));
  if (file.get() < 0) return errno == ELOOP ? ZT_ELINKED : errnoToErrorCode(errno);
  result = checkSingleLink(file.get(), false);
  if (result != 0) return result;
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return errnoToErrorCode(errno);
  if (!S_ISREG(info.st_mode)) return ZT_ELINKED;
  if (info.st_uid != ::geteuid()) return ZT_EPERM;
  if ((info.st_mode & 07777) != 0600 && ::fchmod(file.get(), 0600) != 0) return errnoToErrorCode(errno);
  // Held until the descriptor is closed: a process that finds the file empty fills it before
  // any other process measures it.
  int error = lockExclusive(file.get());
  if (error != 0) return errnoToErrorCode(error);

  const off_t size = ::lseek(file.get(), 0, SEEK_END);
  if (size < 0 || ::lseek(file.get(), 0, SEEK_SET) < 0) return errnoToErrorCode(errno);

  std::vector<uint8_t> buffer(masterKeyFileSize, 0);
  const WipeOnExit wipe(buffer);
  if (size == 0) {
    result = createKeyFile(file.get(), directory, buffer);
    if (result != 0) return result;
  } else if (static_cast<uint64_t>(size) > masterKeyFileSize) {
    return ZT_EOVERFLOW;
  } else {
    error = readUpTo(file.get(), buffer.data(), buffer.size());
    if (error != 0) return errnoToErrorCode(error);
  }

  std::string hex;
  hex.reserve(2 * masterKeyFileSize);
  result = bytesToHex(buffer, &hex);
  if (result != 0) {
    secureClear(hex);
    return result;
  }
  *out = std::move(hex);
  return 0;
}

int deriveMasterKey(std::string* out) {
  if (out == nullptr) return ZT_EINVAL;
  out->clear();
  std::string fileText;
  int result = readOrCreateMasterKeyFile(&fileText);
  if (result != 0) return result;

  std::string material;
  material.reserve(sizeof(masterKeyConstant) - 1 + fileText.size());
  material.append(masterKeyConstant, sizeof(masterKeyConstant) - 1);
  material.append(fileText);
  secureClear(fileText);
  result = computeDigestHex(DigestType::SHA256, material.data(), material.size(), out);
  secureClear(material);
  return result;
}

std::string getMasterKey() {
  std::string key;
  int result = deriveMasterKey(&key);
  if (result == ZT_ELINKED || result == ZT_EPERM) {
    // A link where the key file or its folder should be, or either of them another user's (and
    // not to be taken over): the module's files were tampered with.
    throw ServiceFailureOf<WrappedException>(findErrorInfo(&result), result,
                                             "Unable to calculate or get the master key");
  }
  if (result != 0) {
    throw WrappedException(findErrorInfo(&result), result, "Unable to calculate or get the master key");
  }
  return key;
}

#ifdef QK_TEST_HOOKS
namespace test_hooks {
void setMasterKeyWriteFunction(MasterKeyWriteFunction writer) { writeHook = writer; }
void setMasterKeyRandomFunction(MasterKeyRandomFunction source) { randomHook = source; }
}  // namespace test_hooks
#endif

}  // namespace qk
