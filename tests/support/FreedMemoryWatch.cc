// The program's operator new and delete (see FreedMemoryWatch.h): malloc and free, with a look
// into each freed block while a watch is active. Nothing here allocates while it looks. The
// aligned forms are left to the library, which pairs them with each other.
#include "tests/support/FreedMemoryWatch.h"

#include <string.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr std::size_t kMaxTexts = 8;

struct WatchState {
  std::atomic<bool> active{false};
  const std::string* texts = nullptr;
  std::size_t count = 0;
  std::atomic<int> hits[kMaxTexts] = {};
};

WatchState& state() {
  static WatchState watch;
  return watch;
}

// Each block carries its requested size in a header before it, so that only the bytes the
// program asked for are looked into, and starts zeroed: a byte that the program never wrote (the
// allocator's slack, a string's spare capacity) must not show what an earlier block there held
// before any watch began.
constexpr std::size_t kHeader = alignof(std::max_align_t);

void lookInto(const unsigned char* bytes, std::size_t size) noexcept {
  WatchState& watch = state();
  if (!watch.active.load(std::memory_order_acquire)) return;
  for (std::size_t i = 0; i < watch.count; ++i) {
    const std::string& text = watch.texts[i];
    if (::memmem(bytes, size, text.data(), text.size()) != nullptr) watch.hits[i].fetch_add(1);
  }
}

void* allocate(std::size_t size) {
  auto* header = static_cast<unsigned char*>(std::malloc(kHeader + size));
  if (header == nullptr) throw std::bad_alloc();
  std::memcpy(header, &size, sizeof size);
  std::memset(header + kHeader, 0, size);
  return header + kHeader;
}

void release(void* block) noexcept {
  if (block == nullptr) return;
  unsigned char* header = static_cast<unsigned char*>(block) - kHeader;
  std::size_t size = 0;
  std::memcpy(&size, header, sizeof size);
  lookInto(header + kHeader, size);
  std::free(header);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }

namespace qk::test {

FreedMemoryWatch::FreedMemoryWatch(std::initializer_list<std::string_view> texts)
    : texts_(texts.begin(), texts.end()) {
  WatchState& watch = state();
  if (texts_.size() > kMaxTexts) texts_.resize(kMaxTexts);
  for (auto& hit : watch.hits) hit.store(0);
  watch.texts = texts_.data();
  watch.count = texts_.size();
  watch.active.store(true, std::memory_order_release);
}

FreedMemoryWatch::~FreedMemoryWatch() { state().active.store(false, std::memory_order_release); }

std::vector<int> FreedMemoryWatch::hits() const {
  std::vector<int> result;
  for (std::size_t i = 0; i < texts_.size(); ++i) result.push_back(state().hits[i].load());
  return result;
}

}  // namespace qk::test
