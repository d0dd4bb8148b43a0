#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "Platform/CoreML/MLMultiArray.hpp"

namespace sonoscribe {

// A keyed pool of Neural-Engine-aligned arrays plus the copies and views the diarizers use; failures are
// DiarizerError. Pool operations are serialised by one mutex; the arrays handed out are not guarded, so one
// component uses a key at a time.
class ANEMemoryOptimizer {
public:
    static constexpr std::size_t aneAlignment = 64;
    static constexpr std::int64_t aneTileSize = 16;

    ANEMemoryOptimizer() = default;
    ANEMemoryOptimizer(const ANEMemoryOptimizer&) = delete;
    ANEMemoryOptimizer& operator=(const ANEMemoryOptimizer&) = delete;

    // A new zero-filled aligned array. Throws DiarizerError::memoryAllocationFailed.
    std::shared_ptr<MLMultiArray> createAlignedArray(const std::vector<std::int64_t>& shape,
                                                     MLMultiArrayDataType dataType) const;

    // The pooled array of `key` when its shape and type match, as its last user left it; otherwise a new
    // zero-filled one that replaces it. Throws DiarizerError::memoryAllocationFailed (the pool is unchanged).
    std::shared_ptr<MLMultiArray> getPooledBuffer(const std::string& key, const std::vector<std::int64_t>& shape,
                                                  MLMultiArrayDataType dataType);
    // A new zero-filled array stored under `key`, replacing any. Throws DiarizerError::memoryAllocationFailed.
    std::shared_ptr<MLMultiArray> initializePooledBuffer(const std::string& key,
                                                         const std::vector<std::int64_t>& shape,
                                                         MLMultiArrayDataType dataType);
    void clearBufferPool();

    // Writes min(source size, count - offset) values to the destination's flat positions offset... (from the
    // start of its memory, whatever its strides); with `pad`, zeroes the flat positions after them up to its
    // count. A non-float32 destination is left alone. Throws DiarizerError::invalidArrayBounds for an offset
    // beyond the destination.
    static void optimizedCopy(std::span<const float> source, MLMultiArray& destination, std::size_t offset,
                              bool pad);

    // A view of `shape` with padded strides over the source's memory from `offset` elements on; it keeps that
    // memory alive. Throws DiarizerError::invalidArrayBounds unless offset plus the view's extent lies within the
    // source's element count.
    static std::shared_ptr<MLMultiArray> createZeroCopyView(const std::shared_ptr<MLMultiArray>& source,
                                                            const std::vector<std::int64_t>& shape,
                                                            std::int64_t offset);

private:
    std::map<std::string, std::shared_ptr<MLMultiArray>> bufferPool_;
    std::mutex bufferLock_;
};

// Reads the first and the last element, touching the memory before a prediction.
void prefetchToNeuralEngine(const MLMultiArray& array);

}  // namespace sonoscribe
