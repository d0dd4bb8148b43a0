/*
 * Builds what one model step reads: the state first, then the mel, mask and output arrays. The
 * prediction options' output backings point at the output array and at the state's own arrays.
 * loadInputs() copies a chunk in, featureValue() hands the arrays out by name, and setState()
 * re-points the backings whenever the state is replaced.
 */
#include "Sonoscribe/Diarizer/LS-EEND/LSEENDInput.hpp"

#include <algorithm>
#include <array>

#include "Sonoscribe/Diarizer/LS-EEND/LSEENDError.hpp"
#include "Sonoscribe/Shared/ANEMemoryUtils.hpp"

namespace sonoscribe {

namespace {

// Spelled and ordered as featureValue() matches them; featureNames() is built from this list.
constexpr std::array<std::string_view, 8> inputNames{"features",   "enc_kv", "enc_scale", "enc_conv_cache",
                                                     "cnn_window", "dec_kv", "dec_scale", "valid_mask"};

// state_ is initialised first, so validation throws before any array is allocated; a given state
// is moved in as it is.
LSEENDState stateFor(const LSEENDMetadata& metadata, std::optional<LSEENDState>& state) {
    metadata.validated();
    if (state) return std::move(*state);
    return LSEENDState(metadata);
}

void checkSize(std::size_t given, const MLMultiArray& array) {
    if (given != array.count()) {
        throw LSEENDError::invalidInputSize("Input size mismatch: new=" + std::to_string(given) +
                                            " expected=" + std::to_string(array.count()));
    }
}

}  // namespace

LSEENDInput::LSEENDInput(const LSEENDMetadata& metadata, std::optional<LSEENDState> state)
    : state_(stateFor(metadata, state)),
      melFeatures_(MLMultiArray::make({1, metadata.melFrames(), metadata.nMels}, MLMultiArrayDataType::float32)),
      decoderMask_(MLMultiArray::make({metadata.chunkSize}, MLMultiArrayDataType::float32)),
      outputProbs_(ANEMemoryUtils::createAlignedArray({1, metadata.chunkSize, metadata.maxSpeakers},
                                                      MLMultiArrayDataType::float32, /*zeroClear=*/false)) {
    // Runs after the arrays exist; since the backings hold state_'s arrays, the model writes its
    // new state over the one it read.
    refreshOutputBackings();
}

void LSEENDInput::setState(LSEENDState state) {
    state_ = std::move(state);
    // Without this, the backings would still name the old state's arrays, and new state would land
    // there.
    refreshOutputBackings();
}

std::set<std::string> LSEENDInput::featureNames() const { return {inputNames.begin(), inputNames.end()}; }

std::optional<MLFeatureValue> LSEENDInput::featureValue(std::string_view name) const {
    const std::shared_ptr<MLMultiArray>* array = nullptr;
    if (name == "features") array = &melFeatures_;
    else if (name == "enc_kv") array = &state_.encRetKv;
    else if (name == "enc_scale") array = &state_.encRetScale;
    else if (name == "enc_conv_cache") array = &state_.encConvCache;
    else if (name == "cnn_window") array = &state_.cnnWindow;
    else if (name == "dec_kv") array = &state_.decRetKv;
    else if (name == "dec_scale") array = &state_.decRetScale;
    else if (name == "valid_mask") array = &decoderMask_;
    // Unknown names give no value.
    if (array == nullptr) return std::nullopt;
    return MLFeatureValue(*array);
}

void LSEENDInput::loadInputs(std::span<const float> melFeatures, std::span<const float> decoderMask,
                             std::optional<std::int64_t> warmupFrames) {
    // Both sizes are checked before either copy, so a mismatch leaves the previous chunk in place.
    checkSize(decoderMask.size(), *decoderMask_);
    checkSize(melFeatures.size(), *melFeatures_);
    std::copy(decoderMask.begin(), decoderMask.end(), decoderMask_->storage<float>().begin());
    std::copy(melFeatures.begin(), melFeatures.end(), melFeatures_->storage<float>().begin());
    // Example: a mask of 9 zeros then 91 ones counts 9 when no warm-up count is given.
    warmupFrames_ = warmupFrames.value_or(std::count(decoderMask.begin(), decoderMask.end(), 0.0f));
}

void LSEENDInput::refreshOutputBackings() {
    predictionOptions_.outputBackings = {
        {"probs", outputProbs_},
        {"enc_kv_new", state_.encRetKv},
        {"enc_scale_new", state_.encRetScale},
        {"enc_conv_cache_new", state_.encConvCache},
        {"cnn_window_new", state_.cnnWindow},
        {"dec_kv_new", state_.decRetKv},
        {"dec_scale_new", state_.decRetScale},
    };
}

}  // namespace sonoscribe
