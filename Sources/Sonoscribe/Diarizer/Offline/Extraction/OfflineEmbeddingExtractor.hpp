#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Platform/CoreML/MLModel.hpp"
#include "Sonoscribe/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"
#include "Sonoscribe/Diarizer/Offline/Extraction/PLDATransform.hpp"
#include "Sonoscribe/Shared/ANEMemoryOptimizer.hpp"
#include "Sonoscribe/Shared/AppLogger.hpp"
#include "Sonoscribe/Shared/AudioSampleSource.hpp"
#include "Sonoscribe/Shared/BlockingStream.hpp"
#include "Sonoscribe/Shared/Cancellation.hpp"

namespace sonoscribe {

// Turns segmented windows into PLDA-projected speaker embeddings: one per local speaker of a window whose
// activity mask passes the rules, in window order and ascending speaker.
//
// Models: the filter bank takes one window as "audio" (a constrained multi-array, float32, samples from
// element 0) and gives "fbank_features", handed unchanged to the embedding model with one speaker's frame
// weights as "weights" (constrained, float32); the embedding model gives "embedding" (256 values, read by
// data type and through its strides). Windows go to the filter bank in batches of up to `modelBatchLimit`;
// embeddings to the PLDA transform in batches of the same size.
//
// A value; copies share the models and the scratch pool. One extraction runs at a time per extractor.
class OfflineEmbeddingExtractor {
public:
    // Resolves the shapes and counts once. Throws OfflineDiarizationError::processingFailed when a model lacks
    // a feature the pipeline needs.
    OfflineEmbeddingExtractor(std::shared_ptr<MLModel> fbankModel, std::shared_ptr<MLModel> embeddingModel,
                              PLDATransform pldaTransform, OfflineDiarizerConfig config);

    // Consumes the stream until it ends and returns the embeddings. Throws the stream's error,
    // OfflineDiarizationError, the models', the source's and the pool's errors, and CancellationError at the next
    // window's intake (or between PLDA batches). A failure returns nothing.
    std::vector<TimedEmbedding> extractEmbeddings(const AudioSampleSource& audioSource,
                                                  BlockingStream<SegmentationChunk>& segmentationStream,
                                                  const CancellationToken& cancellation = {}) const;
    // The same over every window of a complete segmentation.
    std::vector<TimedEmbedding> extractEmbeddings(const AudioSampleSource& audioSource,
                                                  const SegmentationOutput& segmentation,
                                                  const CancellationToken& cancellation = {}) const;
    // The same over samples at the configured rate.
    std::vector<TimedEmbedding> extractEmbeddings(std::vector<float> audio, const SegmentationOutput& segmentation,
                                                  const CancellationToken& cancellation = {}) const;

    const std::vector<std::int64_t>& fbankInputShape() const { return fbankInputShape_; }
    const std::vector<std::int64_t>& weightInputShape() const { return weightInputShape_; }
    std::int64_t audioSampleCount() const { return audioSampleCount_; }
    std::int64_t weightFrameCount() const { return weightFrameCount_; }
    std::int64_t modelBatchLimit() const { return modelBatchLimit_; }

    // Shape resolvers over a multi-array constraint (none: no constraint).
    // The element count its last usable dimension asks for, else `fallback`.
    static std::int64_t resolveElementCount(const MLMultiArrayConstraint* constraint, std::int64_t fallback);
    // The number of dimensions it describes (enumerated shape, declared shape, or size ranges), at least 0.
    static std::int64_t dimensionHint(const MLMultiArrayConstraint& constraint);
    // A concrete shape: its first enumerated, declared or range-bound shape with dimensions below 1 replaced from
    // `fallback`.
    static std::vector<std::int64_t> sanitizedShape(const MLMultiArrayConstraint& constraint,
                                                    const std::vector<std::int64_t>& fallback);
    static std::vector<std::int64_t> sanitizedShape(const std::vector<std::int64_t>& shape,
                                                    const std::vector<std::int64_t>& fallback);

    // Writes "[Profiling] " + message to standard error; a failed write is logged, never thrown.
    static void emitProfileLog(const std::string& message);

private:
    friend class OfflineExtractionRun;

    // The filter bank, one prediction per window: "audio" float32 of fbankInputShape() (the model's declared
    // shape; the window's first audioSampleCount() samples from element 0, the rest zero) in, "fbank_features"
    // out, kept as the model gives it. Throws processingFailed for a missing output.
    std::vector<std::shared_ptr<MLMultiArray>> runFbankBatch(
        const std::vector<std::shared_ptr<MLMultiArray>>& audioArrays) const;
    std::shared_ptr<MLMultiArray> runFbankModel(const std::shared_ptr<MLMultiArray>& audioArray) const;
    std::shared_ptr<MLMultiArray> prepareFbankInput(const float* chunkPointer, std::int64_t length) const;
    std::shared_ptr<MLMultiArray> prepareWeightsInput(const std::vector<float>& weights) const;
    // The embedding model on one speaker of one window: "fbank_features" (the filter bank's output, unchanged)
    // and "weights" float32 of weightInputShape() (weightFrameCount() frame weights from element 0) in;
    // "embedding" out, every value of it returned in C order (256 for the models this pipeline loads).
    std::vector<float> runEmbeddingModel(const std::shared_ptr<MLMultiArray>& fbankFeatures,
                                         const std::shared_ptr<MLMultiArray>& weightsArray) const;

    std::shared_ptr<MLModel> fbankModel_;
    std::shared_ptr<MLModel> embeddingModel_;
    PLDATransform pldaTransform_;
    OfflineDiarizerConfig config_;
    AppLogger logger_;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
    std::string fbankInputName_ = "audio";
    std::string fbankOutputName_ = "fbank_features";
    std::string fbankFeatureName_ = "fbank_features";
    std::string weightInputName_ = "weights";
    std::vector<std::int64_t> fbankInputShape_;
    std::vector<std::int64_t> weightInputShape_;
    std::int64_t audioSampleCount_ = 1;
    std::int64_t weightFrameCount_ = 1;
    std::int64_t modelBatchLimit_ = 1;
    std::string embeddingOutputName_ = "embedding";
};

}  // namespace sonoscribe
