/*
 * Checks an encoder output array once and then copies single frames out of it. The constructor
 * works out which axis is hidden and which is time, clamps the frame count to the valid length,
 * and proves that the furthest element any frame can touch lies inside storage. copyFrame then
 * relies on those bounds and only re-checks the index and the stride ranges.
 */
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/TDT/Decoder/EncoderFrameView.hpp"

#include <cstring>
#include <limits>

#include "Sonoscribe/ASR/Parakeet/ASRError.hpp"

namespace sonoscribe {

EncoderFrameView::EncoderFrameView(std::shared_ptr<MLMultiArray> encoderOutput, std::int64_t validLength,
                                   std::int64_t expectedHiddenSize)
    : array_(std::move(encoderOutput)), hiddenSize_(expectedHiddenSize) {
    if (!array_) {
        throw ASRError::processingFailed("Invalid encoder output");
    }
    const auto& shape = array_->shape();
    if (shape.size() != 3) {
        throw ASRError::processingFailed("Invalid encoder output shape: " + describeShape(shape));
    }
    if (shape[0] != 1) {
        throw ASRError::processingFailed("Unsupported batch dimension: " + std::to_string(shape[0]));
    }
    // Axis 1 is tried first, so a square [1, h, h] array is read as [1, hidden, time]. Example:
    // shape [1, 4, 10] with expected size 4 gives hidden axis 1 and time axis 2.
    if (shape[1] == expectedHiddenSize) {
        hiddenAxis_ = 1;
        timeAxis_ = 2;
    } else if (shape[2] == expectedHiddenSize) {
        hiddenAxis_ = 2;
        timeAxis_ = 1;
    } else {
        throw ASRError::processingFailed("Encoder hidden size mismatch: " + describeShape(shape) + ", expected " +
                                         std::to_string(expectedHiddenSize));
    }
    timeStride_ = array_->strides()[static_cast<std::size_t>(timeAxis_)];
    hiddenStride_ = array_->strides()[static_cast<std::size_t>(hiddenAxis_)];
    // Frames past validLength are never exposed, even when the array holds more.
    count_ = std::min(shape[static_cast<std::size_t>(timeAxis_)], validLength);
    if (count_ < 1) {
        throw ASRError::processingFailed("Encoder output has no frames");
    }
    if (array_->dataType() != MLMultiArrayDataType::float32) {
        throw ASRError::processingFailed("Unsupported encoder output type: " + describe(array_->dataType()));
    }
    // Every frame below count must stay inside the array's memory.
    if (timeStride_ < 0 || hiddenStride_ < 0) {
        throw ASRError::processingFailed("Invalid encoder output strides");
    }
    // The furthest offset touched is (count - 1) * timeStride + (hidden - 1) * hiddenStride. For a
    // contiguous [1, 4, 10] array with strides {40, 10, 1} and count 10, that is 9 + 30 = 39,
    // under a storage of 40. An overflow in either product or the sum also rejects the array.
    std::int64_t timeReach = 0;
    std::int64_t hiddenReach = 0;
    std::int64_t reach = 0;
    if (__builtin_mul_overflow(count_ - 1, timeStride_, &timeReach) ||
        __builtin_mul_overflow(hiddenSize_ - 1, hiddenStride_, &hiddenReach) ||
        __builtin_add_overflow(timeReach, hiddenReach, &reach) ||
        static_cast<std::uint64_t>(reach) >= array_->storageCount()) {
        throw ASRError::processingFailed("Encoder output strides exceed its storage");
    }
    basePointer_ = static_cast<const float*>(array_->dataPointer());
}

void EncoderFrameView::copyFrame(std::int64_t t, float* destination, std::int64_t destinationStride) const {
    if (t < 0 || t >= count_) {
        throw ASRError::processingFailed("Encoder frame index out of range: " + std::to_string(t));
    }
    // Offsets are counted in elements, not bytes, because the base pointer is typed float.
    const float* source = basePointer_ + t * timeStride_;
    if (hiddenStride_ == 0) {
        throw ASRError::processingFailed("Invalid hidden stride: 0");
    }
    constexpr std::int64_t int32Max = std::numeric_limits<std::int32_t>::max();
    if (hiddenSize_ > int32Max) {
        throw ASRError::processingFailed("Hidden size exceeds supported range");
    }
    if (hiddenStride_ > int32Max) {
        throw ASRError::processingFailed("Hidden stride exceeds supported range");
    }
    if (destinationStride > int32Max || destinationStride < 1) {
        throw ASRError::processingFailed("Destination stride exceeds supported range");
    }
    // When both sides are contiguous, one block copy is made. memmove tolerates overlapping
    // ranges, and the copy is skipped when source and destination coincide.
    if (hiddenStride_ == 1 && destinationStride == 1) {
        if (source != destination) {
            std::memmove(destination, source, static_cast<std::size_t>(hiddenSize_) * sizeof(float));
        }
        return;
    }
    // Otherwise values are copied one at a time; for example, destinationStride 2 writes value i
    // to destination[2i].
    for (std::int64_t i = 0; i < hiddenSize_; ++i) {
        destination[i * destinationStride] = source[i * hiddenStride_];
    }
}

}  // namespace sonoscribe
