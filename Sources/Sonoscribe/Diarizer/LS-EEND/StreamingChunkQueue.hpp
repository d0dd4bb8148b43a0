#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sonoscribe {

// A queue of frames (`stride` floats each) handed out as overlapping chunks: every chunk is `chunkLength`
// frames plus the left and right context, and consecutive chunks overlap by both contexts. A fresh queue starts
// with the left context as zeros. Counts below are in floats.
//
// Slices point into the queue and stay valid until the queue next changes.
class StreamingChunkQueue {
public:
    // Throws std::invalid_argument for a chunk or stride below 1, a negative left context, or contexts whose
    // sum is negative.
    StreamingChunkQueue(std::int64_t chunkLength, std::int64_t leftContextLength, std::int64_t rightContextLength,
                        std::int64_t stride);

    void append(std::span<const float> values);
    void appendZeros(std::int64_t count);
    // The next chunk with its contexts, advancing by one chunk; none while fewer floats are unread.
    std::optional<std::span<const float>> popNextChunk();
    // The next chunk without advancing.
    std::optional<std::span<const float>> peekNextChunk() const;
    // Every complete chunk at once, as one run of overlapping chunks; none while there is no complete chunk.
    std::optional<std::span<const float>> popAllChunks();
    // Advances past the chunk peekNextChunk() shows; nothing without one.
    void dropNextChunk();
    // Back to the fresh state.
    void reset();

    std::int64_t stride() const noexcept { return stride_; }
    std::int64_t contextFloats() const noexcept { return contextFloats_; }
    std::int64_t chunkFloats() const noexcept { return chunkFloats_; }
    std::int64_t paddedChunkFloats() const noexcept { return chunkFloats_ + contextFloats_; }
    std::int64_t leftContextFloats() const noexcept { return leftContextFloats_; }
    std::int64_t unreadFloats() const noexcept { return static_cast<std::int64_t>(buffer_.size()) - head_; }
    std::int64_t readyChunks() const noexcept;
    bool hasChunk() const noexcept { return unreadFloats() >= paddedChunkFloats(); }
    // Nothing queued at all, consumed floats included.
    bool isEmpty() const noexcept { return buffer_.empty(); }

private:
    // Drops consumed floats when `count` more would not fit the capacity.
    void makeRoom(std::int64_t count);

    std::int64_t stride_ = 1;
    std::int64_t contextFloats_ = 0;
    std::int64_t chunkFloats_ = 1;
    std::int64_t leftContextFloats_ = 0;
    std::int64_t head_ = 0;
    std::vector<float> buffer_;
};

}  // namespace sonoscribe
