/*
 * Serves the program's plain, array and nothrow allocations from malloc and free, with a
 * per-thread flag that turns them into failures while a FailingAllocation exists; the delete forms
 * ignore the flag, so blocks can still be released while it is set.
 */
#include "tests/support/FailingAllocation.h"

#include <cstdlib>
#include <new>

namespace {

thread_local bool failing = false;

void* allocate(std::size_t size) {
  if (failing) throw std::bad_alloc();
  // malloc(0) may return null, which would pass for exhaustion, so a zero-size request takes one
  // byte.
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

}  // namespace

namespace qk::test {

FailingAllocation::FailingAllocation() { failing = true; }
FailingAllocation::~FailingAllocation() { failing = false; }

}  // namespace qk::test

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (failing) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
