#pragma once

// The queue of a login-flow resolution: the workers post their answers, the resolution takes
// them one by one.
//
//   auto queue = std::make_shared<qk::ResponseQueue>();
//   std::thread([queue] { try { queue->push(answer()); } catch (...) { queue->postFailure(source); } }).detach();
//   ThreadResponse first = queue->pop();   // blocks until a worker has answered
//
// Posting an answer copies it and may fail (memory exhausted). `postFailure` cannot: it only
// marks a flag in room made with the queue, and `pop` hands out the source's failure answer for
// it (AskForSecondFactor; for the capabilities worker, the unknown-error exception). So a worker
// that cannot post never leaves the resolution waiting.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "pam/ThreadResponse.h"

namespace qk {

class ResponseQueue {
public:
    ResponseQueue() = default;
    ResponseQueue(const ResponseQueue&) = delete;
    ResponseQueue& operator=(const ResponseQueue&) = delete;

    // Appends a copy of the answer and wakes the waiter. Throws when the copy cannot be made.
    void push(const ThreadResponse& answer);

    // Records that `source` (a LoginFlow::WorkerSource) fails without an answer of its own.
    // Allocates nothing and never throws.
    void postFailure(int source) noexcept;

    // Waits for an answer: the posted ones in arrival order, then the recorded failures.
    ThreadResponse pop();

    // The answer `pop` gives for a recorded failure of `source`.
    static ThreadResponse failureAnswer(int source);

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<ThreadResponse> items_;
    std::atomic<unsigned> failed_{0};  // one bit per source
};

}  // namespace qk
