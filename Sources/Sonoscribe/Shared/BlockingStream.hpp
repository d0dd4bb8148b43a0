#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace sonoscribe {

// An unbounded, in-order stream between one producer and one consumer that blocks only the consumer.
//
// The producer yields values and finishes the stream once, normally or with an error; the consumer takes
// values in order, then sees the end (or the error, rethrown) after the last one. A consumer that goes away
// terminates the stream: buffered values are dropped and later yields are refused, so the producer can stop.
// Every operation is thread-safe.
template <typename T>
class BlockingStream {
public:
    enum class YieldResult { enqueued, terminated };

    BlockingStream() = default;
    BlockingStream(const BlockingStream&) = delete;
    BlockingStream& operator=(const BlockingStream&) = delete;

    // Appends a value unless the stream is already finished or terminated.
    YieldResult yield(T value) {
        {
            std::lock_guard lock(mutex_);
            if (finished_) {
                return YieldResult::terminated;
            }
            values_.push_back(std::move(value));
        }
        changed_.notify_all();
        return YieldResult::enqueued;
    }

    // Ends the stream after the values already yielded; a second finish has no effect.
    void finish(std::exception_ptr error = nullptr) {
        {
            std::lock_guard lock(mutex_);
            if (finished_) {
                return;
            }
            finished_ = true;
            error_ = std::move(error);
        }
        changed_.notify_all();
    }

    // The consumer's end: finishes the stream and drops what it still holds.
    void terminate() {
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
            values_.clear();
        }
        changed_.notify_all();
    }

    bool isFinished() const {
        std::lock_guard lock(mutex_);
        return finished_;
    }

    // Blocks for the next value; none once the stream has ended normally; rethrows the stream's error.
    std::optional<T> next() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !values_.empty() || finished_; });
        return takeLocked();
    }

    // Like next() but gives up after the timeout, returning none while the stream is still open; `ended`
    // (when given) tells the two apart.
    std::optional<T> next(std::chrono::milliseconds timeout, bool* ended = nullptr) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return !values_.empty() || finished_; });
        if (ended != nullptr) {
            *ended = values_.empty() && finished_;
        }
        if (values_.empty() && !finished_) {
            return std::nullopt;
        }
        return takeLocked();
    }

private:
    std::optional<T> takeLocked() {
        if (!values_.empty()) {
            std::optional<T> value(std::move(values_.front()));
            values_.pop_front();
            return value;
        }
        if (error_) {
            std::rethrow_exception(error_);
        }
        return std::nullopt;
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<T> values_;
    bool finished_ = false;
    std::exception_ptr error_;
};

}  // namespace sonoscribe
