/*
 * Records engine messages from any thread under one mutex, and lets a test read them or block
 * until enough of one type arrive. emitter hands a component a callback that appends under the
 * lock and wakes waiters; messages and all read from a copy, and waitFor sleeps on the condition
 * variable, counting again on each wake. The callback captures this, so the recorder must outlive
 * every copy of it.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "EngineCore/IPC/Messages.hpp"

namespace tallowin::test {

// Collects the engine messages a component emits, from any thread.
class MessageRecorder {
public:
    std::function<void(const EngineMessage&)> emitter() {
        return [this](const EngineMessage& message) {
            {
                std::lock_guard guard(mutex_);
                messages_.push_back(message);
            }
            // Notifying after the lock is released lets a woken waiter take the mutex at once.
            arrived_.notify_all();
        };
    }

    std::vector<EngineMessage> messages() const {
        std::lock_guard guard(mutex_);
        return messages_;
    }

    template <typename T>
    std::vector<T> all() const {
        std::vector<T> found;
        // Filters a copy from messages(), so the lock is not held while filtering.
        for (const EngineMessage& message : messages()) {
            if (const T* typed = std::get_if<T>(&message)) {
                found.push_back(*typed);
            }
        }
        return found;
    }

    // True once at least `count` messages of type T have arrived, false after the timeout.
    template <typename T>
    bool waitFor(std::size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        // The predicate runs under the lock before the first wait and after each wake, so messages
        // recorded before the call count and spurious wakeups do no harm.
        return arrived_.wait_for(lock, timeout, [&] {
            std::size_t n = 0;
            for (const EngineMessage& message : messages_) {
                n += std::holds_alternative<T>(message) ? 1 : 0;
            }
            return n >= count;
        });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<EngineMessage> messages_;
};

}  // namespace tallowin::test
