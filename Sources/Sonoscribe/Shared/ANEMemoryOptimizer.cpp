/*
 * Wraps ANEMemoryUtils for the diarizers and turns its errors into DiarizerError. A mutex-guarded
 * map keeps one array per key. getPooledBuffer reuses that array while its shape and type match,
 * initializePooledBuffer always replaces it, and clearBufferPool drops every entry, while arrays
 * already handed out live on through their shared pointers. optimizedCopy and createZeroCopyView
 * are static and touch no pool state. prefetchToNeuralEngine only reads two elements.
 */
#include "Sonoscribe/Shared/ANEMemoryOptimizer.hpp"

#include <algorithm>
#include <cstring>

#include "Platform/CoreML/MLModelError.hpp"
#include "Sonoscribe/Diarizer/Core/DiarizerError.hpp"
#include "Sonoscribe/Shared/ANEMemoryUtils.hpp"

namespace sonoscribe {

std::shared_ptr<MLMultiArray> ANEMemoryOptimizer::createAlignedArray(const std::vector<std::int64_t>& shape,
                                                                     MLMultiArrayDataType dataType) const {
    try {
        // Zero-clearing makes a fresh pooled buffer start as all zeros. Any std::exception from
        // allocation, including an ANEMemoryError for a bad shape, is reported as
        // memoryAllocationFailed.
        return ANEMemoryUtils::createAlignedArray(shape, dataType, /*zeroClear=*/true);
    } catch (const std::exception&) {
        throw DiarizerError::memoryAllocationFailed();
    }
}

std::shared_ptr<MLMultiArray> ANEMemoryOptimizer::getPooledBuffer(const std::string& key,
                                                                  const std::vector<std::int64_t>& shape,
                                                                  MLMultiArrayDataType dataType) {
    std::lock_guard lock(bufferLock_);
    // A stored array that differs in shape or data type is not reused: it falls through and is
    // replaced, so asking one key for two shapes in turn reallocates each time.
    if (const auto found = bufferPool_.find(key);
        found != bufferPool_.end() && found->second->shape() == shape && found->second->dataType() == dataType) {
        return found->second;
    }
    // Allocation runs under the lock; if it throws, the map assignment below is never reached and
    // the old entry stays.
    auto array = createAlignedArray(shape, dataType);
    bufferPool_[key] = array;
    return array;
}

std::shared_ptr<MLMultiArray> ANEMemoryOptimizer::initializePooledBuffer(const std::string& key,
                                                                         const std::vector<std::int64_t>& shape,
                                                                         MLMultiArrayDataType dataType) {
    std::lock_guard lock(bufferLock_);
    auto array = createAlignedArray(shape, dataType);
    bufferPool_[key] = array;
    return array;
}

void ANEMemoryOptimizer::clearBufferPool() {
    std::lock_guard lock(bufferLock_);
    bufferPool_.clear();
}

void ANEMemoryOptimizer::optimizedCopy(std::span<const float> source, MLMultiArray& destination, std::size_t offset,
                                       bool pad) {
    if (destination.dataType() != MLMultiArrayDataType::float32) {
        return;
    }
    // Flat positions are only written inside the memory the array really has.
    const std::size_t limit = std::min(destination.count(), destination.storageCount());
    if (offset > limit) {
        throw DiarizerError::invalidArrayBounds();
    }
    // Example: count 10, offset 4 and a source of 8 floats give limit - offset = 6, so
    // source[0..5] land at positions 4...9 and the rest is ignored. Offset 10 copies nothing, and
    // offset 11 has already thrown.
    const std::size_t n = std::min(source.size(), limit - offset);
    float* data = destination.storage<float>().data();
    std::copy_n(source.data(), n, data + offset);
    if (pad) {
        // Zeroes from the end of the copied run up to limit, so values left by an earlier, longer
        // copy into a reused buffer do not remain.
        std::fill(data + offset + n, data + limit, 0.0f);
    }
}

std::shared_ptr<MLMultiArray> ANEMemoryOptimizer::createZeroCopyView(const std::shared_ptr<MLMultiArray>& source,
                                                                     const std::vector<std::int64_t>& shape,
                                                                     std::int64_t offset) {
    if (!source || offset < 0) {
        throw DiarizerError::invalidArrayBounds();
    }
    try {
        // The view always gets the padded strides of its shape. Its extent is stride[0]*shape[0],
        // computed with overflow checks. Example: shape [2,20] gives strides [32,1] and extent 64,
        // so offset 0 into a source with count 40 throws.
        auto strides = ANEMemoryUtils::calculateOptimalStrides(shape);
        std::int64_t extent = 0;
        std::int64_t end = 0;
        if (!shape.empty() && (__builtin_mul_overflow(strides[0], shape[0], &extent) ||
                               __builtin_add_overflow(offset, extent, &end) ||
                               end > static_cast<std::int64_t>(source->count()))) {
            throw DiarizerError::invalidArrayBounds();
        }
        return MLMultiArray::view(source, static_cast<std::size_t>(offset), shape, std::move(strides));
    } catch (const ANEMemoryUtils::ANEMemoryError&) {
        throw DiarizerError::invalidArrayBounds();
    } catch (const MLModelError&) {
        throw DiarizerError::invalidArrayBounds();  // reaches outside the source's memory
    }
}

void prefetchToNeuralEngine(const MLMultiArray& array) {
    if (array.count() == 0) {
        return;
    }
    // The volatile stores keep both reads from being dropped as unused; nothing else is done with
    // the values.
    volatile double sink = array.value(0);
    sink = array.value(array.count() - 1);
    (void)sink;
}

}  // namespace sonoscribe
