#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace tallowin {

// Fixed-capacity store of mono samples between a capture thread and its reader. When full, appending
// overwrites the oldest samples and counts them in droppedSamples(). Every operation takes the lock for its
// whole duration; appending allocates nothing.
class RingBuffer {
public:
    // capacity >= 1; anything smaller stops the process.
    explicit RingBuffer(std::int64_t capacity);

    RingBuffer(const RingBuffer&) = delete;
    RingBuffer& operator=(const RingBuffer&) = delete;

    std::int64_t capacity() const { return static_cast<std::int64_t>(storage_.size()); }
    std::int64_t availableSamples() const;
    // Samples overwritten since creation; never reset.
    std::int64_t droppedSamples() const;

    void append(const float* samples, std::int64_t count);
    void append(std::span<const float> samples) { append(samples.data(), static_cast<std::int64_t>(samples.size())); }

    // Discards up to count samples from the front.
    void advance(std::int64_t count);

    // A copy of the first count held samples (none when fewer are held); then the first advance of them are
    // discarded. Requires 0 <= advance <= count.
    std::optional<std::vector<float>> popWindow(std::int64_t count, std::int64_t advance);

    // Mean squares of up to maxBlocks complete blocks of blockSize held samples, starting startOffset samples
    // after the oldest one.
    std::vector<float> blockMeanSquares(std::int64_t blockSize, std::int64_t startOffset,
                                        std::int64_t maxBlocks) const;

    // Mean square of the first count held samples; none when count < 1 or fewer are held.
    std::optional<float> windowMeanSquare(std::int64_t count) const;

    // Every held sample, oldest first; empties the ring (droppedSamples() is kept).
    std::vector<float> drainAll();

private:
    // Sum of squares of count held samples from held position offset (caller holds the lock).
    double sumOfSquares(std::int64_t offset, std::int64_t count) const;
    void copyOut(std::int64_t count, float* out) const;

    mutable std::mutex lock_;
    std::vector<float> storage_;
    std::int64_t head_ = 0;
    std::int64_t count_ = 0;
    std::int64_t dropped_ = 0;
};

}  // namespace tallowin
