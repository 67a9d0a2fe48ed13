// The program's operator new and delete (see FreedMemoryWatch.h): plain malloc and free, with a
// look into each freed block while a watch is active. Nothing here allocates while it looks.
#include "tests/support/FreedMemoryWatch.h"

#include <malloc.h>
#include <string.h>

#include <atomic>
#include <cstdlib>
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

void lookInto(void* block) noexcept {
  WatchState& watch = state();
  if (block == nullptr || !watch.active.load(std::memory_order_acquire)) return;
  const std::size_t size = malloc_usable_size(block);
  for (std::size_t i = 0; i < watch.count; ++i) {
    const std::string& text = watch.texts[i];
    if (::memmem(block, size, text.data(), text.size()) != nullptr) watch.hits[i].fetch_add(1);
  }
}

void* allocate(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* block) noexcept {
  lookInto(block);
  std::free(block);
}
void operator delete[](void* block) noexcept {
  lookInto(block);
  std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
  lookInto(block);
  std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
  lookInto(block);
  std::free(block);
}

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
