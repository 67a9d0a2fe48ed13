/*
 * Keeps secret bytes in an owned heap array and overwrites them before the array goes back to the
 * allocator. The methods that replace or drop an array go through wipeAndRelease, which leaves the
 * fields stale, so each caller that lives on sets data and size right after it. The copying paths
 * build the new array first and release the old one last.
 */
#include "core/util/SecureBuffer.h"

#include <atomic>
#include <cstring>

namespace qk {

void secureWipe(void* bytes, uint64_t length) noexcept {
  if (bytes == nullptr) return;
  volatile unsigned char* p = static_cast<volatile unsigned char*>(bytes);
  for (uint64_t i = 0; i < length; ++i) p[i] = 0;
}

void secureClear(std::string& text) noexcept {
  text.resize(text.capacity());
  secureWipe(text.data(), text.size());
  text.clear();
}

namespace {

#ifdef QK_TEST_HOOKS
std::atomic<test_hooks::SecureBufferReleaseObserver> releaseObserver{nullptr};
#endif

// Wipes the held bytes and releases the array; the caller resets the fields.
void wipeAndRelease(unsigned char* data, uint64_t size) noexcept {
  if (data == nullptr) return;
  secureWipe(data, size);
#ifdef QK_TEST_HOOKS
  // One load serves both the test and the call, so an observer removed in between cannot turn into
  // a null call.
  if (test_hooks::SecureBufferReleaseObserver observer = releaseObserver.load()) {
    observer(data, size);
  }
#endif
  delete[] data;
}

// A zero-filled array of n + 1 bytes.
unsigned char* allocateZeroed(uint64_t n) {
  unsigned char* p = new unsigned char[n + 1];
  std::memset(p, 0, n + 1);
  return p;
}

}  // namespace

#ifdef QK_TEST_HOOKS
void test_hooks::setSecureBufferReleaseObserver(SecureBufferReleaseObserver observer) {
  releaseObserver.store(observer);
}
#endif

SecureBuffer::SecureBuffer(uint64_t n) : size(n), data(allocateZeroed(n)) {}

// The field defaults are already in place here, so assign finds a null array and has nothing to
// release.
SecureBuffer::SecureBuffer(const void* bytes, uint64_t length) { assign(bytes, length); }

SecureBuffer::SecureBuffer(std::string_view text) { assign(text.data(), text.size()); }

SecureBuffer::SecureBuffer(const SecureBuffer& other) {
  // An empty source leaves data null instead of allocating an array for the trailing zero alone.
  if (other.data != nullptr) assign(other.data, other.size);
}

SecureBuffer::SecureBuffer(SecureBuffer&& other) noexcept : size(other.size), data(other.data) {
  other.size = 0;
  other.data = nullptr;
}

SecureBuffer& SecureBuffer::operator=(const SecureBuffer& other) {
  if (this == &other) return *this;
  if (other.data == nullptr) {
    clear();
  } else {
    assign(other.data, other.size);
  }
  return *this;
}

SecureBuffer& SecureBuffer::operator=(SecureBuffer&& other) noexcept {
  if (this == &other) return *this;
  // This wipe is why self-assignment returns early: without the check the buffer would destroy its
  // own contents.
  wipeAndRelease(data, size);
  size = other.size;
  data = other.data;
  other.size = 0;
  other.data = nullptr;
  return *this;
}

SecureBuffer::~SecureBuffer() { wipeAndRelease(data, size); }

void SecureBuffer::assign(const void* bytes, uint64_t length) {
  // The new copy is made before the old array goes, so `bytes` may point into this buffer.
  unsigned char* fresh = new unsigned char[length + 1];
  // A null source with a non-zero length gives that many zero bytes.
  if (length > 0 && bytes != nullptr) {
    std::memcpy(fresh, bytes, length);
  } else if (length > 0) {
    std::memset(fresh, 0, length);
  }
  fresh[length] = 0;
  wipeAndRelease(data, size);
  data = fresh;
  size = length;
}

void SecureBuffer::resize(uint64_t n) {
  // If this allocation throws, the old contents are still intact. Shrinking from 8 to 4 bytes
  // copies 4, then wipes all 8 old ones.
  unsigned char* fresh = allocateZeroed(n);
  if (data != nullptr) {
    std::memcpy(fresh, data, size < n ? size : n);
  }
  wipeAndRelease(data, size);
  data = fresh;
  size = n;
}

void SecureBuffer::clear() noexcept {
  wipeAndRelease(data, size);
  data = nullptr;
  size = 0;
}

}  // namespace qk
