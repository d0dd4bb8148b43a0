#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLPredictionOptions.hpp"
#include "Sonoscribe/Diarizer/LS-EEND/LSEENDMetadata.hpp"
#include "Sonoscribe/Diarizer/LS-EEND/LSEENDState.hpp"

namespace sonoscribe {

// What one LS-EEND model step reads and where it writes: the chunk's mel frames and validity mask, the recurrent
// state, and prediction options whose output backings make the model write "probs" into outputProbs() and each
// "<state>_new" output straight into the state array it was read from, so nothing is copied between steps.
//
// The eight features are handed to the model as the live arrays. No lock of its own: whoever owns the input
// must not refill it while a prediction on it runs.
class LSEENDInput final : public MLFeatureProvider {
public:
    // Takes `state`, or a zeroed one without. Throws LSEENDError for unusable metadata, ANEMemoryError or
    // MLModelError when an array cannot be made.
    explicit LSEENDInput(const LSEENDMetadata& metadata, std::optional<LSEENDState> state = std::nullopt);

    const LSEENDState& state() const noexcept { return state_; }
    // Takes another state (of the same shapes) and points the backings at its arrays.
    void setState(LSEENDState state);

    // [1, melFrames, nMels] and [chunkSize], dense; [1, chunkSize, maxSpeakers] with padded rows.
    const std::shared_ptr<MLMultiArray>& melFeatures() const noexcept { return melFeatures_; }
    const std::shared_ptr<MLMultiArray>& decoderMask() const noexcept { return decoderMask_; }
    const std::shared_ptr<MLMultiArray>& outputProbs() const noexcept { return outputProbs_; }
    const MLPredictionOptions& predictionOptions() const noexcept { return predictionOptions_; }
    // Leading output frames of the chunk that the prediction drops.
    std::int64_t warmupFrames() const noexcept { return warmupFrames_; }
    void setWarmupFrames(std::int64_t frames) noexcept { warmupFrames_ = frames; }

    // "features", "enc_kv", "enc_scale", "enc_conv_cache", "cnn_window", "dec_kv", "dec_scale", "valid_mask".
    std::set<std::string> featureNames() const override;
    std::optional<MLFeatureValue> featureValue(std::string_view name) const override;

    // Copies frame-major mel values and the mask in; without a warm-up count, the mask's zeros are counted.
    // Throws LSEENDError::invalidInputSize, changing nothing, when either size differs from its array's.
    void loadInputs(std::span<const float> melFeatures, std::span<const float> decoderMask,
                    std::optional<std::int64_t> warmupFrames = std::nullopt);
    // Zero-fills the state arrays.
    void resetState() { state_.reset(); }

private:
    void refreshOutputBackings();

    LSEENDState state_;
    std::shared_ptr<MLMultiArray> melFeatures_;
    std::shared_ptr<MLMultiArray> decoderMask_;
    std::shared_ptr<MLMultiArray> outputProbs_;
    MLPredictionOptions predictionOptions_;
    std::int64_t warmupFrames_ = 0;
};

}  // namespace sonoscribe
