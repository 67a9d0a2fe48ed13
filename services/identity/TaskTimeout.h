#pragma once

// A bounded wait for a lookup in the C library's account and group databases, which can hang
// for as long as a directory service (SSSD, LDAP) takes to answer.
//
//   const auto entry = qk::getResultWithTimeout(
//       [name = loginName] { return qk::accountByName(name); }, timeoutSeconds);
//
// The lookup runs on a thread of its own. When it answers within the time-out, its value is
// returned (an exception it threw is thrown again here). When it does not, the thread is left
// to finish by itself and qk::TaskTimeOut is thrown. The time-out is measured on the monotonic
// clock.
//
// A lookup that is left behind may outlive the caller, the PAM call and even the module's
// users, so the callable must own everything it reads and writes: capture copies by value, keep
// its buffers inside itself, return its result by value. It must not log, build a
// qk::Exception (which logs) or touch any process-wide object that may be destroyed at exit;
// report failures in the returned value and let the caller raise them.

#include <chrono>
#include <cstdint>
#include <future>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/error/ComponentExceptions.h"

namespace qk {

template <class Lookup>
std::invoke_result_t<std::decay_t<Lookup>> getResultWithTimeout(Lookup&& lookup,
                                                                 std::int32_t timeoutSeconds) {
    using Result = std::invoke_result_t<std::decay_t<Lookup>>;
    // The task's shared state holds the result; the thread owns the task, and with it the
    // lookup's captured copies, until it ends.
    std::packaged_task<Result()> task(std::forward<Lookup>(lookup));
    std::future<Result> future = task.get_future();
    std::thread worker(std::move(task));
    // On the monotonic clock: a step of the wall clock neither lengthens nor cuts the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    if (future.wait_until(deadline) != std::future_status::ready) {
        worker.detach();
        throw TaskTimeOut();
    }
    worker.join();
    return future.get();
}

}  // namespace qk
