#pragma once

// The door every call of ours into SQLite passes, kept shut once the process exits.
//
// The login-flow workers are detached: the host (pamtester, sshd) may exit while one of them is
// still writing the store. SQLCipher frees its crypto provider and private heap from exit
// handlers of its own (an atexit() handler and a .fini_array one); a worker still inside SQLite
// then runs on freed memory and crashes the host on its way out. The gate's own exit handler,
// registered right after the process's first sqlite3_initialize() and therefore run before
// SQLCipher's, waits (bounded) until no call is inside SQLite and then keeps the door shut for
// good: a thread that calls in later stays parked until the process is gone. The exiting thread
// itself always passes (static destructors and later exit handlers may still close a database).
//
//   { StoreGate::Pass pass; rc = sqlite3_step(stmt); }

#include <chrono>

namespace qk {

class StoreGate {
 public:
  // Holds the gate open for the calls made in its scope. Before the first pass of the process,
  // SQLite is initialized and the exit handler registered. Once the gate is closed, a thread
  // other than the exiting one never returns from here. Passes of one thread may nest.
  class Pass {
   public:
    Pass() noexcept;
    ~Pass();
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
  };

  // How long the exit handler waits for the calls inside SQLite to come out; the exit goes on
  // after that either way (it must never hang).
  static constexpr std::chrono::milliseconds kExitWait{2000};

  // Closes the gate as the exit handler does, with `wait` as its bound; the calling thread keeps
  // passing. True when no call of another thread was left inside. Idempotent: a second close
  // only waits again.
  static bool close(std::chrono::milliseconds wait) noexcept;

#ifdef QK_TEST_HOOKS
  static bool isClosedForTests() noexcept;
  // Threads inside the gate now (each counts once, however deep its passes nest).
  static int insideForTests() noexcept;
#endif
};

}  // namespace qk
