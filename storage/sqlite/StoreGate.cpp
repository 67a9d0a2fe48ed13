#include "storage/sqlite/StoreGate.h"

#include <pthread.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace qk {

namespace {

// Never destroyed: detached threads may pass the gate while static objects are torn down.
struct GateState {
  // Threads with at least one pass open (one count per thread, however deep its passes nest).
  std::atomic<int> inside{0};
  std::atomic<bool> closed{false};
  // The thread that closed the gate; it keeps passing.
  std::atomic<std::thread::id> closer{};
};

GateState& state() {
  static GateState* const gate = new GateState();
  return *gate;
}

// How deep this thread's passes nest; only the outermost one counts in `inside`.
thread_local int passDepth = 0;

[[noreturn]] void parkForever() {
  // The process is on its way out; this thread must not reach SQLite again.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void closeAtExit() { StoreGate::close(StoreGate::kExitWait); }

// After a fork only the forking thread lives on: threads of the parent that were inside SQLite
// must not hold up the child's exit.
void resetInChild() { state().inside.store(passDepth > 0 ? 1 : 0); }

std::atomic<bool> started{false};

void startOnce() {
  // The fast path of every pass: one load once SQLite is up.
  if (started.load(std::memory_order_acquire)) return;
  static std::once_flag once;
  std::call_once(once, [] {
    // SQLCipher registers its exit handler inside the first initialize. Ours, registered right
    // after, runs before it (exit handlers run in reverse order), and before its .fini_array
    // handler, which runs later still.
    (void)sqlite3_initialize();
    (void)std::atexit(&closeAtExit);
    (void)::pthread_atfork(nullptr, nullptr, &resetInChild);
    started.store(true, std::memory_order_release);
  });
}

}  // namespace

StoreGate::Pass::Pass() noexcept {
  startOnce();
  if (passDepth++ > 0) return;
  GateState& gate = state();
  // Counted first, then checked (both sequentially consistent): either the closer sees this
  // thread inside and waits for it, or this thread sees the gate closed and stays out.
  gate.inside.fetch_add(1);
  if (!gate.closed.load()) return;
  if (gate.closer.load() == std::this_thread::get_id()) return;
  gate.inside.fetch_sub(1);
  passDepth = 0;
  parkForever();
}

StoreGate::Pass::~Pass() {
  if (--passDepth > 0) return;
  state().inside.fetch_sub(1);
}

bool StoreGate::close(std::chrono::milliseconds wait) noexcept {
  GateState& gate = state();
  gate.closer.store(std::this_thread::get_id());
  gate.closed.store(true);
  // exit() may come from inside a pass of this very thread: that one is not waited for.
  const int own = passDepth > 0 ? 1 : 0;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (gate.inside.load() > own) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

#ifdef QK_TEST_HOOKS
bool StoreGate::isClosedForTests() noexcept { return state().closed.load(); }

int StoreGate::insideForTests() noexcept { return state().inside.load(); }
#endif

}  // namespace qk
