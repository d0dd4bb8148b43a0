#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <vector>

#include "Sonoscribe/Diarizer/Offline/Core/OfflineDiarizerModels.hpp"
#include "Sonoscribe/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"
#include "Sonoscribe/Shared/AudioSampleSource.hpp"
#include "Sonoscribe/Shared/BlockingStream.hpp"
#include "Sonoscribe/Shared/Cancellation.hpp"

namespace sonoscribe {

// The first two stages of an offline diarization run: segmentation (producer) and embedding extraction
// (consumer) on two owned threads linked by an unbounded chunk stream, so extraction starts on the first chunk
// instead of after the whole recording. A failure of either ends the stream and cancels the other; the first
// failure is the run's, and the cancellation it causes in the other stage is never reported instead of it.
// Both threads are joined on every path.
class OfflineConcurrentStages {
public:
    // Chunks handed over so far and the expected chunk count; called on the segmentation thread.
    using ProgressCallback = std::function<void(std::int64_t processed, std::int64_t expected)>;

    // What the two stages hand back.
    struct Results {
        SegmentationOutput segmentation;
        double segmentationSeconds = 0.0;
        std::vector<TimedEmbedding> embeddings;
        double embeddingSeconds = 0.0;
    };

    // Everything is borrowed and must outlive run().
    OfflineConcurrentStages(const AudioSampleSource& source, const OfflineDiarizerModels& models,
                            const OfflineDiarizerConfig& config, const ProgressCallback& progress,
                            std::int64_t expectedChunks)
        : source_(source), models_(models), config_(config), progress_(progress), expectedChunks_(expectedChunks) {}

    // Runs both stages to the end; throws the first failure.
    Results run();

private:
    void segment();
    void extract();
    // Records the failure when it is the first, then stops the other stage.
    void fail(std::exception_ptr error);

    const AudioSampleSource& source_;
    const OfflineDiarizerModels& models_;
    const OfflineDiarizerConfig& config_;
    const ProgressCallback& progress_;
    const std::int64_t expectedChunks_;
    BlockingStream<SegmentationChunk> stream_;
    const CancellationToken cancellation_ = CancellationToken::make();
    std::mutex mutex_;
    std::exception_ptr failure_;
    Results results_;
};

}  // namespace sonoscribe
