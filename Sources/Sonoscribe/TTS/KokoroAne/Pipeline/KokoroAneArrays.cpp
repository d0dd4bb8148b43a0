/*
 * Builds the Core ML input arrays of the Kokoro stage chain, either from raw spans or from other
 * arrays. Every builder goes through make, which allocates an array of the requested shape and
 * type and rejects a shape whose element count differs from the number of values. The builders
 * that take an array first try copyIfPacked, a straight byte copy when the source already has the
 * target type and is contiguous. Otherwise they read every element as float32 through readFloats
 * and rebuild from that span.
 */
#include "Sonoscribe/TTS/KokoroAne/Pipeline/KokoroAneArrays.hpp"

#include <cstring>
#include <stdexcept>
#include <string>

#include "Platform/CoreML/Float16.hpp"
#include "Sonoscribe/Shared/MLMultiArrayValues.hpp"

namespace sonoscribe {

namespace {

// Allocates first and compares counts afterwards, so a shape of [1, 3] given 4 values throws only
// once the 3-element array exists; the message names both counts.
std::shared_ptr<MLMultiArray> make(const KokoroAneArrays::Shape& shape, MLMultiArrayDataType dataType,
                                   std::size_t count) {
    std::shared_ptr<MLMultiArray> array = MLMultiArray::make(shape, dataType);
    if (array->count() != count) {
        throw std::invalid_argument("KokoroAneArrays: a shape of " + std::to_string(array->count()) +
                                    " elements for " + std::to_string(count) + " values");
    }
    return array;
}

// A packed source of the target type is its own bytes.
std::shared_ptr<MLMultiArray> copyIfPacked(const KokoroAneArrays::Shape& shape, const MLMultiArray& source,
                                           MLMultiArrayDataType dataType) {
    // Returns null rather than throwing for a different element type or a strided source, which
    // sends the caller down the element-by-element path.
    if (source.dataType() != dataType || !source.isContiguous()) return nullptr;
    // The new array takes the caller's shape but the source's count, so a reshape passes only when
    // both hold the same number of elements.
    std::shared_ptr<MLMultiArray> array = make(shape, dataType, source.count());
    // Skips memcpy for an empty source, so the data pointer of an empty array never reaches
    // memcpy.
    if (source.count() != 0) {
        std::memcpy(array->dataPointer(), source.dataPointer(), source.count() * elementSize(dataType));
    }
    return array;
}

}  // namespace

std::shared_ptr<MLMultiArray> KokoroAneArrays::int32Array(const Shape& shape, std::span<const std::int32_t> values) {
    std::shared_ptr<MLMultiArray> array = make(shape, MLMultiArrayDataType::int32, values.size());
    if (!values.empty()) std::memcpy(array->dataPointer(), values.data(), values.size_bytes());
    return array;
}

std::shared_ptr<MLMultiArray> KokoroAneArrays::float16Array(const Shape& shape, std::span<const float> values) {
    std::shared_ptr<MLMultiArray> array = make(shape, MLMultiArrayDataType::float16, values.size());
    // Writes the halves straight into the array's storage, viewed as 16-bit words.
    convertFloatToHalf(values.data(), array->storage<std::uint16_t>().data(), values.size());
    return array;
}

std::shared_ptr<MLMultiArray> KokoroAneArrays::float32Array(const Shape& shape, std::span<const float> values) {
    std::shared_ptr<MLMultiArray> array = make(shape, MLMultiArrayDataType::float32, values.size());
    if (!values.empty()) std::memcpy(array->dataPointer(), values.data(), values.size_bytes());
    return array;
}

std::shared_ptr<MLMultiArray> KokoroAneArrays::float16Array(const Shape& shape, const MLMultiArray& source) {
    if (auto copy = copyIfPacked(shape, source, MLMultiArrayDataType::float16)) return copy;
    // Fallback for a source of another type or a strided one: readFloats yields C-order floats,
    // which the span overload narrows and checks against the shape in make.
    return float16Array(shape, readFloats(source));
}

std::shared_ptr<MLMultiArray> KokoroAneArrays::float32Array(const Shape& shape, const MLMultiArray& source) {
    if (auto copy = copyIfPacked(shape, source, MLMultiArrayDataType::float32)) return copy;
    return float32Array(shape, readFloats(source));
}

std::vector<float> KokoroAneArrays::readFloats(const MLMultiArray& source) {
    // Reads exactly count() elements; the label is handed to readFloat32Values to describe the
    // source.
    return readFloat32Values(source, source.count(), "Kokoro stage output");
}

}  // namespace sonoscribe
