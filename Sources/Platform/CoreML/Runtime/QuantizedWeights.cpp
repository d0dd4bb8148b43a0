#include "Platform/CoreML/Runtime/QuantizedWeights.hpp"

#include <algorithm>

#include "Platform/CoreML/Runtime/RuntimeError.hpp"
#include "Platform/CoreML/Runtime/ThreadPool.hpp"

namespace sonoscribe::mil {

namespace {

template <typename Code>
void widenRows(const Code* codes, const float* scales, const float* offsets, std::int64_t count,
               std::int64_t length, float* out) {
    for (std::int64_t r = 0; r < count; ++r) {
        const float scale = scales[r];
        const float offset = offsets[r];
        const Code* row = codes + r * length;
        float* target = out + r * length;
        for (std::int64_t i = 0; i < length; ++i) target[i] = scale * (static_cast<float>(row[i]) - offset);
    }
}

}  // namespace

QuantizedWeights::QuantizedWeights(Tensor codes, std::vector<float> scales, std::vector<float> offsets)
    : codes_(std::move(codes)), scales_(std::move(scales)), offsets_(std::move(offsets)) {
    if ((codes_.dtype() != DataType::Int8 && codes_.dtype() != DataType::UInt8) || codes_.rank() == 0) {
        throw RuntimeError("quantized weights need 8-bit codes of rank 1 or more");
    }
    const auto rows = static_cast<std::size_t>(codes_.dim(0));
    if (scales_.size() != rows || offsets_.size() != rows) {
        throw RuntimeError("quantized weights need one scale and one offset per row");
    }
    rowLength_ = rows == 0 ? 0 : codes_.count() / codes_.dim(0);
}

void QuantizedWeights::widen(std::int64_t first, std::int64_t count, float* out) const {
    if (first < 0 || count < 0 || first + count > rows()) throw RuntimeError("quantized weight rows out of range");
    const std::int64_t at = first * rowLength_;
    const float* scales = scales_.data() + first;
    const float* offsets = offsets_.data() + first;
    if (codes_.dtype() == DataType::Int8) {
        widenRows(codes_.data<std::int8_t>() + at, scales, offsets, count, rowLength_, out);
    } else {
        widenRows(codes_.data<std::uint8_t>() + at, scales, offsets, count, rowLength_, out);
    }
}

Tensor QuantizedWeights::dense(DataType type) const {
    Tensor result = Tensor::allocate(DataType::Float32, codes_.shape());
    float* out = result.mutableData<float>();
    const std::int64_t grain =
        std::max<std::int64_t>(1, (std::int64_t{1} << 16) / std::max<std::int64_t>(rowLength_, 1));
    ThreadPool::shared().parallelFor(rows(), grain, [&](std::int64_t begin, std::int64_t end) {
        widen(begin, end - begin, out + begin * rowLength_);
    });
    return result.converted(type);
}

}  // namespace sonoscribe::mil
