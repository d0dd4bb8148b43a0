#include "Platform/Dispatch/DispatchTimer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <vector>

using namespace tallowin;
using namespace std::chrono_literals;

namespace {

// Polls until the condition holds or a generous deadline passes (a loaded machine may delay ticks).
template <typename Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

}  // namespace

// The median spacing of ticks over 150 ms, for a 10 ms timer whose handler takes 3 ms.
DispatchQueue::Clock::duration medianTickSpacing() {
    DispatchQueue queue("org.tallowin.test.timer");
    std::vector<DispatchQueue::Clock::time_point> ticks;
    std::mutex mutex;
    DispatchTimer timer(queue, [&] {
        std::lock_guard lock(mutex);
        ticks.push_back(DispatchQueue::Clock::now());
        std::this_thread::sleep_for(3ms);  // must not push later deadlines back
    });
    const auto first = DispatchQueue::Clock::now() + 10ms;
    timer.start(first, 10ms);
    std::this_thread::sleep_for(150ms);
    timer.cancel();
    std::lock_guard lock(mutex);
    if (ticks.size() < 3) {
        return DispatchQueue::Clock::duration::max();
    }
    EXPECT_GE(ticks.front(), first);
    std::vector<DispatchQueue::Clock::duration> spacings;
    for (std::size_t i = 1; i < ticks.size(); ++i) {
        EXPECT_GE(ticks[i] - first, 10ms * static_cast<int>(i)) << "tick " << i << " came before its deadline";
        spacings.push_back(ticks[i] - ticks[i - 1]);
    }
    std::nth_element(spacings.begin(), spacings.begin() + spacings.size() / 2, spacings.end());
    return spacings[spacings.size() / 2];
}

TEST(DispatchTimer, TicksOnAbsoluteDeadlinesWithoutDrift) {
    // Ticks counted from the end of each handler would never sit less than 13 ms apart. A loaded machine
    // can stretch single measurements, so a few attempts are allowed.
    DispatchQueue::Clock::duration best = DispatchQueue::Clock::duration::max();
    for (int attempt = 0; attempt < 4 && best >= 11500us; ++attempt) {
        best = std::min(best, medianTickSpacing());
    }
    EXPECT_LT(best, 11500us);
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
    ASSERT_TRUE(eventually([&] { return inHandler.load(); }));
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
    DispatchTimer* self = nullptr;  // set before the timer starts; the owner below is not read by the handler
    auto timer = std::make_unique<DispatchTimer>(queue, [&] {
        if (++count == 3) {
            self->cancel();
        }
    });
    self = timer.get();
    timer->start(2ms);
    ASSERT_TRUE(eventually([&] { return count >= 3; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(count, 3);
    timer.reset();
}

TEST(DispatchTimer, DestroyedTimerLeavesNothingRunning) {
    DispatchQueue queue("org.tallowin.test.destroy");
    std::atomic<int> count{0};
    {
        DispatchTimer timer(queue, [&] { ++count; });
        timer.start(DispatchQueue::Clock::now(), 1ms);
        ASSERT_TRUE(eventually([&] { return count >= 3; }));
    }
    const int seen = count;
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(count, seen);
    EXPECT_THROW(DispatchTimer(queue, [] {}).start(0ms), std::invalid_argument);
}
