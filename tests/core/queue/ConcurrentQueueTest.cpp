/*
 * Checks a queue through which threads hand items to one consumer: pop blocks until there is an
 * item, items of one producer keep their order, and none is lost or doubled. The queue is shared
 * by pointer where producers may outlive the consumer.
 */
#include "core/util/ConcurrentQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using qk::ConcurrentQueue;

TEST(ConcurrentQueue, PopWaitsForAPushAndKeepsArrivalOrder) {
    auto queue = std::make_shared<ConcurrentQueue<std::string>>();
    std::atomic<bool> pushed{false};
    std::thread producer([queue, &pushed] {
        // The delay makes it likely that pop is already waiting when the first item comes.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pushed = true;
        queue->push("first");
        queue->push("second");
    });
    EXPECT_EQ(queue->pop(), "first");
    EXPECT_TRUE(pushed);
    EXPECT_EQ(queue->pop(), "second");
    producer.join();
}

// The waiter stops listening after the first answer; the producers that answer later still
// post safely, and the queue goes away with the last of them.
TEST(ConcurrentQueue, LateProducersOutliveTheWaiter) {
    std::weak_ptr<ConcurrentQueue<int>> watch;
    std::atomic<int> finished{0};
    {
        auto queue = std::make_shared<ConcurrentQueue<int>>();
        watch = queue;
        for (int i = 0; i < 4; ++i) {
            std::thread([queue, i, &finished] {
                // Producer 0 answers at once. The others push after the block below has most
                // likely given up its pointer.
                std::this_thread::sleep_for(std::chrono::milliseconds(i == 0 ? 0 : 200));
                queue->push(i);
                ++finished;
            }).detach();
        }
        EXPECT_EQ(queue->pop(), 0);
    }
    // Waits for at most two seconds. A producer raises finished before its copy of the pointer is
    // destroyed, so the count alone does not show that the queue is gone.
    for (int i = 0; i < 200 && (finished < 4 || !watch.expired()); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(finished, 4);
    EXPECT_TRUE(watch.expired());
}

TEST(ConcurrentQueue, EveryItemOfManyProducersArrivesOnce) {
    constexpr int kProducers = 8;
    constexpr int kItems = 500;
    ConcurrentQueue<int> queue;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&queue, p] {
            // The value encodes its producer: item 7 of producer 3 is 1507, and 1507 / 500 gives 3
            // again.
            for (int i = 0; i < kItems; ++i) queue.push(p * kItems + i);
        });
    }
    std::vector<int> seen(kProducers * kItems, 0);
    std::vector<int> lastOfProducer(kProducers, -1);
    for (int n = 0; n < kProducers * kItems; ++n) {
        const int item = queue.pop();
        ++seen.at(static_cast<size_t>(item));
        // One producer's items arrive in the order it pushed them.
        EXPECT_GT(item, lastOfProducer[static_cast<size_t>(item / kItems)]);
        lastOfProducer[static_cast<size_t>(item / kItems)] = item;
    }
    for (auto& t : producers) t.join();
    for (int count : seen) EXPECT_EQ(count, 1);
}

}  // namespace
