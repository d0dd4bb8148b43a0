/*
 * Owns at most one progress stream, guarded by a mutex. ensureSession creates the stream and
 * yields 0.0, report forwards clamped values while a run is active, and finishSession or
 * failSession end the stream and drop it, so the next ensureSession starts a fresh run.
 */
#include "Sonoscribe/ASR/Parakeet/ProgressEmitter.hpp"

#include <algorithm>

namespace sonoscribe {

std::shared_ptr<ProgressStream> ProgressEmitter::ensureSession() {
    std::lock_guard lock(mutex_);
    if (!stream_) {
        stream_ = std::make_shared<ProgressStream>();
        isActive_ = true;
        stream_->yield(0.0);
    }
    return stream_;
}

void ProgressEmitter::report(double progress) {
    std::lock_guard lock(mutex_);
    if (isActive_ && stream_) {
        stream_->yield(std::clamp(progress, 0.0, 1.0));
    }
}

void ProgressEmitter::finishSession() {
    std::lock_guard lock(mutex_);
    // A repeated finish, or a finish after failSession, returns here without yielding anything.
    if (!isActive_) {
        return;
    }
    if (stream_) {
        stream_->yield(1.0);
        stream_->finish(nullptr);
    }
    stream_.reset();
    isActive_ = false;
}

void ProgressEmitter::failSession(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    if (stream_) {
        stream_->finish(std::move(error));
    }
    stream_.reset();
    isActive_ = false;
}

}  // namespace sonoscribe
