#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "Platform/CoreML/MLMultiArray.hpp"

namespace sonoscribe {

// Multi-arrays laid out for the Neural Engine: memory on 64-byte boundaries, sized in whole 64-byte granules,
// innermost rows padded to whole tiles of 16 elements. Stateless; usable from any thread.
struct ANEMemoryUtils {
    static constexpr std::size_t aneAlignment = 64;
    static constexpr std::int64_t aneTileSize = 16;

    class ANEMemoryError : public std::runtime_error {
    public:
        enum class Kind { allocationFailed, invalidShape, unsupportedDataType };
        explicit ANEMemoryError(Kind kind);
        Kind kind() const noexcept { return kind_; }

    private:
        Kind kind_;
    };

    // A new array with padded strides over owned, aligned memory of at least 64 bytes; with `zeroClear` every
    // byte (padding included) is zero. Throws ANEMemoryError (allocationFailed, invalidShape).
    static std::shared_ptr<MLMultiArray> createAlignedArray(const std::vector<std::int64_t>& shape,
                                                            MLMultiArrayDataType dataType, bool zeroClear);

    // Innermost 1, the next the last dimension rounded up to a multiple of 16, each outer one the inner stride
    // times the inner dimension; [1] for one dimension, none for no dimensions. Throws ANEMemoryError
    // (invalidShape) for negative dimensions or strides that overflow.
    static std::vector<std::int64_t> calculateOptimalStrides(const std::vector<std::int64_t>& shape);

    static std::size_t getElementSize(MLMultiArrayDataType dataType) noexcept { return elementSize(dataType); }

    // Copies every element between two arrays of equal shape and data type, each addressed through its own
    // strides. Throws ANEMemoryError: invalidShape for different shapes, unsupportedDataType for different types.
    static void strideAwareCopy(const MLMultiArray& source, MLMultiArray& destination);

    // A new aligned float16 array of the source's shape holding its elements rounded to nearest even; padding
    // stays zero. Throws ANEMemoryError (unsupportedDataType unless the source is float32, allocationFailed).
    static std::shared_ptr<MLMultiArray> convertToFloat16(const MLMultiArray& source);

    // A view of `shape` sharing the source's memory from `offset` elements on, with the given strides (outermost
    // first) or the padded ones; the view keeps the source's memory alive. Throws ANEMemoryError (invalidShape)
    // when the view would reach past the source.
    static std::shared_ptr<MLMultiArray> createZeroCopyView(const std::shared_ptr<MLMultiArray>& source,
                                                            std::int64_t offset, const std::vector<std::int64_t>& shape,
                                                            const std::optional<std::vector<std::int64_t>>& strides =
                                                                std::nullopt);
};

}  // namespace sonoscribe
