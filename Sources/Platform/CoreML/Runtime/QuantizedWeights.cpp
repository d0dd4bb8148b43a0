/*
 * Holds 8-bit weight codes with one scale and one offset per row of the first dimension. matrix
 * exposes them to kernels that read the codes directly. dense widens them on demand into a full
 * tensor of any element type.
 */
#include "Platform/CoreML/Runtime/QuantizedWeights.hpp"

#include <algorithm>

#include "Platform/CoreML/Runtime/RuntimeError.hpp"
#include "Platform/CoreML/Runtime/ThreadPool.hpp"

namespace sonoscribe::mil {

QuantizedWeights::QuantizedWeights(Tensor codes, std::vector<float> scales, std::vector<float> offsets)
    : codes_(std::move(codes)), scales_(std::move(scales)), offsets_(std::move(offsets)) {
    if ((codes_.dtype() != DataType::Int8 && codes_.dtype() != DataType::UInt8) || codes_.rank() == 0) {
        throw RuntimeError("quantized weights need 8-bit codes of rank 1 or more");
    }
    const auto rows = static_cast<std::size_t>(codes_.dim(0));
    if (scales_.size() != rows || offsets_.size() != rows) {
        throw RuntimeError("quantized weights need one scale and one offset per row");
    }
    // Row length is the element count per row; for example, codes of shape [512, 384] give 384.
    // Zero rows give 0 instead of dividing by zero.
    rowLength_ = rows == 0 ? 0 : codes_.count() / codes_.dim(0);
    offsetsZero_ = std::all_of(offsets_.begin(), offsets_.end(), [](float offset) { return offset == 0.0f; });
}

WeightMatrix QuantizedWeights::matrix() const {
    WeightMatrix w;
    w.format = codes_.dtype() == DataType::Int8 ? WeightMatrix::Format::int8 : WeightMatrix::Format::uint8;
    w.data = codes_.rawData();
    w.rows = rows();
    w.k = rowLength_;
    w.stride = rowLength_;
    w.scales = scales_.data();
    // Symmetric codes, the common case, skip the subtraction.
    w.offsets = offsetsZero_ ? nullptr : offsets_.data();
    return w;
}

Tensor QuantizedWeights::dense(DataType type) const {
    // Widening always produces Float32 first; the requested type is applied by the final
    // conversion.
    Tensor result = Tensor::allocate(DataType::Float32, codes_.shape());
    float* out = result.mutableData<float>();
    // Each task covers about 65536 elements; for example, a row length of 384 gives 65536 / 384 =
    // 170 rows per task, and very long rows still get at least one.
    const std::int64_t grain =
        std::max<std::int64_t>(1, (std::int64_t{1} << 16) / std::max<std::int64_t>(rowLength_, 1));
    ThreadPool::shared().parallelFor(rows(), grain, [&](std::int64_t begin, std::int64_t end) {
        // Each chunk widens its own rows into the output starting at row begin times the row
        // length, so chunks never write to the same memory.
        widen(begin, end - begin, out + begin * rowLength_);
    });
    return result.converted(type);
}

}  // namespace sonoscribe::mil
