#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "Platform/Audio/PCMBuffer.hpp"

namespace tallowin::test {

// Collects copies of the buffers a capture delivers, with their host times and the host time of delivery.
class BufferRecorder {
public:
    struct Captured {
        sonoscribe::PCMBuffer buffer;
        std::uint64_t hostTime;
        std::uint64_t receivedAt;
    };

    // The capture callback; safe to call from any thread.
    std::function<void(const sonoscribe::PCMBuffer&, std::uint64_t)> handler();

    std::size_t count() const;
    // True once at least `buffers` have arrived, false after the timeout.
    bool waitFor(std::size_t buffers, std::chrono::milliseconds timeout);
    // True once a buffer recorded from `hostTime` on has arrived, and with it all audio before, false after the
    // timeout.
    bool waitForRecordingFrom(std::uint64_t hostTime, std::chrono::milliseconds timeout);
    // Moves the captured buffers out.
    std::vector<Captured> take();

private:
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Captured> buffers_;
};

// Root mean square of one channel over the buffer's frames.
double rms(const sonoscribe::PCMBuffer& buffer, std::uint32_t channel);

}  // namespace tallowin::test
