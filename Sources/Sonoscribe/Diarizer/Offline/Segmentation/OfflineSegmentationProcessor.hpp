#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>

#include "Platform/CoreML/MLModel.hpp"
#include "Sonoscribe/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"
#include "Sonoscribe/Shared/ANEMemoryOptimizer.hpp"
#include "Sonoscribe/Shared/AppLogger.hpp"
#include "Sonoscribe/Shared/AudioSampleSource.hpp"
#include "Sonoscribe/Shared/Cancellation.hpp"

namespace sonoscribe {

// The chunk handler's answer: keep delivering chunks, or deliver no more.
enum class SegmentationChunkContinuation { proceed, stop };

// Slides the segmentation model over a whole recording and decodes each window's powerset classes into the
// activity of three local speakers.
//
// Windows of samplesPerWindow samples start every samplesPerStep samples while the start lies inside the
// audio (the last ones zero-padded) and go through the model up to 32 per prediction as "audio"
// [B, 1, window] (each window at the tensor's row stride). The model answers "segments" (else "log_probs",
// else its first multi-array output) as [B', F, C] or [F, C] scores, float32 or float16, read through their
// strides. A frame's speakers are those of its arg-max class; its scores are renormalised to
// log-probabilities. Windows an output leaves out run again one per prediction, so every window is decoded.
//
// A processor is a value; copies share its tensor pool, so copies must not run process() at the same time.
class OfflineSegmentationProcessor {
public:
    using ChunkHandler = std::function<SegmentationChunkContinuation(const SegmentationChunk&)>;

    // Local speakers per window and the powerset table: class index to its active local speakers.
    static constexpr int speakerCount = 3;
    static const std::array<std::vector<int>, 8>& powerset();

    OfflineSegmentationProcessor();

    // Decodes every window ("audio" [B, 1, samplesPerWindow] float32 in, B up to 32; "segments" [B, F, C] out, as
    // above), handing each to `chunkHandler` (in window order, on the calling thread) until it answers stop;
    // returns all windows. Throws OfflineDiarizationError (noSpeechDetected for an empty source, processingFailed
    // for unusable outputs), the source's, the pool's and the model's errors, and CancellationError at the checks
    // after the warm-up, before each prediction and after each batch.
    SegmentationOutput process(const AudioSampleSource& audioSource, const MLModel& segmentationModel,
                               const OfflineDiarizerConfig& config, const ChunkHandler& chunkHandler = {},
                               const CancellationToken& cancellation = {}) const;

private:
    AppLogger logger_;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
};

}  // namespace sonoscribe
