#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qk {

// Owned byte buffer for secrets (passwords, passcodes, PINs, answers, key material).
//
// `data` is either null (the empty buffer, `size` 0) or an array of size + 1 bytes whose last
// byte is always 0, so the contents can be handed on as a C string. Whenever the array is
// replaced or released, its bytes are first overwritten with zeros through a volatile pointer.
// Copies allocate an array of their own; a moved-from buffer is left empty, so no array is ever
// owned (and released) twice.
struct SecureBuffer {
  uint64_t size = 0;
  unsigned char* data = nullptr;

  SecureBuffer() noexcept = default;
  // n zero bytes (plus the trailing zero).
  explicit SecureBuffer(uint64_t n);
  // A copy of `length` bytes at `bytes` (nothing is read when length is 0).
  SecureBuffer(const void* bytes, uint64_t length);
  // A copy of the bytes of a text.
  explicit SecureBuffer(std::string_view text);

  SecureBuffer(const SecureBuffer& other);
  SecureBuffer(SecureBuffer&& other) noexcept;
  SecureBuffer& operator=(const SecureBuffer& other);
  SecureBuffer& operator=(SecureBuffer&& other) noexcept;
  ~SecureBuffer();

  // Replaces the contents by a copy of `length` bytes; the old array is wiped and released
  // after the copy, so assigning a buffer's own bytes is safe.
  void assign(const void* bytes, uint64_t length);
  void assign(std::string_view text) { assign(text.data(), text.size()); }
  // New array of n + 1 bytes keeping the first min(size, n) bytes, the rest zero; the old
  // array is wiped and released.
  void resize(uint64_t n);
  // Wipes and releases the array: the buffer becomes empty.
  void clear() noexcept;

  bool empty() const noexcept { return size == 0; }
  // The contents as a C string; "" for a buffer without data.
  const char* c_str() const noexcept {
    return data != nullptr ? reinterpret_cast<const char*>(data) : "";
  }
  // The contents up to the first zero byte, as text; empty for a buffer without data.
  std::string_view text() const noexcept { return std::string_view(c_str()); }
  // All `size` bytes as a view (may hold zero bytes).
  std::string_view view() const noexcept {
    return data != nullptr ? std::string_view(reinterpret_cast<const char*>(data), size)
                           : std::string_view();
  }
};

// Overwrites `length` bytes with zeros through a volatile pointer (stores the optimiser cannot
// drop). Usable for any memory that held a secret, e.g. a std::string before it is released.
void secureWipe(void* bytes, uint64_t length) noexcept;

// Zeroes every byte the string's buffer holds, characters beyond the size left there by an
// earlier, longer value or by a move included, then empties it. Growing to the capacity never
// reallocates, so the buffer wiped is the one the string keeps.
void secureClear(std::string& text) noexcept;

#ifdef QK_TEST_HOOKS
namespace test_hooks {
// Called with the array and its size right before a SecureBuffer releases it (after the wipe);
// nullptr removes the observer.
using SecureBufferReleaseObserver = void (*)(const unsigned char* data, uint64_t size);
void setSecureBufferReleaseObserver(SecureBufferReleaseObserver observer);
}  // namespace test_hooks
#endif

}  // namespace qk
