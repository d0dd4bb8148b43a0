#pragma once

#include <exception>
#include <memory>
#include <mutex>

#include "Sonoscribe/Shared/BlockingStream.hpp"

namespace sonoscribe {

// The consuming end of one run's progress: fractions in [0, 1], unbounded, ending normally or with an error.
using ProgressStream = BlockingStream<double>;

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
