/*
 * Converts between CoreML multi-arrays and plain float vectors. describeShape and describe format
 * shapes and types for error text. readFloat32Values copies the first `count` logical elements of
 * any supported type as floats, and writeFloat32Values fills a float32 array from a span. Both
 * directions use a direct copy for contiguous arrays and otherwise visit rows through forEachRow,
 * stepping by the last dimension's stride.
 */
#include "Sonoscribe/Shared/MLMultiArrayValues.hpp"

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <string>

#include "Platform/CoreML/Float16.hpp"
#include "Platform/CoreML/MLModelError.hpp"

namespace sonoscribe {

std::string describeShape(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        // Yields, for example, "[1, 80, 3000]", and "[]" for an empty shape.
        text += (i ? ", " : "") + std::to_string(shape[i]);
    }
    return text + "]";
}

std::string describe(MLMultiArrayDataType dataType) {
    switch (dataType) {
        case MLMultiArrayDataType::float16: return "float16";
        case MLMultiArrayDataType::float32: return "float32";
        case MLMultiArrayDataType::float64: return "float64";
        case MLMultiArrayDataType::int32: return "int32";
    }
    return "unknown";
}

namespace {

template <typename T, typename Convert>
void gather(const MLMultiArray& array, std::size_t count, std::vector<float>& values, Convert convert) {
    const T* data = array.storage<const T>().data();
    // Contiguous storage lets the first `count` elements be converted in one pass over the flat
    // buffer.
    if (array.isContiguous()) {
        std::transform(data, data + count, values.begin(), convert);
        return;
    }
    const auto inner = static_cast<std::size_t>(array.shape().back());
    const auto step = static_cast<std::size_t>(array.strides().back());
    std::size_t written = 0;
    array.forEachRow([&](std::size_t offset) {
        // The `written < count` guard stops mid-row once enough values are gathered, since count
        // may end inside a row.
        for (std::size_t i = 0; i < inner && written < count; ++i) {
            values[written++] = convert(data[offset + i * step]);
        }
    });
}

}  // namespace

std::vector<float> readFloat32Values(const MLMultiArray& array, std::size_t count, std::string_view what) {
    // Arrays with fewer elements than requested are rejected before the result vector is made.
    if (array.count() < count) {
        throw MLModelError(MLModelError::Code::featureType, std::string(what) + " holds " +
                                                                std::to_string(array.count()) + " values, expected " +
                                                                std::to_string(count));
    }
    std::vector<float> values(count);
    // Returning early here keeps the gather paths, which read the last dimension, from running
    // when nothing is asked for.
    if (count == 0) {
        return values;
    }
    switch (array.dataType()) {
        case MLMultiArrayDataType::float32:
            gather<float>(array, count, values, [](float v) { return v; });
            break;
        case MLMultiArrayDataType::float64:
            gather<double>(array, count, values, [](double v) { return static_cast<float>(v); });
            break;
        case MLMultiArrayDataType::float16:
            // Half values are read as raw 16-bit patterns and widened by halfToFloat.
            gather<std::uint16_t>(array, count, values, [](std::uint16_t bits) { return halfToFloat(bits); });
            break;
        case MLMultiArrayDataType::int32:
            gather<std::int32_t>(array, count, values, [](std::int32_t v) { return static_cast<float>(v); });
            break;
    }
    return values;
}

void writeFloat32Values(MLMultiArray& array, std::span<const float> values) {
    // Only float32 arrays are written; no conversion to other types is attempted.
    if (array.dataType() != MLMultiArrayDataType::float32) {
        throw MLModelError(MLModelError::Code::featureType,
                           "cannot write float32 values into a " + describe(array.dataType()) + " array");
    }
    if (array.count() < values.size()) {
        throw MLModelError(MLModelError::Code::featureType, "array holds " + std::to_string(array.count()) +
                                                                " values, " + std::to_string(values.size()) + " given");
    }
    if (values.empty()) {
        return;
    }
    auto* data = static_cast<float*>(array.dataPointer());
    if (array.isContiguous()) {
        std::memcpy(data, values.data(), values.size_bytes());
        return;
    }
    const auto rowLength = static_cast<std::size_t>(array.shape().back());
    const auto rowStride = static_cast<std::size_t>(array.strides().back());
    std::size_t written = 0;
    array.forEachRow([&](std::size_t offset) {
        // Each row takes what remains: writing 7 values into rows of 3 fills 3, 3 and then 1, and
        // later rows get none.
        const std::size_t n = std::min(rowLength, values.size() - written);
        for (std::size_t i = 0; i < n; ++i) data[offset + i * rowStride] = values[written + i];
        written += n;
    });
}

}  // namespace sonoscribe
