#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonoscribe/Diarizer/Sortformer/SortformerConfig.hpp"
#include "Sonoscribe/DownloadProgress.hpp"
#include "Sonoscribe/Shared/ANEMemoryOptimizer.hpp"

namespace sonoscribe {

// The loaded Sortformer model with the reusable input arrays of one streaming step.
//
// Model interface (feature names exact):
//   inputs  "chunk" float32 [1, chunkMelFrames, melFeatures], "chunk_lengths" int32 [1],
//           "spkcache" float32 [1, spkcacheLen, preEncoderDims], "spkcache_lengths" int32 [1],
//           "fifo" float32 [1, fifoLen, preEncoderDims], "fifo_lengths" int32 [1];
//   outputs "speaker_preds_out" (else "speaker_preds") float32: 4 probabilities per frame for the valid cache
//           rows, FIFO rows and chunk frames, packed in that order at the front;
//           "chunk_pre_encoder_embs_out" (float32 or float16, else float32 "chunk_pre_encoder_embs"): the chunk's
//           embeddings, preEncoderDims per frame; "chunk_pre_encoder_lengths_out" (else
//           "chunk_pre_encoder_lengths"): the valid embedding frames, first element.
//
// A value whose copies share one model and one set of input arrays: runMainModel writes those arrays, so the
// copies of one model set must never run at the same time (the diarizer's lock serialises them).
class SortformerModels {
public:
    struct MainModelOutput {
        std::vector<float> predictions;      // frame-major, numSpeakers per frame
        std::vector<float> chunkEmbeddings;  // frame-major, preEncoderDims per frame
        std::int64_t chunkLength = 0;        // valid embedding frames, as the model reports them
    };

    // Allocates the six input arrays for the configuration's shapes; throws DiarizerError::memoryAllocationFailed.
    SortformerModels(const SortformerConfig& config, std::shared_ptr<MLModel> main, double compilationDuration);

    // All compute units (CPU and Neural Engine only when the environment has "CI"), low-precision GPU accumulation.
    static MLModelConfiguration defaultConfiguration();

    // Compiles a model package, loads it and removes the compiled copy; `configuration` is accepted and unused.
    // Compiler and loader errors propagate.
    static SortformerModels load(const SortformerConfig& config, const std::filesystem::path& mainModelPath,
                                 const std::optional<MLModelConfiguration>& configuration = std::nullopt);
    // The configuration's variant from the hub into <cacheDirectory or the models folder>/sortformer, loaded
    // through DownloadUtils::loadModels (one delete-and-retry unless offline). Throws
    // SortformerError::modelLoadFailed for a configuration without a variant, before any download.
    static SortformerModels loadFromHuggingFace(const SortformerConfig& config,
                                                const std::optional<std::filesystem::path>& cacheDirectory =
                                                    std::nullopt,
                                                MLComputeUnits computeUnits = MLComputeUnits::all,
                                                const DownloadProgressHandler& progressHandler = {});

    // One step: the inputs (cut or zero-filled to the array sizes) with their valid lengths, run through the
    // model, tensors as in the interface above: "chunk" [1, chunkMelFrames, 128], "spkcache" [1, spkcacheLen,
    // 512] and "fifo" [1, fifoLen, 512] float32 with their [1] int32 lengths in; predictions, embeddings and the
    // valid frame count out. Throws the model's errors and SortformerError::inferenceFailed for a missing output.
    MainModelOutput runMainModel(std::span<const float> chunk, std::int64_t chunkLength,
                                 std::span<const float> spkcache, std::int64_t spkcacheLength,
                                 std::span<const float> fifo, std::int64_t fifoLength,
                                 const SortformerConfig& config) const;

    const std::shared_ptr<MLModel>& mainModel() const noexcept { return mainModel_; }
    double compilationDuration() const noexcept { return compilationDuration_; }

private:
    std::shared_ptr<MLModel> mainModel_;
    double compilationDuration_;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
    std::shared_ptr<MLMultiArray> chunkArray_;
    std::shared_ptr<MLMultiArray> chunkLengthArray_;
    std::shared_ptr<MLMultiArray> fifoArray_;
    std::shared_ptr<MLMultiArray> fifoLengthArray_;
    std::shared_ptr<MLMultiArray> spkcacheArray_;
    std::shared_ptr<MLMultiArray> spkcacheLengthArray_;
};

}  // namespace sonoscribe
