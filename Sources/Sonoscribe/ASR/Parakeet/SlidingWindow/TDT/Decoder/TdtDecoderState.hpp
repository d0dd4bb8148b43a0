#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"

namespace sonoscribe {

// The prediction network's recurrent state and where the previous decode call stopped. Copies share the two
// arrays: the decoder writes into them in place, so one state must not be decoded with from two places at once.
struct TdtDecoderState {
    std::shared_ptr<MLMultiArray> hiddenState;  // float32 [layers, 1, 640]
    std::shared_ptr<MLMultiArray> cellState;    // float32 [layers, 1, 640]
    std::optional<std::int64_t> lastToken;
    std::shared_ptr<MLMultiArray> predictorOutput;  // cached decoder output for lastToken, or null
    std::optional<std::int64_t> timeJump;           // frames the previous call ran past its audio

    // Fresh zeroed state. Throws the aligned-array error when memory cannot be had (callers report it; it
    // never stops the process).
    static TdtDecoderState make(std::int64_t decoderLayers);

    // Zeroes both arrays in place and forgets the last token, cached output and time jump.
    void reset();
    // Adopts the decoder's "h_out" and "c_out" arrays, each only when present as a multi-array.
    void update(const MLFeatureProvider& decoderOutput);
};

}  // namespace sonoscribe
