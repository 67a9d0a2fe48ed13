#pragma once

// A blocking queue through which detached worker threads hand their answers to the one thread
// that waits for them.
//
//   auto queue = std::make_shared<qk::ConcurrentQueue<Answer>>();
//   std::thread([queue] { queue->push(work()); }).detach();
//   Answer first = queue->pop();   // blocks until some worker has pushed
//
// The waiter makes the queue and every producer holds a shared pointer to it: a producer that
// answers after the waiter has stopped listening still posts safely, and the queue goes away
// with its last holder. `pop` has no time-out: each producer must bound its own work.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace qk {

template <class T>
class ConcurrentQueue {
public:
    ConcurrentQueue() = default;
    ConcurrentQueue(const ConcurrentQueue&) = delete;
    ConcurrentQueue& operator=(const ConcurrentQueue&) = delete;

    // Appends a copy of the item at the back and wakes one waiter.
    void push(const T& item) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            items_.push_back(item);
        }
        ready_.notify_one();
    }

    // Waits while the queue is empty, then removes the front item and returns it.
    T pop() {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return !items_.empty(); });
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

private:
    std::mutex mutex_;
    std::deque<T> items_;
    std::condition_variable ready_;
};

}  // namespace qk
