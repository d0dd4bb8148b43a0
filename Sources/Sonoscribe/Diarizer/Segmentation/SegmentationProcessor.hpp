#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Sonoscribe/Shared/ANEMemoryOptimizer.hpp"
#include "Sonoscribe/Shared/AppLogger.hpp"

namespace sonoscribe {

// Runs the speaker segmentation model on one window and turns its powerset class scores into per-frame activity
// of three local speakers.
//
// Model: "audio" [1, 1, chunkSize] float32 in; "segments" [batch, frames, classes] out, one score per frame for
// each subset of at most two of three speakers (class 0: none, 1-3: speaker 0, 1, 2 alone, 4: 0+1, 5: 0+2,
// 6: 1+2). Only batch 0 is read. Copies share the memory optimizer, which is safe from any thread.
class SegmentationProcessor {
public:
    static constexpr std::size_t speakerCount = 3;
    static constexpr std::size_t maxClasses = 7;

    // [batch][frame][speaker], one batch entry, each value 1.0 (active) or 0.0.
    using Segments = std::vector<std::vector<std::vector<float>>>;

    struct Output {
        Segments segments;
        std::shared_ptr<MLFeatureProvider> featureProvider;  // the model's raw prediction
    };

    SegmentationProcessor();

    // One prediction: "audio" [1, 1, chunkSize] float32 in (the audio zero-padded or cut to chunkSize samples),
    // "segments" [batch, frames, classes] out. Throws DiarizerError: memoryAllocationFailed,
    // processingFailed for a missing "segments" output or one that is not rank 3 with at least one frame and
    // 1 to 7 classes of float32 or float16 scores; model errors pass unchanged.
    Output getSegments(std::span<const float> audioChunk, const MLModel& segmentationModel,
                       std::int64_t chunkSize) const;

    // Per frame the best class (the lowest on ties) expanded into its speakers. `scores` holds frames rows of
    // `classes` values (1 to 7; DiarizerError::processingFailed otherwise), decoded straight into the nested rows.
    Segments powersetConversionOptimized(std::span<const float> scores, std::size_t classes) const;
    // The same decoding, without an instance.
    static Segments powersetConversionFallback(std::span<const float> scores, std::size_t classes);

private:
    Segments processSegmentsOptimized(const MLMultiArray& output) const;

    AppLogger logger_;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
};

}  // namespace sonoscribe
