#pragma once

#include <cstdint>
#include <vector>

#include "Platform/CoreML/Runtime/Kernels/Gemm.hpp"
#include "Platform/CoreML/Runtime/Tensor.hpp"

namespace sonoscribe::mil {

// 8-bit weights kept as stored (a view of the weight file), with one scale and offset per row of the first dim:
// value = scale[row] * (code - offset[row]). Products read the codes as they are (see gemmWeights), so a model's
// quantized weights take their stored size in memory; anything else asks for the dense tensor.
class QuantizedWeights {
public:
    // `codes` of type Int8 or UInt8 and rank 1 or more; one scale and one offset per row (dim 0).
    QuantizedWeights(Tensor codes, std::vector<float> scales, std::vector<float> offsets);

    const Shape& shape() const { return codes_.shape(); }
    std::int64_t rows() const { return codes_.dim(0); }
    // Elements per row.
    std::int64_t rowLength() const { return rowLength_; }
    std::size_t byteSize() const { return codes_.byteSize(); }

    // The codes as a product's weights, one row per index of the first dim.
    WeightMatrix matrix() const;
    // Rows [first, first + count) as float32, row after row, into `out`.
    void widen(std::int64_t first, std::int64_t count, float* out) const { matrix().widen(first, count, out); }
    // Every value, as float32 or float16.
    Tensor dense(DataType type) const;

private:
    Tensor codes_;
    std::vector<float> scales_;
    std::vector<float> offsets_;
    std::int64_t rowLength_ = 0;
    bool offsetsZero_ = false;
};

}  // namespace sonoscribe::mil
