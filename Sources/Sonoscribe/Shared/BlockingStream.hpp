#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace sonoscribe {

// An unbounded, in-order stream between one producer and one consumer that blocks only the consumer.
//
// The producer yields values and finishes the stream once, normally or with an error; the consumer takes
// values in order, then sees the end (or the error, rethrown) after the last one. A consumer that goes away
// terminates the stream: buffered values are dropped and later yields are refused, so the producer can stop.
// A termination handler, when set, runs once when the stream ends either way, on the thread that ended it (or at
// once when it has already ended); it must not wait for the producer. Every operation is thread-safe.
template <typename T>
class BlockingStream {
public:
    enum class YieldResult { enqueued, terminated };
    enum class Termination { finished, cancelled };
    using TerminationHandler = std::function<void(Termination)>;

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
        TerminationHandler handler;
        {
            std::lock_guard lock(mutex_);
            if (finished_) {
                return;
            }
            finished_ = true;
            error_ = std::move(error);
            handler = std::exchange(onTermination_, nullptr);
        }
        changed_.notify_all();
        if (handler) {
            handler(Termination::finished);
        }
    }

    // The consumer's end: finishes the stream and drops what it still holds.
    void terminate() {
        TerminationHandler handler;
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
            values_.clear();
            handler = std::exchange(onTermination_, nullptr);
        }
        changed_.notify_all();
        if (handler) {
            handler(Termination::cancelled);
        }
    }

    // Replaces the termination handler; runs it at once (as finished) when the stream has already ended.
    void setTerminationHandler(TerminationHandler handler) {
        {
            std::lock_guard lock(mutex_);
            if (!finished_) {
                onTermination_ = std::move(handler);
                return;
            }
        }
        if (handler) {
            handler(Termination::finished);
        }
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
    TerminationHandler onTermination_;
};

}  // namespace sonoscribe
