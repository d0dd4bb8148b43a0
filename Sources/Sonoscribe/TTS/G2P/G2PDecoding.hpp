#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"

namespace sonoscribe {

// What the English and multilingual grapheme-to-phoneme decoders share: id arrays in, greedy choice out.
struct G2PDecoding {
    // A new int32 array [1, n] holding the ids.
    static std::shared_ptr<MLMultiArray> idArray(std::span<const std::int32_t> ids);
    // The output's multi-array of that name; null when there is none.
    static std::shared_ptr<MLMultiArray> multiArrayOutput(const MLFeatureProvider& output, std::string_view name);
    // The best id of row `row` of "logits" [B, K, V] (B >= 1, K > row), read through its shape, strides and element
    // type as 32-bit floats: the first v whose score is strictly greater than every earlier one, starting from minus
    // infinity and id 0 (so a NaN never wins and V = 0 gives 0). None for another rank or too few rows.
    static std::optional<std::int64_t> bestIdInRow(const MLMultiArray& logits, std::int64_t row);
};

}  // namespace sonoscribe
