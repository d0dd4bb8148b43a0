/*
 * Implements the chunk queue as a single vector with a read position, head_. Appends go to the end
 * and pops only advance head_. Consumed floats are dropped only when an append would outgrow the
 * capacity. A chunk spans paddedChunkFloats() floats from head_ but advances head_ by
 * chunkFloats_, so the last contextFloats_ floats of each chunk open the next one.
 */
#include "Sonoscribe/Diarizer/LS-EEND/StreamingChunkQueue.hpp"

#include <stdexcept>

namespace sonoscribe {

namespace {

// Multiplies with overflow detection, so sizes counted in floats cannot wrap.
std::int64_t checked(std::int64_t a, std::int64_t b) {
    std::int64_t result = 0;
    if (__builtin_mul_overflow(a, b, &result)) throw std::invalid_argument("StreamingChunkQueue: size overflows");
    return result;
}

}  // namespace

StreamingChunkQueue::StreamingChunkQueue(std::int64_t chunkLength, std::int64_t leftContextLength,
                                         std::int64_t rightContextLength, std::int64_t stride)
    : stride_(stride) {
    std::int64_t context = 0;
    // The right context may be negative as long as the sum of both contexts is not.
    if (chunkLength < 1 || stride < 1 || leftContextLength < 0 ||
        __builtin_add_overflow(leftContextLength, rightContextLength, &context) || context < 0) {
        throw std::invalid_argument("StreamingChunkQueue: a chunk needs at least one frame and a non-negative context");
    }
    contextFloats_ = checked(context, stride);
    chunkFloats_ = checked(chunkLength, stride);
    leftContextFloats_ = checked(leftContextLength, stride);
    // Room for two padded chunks before makeRoom first has to compact.
    buffer_.reserve(static_cast<std::size_t>(checked(chunkFloats_ + contextFloats_, 2)));
    buffer_.resize(static_cast<std::size_t>(leftContextFloats_), 0.0f);
}

void StreamingChunkQueue::makeRoom(std::int64_t count) {
    // Nothing moves while the new floats fit or when none were consumed. Compaction shifts the
    // unread floats to the front, invalidating earlier slices.
    if (buffer_.capacity() >= buffer_.size() + static_cast<std::size_t>(count) || head_ == 0) return;
    buffer_.erase(buffer_.begin(), buffer_.begin() + head_);
    head_ = 0;
}

void StreamingChunkQueue::append(std::span<const float> values) {
    makeRoom(static_cast<std::int64_t>(values.size()));
    buffer_.insert(buffer_.end(), values.begin(), values.end());
}

void StreamingChunkQueue::appendZeros(std::int64_t count) {
    if (count <= 0) return;
    makeRoom(count);
    buffer_.resize(buffer_.size() + static_cast<std::size_t>(count), 0.0f);
}

std::int64_t StreamingChunkQueue::readyChunks() const noexcept {
    const std::int64_t beyondContext = unreadFloats() - contextFloats_;
    // With a chunk of 8, a context of 4 and 21 unread floats: (21 − 4) / 8 = 2 chunks.
    return beyondContext > 0 ? beyondContext / chunkFloats_ : 0;
}

std::optional<std::span<const float>> StreamingChunkQueue::peekNextChunk() const {
    if (!hasChunk()) return std::nullopt;
    return std::span<const float>(buffer_).subspan(static_cast<std::size_t>(head_),
                                                   static_cast<std::size_t>(paddedChunkFloats()));
}

std::optional<std::span<const float>> StreamingChunkQueue::popNextChunk() {
    const auto chunk = peekNextChunk();
    if (chunk) head_ += chunkFloats_;
    return chunk;
}

void StreamingChunkQueue::dropNextChunk() { popNextChunk(); }

std::optional<std::span<const float>> StreamingChunkQueue::popAllChunks() {
    if (!hasChunk()) return std::nullopt;
    const std::int64_t chunks = readyChunks();
    const std::int64_t start = head_;
    head_ += chunks * chunkFloats_;
    // The run is chunks × chunkFloats_ + contextFloats_ floats. With 2 chunks of 8 and a context
    // of 4 it is 20, and head_ moves 16, leaving the last 4 to start the next chunk.
    return std::span<const float>(buffer_).subspan(static_cast<std::size_t>(start),
                                                   static_cast<std::size_t>(head_ - start + contextFloats_));
}

void StreamingChunkQueue::reset() {
    head_ = 0;
    buffer_.clear();
    // clear keeps the capacity, so the reserve made at construction is kept.
    buffer_.resize(static_cast<std::size_t>(leftContextFloats_), 0.0f);
}

}  // namespace sonoscribe
