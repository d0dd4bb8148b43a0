/*
 * Gathers capture callbacks for tests. The closure from handler() copies each buffer with its host
 * time and the arrival time into a mutex-guarded vector, then wakes every waiter on one condition
 * variable. Tests block in waitFor or waitForRecordingFrom, then move the buffers out with take().
 * The closure captures `this`, so the recorder must outlive every call to it.
 */
#include "Support/BufferRecorder.hpp"

#include <cmath>

#include "Platform/Time/HostTime.hpp"

namespace tallowin::test {

std::function<void(const sonoscribe::PCMBuffer&, std::uint64_t)> BufferRecorder::handler() {
    return [this](const sonoscribe::PCMBuffer& buffer, std::uint64_t hostTime) {
        // The copy and the arrival time are taken before locking, which keeps the critical section
        // short; the copy lets the recording outlive the caller's buffer.
        Captured captured{buffer.copy(), hostTime, hostTimeNow()};
        std::lock_guard lock(mutex_);
        buffers_.push_back(std::move(captured));
        arrived_.notify_all();
    };
}

std::size_t BufferRecorder::count() const {
    std::lock_guard lock(mutex_);
    return buffers_.size();
}

bool BufferRecorder::waitFor(std::size_t buffers, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate form counts buffers that arrived before the wait and ignores spurious wakeups;
    // on timeout it returns the predicate's final value.
    return arrived_.wait_for(lock, timeout, [&] { return buffers_.size() >= buffers; });
}

bool BufferRecorder::waitForRecordingFrom(std::uint64_t hostTime, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Only the last buffer is checked, so this relies on buffers being delivered in host-time
    // order.
    return arrived_.wait_for(lock, timeout,
                             [&] { return !buffers_.empty() && buffers_.back().hostTime >= hostTime; });
}

std::vector<BufferRecorder::Captured> BufferRecorder::take() {
    std::lock_guard lock(mutex_);
    // Moving a vector out leaves it empty, so count() restarts at 0 and later waitFor calls count
    // from there.
    return std::move(buffers_);
}

double rms(const sonoscribe::PCMBuffer& buffer, std::uint32_t channel) {
    // No frames gives 0 rather than dividing by zero.
    if (buffer.frameLength() == 0) {
        return 0;
    }
    double sum = 0;
    for (std::uint32_t i = 0; i < buffer.frameLength(); ++i) {
        const double value = buffer.sample(channel, i);
        sum += value * value;
    }
    // For example, samples 1 and -1 give sqrt((1 + 1) / 2) = 1.
    return std::sqrt(sum / buffer.frameLength());
}

}  // namespace tallowin::test
