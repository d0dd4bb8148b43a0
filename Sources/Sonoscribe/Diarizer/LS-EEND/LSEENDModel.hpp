#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Platform/CoreML/MLModel.hpp"
#include "Sonoscribe/Diarizer/LS-EEND/LSEENDInput.hpp"
#include "Sonoscribe/Diarizer/LS-EEND/LSEENDMetadata.hpp"
#include "Sonoscribe/DownloadProgress.hpp"
#include "Sonoscribe/ModelNames.hpp"

namespace sonoscribe {

// One compiled LS-EEND model and the metadata it carries: a chunk of mel frames plus the recurrent state in,
// per-frame speaker probabilities out, the next state written back into the input's state arrays.
//
// Immutable after loading; predict() holds a lock for the whole step, so predictions on one model never overlap.
class LSEENDModel {
public:
    // Loads a compiled bundle ("….mlmodelc") and reads its metadata. Throws MLModelError (unchanged) when the
    // bundle cannot be loaded, and as the other constructor does.
    LSEENDModel(const std::filesystem::path& modelURL, MLComputeUnits computeUnits);
    // A loaded model: its creator-defined "config" entry is the metadata. Throws std::invalid_argument for null,
    // LSEENDError::initializationFailed ("No `config` found in model metadata", or unusable sizes) and
    // nlohmann's errors for JSON that does not decode.
    explicit LSEENDModel(std::shared_ptr<MLModel> model);

    // The variant's model for `stepSize` from the models folder (cacheDirectory or the default one), downloaded
    // from the hub when missing. A bundle that does not load is deleted and downloaded once more (unless
    // offline). The progress handler is not used. Throws the downloader's errors, LSEENDError
    // (initializationFailed) when the bundle is missing after the download, and load errors.
    static std::shared_ptr<LSEENDModel> loadFromHuggingFace(
        ModelNames::LSEEND::Variant variant = ModelNames::LSEEND::defaultVariant,
        ModelNames::LSEEND::StepSize stepSize = ModelNames::LSEEND::defaultStep,
        const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
        MLComputeUnits computeUnits = MLComputeUnits::cpuOnly, const DownloadProgressHandler& progressHandler = {});

    const LSEENDMetadata& metadata() const noexcept { return metadata_; }
    const std::shared_ptr<MLModel>& model() const noexcept { return model_; }

    // Runs one step on `input` and returns the probabilities of its frames after the warm-up, frame-major
    // (frame r, speaker s at r × maxSpeakers + s); empty when the warm-up covers the chunk. The state arrays
    // advance only when the step succeeds. Throws LSEENDError (inferenceFailed for a "probs" array whose rows
    // are not contiguous, invalidInputSize for an input of other sizes) before running, and MLModelError.
    //
    // Tensors, all float32, sizes from the metadata (melFrames: (chunkSize − 1) × subsampling + 2 × contextSize
    // + 1, the chunk's frames with the mel context on both sides):
    //   in   "features" [1, melFrames, nMels], "valid_mask" [chunkSize] (0 marks a warm-up frame), and the state
    //        "enc_kv" [encNLayers, 1, nHeads, headDim, headDim], "enc_scale" [encNLayers, 1],
    //        "enc_conv_cache" [encNLayers, 1, convKernelSize, nUnits], "cnn_window" [1, nUnits, 2 × convDelay],
    //        "dec_kv" [decNLayers, maxNspks, nHeads, headDim, headDim], "dec_scale" [decNLayers, 1];
    //   out  "probs" [1, chunkSize, maxSpeakers] into input.outputProbs(), and "<state>_new" of each state
    //        tensor's shape, written over that state in place.
    std::vector<float> predict(LSEENDInput& input) const;

private:
    std::shared_ptr<MLModel> model_;
    LSEENDMetadata metadata_;
    mutable std::mutex lock_;
};

}  // namespace sonoscribe
