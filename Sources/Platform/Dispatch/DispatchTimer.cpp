/*
 * Builds a repeating timer from one-shot timed items on a DispatchQueue: each run of the handler
 * queues the item for the next deadline. The timer owns a State through shared_ptr, and queued
 * items hold it only weakly, so items left behind by a destroyed timer do nothing. State's mutex
 * guards started, cancelled and running, and the idle condition lets cancel wait out a handler
 * that is mid-run on the queue's thread.
 */
#include "Platform/Dispatch/DispatchTimer.hpp"

#include <stdexcept>

namespace tallowin {

DispatchTimer::DispatchTimer(DispatchQueue& queue, std::function<void()> handler)
    : queue_(queue), state_(std::make_shared<State>()) {
    state_->handler = std::move(handler);
}

DispatchTimer::~DispatchTimer() {
    cancel();
}

void DispatchTimer::start(Clock::time_point firstDeadline, Clock::duration interval) {
    if (interval <= Clock::duration::zero()) {
        throw std::invalid_argument("DispatchTimer interval must be positive");
    }
    {
        std::lock_guard lock(state_->mutex);
        // Arming happens once: a second start, or a start after cancel, leaves the schedule
        // untouched.
        if (state_->started || state_->cancelled) {
            return;
        }
        state_->started = true;
        state_->interval = interval;
    }
    schedule(queue_, state_, firstDeadline);
}

void DispatchTimer::schedule(DispatchQueue& queue, const std::shared_ptr<State>& state,
                             Clock::time_point deadline) {
    // The queued item holds the state weakly: a destroyed timer leaves only a no-op behind.
    std::weak_ptr<State> weak = state;
    queue.asyncAt(deadline, [&queue, weak, deadline] {
        const std::shared_ptr<State> state = weak.lock();
        if (!state) {
            return;
        }
        {
            std::lock_guard lock(state->mutex);
            if (state->cancelled) {
                return;
            }
            // running is set under the lock, before the handler runs, so a cancel that arrives now
            // waits on idle until the handler finishes.
            state->running = true;
        }
        state->handler();
        Clock::time_point next = deadline + state->interval;
        const auto now = Clock::now();
        if (next <= now) {
            // Skips whole missed ticks. With a 10 ms interval, deadline 100 and the handler ending
            // at 125, next is 110, which is 15 behind. It moves by (15 / 10 + 1) * 10 = 20 to 130,
            // so 110 and 120 never fire.
            next += ((now - next) / state->interval + 1) * state->interval;
        }
        bool again = false;
        {
            std::lock_guard lock(state->mutex);
            state->running = false;
            again = !state->cancelled;
        }
        state->idle.notify_all();
        if (again) {
            schedule(queue, state, next);
        }
    });
}

void DispatchTimer::cancel() {
    std::unique_lock lock(state_->mutex);
    state_->cancelled = true;
    // Waiting here would deadlock, because the handler can only finish on this very thread.
    if (queue_.isCurrent()) {
        return;  // inside the handler (or another item of the queue): nothing of ours can be mid-run elsewhere
    }
    state_->idle.wait(lock, [this] { return !state_->running; });
}

bool DispatchTimer::isCancelled() const {
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
}

}  // namespace tallowin
