/*
 * Wraps flat value spans into new multi-arrays for model inputs and reads arrays back as floats.
 * Both makers go through one template that checks the value count against the shape's element
 * count and then copies the values into the array's typed storage. Any mismatch throws
 * invalidTensorShape, named with the maker as its stage.
 */
#include "Sonoscribe/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3MultiArray.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "Sonoscribe/Shared/MLMultiArrayValues.hpp"
#include "Sonoscribe/TTS/Supertonic3/Supertonic3Error.hpp"

namespace sonoscribe {

namespace {

// The number of elements a shape holds (1 for no dimensions); none when a dimension is negative or the product
// overflows.
std::optional<std::int64_t> elementCount(const std::vector<std::int64_t>& shape) {
    // Starting at 1 makes a shape with no dimensions count one element.
    std::int64_t product = 1;
    for (std::int64_t dimension : shape) {
        if (dimension < 0 || __builtin_mul_overflow(product, dimension, &product)) return std::nullopt;
    }
    return product;
}

template <typename T>
std::shared_ptr<MLMultiArray> make(std::span<const T> values, const std::vector<std::int64_t>& shape,
                                   MLMultiArrayDataType dataType, const char* stage) {
    const std::optional<std::int64_t> count = elementCount(shape);
    // Builds the error only when needed; an invalid count is reported as "overflow" next to the
    // shape and the number of values.
    const auto refuse = [&] {
        return Supertonic3Error::invalidTensorShape(
            stage, (count ? std::to_string(*count) : std::string("overflow")) + " (shape " + describeShape(shape) + ")",
            std::to_string(values.size()));
    };
    if (!count || static_cast<std::uint64_t>(*count) != values.size()) throw refuse();
    std::shared_ptr<MLMultiArray> array = MLMultiArray::make(shape, dataType);
    // Checking the created array's own count means the copy below never writes past its storage,
    // whatever count the platform gives the shape.
    if (array->count() != values.size()) throw refuse();  // a shape without dimensions holds nothing here
    // The values land in storage order, the array being new, which is taken here as row-major for
    // the given shape.
    std::copy(values.begin(), values.end(), array->storage<T>().begin());
    return array;
}

}  // namespace

std::shared_ptr<MLMultiArray> Supertonic3MultiArray::makeFloat32(std::span<const float> values,
                                                                 const std::vector<std::int64_t>& shape) {
    return make(values, shape, MLMultiArrayDataType::float32, "makeFloat32");
}

std::shared_ptr<MLMultiArray> Supertonic3MultiArray::makeInt32(std::span<const std::int32_t> values,
                                                               const std::vector<std::int64_t>& shape) {
    return make(values, shape, MLMultiArrayDataType::int32, "makeInt32");
}

std::vector<float> Supertonic3MultiArray::extractFloats(const MLMultiArray& array) {
    // Reads all count() elements.
    return readFloat32Values(array, array.count(), "multi-array");
}

}  // namespace sonoscribe
