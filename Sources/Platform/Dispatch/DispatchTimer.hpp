#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "Platform/Dispatch/DispatchQueue.hpp"

namespace tallowin {

// A repeating timer whose handler runs on a serial queue. Deadlines are absolute (first, first + interval,
// first + 2 intervals, ...) and fire with no leeway, so ticks do not drift with handler run time; ticks that
// fall wholly behind (a handler slower than the interval) are skipped rather than run in a burst.
// cancel() synchronises: once it returns the handler is not running and never runs again (called from the
// handler itself it only stops later ticks). The queue must outlive the timer.
class DispatchTimer {
public:
    using Clock = DispatchQueue::Clock;

    DispatchTimer(DispatchQueue& queue, std::function<void()> handler);
    ~DispatchTimer();  // cancels
    DispatchTimer(const DispatchTimer&) = delete;
    DispatchTimer& operator=(const DispatchTimer&) = delete;

    // Arms the timer once; later calls are ignored, as is a call after cancel(). The interval must be positive.
    void start(Clock::time_point firstDeadline, Clock::duration interval);
    void start(Clock::duration interval) { start(Clock::now() + interval, interval); }

    void cancel();
    bool isCancelled() const;

private:
    struct State {
        std::function<void()> handler;
        Clock::duration interval{};
        mutable std::mutex mutex;
        std::condition_variable idle;
        bool started = false;
        bool cancelled = false;
        bool running = false;
    };

    static void schedule(DispatchQueue& queue, const std::shared_ptr<State>& state, Clock::time_point deadline);

    DispatchQueue& queue_;
    std::shared_ptr<State> state_;
};

}  // namespace tallowin
