#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "EngineCore/IPC/Messages.hpp"

namespace tallowin {

// The controller's unbounded, in-order stream of host messages: one producer adds without ever blocking,
// one consumer takes them in order. Finishing lets the consumer drain what was added, then see the end;
// messages added after the finish are discarded.
class MessageStream {
public:
    void add(CoreMessage message) {
        {
            std::lock_guard lock(mutex_);
            if (finished_) {
                return;
            }
            messages_.push_back(std::move(message));
        }
        available_.notify_one();
    }

    void finish() {
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        available_.notify_all();
    }

    // Waits for the next message; none once the stream is finished and drained.
    std::optional<CoreMessage> next() {
        std::unique_lock lock(mutex_);
        available_.wait(lock, [this] { return !messages_.empty() || finished_; });
        if (messages_.empty()) {
            return std::nullopt;
        }
        CoreMessage message = std::move(messages_.front());
        messages_.pop_front();
        return message;
    }

private:
    std::mutex mutex_;
    std::condition_variable available_;
    std::deque<CoreMessage> messages_;
    bool finished_ = false;
};

}  // namespace tallowin
