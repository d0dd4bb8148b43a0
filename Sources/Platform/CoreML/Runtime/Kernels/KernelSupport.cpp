#include "Platform/CoreML/Runtime/Kernels/KernelSupport.hpp"

#include <cstring>

namespace sonoscribe::mil {

std::size_t normalizeAxis(std::int64_t axis, std::size_t rank) {
    const auto signedRank = static_cast<std::int64_t>(rank);
    if (axis < -signedRank || axis >= signedRank) {
        throw RuntimeError("axis " + std::to_string(axis) + " is out of range for rank " + std::to_string(rank));
    }
    return static_cast<std::size_t>(axis < 0 ? axis + signedRank : axis);
}

Shape broadcastShapes(const Shape& a, const Shape& b) {
    const std::size_t rank = std::max(a.size(), b.size());
    Shape result(rank);
    for (std::size_t i = 0; i < rank; ++i) {
        const std::int64_t da = i < rank - a.size() ? 1 : a[i - (rank - a.size())];
        const std::int64_t db = i < rank - b.size() ? 1 : b[i - (rank - b.size())];
        if (da != db && da != 1 && db != 1) {
            throw RuntimeError("shapes " + shapeString(a) + " and " + shapeString(b) + " do not broadcast");
        }
        result[i] = da == 1 ? db : da;
    }
    return result;
}

std::vector<std::int64_t> contiguousStridesOf(const Shape& shape) {
    std::vector<std::int64_t> strides(shape.size(), 1);
    for (std::size_t d = shape.size(); d-- > 1;) strides[d - 1] = strides[d] * shape[d];
    return strides;
}

std::vector<std::int64_t> broadcastStrides(const Shape& shape, const Shape& target) {
    const std::vector<std::int64_t> own = contiguousStridesOf(shape);
    std::vector<std::int64_t> strides(target.size(), 0);
    const std::size_t lead = target.size() - shape.size();
    for (std::size_t i = 0; i < shape.size(); ++i) {
        strides[lead + i] = shape[i] == 1 ? 0 : own[i];
    }
    return strides;
}

std::int64_t product(const Shape& shape, std::size_t begin, std::size_t end) {
    std::int64_t result = 1;
    for (std::size_t i = begin; i < end; ++i) result *= shape[i];
    return result;
}

std::vector<std::int64_t> intsOf(const Tensor& tensor) {
    if (isFloatType(tensor.dtype())) {
        throw RuntimeError("expected integers, found " + std::string(dataTypeName(tensor.dtype())));
    }
    return tensor.toInts();
}

std::int64_t checkedIndex(std::int64_t index, std::int64_t dim, bool allowNegative) {
    const std::int64_t wrapped = index < 0 && allowNegative ? index + dim : index;
    if (wrapped < 0 || wrapped >= dim) {
        throw RuntimeError("index " + std::to_string(index) + " is out of range for a dimension of " +
                           std::to_string(dim));
    }
    return wrapped;
}

std::optional<Shape> declaredShape(const Operand& operand) {
    if (!operand.type.isTensor() || operand.type.hasUnknownDims()) return std::nullopt;
    return Shape(operand.type.dims.begin(), operand.type.dims.end());
}

Tensor gatherStrided(const Tensor& source, const Shape& shape, const std::vector<std::int64_t>& strides,
                     std::int64_t offset) {
    Tensor result = Tensor::allocate(source.dtype(), shape);
    const std::size_t size = elementSize(source.dtype());
    const auto* from = static_cast<const std::byte*>(source.rawData());
    auto* to = static_cast<std::byte*>(result.mutableRawData());
    const std::vector<std::int64_t> all[1] = {strides};
    forEachBroadcast(shape, all, [&](std::int64_t out, const std::int64_t* offsets) {
        std::memcpy(to + static_cast<std::size_t>(out) * size,
                    from + static_cast<std::size_t>(offset + offsets[0]) * size, size);
    });
    return result;
}

}  // namespace sonoscribe::mil
