#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

namespace sonoscribe {

// The consuming end of one run's progress: fractions in [0, 1], unbounded, ending normally or with an error.
class ProgressStream {
public:
    // Blocks for the next value; none once the stream has ended normally; rethrows the run's error.
    std::optional<double> next();
    // Like next() but gives up after the timeout, returning none while the stream is still open.
    std::optional<double> next(std::chrono::milliseconds timeout, bool* ended = nullptr);

private:
    friend class ProgressEmitter;
    void yield(double value);
    void finish(std::exception_ptr error);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<double> values_;
    bool finished_ = false;
    std::exception_ptr error_;
};

// Progress of the batch recogniser's long transcriptions. Operations are serialised.
class ProgressEmitter {
public:
    // The current stream, starting a run (and yielding 0.0) when there is none.
    std::shared_ptr<ProgressStream> ensureSession();
    // Adds a value clamped into [0, 1] while a run is active.
    void report(double progress);
    // Yields 1.0 and ends the run's stream normally.
    void finishSession();
    // Ends the current stream, if any, with the error.
    void failSession(std::exception_ptr error);

private:
    std::mutex mutex_;
    std::shared_ptr<ProgressStream> stream_;
    bool isActive_ = false;
};

}  // namespace sonoscribe
