#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonoscribe/ASR/Parakeet/ASRError.hpp"

namespace sonoscribe {

// Model inputs and outputs that the Paraformer and SenseVoice recognisers share: both preprocessors turn a
// scaled waveform into 560-wide feature frames, and both encoders take them as "speech" padded to a bucket.
struct ParaformerModelIO {
    ParaformerModelIO() = delete;

    // Runs the preprocessor on "waveform" [1, N] (each sample × 32768) and returns "features", checked to be
    // [batch ≥ 1, frames, 560]. Throws ASRError::processingFailed "<family> preprocessor produced no `features`"
    // when it is missing, or naming its shape; the runtime's errors pass through.
    static std::shared_ptr<MLMultiArray> runPreprocessor(const MLModel& preprocessor, std::span<const float> audio,
                                                         std::string_view family);
    // "speech" [1, bucket, 560]: the first `frames` feature frames (frames ≤ bucket and ≤ the features' frames),
    // zeros after.
    static std::shared_ptr<MLMultiArray> speech(const MLMultiArray& features, std::int64_t frames,
                                                std::int64_t bucket);
    // An int32 [1] array holding `value`.
    static std::shared_ptr<MLMultiArray> int32Scalar(std::int64_t value);
    // The multi-array output `name`; ASRError::processingFailed(missing) when there is none.
    static std::shared_ptr<MLMultiArray> output(const MLFeatureProvider& outputs, std::string_view name,
                                                const std::string& missing);
    // ASRError::processingFailed naming an output whose shape cannot be read and what was expected.
    static ASRError unreadable(std::string_view what, const MLMultiArray& array, std::string_view expected);
};

}  // namespace sonoscribe
