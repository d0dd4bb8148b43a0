/*
 * Builds and moves multi-arrays laid out for the Neural Engine. calculateOptimalStrides fixes the
 * padded layout, and createAlignedArray sizes memory from that layout's outermost extent and asks
 * MLMultiArray::make for it. strideAwareCopy and convertToFloat16 walk two layouts row by row
 * through MLMultiArray::forEachRow. createZeroCopyView places a view inside an existing array's
 * memory. Every failure is an ANEMemoryError whose message comes from its kind, and stride and
 * size arithmetic is checked with overflow builtins instead of wrapping.
 */
#include "Sonoscribe/Shared/ANEMemoryUtils.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include "Platform/CoreML/Float16.hpp"
#include "Platform/CoreML/MLModelError.hpp"

namespace sonoscribe {

namespace {

using Error = ANEMemoryUtils::ANEMemoryError;

// Gives each kind a fixed message for std::runtime_error; the return after the switch covers a
// Kind value outside the three enumerators.
const char* describe(Error::Kind kind) {
    switch (kind) {
        case Error::Kind::allocationFailed: return "ANE-aligned allocation failed";
        case Error::Kind::invalidShape: return "invalid shape for an ANE-aligned array";
        case Error::Kind::unsupportedDataType: return "unsupported data type for an ANE-aligned array";
    }
    return "ANE memory error";
}

// stride(0) * d0: the elements a layout spans by its outermost stride (0 without dimensions).
std::int64_t outerExtent(const std::vector<std::int64_t>& shape, const std::vector<std::int64_t>& strides) {
    if (shape.empty()) {
        return 0;
    }
    std::int64_t extent = 0;
    // Example: shape [2,3,20] with strides [96,32,1] spans 192 elements. An overflowing product is
    // reported as invalidShape instead of wrapping to a small size.
    if (__builtin_mul_overflow(strides[0], shape[0], &extent)) {
        throw Error(Error::Kind::invalidShape);
    }
    return extent;
}

}  // namespace

ANEMemoryUtils::ANEMemoryError::ANEMemoryError(Kind kind) : std::runtime_error(describe(kind)), kind_(kind) {}

std::vector<std::int64_t> ANEMemoryUtils::calculateOptimalStrides(const std::vector<std::int64_t>& shape) {
    // Negative dimensions are rejected up front; a zero dimension is allowed and yields a zero
    // extent.
    if (std::any_of(shape.begin(), shape.end(), [](std::int64_t d) { return d < 0; })) {
        throw Error(Error::Kind::invalidShape);
    }
    std::vector<std::int64_t> strides(shape.size(), 1);
    // With zero or one dimension every stride stays 1, so a one-dimensional array gets no padding.
    if (shape.size() < 2) {
        return strides;
    }
    // Each row starts on a whole tile: the Neural Engine reads rows tile by tile, so such an array goes to it
    // without a relayout copy.
    const std::size_t n = shape.size();
    // Rounds the last dimension up to a whole tile: 20 gives (20+15)/16*16 = 32, 16 stays 16, and
    // 0 gives 0.
    strides[n - 2] = (shape[n - 1] + aneTileSize - 1) / aneTileSize * aneTileSize;
    // Walks outward from the third-last dimension; the i-- > 0 test stops after index 0 without
    // unsigned wrap. For shape [2,3,20] this sets strides[0] = 32*3 = 96, giving [96,32,1].
    for (std::size_t i = n - 2; i-- > 0;) {
        if (__builtin_mul_overflow(strides[i + 1], shape[i + 1], &strides[i])) {
            throw Error(Error::Kind::invalidShape);
        }
    }
    return strides;
}

std::shared_ptr<MLMultiArray> ANEMemoryUtils::createAlignedArray(const std::vector<std::int64_t>& shape,
                                                                 MLMultiArrayDataType dataType, bool zeroClear) {
    auto strides = calculateOptimalStrides(shape);
    std::size_t bytes = 0;
    // Bytes are the outermost extent times the element size, so each row's padding is allocated
    // too: shape [2,3,20] in float32 needs 192*4 = 768 bytes.
    if (__builtin_mul_overflow(static_cast<std::size_t>(outerExtent(shape, strides)), elementSize(dataType), &bytes)) {
        throw Error(Error::Kind::allocationFailed);
    }
    try {
        return MLMultiArray::make(shape, dataType, std::move(strides), zeroClear, bytes);
    } catch (const std::bad_alloc&) {
        throw Error(Error::Kind::allocationFailed);
    }
}

void ANEMemoryUtils::strideAwareCopy(const MLMultiArray& source, MLMultiArray& destination) {
    if (source.shape() != destination.shape()) {
        throw Error(Error::Kind::invalidShape);
    }
    if (source.dataType() != destination.dataType()) {
        throw Error(Error::Kind::unsupportedDataType);
    }
    // With no elements nothing is copied and neither data pointer is touched.
    if (source.count() == 0) {
        return;
    }
    const std::size_t size = elementSize(source.dataType());
    const auto* from = static_cast<const std::byte*>(source.dataPointer());
    auto* to = static_cast<std::byte*>(destination.dataPointer());
    // Equal strides mean equal layouts, so one memmove covers every element including padding.
    // memmove, unlike memcpy, handles overlapping memory, as when one array is a view of the
    // other.
    if (source.strides() == destination.strides()) {
        // One block, padding included, never past either array's memory.
        const auto extent = static_cast<std::size_t>(outerExtent(source.shape(), source.strides()));
        // Example: an extent of 192 elements with a destination storage of 180 copies only 180
        // elements.
        const std::size_t elements = std::min({extent, source.storageCount(), destination.storageCount()});
        std::memmove(to, from, elements * size);
        return;
    }
    // Different layouts are copied row by row. forEachRow supplies the element offset of each
    // innermost row in both arrays, and each row holds shape().back() elements.
    const auto rowLength = static_cast<std::size_t>(source.shape().back());
    const auto fromStep = static_cast<std::size_t>(source.strides().back());
    const auto toStep = static_cast<std::size_t>(destination.strides().back());
    MLMultiArray::forEachRow(source, destination, [&](std::size_t fromOffset, std::size_t toOffset) {
        // When both rows are contiguous the whole row is one memmove; otherwise each element is
        // moved on its own at its array's innermost stride.
        if (fromStep == 1 && toStep == 1) {
            std::memmove(to + toOffset * size, from + fromOffset * size, rowLength * size);
            return;
        }
        for (std::size_t i = 0; i < rowLength; ++i) {
            std::memmove(to + (toOffset + i * toStep) * size, from + (fromOffset + i * fromStep) * size, size);
        }
    });
}

std::shared_ptr<MLMultiArray> ANEMemoryUtils::convertToFloat16(const MLMultiArray& source) {
    if (source.dataType() != MLMultiArrayDataType::float32) {
        throw Error(Error::Kind::unsupportedDataType);
    }
    // The result is zero-cleared, so padding positions that the row walk never writes stay 0.
    auto result = createAlignedArray(source.shape(), MLMultiArrayDataType::float16, /*zeroClear=*/true);
    const auto from = source.storage<const float>();
    const auto to = result->storage<std::uint16_t>();
    // A shape with no dimensions gives a row length of 0, so no element is converted.
    const auto rowLength = static_cast<std::size_t>(source.shape().empty() ? 0 : source.shape().back());
    const auto fromStep = static_cast<std::size_t>(source.shape().empty() ? 1 : source.strides().back());
    MLMultiArray::forEachRow(source, *result, [&](std::size_t fromOffset, std::size_t toOffset) {
        // Contiguous source rows go through the bulk converter, and strided rows are gathered one
        // element at a time. The result's innermost stride is always 1 (calculateOptimalStrides
        // never changes it), so toOffset + i addresses it directly.
        if (fromStep == 1) {
            convertFloatToHalf(from.data() + fromOffset, to.data() + toOffset, rowLength);
            return;
        }
        for (std::size_t i = 0; i < rowLength; ++i) {
            to[toOffset + i] = floatToHalf(from[fromOffset + i * fromStep]);
        }
    });
    return result;
}

std::shared_ptr<MLMultiArray> ANEMemoryUtils::createZeroCopyView(
    const std::shared_ptr<MLMultiArray>& source, std::int64_t offset, const std::vector<std::int64_t>& shape,
    const std::optional<std::vector<std::int64_t>>& strides) {
    if (!source || offset < 0) {
        throw Error(Error::Kind::invalidShape);
    }
    // Caller strides are used as given; without them the padded layout is computed, which can
    // itself throw invalidShape.
    std::vector<std::int64_t> viewStrides = strides ? *strides : calculateOptimalStrides(shape);
    if (viewStrides.size() != shape.size()) {
        throw Error(Error::Kind::invalidShape);
    }
    std::int64_t end = 0;
    // Both sides use the outermost extent, so offset plus the view's stride[0]*shape[0] must not
    // exceed the source's own stride[0]*shape[0], padding included. Example: a [4,20] source spans
    // 4*32 = 128 elements, so a [2,20] view (extent 64) fits at offsets 0 to 64 and throws from
    // 65.
    if (__builtin_add_overflow(offset, outerExtent(shape, viewStrides), &end) ||
        end > outerExtent(source->shape(), source->strides())) {
        throw Error(Error::Kind::invalidShape);
    }
    try {
        return MLMultiArray::view(source, static_cast<std::size_t>(offset), shape, std::move(viewStrides));
    } catch (const MLModelError&) {
        throw Error(Error::Kind::invalidShape);  // reaches outside the source's memory
    }
}

}  // namespace sonoscribe
