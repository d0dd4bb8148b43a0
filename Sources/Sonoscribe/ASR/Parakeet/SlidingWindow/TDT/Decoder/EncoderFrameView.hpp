#pragma once

#include <cstdint>
#include <memory>

#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonoscribe/Shared/MLMultiArrayValues.hpp"

namespace sonoscribe {

// A validated, strided, read-only view of the encoder output ([1, hidden, time] or [1, time, hidden], float32)
// from which one frame at a time is copied into the joint's input. Every frame below `count` is proven to lie
// inside the array's memory when the view is built.
class EncoderFrameView {
public:
    // Throws ASRError::processingFailed for a shape, layout, stride or type it cannot read.
    EncoderFrameView(std::shared_ptr<MLMultiArray> encoderOutput, std::int64_t validLength,
                     std::int64_t expectedHiddenSize);

    std::int64_t hiddenSize() const { return hiddenSize_; }
    std::int64_t count() const { return count_; }
    int timeAxis() const { return timeAxis_; }
    int hiddenAxis() const { return hiddenAxis_; }

    // destination[i * destinationStride] = frame t's value i, for every i below hiddenSize().
    void copyFrame(std::int64_t t, float* destination, std::int64_t destinationStride) const;

private:
    std::shared_ptr<MLMultiArray> array_;
    std::int64_t hiddenSize_ = 0;
    std::int64_t count_ = 0;
    int timeAxis_ = 2;
    int hiddenAxis_ = 1;
    std::int64_t timeStride_ = 0;
    std::int64_t hiddenStride_ = 0;
    const float* basePointer_ = nullptr;
};

}  // namespace sonoscribe
