#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonoscribe/Shared/ANEMemoryOptimizer.hpp"
#include "Sonoscribe/Shared/AppLogger.hpp"

namespace sonoscribe {

// Turns audio plus per-frame speaker masks into 256-value voice embeddings with the speaker embedding model.
//
// Model: "waveform" [3, 160000] and "mask" [3, F] float32 in (F: the segmentation frames of the window),
// "embedding" [rows, 256 or more] out, read by its data type (the first 256 values of row 0 are the
// embedding). Row 0 of the waveform holds the audio, a clip shorter than 10 s repeated end to end; row 0 of the
// mask holds one speaker's frame weights, repeated to match. Embeddings are returned as the model gives them,
// not normalised. Calls are synchronous, one at a time.
class EmbeddingExtractor {
public:
    static constexpr std::int64_t waveformLength = 160000;  // 10 s at 16 kHz
    static constexpr std::int64_t waveformRows = 3;
    static constexpr std::size_t embeddingSize = 256;

    explicit EmbeddingExtractor(std::shared_ptr<MLModel> embeddingModel);
    EmbeddingExtractor(const EmbeddingExtractor&) = delete;
    EmbeddingExtractor& operator=(const EmbeddingExtractor&) = delete;

    const std::shared_ptr<MLModel>& wespeakerModel() const noexcept { return wespeakerModel_; }

    // One embedding per mask, in mask order. A mask whose weights sum below the threshold gives 256 zeros
    // without a model run, as does a prediction without an "embedding" output. Throws DiarizerError:
    // processingFailed for masks of different lengths, an empty mask that would run, or an "embedding" with
    // fewer than 256 values per row; memoryAllocationFailed. Model errors pass unchanged and drop the embeddings
    // made so far.
    std::vector<std::vector<float>> getEmbeddings(std::span<const float> audio,
                                                  const std::vector<std::vector<float>>& masks,
                                                  float minActivityThreshold);

private:
    // Row 0 (spilling into rows 1 and 2) holds up to 480,000 samples; a clip under 10 s is repeated to fill row 0.
    static void fillWaveformBuffer(std::span<const float> audio, MLMultiArray& buffer);
    // The 256 values of one speaker row of the output, read through its strides and type.
    static std::vector<float> extractEmbeddingOptimized(const MLMultiArray& output, std::size_t speakerIndex);

    std::shared_ptr<MLModel> wespeakerModel_;
    AppLogger logger_;
    ANEMemoryOptimizer memoryOptimizer_;
};

}  // namespace sonoscribe
