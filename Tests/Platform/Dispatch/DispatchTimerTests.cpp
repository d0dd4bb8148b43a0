#include "Platform/Dispatch/DispatchTimer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <vector>

using namespace tallowin;
using namespace std::chrono_literals;

TEST(DispatchTimer, TicksOnAbsoluteDeadlinesWithoutDrift) {
    DispatchQueue queue("org.tallowin.test.timer");
    std::vector<DispatchQueue::Clock::time_point> ticks;
    std::mutex mutex;
    DispatchTimer timer(queue, [&] {
        std::lock_guard lock(mutex);
        ticks.push_back(DispatchQueue::Clock::now());
        std::this_thread::sleep_for(6ms);  // must not push later deadlines back
    });
    const auto first = DispatchQueue::Clock::now() + 10ms;
    timer.start(first, 10ms);
    std::this_thread::sleep_for(130ms);
    timer.cancel();
    std::lock_guard lock(mutex);
    ASSERT_FALSE(ticks.empty());
    EXPECT_GE(ticks.front(), first);
    for (std::size_t i = 1; i < ticks.size(); ++i) {
        EXPECT_GE(ticks[i] - ticks[i - 1], 6ms);
    }
    // Deadlines at 0, 10, ..., 100 ms give 11 ticks; a timer that counted each interval from the end of the
    // handler would manage 7.
    const auto inWindow = std::count_if(ticks.begin(), ticks.end(), [&](auto t) { return t < first + 105ms; });
    EXPECT_GE(inWindow, 9);
}

TEST(DispatchTimer, CancelWaitsForARunningHandlerAndStopsLaterTicks) {
    DispatchQueue queue("org.tallowin.test.cancel");
    std::atomic<int> count{0};
    std::atomic<bool> inHandler{false};
    DispatchTimer timer(queue, [&] {
        inHandler = true;
        std::this_thread::sleep_for(30ms);
        ++count;
        inHandler = false;
    });
    timer.start(DispatchQueue::Clock::now(), 5ms);
    while (!inHandler) {
        std::this_thread::sleep_for(1ms);
    }
    timer.cancel();
    EXPECT_FALSE(inHandler);
    EXPECT_TRUE(timer.isCancelled());
    const int seen = count;
    std::this_thread::sleep_for(40ms);
    EXPECT_EQ(count, seen);
    timer.start(5ms);  // a cancelled timer stays cancelled
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(count, seen);
}

TEST(DispatchTimer, HandlerMayCancelItsOwnTimer) {
    DispatchQueue queue("org.tallowin.test.self");
    std::atomic<int> count{0};
    std::unique_ptr<DispatchTimer> timer;
    timer = std::make_unique<DispatchTimer>(queue, [&] {
        if (++count == 3) {
            timer->cancel();
        }
    });
    timer->start(2ms);
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(count, 3);
    timer.reset();
}

TEST(DispatchTimer, DestroyedTimerLeavesNothingRunning) {
    DispatchQueue queue("org.tallowin.test.destroy");
    std::atomic<int> count{0};
    {
        DispatchTimer timer(queue, [&] { ++count; });
        timer.start(DispatchQueue::Clock::now(), 1ms);
        std::this_thread::sleep_for(10ms);
    }
    const int seen = count;
    EXPECT_GT(seen, 0);
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(count, seen);
    EXPECT_THROW(DispatchTimer(queue, [] {}).start(0ms), std::invalid_argument);
}
