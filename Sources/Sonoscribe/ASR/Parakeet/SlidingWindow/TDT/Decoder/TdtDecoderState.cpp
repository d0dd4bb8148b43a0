/*
 * Builds, clears and refreshes the prediction network's recurrent arrays. Resetting writes zeros
 * into the existing arrays rather than replacing them, so any copy that shares them is cleared
 * too.
 */
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderState.hpp"

#include "Sonoscribe/ASR/Parakeet/ASRConfig.hpp"
#include "Sonoscribe/Shared/ANEMemoryUtils.hpp"

namespace sonoscribe {

namespace {

// Sets each element to zero one at a time, whatever the array's layout.
void zero(MLMultiArray& array) {
    for (std::size_t i = 0; i < array.count(); ++i) {
        array.setValue(i, 0.0);
    }
}

}  // namespace

TdtDecoderState TdtDecoderState::make(std::int64_t decoderLayers) {
    const std::vector<std::int64_t> shape = {decoderLayers, 1, ASRConstants::decoderHiddenSize};
    TdtDecoderState state;
    state.hiddenState = ANEMemoryUtils::createAlignedArray(shape, MLMultiArrayDataType::float32, /*zeroClear=*/true);
    state.cellState = ANEMemoryUtils::createAlignedArray(shape, MLMultiArrayDataType::float32, /*zeroClear=*/true);
    zero(*state.hiddenState);
    zero(*state.cellState);
    return state;
}

void TdtDecoderState::reset() {
    if (hiddenState) {
        zero(*hiddenState);
    }
    if (cellState) {
        zero(*cellState);
    }
    lastToken.reset();
    predictorOutput.reset();
    timeJump.reset();
}

void TdtDecoderState::update(const MLFeatureProvider& decoderOutput) {
    // Each array is replaced only when the output supplies it, so a missing output keeps the
    // previous array.
    if (auto h = decoderOutput.featureValue("h_out"); h && h->multiArrayValue()) {
        hiddenState = h->multiArrayValue();
    }
    if (auto c = decoderOutput.featureValue("c_out"); c && c->multiArrayValue()) {
        cellState = c->multiArrayValue();
    }
}

}  // namespace sonoscribe
