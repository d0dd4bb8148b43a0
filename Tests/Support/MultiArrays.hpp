#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "Platform/CoreML/MLMultiArray.hpp"

namespace sonoscribe::test {

// A new array of `shape` holding `values` in row-major order (the rest zero).
std::shared_ptr<MLMultiArray> makeArray(std::vector<std::int64_t> shape, const std::vector<double>& values,
                                        MLMultiArrayDataType type = MLMultiArrayDataType::float32);

// Every element of an array in row-major order.
std::vector<double> arrayValues(const MLMultiArray& array);

// The element type a test model computes in: its MIL spelling, the arrays it takes, and how closely its results
// may follow a reference computed in double precision.
struct ModelPrecision {
    std::string dtype;
    MLMultiArrayDataType arrayType;
    double tolerance;

    friend std::ostream& operator<<(std::ostream& stream, const ModelPrecision& precision) {
        return stream << precision.dtype;
    }
};

}  // namespace sonoscribe::test
