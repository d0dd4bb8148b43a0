/*
 * Tests DispatchQueue, a serial queue with its own worker thread. async enqueues work and asyncAt
 * enqueues work for a deadline. sync waits for a result and rethrows its exception. Destruction
 * runs the immediate items already submitted but drops timed ones not yet due. isCurrent tells
 * whether the caller is on the queue's thread, and sync uses it to refuse being called from its
 * own queue, where it would wait on itself.
 */
#include "Platform/Dispatch/DispatchQueue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <vector>

#include <pthread.h>

#include "Support/TestSupport.hpp"

using namespace tallowin;
using namespace std::chrono_literals;

TEST(DispatchQueue, RunsItemsInOrderOneAtATimeOnItsOwnThread) {
    std::vector<int> order;
    std::atomic<int> inside{0};
    // Set if two items were ever inside at once; the atomic counter detects any overlap.
    bool overlapped = false;
    std::thread::id worker;
    {
        DispatchQueue queue("org.tallowin.test.serial");
        EXPECT_EQ(queue.label(), "org.tallowin.test.serial");
        EXPECT_FALSE(queue.isCurrent());
        for (int i = 0; i < 200; ++i) {
            // i is captured by value so each item records its own index.
            queue.async([&, i] {
                overlapped |= inside.fetch_add(1) != 0;
                order.push_back(i);
                worker = std::this_thread::get_id();
                inside.fetch_sub(1);
            });
        }
        char name[16] = {};
        // Being serial, the queue runs this sync only after all 200 async items. The worker thread
        // carries a short form of the label that fits the 16-byte pthread name limit.
        queue.sync([&] { ::pthread_getname_np(::pthread_self(), name, sizeof name); });
        EXPECT_STREQ(name, "test.serial");
    }  // destruction drains what was submitted
    // Once the queue is gone, all 200 items have run, and they ran in submission order.
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
    }
    EXPECT_FALSE(overlapped);
    EXPECT_NE(worker, std::this_thread::get_id());
}

TEST(DispatchQueue, SyncReturnsValuesAndRethrowsAndRefusesItsOwnQueue) {
    DispatchQueue queue("org.tallowin.test.sync");
    EXPECT_EQ(queue.sync([] { return 42; }), 42);
    EXPECT_THROW(queue.sync([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
    bool refused = false;
    queue.sync([&] {
        EXPECT_TRUE(queue.isCurrent());
        try {
            // A nested sync here would wait on the very thread that must run it, so it throws
            // logic_error instead of hanging.
            queue.sync([] {});
        } catch (const std::logic_error&) {
            refused = true;
        }
    });
    EXPECT_TRUE(refused);
}

TEST(DispatchQueue, TimedItemsRunAtTheirDeadlinesInDeadlineOrder) {
    DispatchQueue queue("org.tallowin.test.timed");
    std::vector<int> order;
    const auto start = DispatchQueue::Clock::now();
    DispatchQueue::Clock::time_point ranAt{};
    std::promise<void> done;
    // Posted from the queue itself, so that nothing runs before all three are in, however slowly they arrive.
    queue.sync([&] {
        queue.asyncAt(start + 40ms, [&] {
            order.push_back(2);
            ranAt = DispatchQueue::Clock::now();
            done.set_value();
        });
        // Posted after the 40 ms item but due sooner, so it runs first: deadline order, not
        // submission order. The plain async item runs before both.
        queue.asyncAt(start + 20ms, [&] { order.push_back(1); });
        queue.async([&] { order.push_back(0); });
    });
    // A bounded wait makes a hang fail the test instead of blocking it.
    ASSERT_EQ(done.get_future().wait_for(test::hangBound(5s)), std::future_status::ready);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_GE(ranAt, start + 40ms);
}

TEST(DispatchQueue, DestructionDropsTimedItemsNotYetDue) {
    std::atomic<bool> ran{false};
    {
        DispatchQueue queue("org.tallowin.test.drop");
        // Due in 10 s; the queue's destruction must neither wait for it nor run it.
        queue.asyncAt(DispatchQueue::Clock::now() + 10s, [&] { ran = true; });
    }
    EXPECT_FALSE(ran);
}
