/*
 * Hands worker answers to the waiting resolution through a mutex-guarded deque, with a bit mask
 * beside it for workers that could not post. pop empties the deque before it looks at the mask,
 * then turns one bit into the answer failureAnswer builds.
 */
#include "pam/ResponseQueue.h"

#include <chrono>
#include <utility>

#include "core/error/ErrorCodes.h"

namespace qk {

void ResponseQueue::push(const ThreadResponse& answer) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        items_.push_back(answer);
    }
    ready_.notify_one();
}

void ResponseQueue::postFailure(int source) noexcept {
    // A source outside 0 to 31 gives no bit: the waiter may wake, finds nothing new and waits on.
    const unsigned bit = source >= 0 && source < 32 ? 1U << static_cast<unsigned>(source) : 0U;
    // Set under the mutex so the waiter, which checks under it, cannot miss the wake-up; should
    // the lock itself fail, the waiter's periodic look still finds the flag.
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        failed_.fetch_or(bit);
    } catch (...) {
        failed_.fetch_or(bit);
    }
    ready_.notify_one();
}

ThreadResponse ResponseQueue::pop() {
    int failedSource = -1;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (items_.empty() && failed_.load() == 0) ready_.wait_for(lock, std::chrono::seconds(1));
        if (!items_.empty()) {
            ThreadResponse item = std::move(items_.front());
            items_.pop_front();
            return item;
        }
        const unsigned flags = failed_.load();
        for (int source = 0; source < 32; ++source) {
            const unsigned bit = 1U << static_cast<unsigned>(source);
            if ((flags & bit) != 0) {
                // Only the bit taken is cleared, lowest first: with sources 0 and 2 recorded the
                // mask is 5, this call answers for 0, and 4 stays for the next.
                failed_.fetch_and(~bit);
                failedSource = source;
                break;
            }
        }
    }
    return failureAnswer(failedSource);
}

ThreadResponse ResponseQueue::failureAnswer(int source) {
    if (source == LoginFlow::Capabilities) {
        return ThreadResponse{Exception(ZT_ERRNO_BASE, "CapabilitiesThread", "Unknown error.", exceptionLogLevel),
                              source, std::string()};
    }
    return ThreadResponse{static_cast<int>(LoginFlow::AskForSecondFactor), source, std::string()};
}

}  // namespace qk
