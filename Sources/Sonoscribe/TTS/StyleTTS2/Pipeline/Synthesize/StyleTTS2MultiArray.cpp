/*
 * Moves flat value vectors into and out of model multi-arrays. make() checks that the shape's
 * element count equals the number of values, then allocates an array of the requested type and
 * copies the values into its storage in order. extractFloats() reads every element of any array
 * back as float32.
 */
#include "Sonoscribe/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2MultiArray.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "Sonoscribe/Shared/MLMultiArrayValues.hpp"

namespace sonoscribe {

namespace {

template <typename T>
std::shared_ptr<MLMultiArray> make(std::span<const T> values, const StyleTTS2MultiArray::Shape& shape,
                                   MLMultiArrayDataType dataType) {
    if (shape.empty()) throw std::invalid_argument("StyleTTS2MultiArray: a multi-array needs at least one axis");
    std::size_t count = 1;
    // A negative axis, or a product that would overflow size_t, is refused. A zero-length axis
    // makes the count 0, which then matches only an empty span.
    for (const std::int64_t length : shape) {
        if (length < 0 || (length > 0 && count > std::numeric_limits<std::size_t>::max() /
                                                     static_cast<std::size_t>(length))) {
            throw std::invalid_argument("StyleTTS2MultiArray: invalid shape " + describeShape(shape));
        }
        count *= static_cast<std::size_t>(length);
    }
    // Shape {2, 3}, for example, needs exactly 6 values.
    if (count != values.size()) {
        throw std::invalid_argument("StyleTTS2MultiArray: shape " + describeShape(shape) + " holds " +
                                    std::to_string(count) + " values, not " + std::to_string(values.size()));
    }
    std::shared_ptr<MLMultiArray> array = MLMultiArray::make(shape, dataType);
    // Values go in storage order, which matches C order for the freshly made array.
    std::copy(values.begin(), values.end(), array->storage<T>().begin());
    return array;
}

}  // namespace

std::shared_ptr<MLMultiArray> StyleTTS2MultiArray::makeFloat32(std::span<const float> values, const Shape& shape) {
    return make(values, shape, MLMultiArrayDataType::float32);
}

std::shared_ptr<MLMultiArray> StyleTTS2MultiArray::makeInt32(std::span<const std::int32_t> values,
                                                             const Shape& shape) {
    return make(values, shape, MLMultiArrayDataType::int32);
}

std::vector<float> StyleTTS2MultiArray::extractFloats(const MLMultiArray& array) {
    return readFloat32Values(array, array.count(), "StyleTTS2 output");
}

}  // namespace sonoscribe
