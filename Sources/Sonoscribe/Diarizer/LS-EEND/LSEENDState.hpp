#pragma once

#include <initializer_list>
#include <memory>

#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonoscribe/Diarizer/LS-EEND/LSEENDMetadata.hpp"

namespace sonoscribe {

// The LS-EEND model's six recurrent state tensors, float32 in the Neural-Engine layout (rows padded to 16).
// Move-only: duplicates are made explicitly with copy(). A moved-from state holds no arrays.
struct LSEENDState {
    std::shared_ptr<MLMultiArray> encRetKv;      // [encNLayers, 1, nHeads, headDim, headDim]: "enc_kv"
    std::shared_ptr<MLMultiArray> encRetScale;   // [encNLayers, 1]: "enc_scale"
    std::shared_ptr<MLMultiArray> encConvCache;  // [encNLayers, 1, convKernelSize, nUnits]: "enc_conv_cache"
    std::shared_ptr<MLMultiArray> cnnWindow;     // [1, nUnits, 2 × convDelay]: "cnn_window"
    std::shared_ptr<MLMultiArray> decRetKv;      // [decNLayers, maxNspks, nHeads, headDim, headDim]: "dec_kv"
    std::shared_ptr<MLMultiArray> decRetScale;   // [decNLayers, 1]: "dec_scale"

    // Zeroed arrays of the metadata's shapes. Throws LSEENDError for unusable metadata, ANEMemoryError when an
    // array cannot be made.
    explicit LSEENDState(const LSEENDMetadata& metadata);
    // Throws std::invalid_argument for a missing array.
    LSEENDState(std::shared_ptr<MLMultiArray> encRetKv, std::shared_ptr<MLMultiArray> encRetScale,
                std::shared_ptr<MLMultiArray> encConvCache, std::shared_ptr<MLMultiArray> cnnWindow,
                std::shared_ptr<MLMultiArray> decRetKv, std::shared_ptr<MLMultiArray> decRetScale);
    LSEENDState(LSEENDState&&) noexcept = default;
    LSEENDState& operator=(LSEENDState&&) noexcept = default;
    LSEENDState(const LSEENDState&) = delete;
    LSEENDState& operator=(const LSEENDState&) = delete;

    // Zero-fills the six arrays in place.
    void reset();
    // A state over new aligned arrays holding the same values. Throws ANEMemoryError.
    LSEENDState copy() const;
    // Writes the values into another state's arrays of the same shapes (ANEMemoryError otherwise).
    void copy(LSEENDState& to) const;

    template <typename Body>
    void forEachArray(Body&& body) const {
        for (const auto* array : {&encRetKv, &encRetScale, &encConvCache, &cnnWindow, &decRetKv, &decRetScale}) {
            body(**array);
        }
    }
};

}  // namespace sonoscribe
