/*
 * Helpers for the grapheme-to-phoneme decoders. They pack token ids into an int32 model input and
 * pick the highest-scoring vocabulary id from one row of a logits array of any listed element
 * type.
 */
#include "Sonoscribe/TTS/G2P/G2PDecoding.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "Platform/CoreML/Float16.hpp"

namespace sonoscribe {

std::shared_ptr<MLMultiArray> G2PDecoding::idArray(std::span<const std::int32_t> ids) {
    auto array = MLMultiArray::make({1, static_cast<std::int64_t>(ids.size())}, MLMultiArrayDataType::int32);
    std::ranges::copy(ids, array->storage<std::int32_t>().begin());
    return array;
}

std::shared_ptr<MLMultiArray> G2PDecoding::multiArrayOutput(const MLFeatureProvider& output, std::string_view name) {
    const auto value = output.featureValue(name);
    return value ? value->multiArrayValue() : nullptr;
}

namespace {

// Reads count elements from offset, stepping by stride, and converts each to float. Only a
// strictly greater score replaces the best, so ties keep the earliest id: scores 1, 3, 3 give 1.
template <typename T, typename Convert>
std::int64_t argmax(const MLMultiArray& logits, std::size_t offset, std::int64_t count, std::int64_t stride,
                    Convert convert) {
    const std::span<const T> storage = logits.storage<const T>();
    float best = -std::numeric_limits<float>::infinity();
    std::int64_t bestId = 0;
    for (std::int64_t v = 0; v < count; ++v) {
        const float score = convert(storage[offset + static_cast<std::size_t>(v * stride)]);
        if (score > best) {
            best = score;
            bestId = v;
        }
    }
    return bestId;
}

}  // namespace

std::optional<std::int64_t> G2PDecoding::bestIdInRow(const MLMultiArray& logits, std::int64_t row) {
    const auto& shape = logits.shape();
    // Row 2 of a [1, 2, V] array gives none, as do rank 2 arrays and an empty batch.
    if (shape.size() != 3 || shape[0] < 1 || row < 0 || shape[1] <= row) return std::nullopt;
    const std::int64_t count = shape[2];
    if (count == 0) return 0;
    // The strides of a valid array keep every element of the row inside its storage.
    const std::array<std::int64_t, 3> first{0, row, 0};
    // The offset of element (0, row, 0) and the last-axis stride let a non-contiguous array be
    // read in place. Only batch 0 is read.
    const std::size_t offset = logits.offsetOf(first);
    const std::int64_t stride = logits.strides()[2];
    switch (logits.dataType()) {
        case MLMultiArrayDataType::float32:
            return argmax<float>(logits, offset, count, stride, [](float x) { return x; });
        case MLMultiArrayDataType::float16:
            // Half-precision elements are read as raw 16-bit patterns and widened by halfToFloat.
            return argmax<std::uint16_t>(logits, offset, count, stride, halfToFloat);
        case MLMultiArrayDataType::float64:
            return argmax<double>(logits, offset, count, stride, [](double x) { return static_cast<float>(x); });
        case MLMultiArrayDataType::int32:
            return argmax<std::int32_t>(logits, offset, count, stride,
                                        [](std::int32_t x) { return static_cast<float>(x); });
    }
    // Reached only for an element type the switch does not list.
    return std::nullopt;
}

}  // namespace sonoscribe
