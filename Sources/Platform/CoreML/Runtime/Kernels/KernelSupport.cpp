/*
 * Implements the shape, stride and index helpers that kernels share: axis normalization, NumPy
 * broadcasting, C-order and broadcast strides, range-checked indices and declared shapes.
 * gatherStrided combines three of them: coalesceDims merges dims into the fewest, longest rows,
 * rowOffsets finds where each row starts in the source, and forEachRows copies ranges of rows over
 * the thread pool.
 */
#include "Platform/CoreML/Runtime/Kernels/KernelSupport.hpp"

#include <cstring>

namespace sonoscribe::mil {

namespace {

// Fixed-size copies compile to single moves.
template <std::size_t size>
void copyStrided(const std::byte* from, std::byte* to, std::int64_t count, std::int64_t step) {
    // The step is in elements and is scaled to bytes here; the destination is always contiguous.
    const auto stride = static_cast<std::ptrdiff_t>(step) * static_cast<std::ptrdiff_t>(size);
    for (std::int64_t i = 0; i < count; ++i, from += stride, to += size) std::memcpy(to, from, size);
}

}  // namespace

std::size_t normalizeAxis(std::int64_t axis, std::size_t rank) {
    const auto signedRank = static_cast<std::int64_t>(rank);
    if (axis < -signedRank || axis >= signedRank) {
        throw RuntimeError("axis " + std::to_string(axis) + " is out of range for rank " + std::to_string(rank));
    }
    // For example, axis -1 with rank 3 gives 2. At rank 0 every axis throws.
    return static_cast<std::size_t>(axis < 0 ? axis + signedRank : axis);
}

Shape broadcastShapes(const Shape& a, const Shape& b) {
    const std::size_t rank = std::max(a.size(), b.size());
    Shape result(rank);
    for (std::size_t i = 0; i < rank; ++i) {
        // Shapes are right-aligned and missing leading dims count as 1, so [3, 1] with [4] gives
        // [3, 4]. A 0 broadcasts only against 1 or 0.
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
    // For example, [2, 3, 4] gives [12, 4, 1], and rank 0 gives no strides.
    for (std::size_t d = shape.size(); d-- > 1;) strides[d - 1] = strides[d] * shape[d];
    return strides;
}

std::vector<std::int64_t> broadcastStrides(const Shape& shape, const Shape& target) {
    const std::vector<std::int64_t> own = contiguousStridesOf(shape);
    std::vector<std::int64_t> strides(target.size(), 0);
    // shape must have no more dims than target. For example, [3, 1] read as [2, 3, 4] has strides
    // [0, 1, 0].
    const std::size_t lead = target.size() - shape.size();
    for (std::size_t i = 0; i < shape.size(); ++i) {
        strides[lead + i] = shape[i] == 1 ? 0 : own[i];
    }
    return strides;
}

std::int64_t product(const Shape& shape, std::size_t begin, std::size_t end) {
    std::int64_t result = 1;
    // An empty range gives 1.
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
    // For example, -1 in a dim of 5 gives 4, but throws when allowNegative is false. A dim of 0
    // rejects every index.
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

void coalesceDims(Shape& shape, std::vector<std::vector<std::int64_t>>& strides) {
    Shape merged;
    std::vector<std::vector<std::int64_t>> mergedStrides(strides.size());
    for (std::size_t d = 0; d < shape.size(); ++d) {
        // Size-1 dims are dropped because their index is always 0, so their strides never
        // contribute.
        if (shape[d] == 1) continue;
        bool joins = !merged.empty();
        for (std::size_t k = 0; joins && k < strides.size(); ++k) {
            // A dim joins the previous merged dim only if, for every operand, the previous stride
            // equals this dim's stride times its size. For example, contiguous [2, 3, 4] with
            // strides [12, 4, 1] becomes [24] with stride [1].
            joins = mergedStrides[k].back() == strides[k][d] * shape[d];
        }
        if (joins) {
            merged.back() *= shape[d];
            for (std::size_t k = 0; k < strides.size(); ++k) mergedStrides[k].back() = strides[k][d];
        } else {
            merged.push_back(shape[d]);
            for (std::size_t k = 0; k < strides.size(); ++k) mergedStrides[k].push_back(strides[k][d]);
        }
    }
    // When every dim has size 1, or the rank is 0, one dim of size 1 with stride 0 remains, so
    // callers can always read back().
    if (merged.empty()) {
        merged.push_back(1);
        for (auto& each : mergedStrides) each.push_back(0);
    }
    shape = std::move(merged);
    strides = std::move(mergedStrides);
}

void rowOffsets(std::int64_t row, const Shape& shape, const std::vector<std::vector<std::int64_t>>& strides,
                std::int64_t* offsets) {
    for (std::size_t k = 0; k < strides.size(); ++k) offsets[k] = 0;
    // Row indices are taken from the next-to-last dim outward. For shape [2, 3, 4], row 4 gives
    // index 1 in dim 1 and index 1 in dim 0.
    for (std::size_t d = shape.size() - 1; d-- > 0;) {
        const std::int64_t index = row % shape[d];
        row /= shape[d];
        for (std::size_t k = 0; k < strides.size(); ++k) offsets[k] += index * strides[k][d];
    }
}

Tensor gatherStrided(const Tensor& source, const Shape& shape, const std::vector<std::int64_t>& strides,
                     std::int64_t offset) {
    Tensor result = Tensor::allocate(source.dtype(), shape);
    // Returning early also avoids dividing by an inner length of 0 below.
    if (result.count() == 0) return result;
    const std::size_t size = elementSize(source.dtype());
    const auto width = static_cast<std::ptrdiff_t>(size);
    // offset is counted in elements of the source.
    const auto* from = static_cast<const std::byte*>(source.rawData()) + offset * width;
    auto* to = static_cast<std::byte*>(result.mutableRawData());
    Shape dims = shape;
    std::vector<std::vector<std::int64_t>> all = {strides};
    coalesceDims(dims, all);
    const std::int64_t inner = dims.back();
    const std::int64_t step = all[0].back();
    forEachRows(result.count() / inner, inner, [&](std::int64_t first, std::int64_t last) {
        for (std::int64_t row = first; row < last; ++row) {
            std::int64_t start = 0;
            rowOffsets(row, dims, all, &start);
            const std::byte* line = from + start * width;
            std::byte* target = to + row * inner * width;
            // Rows with stride 1 are copied with a single memcpy; other rows are copied element by
            // element.
            if (step == 1) {
                std::memcpy(target, line, static_cast<std::size_t>(inner) * size);
            } else if (size == 4) {
                copyStrided<4>(line, target, inner, step);
            } else if (size == 2) {
                copyStrided<2>(line, target, inner, step);
            } else if (size == 1) {
                copyStrided<1>(line, target, inner, step);
            } else {
                copyStrided<8>(line, target, inner, step);
            }
        }
    });
    return result;
}

}  // namespace sonoscribe::mil
