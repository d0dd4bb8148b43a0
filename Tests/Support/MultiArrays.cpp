/*
 * Converts between MLMultiArray and flat double vectors by flat element index, for building model
 * inputs and checking outputs in tests.
 */
#include "Support/MultiArrays.hpp"

namespace sonoscribe::test {

std::shared_ptr<MLMultiArray> makeArray(std::vector<std::int64_t> shape, const std::vector<double>& values,
                                        MLMultiArrayDataType type) {
    auto result = MLMultiArray::make(std::move(shape), type);
    // Value i fills flat element i; elements past values.size() keep make's initial contents.
    for (std::size_t i = 0; i < values.size(); ++i) result->setValue(i, values[i]);
    return result;
}

std::vector<double> arrayValues(const MLMultiArray& array) {
    std::vector<double> values;
    for (std::size_t i = 0; i < array.count(); ++i) values.push_back(array.value(i));
    return values;
}

}  // namespace sonoscribe::test
