#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/CoreML/Runtime/OpContext.hpp"
#include "Platform/CoreML/Runtime/RuntimeError.hpp"
#include "Platform/CoreML/Runtime/Tensor.hpp"
#include "Platform/CoreML/Runtime/ThreadPool.hpp"

namespace sonoscribe::mil {

// Compute type of float kernels: fp16 values are widened here and the result is rounded back to fp16
// when it is stored.
inline Tensor asFloat32(const Tensor& tensor) { return tensor.converted(DataType::Float32); }
inline Tensor asInt32(const Tensor& tensor) { return tensor.converted(DataType::Int32); }

// Elements per range when elementwise work is spread over the thread pool: enough that a range costs far
// more than handing it to a worker.
constexpr std::int64_t kElementGrain = 1 << 14;

// body(begin, end) over [0, count) elements, spread over the thread pool when there are many.
template <typename Body>
void forEachRange(std::int64_t count, Body&& body) {
    ThreadPool::shared().parallelFor(count, kElementGrain, std::forward<Body>(body));
}

// body(begin, end) over [0, rows) rows of `rowLength` elements each, spread the same way.
template <typename Body>
void forEachRows(std::int64_t rows, std::int64_t rowLength, Body&& body) {
    const std::int64_t grain = std::max<std::int64_t>(1, kElementGrain / std::max<std::int64_t>(rowLength, 1));
    ThreadPool::shared().parallelFor(rows, grain, std::forward<Body>(body));
}

// Merges adjacent dims that every operand walks as one (its stride of the outer dim is the inner dim's
// span), and drops dims of size 1, so that loops over broadcast operands run over the fewest, longest rows.
// `strides` are per operand over `shape`; a rank-0 result keeps one dim of size 1.
void coalesceDims(Shape& shape, std::vector<std::vector<std::int64_t>>& strides);

// Where each operand's row `row` starts, rows being all dims of `shape` but the last.
void rowOffsets(std::int64_t row, const Shape& shape, const std::vector<std::vector<std::int64_t>>& strides,
                std::int64_t* offsets);

// An axis in [-rank, rank) as a non-negative index; throws otherwise.
std::size_t normalizeAxis(std::int64_t axis, std::size_t rank);

// NumPy broadcast of shapes; throws on a mismatch.
Shape broadcastShapes(const Shape& a, const Shape& b);

// Element strides of `shape` when read as `target` (right-aligned; 0 along broadcast dims).
std::vector<std::int64_t> broadcastStrides(const Shape& shape, const Shape& target);

// C-order strides.
std::vector<std::int64_t> contiguousStridesOf(const Shape& shape);

// Product of dims [begin, end).
std::int64_t product(const Shape& shape, std::size_t begin, std::size_t end);

// Visits every element of `shape` in C order with the offsets of several operands of the given strides:
// body(outputIndex, offsets[0], offsets[1], ...). The innermost dimension runs as a plain loop.
template <std::size_t N, typename Body>
void forEachBroadcast(const Shape& shape, const std::vector<std::int64_t> (&strides)[N], Body&& body) {
    const std::int64_t total = elementCount(shape);
    if (total == 0) return;
    const std::size_t rank = shape.size();
    if (rank == 0) {
        std::int64_t offsets[N] = {};
        body(0, offsets);
        return;
    }
    const std::int64_t inner = shape[rank - 1];
    std::int64_t innerStride[N];
    for (std::size_t k = 0; k < N; ++k) innerStride[k] = strides[k][rank - 1];
    std::vector<std::int64_t> index(rank, 0);
    std::int64_t base[N] = {};
    for (std::int64_t out = 0; out < total; out += inner) {
        std::int64_t offsets[N];
        for (std::size_t k = 0; k < N; ++k) offsets[k] = base[k];
        for (std::int64_t i = 0; i < inner; ++i) {
            body(out + i, offsets);
            for (std::size_t k = 0; k < N; ++k) offsets[k] += innerStride[k];
        }
        for (std::size_t d = rank - 1; d-- > 0;) {
            for (std::size_t k = 0; k < N; ++k) base[k] += strides[k][d];
            if (++index[d] < shape[d]) break;
            for (std::size_t k = 0; k < N; ++k) base[k] -= strides[k][d] * shape[d];
            index[d] = 0;
        }
    }
}

inline std::byte* bytesOf(Tensor& tensor) { return static_cast<std::byte*>(tensor.mutableRawData()); }
inline const std::byte* bytesOf(const Tensor& tensor) { return static_cast<const std::byte*>(tensor.rawData()); }

// A runtime or constant integer tensor's values; throws for float tensors.
std::vector<std::int64_t> intsOf(const Tensor& tensor);

// An index into a dimension of `dim`: negative values count from the end unless `allowNegative` is false;
// anything outside the dimension throws, so no kernel reads or writes out of bounds.
std::int64_t checkedIndex(std::int64_t index, std::int64_t dim, bool allowNegative = true);

// Gather and scatter ops of newer op sets take `validate_indices`; with it set, negative indices are errors
// instead of counting from the end.
inline bool allowsNegativeIndices(const OpContext& context) { return !context.boolParam("validate_indices", false); }

// The declared shape of an operand when every dim of it is known at load.
std::optional<Shape> declaredShape(const Operand& operand);

// Runs `check` (which throws RuntimeError) on the declared shape of `operand` when it is fully known, so
// that parameters that cannot fit the input fail the load, naming the op and its line, rather than the
// first prediction.
template <typename Check>
void checkDeclared(const OpContext& context, const Operand& operand, Check&& check) {
    const std::optional<Shape> shape = declaredShape(operand);
    if (!shape) return;
    try {
        check(*shape);
    } catch (const RuntimeError& error) {
        context.fail(error.what());
    }
}

// Copies `source` laid out with arbitrary element strides into a new contiguous tensor of `shape`.
Tensor gatherStrided(const Tensor& source, const Shape& shape, const std::vector<std::int64_t>& strides,
                     std::int64_t offset);

}  // namespace sonoscribe::mil
